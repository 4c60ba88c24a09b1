// The terminal in a web page (`nuva-run up --web [HOST:]PORT`).
//
// One page at "/" shows the unit's live screen, takes clicks and drags on it
// as touches, shows the POS line's traffic decoded as nuva-pos shows it, and
// sends nuva-pos script lines typed on the page on the POS line. The server
// is cpp-httplib; changes reach the page as server-sent events (/events).
//
// The screen is never polled: a thread holds the program's screen watch
// ("watch" on run/ui.sock), which tells of every update of the screen
// surface; the page then fetches /screen.png once for however many updates
// came meanwhile. While the screen is still, nothing moves.
//
// The POS line is shared with an external register (the peer
// pseudo-terminal or the --pos-tcp client), which keeps priority: a page
// line waits while the register is in an exchange, and a register byte ends
// the page's exchange at once. The relay of `up` calls the Relay* functions
// from its own thread; everything else runs on the server's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nuvaweb {

class WebView {
public:
    WebView();
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Binds [HOST:]PORT (HOST defaults to 127.0.0.1) and starts serving.
    // root is the unit's root, binDir where nuva-pos lives. False with the
    // reason on standard error.
    bool Start(const std::string& spec, const std::string& root, const std::string& binDir);
    // "http://127.0.0.1:8480/" as bound.
    std::string Url() const;
    void Stop();

    // ---- the relay's side (one thread) --------------------------------------
    // Readable when the page has bytes for the POS line; read by RelayWake.
    int WakeFd() const;
    void RelayWake();
    // Bytes an external register sent towards the unit (already relayed).
    void RelayFromRegister(const uint8_t* p, size_t n);
    // Bytes the unit sent. True when they answer the page's own exchange and
    // go to the page only (not to the register).
    bool RelayFromUnit(const uint8_t* p, size_t n);
    // Page bytes for the unit, when the line is the page's to use now ("" when
    // not). The relay writes them to the unit.
    std::string RelayTakeForUnit();
    // How long the relay may sleep before RelayTimer must run (-1: no limit).
    int RelayTimeoutMs() const;
    // Time-outs: a page exchange without answer, an item cut short.
    void RelayTimer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvaweb
