// nuva-pos: the POS register on the POS link, for people and tests.
//
// Opens its side of the POS line (the relayed peer end of a running unit, a
// device at a given speed, a TCP connection to `nuva-run up --pos-tcp`, or a
// new pseudo-terminal whose other end it links where the unit looks for its
// port), sends CRC frames, LRC frames, raw and control bytes and key-file
// marker frames, and prints every item in both directions as hex and decoded.
// Commands come from a script file, from -e arguments or from standard
// input, one per line (the full list is in kHelp below).
//
// A script is checked whole before anything is sent: a bad line is an error
// FILE:LINE and exit status 2. Text in "quotes" travels in EUC-KR, as the
// unit speaks it (--utf8 sends the bytes as typed); text the unit sends is
// shown decoded from EUC-KR.
//
// Exit status: 0 when every expect held, 1 when one failed, 2 on a usage,
// script or device error. Single-threaded; uses only the shared frame codec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <strings.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pinblock_cmd.h"
#include "tms_cmd.h"

#include "frame_codec.h"
#include "sign_view.h"
#include "host_root.h"
#include "keyhost.h"
#include "mx_sim.h"
#include "pos_script.h"
#include "pos_view.h"

namespace {

using Bytes = std::vector<uint8_t>;
using posscript::ControlByte;
using posscript::Origin;
using posscript::ParseContext;
using posscript::ParseCount;
using posscript::ParseFile;
using posscript::ParseLine;
using posscript::Step;
using posview::ControlName;
using posview::Fields;
using posview::Hex;
using posview::JsonEscape;
using posview::KindName;
using Clock = std::chrono::steady_clock;

// Set by SIGINT/SIGTERM (Ctrl-C): the waits end and the session winds up.
volatile sig_atomic_t g_interrupted = 0;

struct RkiOptions {
    std::string keyhostDir;
    std::string ksnHex = "FFFF9876543210E00000";
    std::string ikeyHex, bdkHex;
    std::string keyIndex = "01";
    std::string info = "NUVARKI1";
    std::string marker = "auto";  // auto | yes | no
    int bootWaitMs = 60000;
};

struct Options {
    std::string device;
    std::string ptyLink;
    std::string tcp;
    std::string root;
    bool utf8 = false;
    int speed = 38400;
    bool json = false;
    int timeoutMs = 3000;
    std::vector<std::string> commands;
    std::string script;
    bool rki = false;
    RkiOptions rkiOptions;
    bool tms = false;
    TmsOptions tmsOptions;
};

// Where the times of --json items count from: the start of nuva-pos.
long long SinceStartMs() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

class Printer {
public:
    explicit Printer(bool json) : json_(json) { SinceStartMs(); }

    void Item(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d) {
        if (json_)
            std::printf("%s\n", posview::ItemJson(dir, p, n, d, SinceStartMs()).c_str());
        else
            std::fputs(posview::ItemText(dir, p, n, d).c_str(), stdout);
        if (dir[0] == '-') posview::NoteSent(d);
        std::fflush(stdout);
    }

    // A checked line; a failed expect also says what arrived and what it
    // expected (arrived empty: nothing to show).
    void Note(const std::string& what, bool ok, const std::string& arrived = "", const std::string& expected = "") {
        if (json_) {
            std::printf("{\"note\":\"%s\",\"ok\":%s", JsonEscape(what).c_str(), ok ? "true" : "false");
            if (!expected.empty())
                std::printf(",\"arrived\":\"%s\",\"expected\":\"%s\"", JsonEscape(arrived).c_str(),
                            JsonEscape(expected).c_str());
            std::printf("}\n");
        } else {
            std::printf("%s %s\n", ok ? "==" : "!!", what.c_str());
            if (!expected.empty())
                std::printf("   arrived:  %s\n   expected: %s\n", arrived.c_str(), expected.c_str());
        }
        std::fflush(stdout);
    }

private:
    bool json_;
};

// The line to the unit, with a decoder for what comes back.
class Line {
public:
    Line(int fd, Printer& out, bool socket) : fd_(fd), out_(out), socket_(socket) {}

    // Called for every item received, as it is shown.
    void OnItem(std::function<void(const FrameDecoded&)> f) { onItem_ = std::move(f); }

    // Drops the items received and shown so far: they are no longer
    // matched by an expect.
    void Forget() { items_.clear(); }

    bool Send(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        posview::Stream cut;
        std::vector<Bytes> items = cut.Feed(b.data(), b.size());
        for (auto& item : cut.Flush(true)) items.push_back(std::move(item));  // an incomplete item as raw bytes
        for (const auto& item : items) out_.Item("->", item.data(), item.size(), posview::DecodeItem(item));
        return true;
    }

    // Reads for up to ms; decodes complete items into the queue.
    void Pump(int ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (g_interrupted || ::poll(&p, 1, ms) <= 0) return;
        uint8_t buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0 && socket_) {
            if (!closed_) out_.Note("the unit's end closed the connection", false);
            closed_ = true;
            ::usleep(static_cast<useconds_t>(std::min(ms, 20)) * 1000);
            return;
        }
        if (n <= 0) {
            // A pseudo-terminal without its other end open: wait a little.
            ::usleep(static_cast<useconds_t>(std::min(ms, 20)) * 1000);
            return;
        }
        Show(stream_.Feed(buf, static_cast<size_t>(n)));
    }

    // Items still half in the buffer after a quiet spell are shown as they are.
    void Flush() { Show(stream_.Flush()); }

    bool Next(FrameDecoded& d, Bytes& raw) {
        if (items_.empty()) return false;
        raw = items_.front();
        items_.pop_front();
        d = posview::DecodeItem(raw);
        return true;
    }

    int fd() const { return fd_; }

private:
    void Show(std::vector<Bytes> items) {
        for (auto& item : items) {
            const FrameDecoded d = posview::DecodeItem(item);
            out_.Item("<-", item.data(), item.size(), d);
            if (onItem_) onItem_(d);
            items_.push_back(std::move(item));
        }
    }

    int fd_;
    Printer& out_;
    bool socket_;
    bool closed_ = false;
    posview::Stream stream_;
    std::deque<Bytes> items_;
    std::function<void(const FrameDecoded&)> onItem_;
};

class Session {
public:
    Session(Line& line, Printer& out, int timeoutMs, std::string root)
        : line_(line), out_(out), timeoutMs_(timeoutMs), root_(root),
          mxControl_(root.empty() ? "" : root + "/run/nuva-mx.ctl") {
        line_.OnItem([this](const FrameDecoded& d) { Answered(d); });
    }

    // Runs one checked step. Returns false on a device error.
    bool Run(const Step& st) {
        switch (st.kind) {
            case Step::SEND: {
                const Bytes frame = posscript::SendBytes(st, nextId_);
                if (frame.empty()) {
                    out_.Note(st.text + ": frame too long", false);
                    return false;
                }
                // Every request in what goes out (raw bytes holding a whole
                // frame too) sets the id its reply carries and what waits.
                for (size_t pos = 0; pos < frame.size();) {
                    FrameDecoded d;
                    const size_t used = DecodeFrame(frame.data() + pos, frame.size() - pos, &d);
                    if (used == 0) break;
                    if (d.kind == FRAME_KIND_CRC && d.towardsUnit) Sent(d.kind, d.code, d.id, d.data, d.dataLen);
                    if (d.kind == FRAME_KIND_LRC) Sent(d.kind, d.code, 0, d.data, d.dataLen);
                    pos += used;
                }
                return SendOrFail(frame);
            }
            case Step::WAIT:
                Drain(st.ms);
                return true;
            case Step::TIMEOUT:
                timeoutMs_ = st.ms;
                return true;
            case Step::NOTE:
                out_.Note(st.arg, true);
                return true;
            case Step::MX:
                return Mx(st);
            case Step::SCREEN:
                return Screen(st);
            case Step::EXPECT:
                Expect(st);
                return true;
        }
        return true;
    }

    int failures() const { return failures_; }

    // Prints what arrives for ms milliseconds (items are taken off the queue).
    void Drain(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end && !g_interrupted) {
            line_.Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
            line_.Flush();
        }
        FrameDecoded d;
        Bytes raw;
        while (line_.Next(d, raw)) {
        }
    }

    // After Ctrl-C: a request still waiting for its answer (a card read,
    // a keypad, a selection screen) is ended the way a register ends it,
    // with POS data, and its answer is shown before nuva-pos exits, so the
    // unit is back at rest and the next session does not get a stale
    // answer. Returns what was sent ("" when nothing was waiting).
    std::string EndWaitingRequest() {
        if (waiting_ == FRAME_KIND_NONE) return "";
        std::string what;
        Bytes frame(CRC_FRAME_OVERHEAD + 2);
        if (waiting_ == FRAME_KIND_CRC) {
            // The card read's wait and its number keypad both end on 0x31.
            what = "crc 31";
            frame.resize(BuildCrcFrame(frame.data(), frame.size(), static_cast<uint8_t>(nextId_),
                                       FRAME_ADDR_POS_TO_UNIT, 0x31, nullptr, 0));
        } else if (waitingCode_ == 0xF7 || waitingCode_ == 0xF8 || waitingCode_ == 0xA1) {
            // Keypads and the signature screen end on the start of a dialogue.
            what = "lrc A0";
            frame.resize(BuildLrcFrame(frame.data(), frame.size(), 0xA0, nullptr, 0));
        } else {
            what = "ack";  // selection screens end on any POS data
            frame.assign(1, FRAME_ACK);
        }
        out_.Note("interrupted: " + what + " ends the unit's wait for the " + waitingText_ + " request", true);
        line_.Send(frame);
        // Its answer (a cancel reply, ACK, ...) or 2 s of quiet, 5 s at most.
        const auto end = Clock::now() + std::chrono::milliseconds(5000);
        auto quiet = Clock::now() + std::chrono::milliseconds(2000);
        size_t seen = answers_;
        while (waiting_ != FRAME_KIND_NONE && Clock::now() < end && Clock::now() < quiet && !g_interrupted) {
            line_.Pump(50);
            line_.Flush();
            if (answers_ != seen) {
                seen = answers_;
                quiet = Clock::now() + std::chrono::milliseconds(2000);
            }
        }
        line_.Forget();
        return what;
    }

private:
    // Notes a request that went out: its reply id, and whether a screen or
    // a read on the unit now waits for its answer.
    void Sent(FrameKind kind, uint8_t code, uint8_t id, const uint8_t* data, size_t n) {
        char b[32];
        if (kind == FRAME_KIND_CRC) {
            nextId_ = (id + 1) & 0xFF;
            // Commands the unit never answers leave nothing waiting.
            const bool silent = code == 0x31 || code == 0xD1 || code == 0xD2 || code == 0xD5 || code == 0xDC;
            waiting_ = silent ? FRAME_KIND_NONE : FRAME_KIND_CRC;
            std::snprintf(b, sizeof b, n ? "crc %02X %02X" : "crc %02X", code, n ? data[0] : 0);
        } else {
            const bool screen = code == 0xA1 || code == 0xAB || code == 0xAF || code == 0xCA ||
                                (code == 0xF7 && n && data[0] <= 5) || (code == 0xF8 && n && data[0] == 2);
            waiting_ = screen ? FRAME_KIND_LRC : FRAME_KIND_NONE;
            std::snprintf(b, sizeof b, n ? "lrc %02X %02X" : "lrc %02X", code, n ? data[0] : 0);
        }
        waitingCode_ = code;
        waitingText_ = b;
    }

    // An item from the unit: the answer of the waiting request ends the wait.
    void Answered(const FrameDecoded& d) {
        ++answers_;
        if (waiting_ == FRAME_KIND_CRC && d.kind == FRAME_KIND_CRC && !d.towardsUnit && d.code == waitingCode_ &&
            d.id == (nextId_ & 0xFF))
            waiting_ = FRAME_KIND_NONE;
        if (waiting_ == FRAME_KIND_LRC && (d.kind == FRAME_KIND_LRC || d.kind == FRAME_KIND_CONTROL))
            waiting_ = FRAME_KIND_NONE;
    }

    bool SendOrFail(const Bytes& b) {
        if (!line_.Send(b)) {
            out_.Note(std::string("write error: ") + std::strerror(errno), false);
            return false;
        }
        return true;
    }

    // Hands a line to the running card module (nuva-mx) through its control
    // pipe, as `nuva-run mx` does.
    bool Mx(const Step& st) {
        if (mxControl_.empty()) {
            out_.Note(st.text + ": no card module (mx lines need the unit's root: --root or $NUVA_ROOT)", false);
            return false;
        }
        const int fd = ::open(mxControl_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string line = st.arg + "\n";
        const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            out_.Note(st.text + ": the card module does not take it (" + mxControl_ + ": " + std::strerror(err) + ")", false);
            return false;
        }
        out_.Note(st.text, true);
        return true;
    }

    // A touch on the unit's screen or a picture of it, through the running
    // program's screen channel (as `nuva-run touch` and `nuva-run shot`).
    bool Screen(const Step& st) {
        if (root_.empty()) {
            out_.Note(st.text + ": no screen (touch and shot need the unit's root: --root or $NUVA_ROOT)", false);
            return false;
        }
        std::string request = st.arg, target;
        if (request.rfind("shot ", 0) == 0) {
            // The program writes under run/ only; the picture is moved here.
            target = request.substr(5);
            request = "shot pos-shot-" + std::to_string(::getpid()) + target.substr(target.size() - 4);
        }
        const std::string answer = nuvatool::AskUnit(root_, request);
        bool ok = target.empty() ? answer == "ok" : answer.rfind("ok ", 0) == 0;
        if (ok && !target.empty() && std::rename(answer.substr(3).c_str(), target.c_str()) != 0) {
            ok = false;
            ::unlink(answer.substr(3).c_str());
        }
        out_.Note(st.text + (ok ? "" : " (" + (answer.empty() ? std::string("the program does not answer") : answer) + ")"), ok);
        return ok;
    }

    void Expect(const Step& st) {
        FrameDecoded d;
        Bytes raw;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        bool got = false;
        while (!(got = line_.Next(d, raw)) && Clock::now() < end && !g_interrupted) {
            line_.Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
            line_.Flush();
        }
        if (!got && g_interrupted) return;  // Ctrl-C: the session winds up instead
        bool ok;
        if (st.expectKind == "none") {
            ok = !got;
        } else if (!got) {
            ok = false;
        } else if (ControlByte(st.expectKind) >= 0) {
            // The unit acknowledges with the bare byte or with the LRC code
            // frame of that code: either counts.
            ok = (d.kind == FRAME_KIND_CONTROL || (d.kind == FRAME_KIND_LRC && d.dataLen == 0 && d.checkOk)) &&
                 d.code == ControlByte(st.expectKind);
        } else {
            const Bytes& data = st.bytes;
            ok = d.kind == (st.expectKind == "crc" ? FRAME_KIND_CRC : FRAME_KIND_LRC) && d.checkOk && d.code == st.code &&
                 (st.prefix ? d.dataLen >= data.size() : d.dataLen == data.size()) &&
                 (data.empty() || std::memcmp(d.data, data.data(), data.size()) == 0);
            // A reply carries the id of the last request + 1, unless the
            // line says which id (id=NN) or any (id=any).
            if (ok && st.expectKind == "crc")
                ok = !d.towardsUnit && (st.id == -2 || d.id == (st.id >= 0 ? st.id : (nextId_ & 0xFF)));
        }
        if (ok || (!got && st.expectKind != "none"))
            out_.Note(st.text + (got || st.expectKind == "none" ? "" : " (nothing arrived)"), ok);
        else
            out_.Note(st.text, ok, ItemText(d), ExpectedText(st));
        failures_ += ok ? 0 : 1;
    }

    // What arrived, in the words of an expect line.
    static std::string ItemText(const FrameDecoded& d) {
        char b[64];
        std::string t;
        switch (d.kind) {
            case FRAME_KIND_CRC:
                std::snprintf(b, sizeof b, "crc %02X id=%02X%s", d.code, d.id, d.towardsUnit ? " (towards the unit)" : "");
                t = b;
                break;
            case FRAME_KIND_LRC:
                std::snprintf(b, sizeof b, "lrc %02X", d.code);
                t = b;
                break;
            case FRAME_KIND_CONTROL:
                std::snprintf(b, sizeof b, "%s x%zu", ControlName(d.code), d.size);
                return b;
            case FRAME_KIND_KEY:
                return signview::PointText(d);
            default:
                return KindName(d.kind);
        }
        if (d.dataLen) t += " " + Hex(d.data, d.dataLen) + " \"" + Fields(d.data, d.dataLen) + "\"";
        if (!d.checkOk) t += d.kind == FRAME_KIND_CRC ? " (CRC BAD)" : " (LRC BAD)";
        return t;
    }

    // What the expect line asked for, with the id it waited for.
    std::string ExpectedText(const Step& st) const {
        if (st.expectKind == "none") return "nothing within " + std::to_string(timeoutMs_) + " ms";
        if (st.expectKind != "crc" && st.expectKind != "lrc") return st.expectKind;
        char b[48];
        std::snprintf(b, sizeof b, "%s %02X", st.expectKind.c_str(), st.code);
        std::string t = b;
        if (st.expectKind == "crc") {
            if (st.id == -2) {
                t += " id=any";
            } else {
                std::snprintf(b, sizeof b, " id=%02X", st.id >= 0 ? st.id : (nextId_ & 0xFF));
                t += b;
            }
        }
        if (!st.bytes.empty()) t += " " + Hex(st.bytes.data(), st.bytes.size());
        if (st.prefix) t += " *";
        return t;
    }

    Line& line_;
    Printer& out_;
    int timeoutMs_;
    std::string root_;
    std::string mxControl_;
    int nextId_ = 1;
    int failures_ = 0;
    FrameKind waiting_ = FRAME_KIND_NONE;  // CRC/LRC: the last request's answer has not come
    uint8_t waitingCode_ = 0;
    std::string waitingText_;
    size_t answers_ = 0;  // items received so far
};

speed_t SpeedCode(int speed) {
    switch (speed) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return 0;
    }
}


// ---- remote key injection ("nuva-pos rki") ------------------------------------------


// Sends 0xE1 with data and waits for the unit's 0xE1 answer; its data, or
// false after the time-out.
bool CardCommand(Line& line, uint8_t& id, const Bytes& data, Bytes& answer, int timeoutMs) {
    Bytes frame(data.size() + CRC_FRAME_OVERHEAD);
    frame.resize(BuildCrcFrame(frame.data(), frame.size(), id, FRAME_ADDR_POS_TO_UNIT, 0xE1, data.data(), data.size()));
    id = static_cast<uint8_t>(id + 1);
    if (frame.empty() || !line.Send(frame)) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        line.Pump(50);
        FrameDecoded d;
        Bytes raw;
        while (line.Next(d, raw)) {
            if (d.kind == FRAME_KIND_CRC && d.checkOk && d.code == 0xE1 && d.dataLen > 0 && d.data[0] == data[0]) {
                answer.assign(d.data, d.data + d.dataLen);
                return true;
            }
        }
    }
    return false;
}

// Link test 0x40 until the unit answers (after its restart).
bool WaitForUnit(Line& line, uint8_t& id, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        Bytes frame(CRC_FRAME_OVERHEAD + 1);
        frame.resize(BuildCrcFrame(frame.data(), frame.size(), id, FRAME_ADDR_POS_TO_UNIT, 0x40, nullptr, 0));
        id = static_cast<uint8_t>(id + 1);
        line.Send(frame);
        const auto stepEnd = Clock::now() + std::chrono::milliseconds(700);
        while (Clock::now() < stepEnd) {
            line.Pump(50);
            FrameDecoded d;
            Bytes raw;
            while (line.Next(d, raw))
                if (d.kind == FRAME_KIND_CRC && d.checkOk && d.code == 0x40) return true;
        }
    }
    return false;
}

void PutField(Bytes& out, const uint8_t* p, size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p, p + n);
}

// sub-command, four digits b, b characters of Base64 of the fields.
Bytes Base64Request(uint8_t sub, const Bytes& prefix, const Bytes& fields) {
    const std::string b64 = keyhost::Base64Encode(fields.data(), fields.size());
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", b64.size());
    Bytes out{sub};
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), digits, digits + 4);
    out.insert(out.end(), b64.begin(), b64.end());
    return out;
}

int RunRki(Line& line, const RkiOptions& r) {
    std::string err;
    uint8_t id = 0x01;
    uint8_t ksn[10], ikey[16];
    if (!keyhost::FromHex(r.ksnHex, ksn, sizeof ksn)) return std::fprintf(stderr, "nuva-pos rki: KSN must be 20 hex digits\n"), 2;
    if (!r.bdkHex.empty()) {
        uint8_t bdk[16];
        if (!keyhost::FromHex(r.bdkHex, bdk, sizeof bdk)) return std::fprintf(stderr, "nuva-pos rki: BDK must be 32 hex digits\n"), 2;
        keyhost::DeriveInitialKey(bdk, ksn, ikey);
    } else if (!keyhost::FromHex(r.ikeyHex, ikey, sizeof ikey)) {
        return std::fprintf(stderr, "nuva-pos rki: give --ikey (32 hex digits) or --bdk\n"), 2;
    }
    if (r.keyIndex.size() != 2 || r.info.size() != 8)
        return std::fprintf(stderr, "nuva-pos rki: --index takes 2 characters, --info 8\n"), 2;
    if (!keyhost::EnsureKeys(r.keyhostDir, err)) return std::fprintf(stderr, "nuva-pos rki: %s\n", err.c_str()), 1;

    // Step 1: the host value B, its signature, an unused value.
    auto step1 = [&](Bytes& answer) {
        uint8_t unused[32], b[32], sig[256];
        std::ifstream rnd("/dev/urandom", std::ios::binary);
        rnd.read(reinterpret_cast<char*>(unused), sizeof unused);
        rnd.read(reinterpret_cast<char*>(b), sizeof b);
        if (!rnd || !keyhost::SignB(r.keyhostDir, b, sig, err)) return false;
        Bytes fields;
        PutField(fields, unused, sizeof unused);
        PutField(fields, b, sizeof b);
        PutField(fields, sig, sizeof sig);
        return CardCommand(line, id, Base64Request(0x12, {}, fields), answer, 15000);
    };

    Bytes answer;
    bool sent = step1(answer);
    const bool refused = sent && answer.size() >= 2 && answer[1] != 0x00;
    if (r.marker == "yes" || (r.marker == "auto" && refused)) {
        std::ifstream f(keyhost::PublicKeyPath(r.keyhostDir), std::ios::binary);
        Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        char head[32];
        std::snprintf(head, sizeof head, "%s%010zu", FRAME_KEY_MARKER, content.size());
        Bytes frame(20 + content.size());
        std::memcpy(frame.data(), head, 20);
        std::copy(content.begin(), content.end(), frame.begin() + 20);
        std::printf("rki: sending the host public key (%zu bytes); the unit restarts\n", content.size());
        line.Send(frame);
        // The unit takes the key, protects it and restarts after about 2.6 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        line.Pump(0);
        FrameDecoded d;
        Bytes raw;
        while (line.Next(d, raw)) {}
        if (!WaitForUnit(line, id, r.bootWaitMs))
            return std::fprintf(stderr, "nuva-pos rki: the unit did not come back after the key download\n"), 1;
        answer.clear();
        sent = step1(answer);
    }
    if (!sent) return std::fprintf(stderr, "nuva-pos rki: no answer to 0xE1 0x12 (%s)\n", err.c_str()), 1;
    if (answer.size() < 12 || answer[1] != 0x00)
        return std::fprintf(stderr, "nuva-pos rki: the unit refused the key exchange (result %02X)\n",
                            answer.size() > 1 ? answer[1] : 0), 1;
    // sub, 00, "0000", key index, B digits, Base64 of the key request.
    const std::string blen(answer.begin() + 8, answer.begin() + 12);
    const size_t b64Len = static_cast<size_t>(std::atoi(blen.c_str()));
    if (answer.size() < 12 + b64Len) return std::fprintf(stderr, "nuva-pos rki: short 0xE1 0x12 answer\n"), 1;
    std::string request;
    if (!keyhost::Base64Decode(std::string(answer.begin() + 12, answer.begin() + 12 + static_cast<long>(b64Len)), request) ||
        request.size() != 256)
        return std::fprintf(stderr, "nuva-pos rki: the key request is not 256 bytes\n"), 1;
    uint8_t rr[16], keyAnswer[72];
    if (!keyhost::OpenRequest(r.keyhostDir, reinterpret_cast<const uint8_t*>(request.data()), rr, err))
        return std::fprintf(stderr, "nuva-pos rki: %s\n", err.c_str()), 1;
    keyhost::BuildAnswer(rr, ksn, ikey, keyAnswer);

    // Step 2: the key serial number and the key answer.
    Bytes fields;
    PutField(fields, ksn, sizeof ksn);
    PutField(fields, keyAnswer, sizeof keyAnswer);
    Bytes prefix(r.info.begin(), r.info.end());
    prefix.insert(prefix.end(), r.keyIndex.begin(), r.keyIndex.end());
    answer.clear();
    if (!CardCommand(line, id, Base64Request(0x13, prefix, fields), answer, 15000))
        return std::fprintf(stderr, "nuva-pos rki: no answer to 0xE1 0x13\n"), 1;
    if (answer.size() < 2 || answer[1] != 0x00)
        return std::fprintf(stderr, "nuva-pos rki: the unit refused the key (result %02X)\n", answer.size() > 1 ? answer[1] : 0), 1;
    // Key download status: the index the unit now reports.
    answer.clear();
    if (!CardCommand(line, id, Bytes{0x11}, answer, 5000) || answer.size() < 10)
        return std::fprintf(stderr, "nuva-pos rki: no answer to 0xE1 0x11\n"), 1;
    std::printf("rki: injected ksn=%s key_index=%c%c\n", keyhost::ToHex(ksn, sizeof ksn).c_str(), answer[8], answer[9]);
    return 0;
}

bool ParseRki(int argc, char** argv, int i, Options& o, RkiOptions& r) {
    if (const char* env = std::getenv("NUVA_KEYHOST_DIR"); env && *env) r.keyhostDir = env;
    else if (const char* home = std::getenv("HOME"); home && *home) r.keyhostDir = std::string(home) + "/.nuva-keyhost";
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--keyhost-dir") r.keyhostDir = v;
        else if (a == "--ksn") r.ksnHex = v;
        else if (a == "--ikey") r.ikeyHex = v;
        else if (a == "--bdk") r.bdkHex = v;
        else if (a == "--index") r.keyIndex = v;
        else if (a == "--info") r.info = v;
        else if (a == "--marker") r.marker = v;
        else if (a == "--device") o.device = v;
        else if (a == "--boot-wait") r.bootWaitMs = std::atoi(v.c_str());
        else return false;
    }
    return !r.keyhostDir.empty() && (r.marker == "auto" || r.marker == "yes" || r.marker == "no");
}

const char kHelp[] =
    "usage: nuva-pos [--root DIR | --device PATH | --tcp HOST:PORT | --pty LINK] [--speed N]\n"
    "                [--json] [--utf8] [--timeout MS] [-e LINE]... [SCRIPT | -]\n"
    "\n"
    "The line: --device PATH (a serial device or the peer end of a pseudo-terminal),\n"
    "--tcp HOST:PORT (`nuva-run up --pos-tcp`), --pty LINK (a new pseudo-terminal whose unit\n"
    "side is linked at LINK), else the POS line of the running unit in the root: --root DIR,\n"
    "else $NUVA_ROOT, else the build's root ($ROOT/run/peer-ttymxc3, or peer-ttymxc6 when\n"
    "USBTYPE in CONFIG.TXT is not 0). The line opened is named on standard error.\n"
    "  --speed N     9600, 19200, 38400 (default), 57600 or 115200 for a device\n"
    "  --json        one JSON object per item and per checked line\n"
    "  --utf8        send \"text\" as the UTF-8 bytes typed (default: EUC-KR, as the unit)\n"
    "  --timeout MS  how long an expect waits (default 3000)\n"
    "  --sign-key K  signature master key (16 hex characters; default: SIGN_MASTER_KEY of the\n"
    "                root's settings file) to open 0xB2 signature frames: decrypted, MD5\n"
    "                checked, decompressed and drawn as text; 0xB1 point frames are named\n"
    "  --card-bdk K  base derivation key (32 hex digits) that opens the protected card-data\n"
    "                block of credit answers: the track decrypted, with its KSN and source\n"
    "  -e LINE       a script line (several allowed; run before SCRIPT)\n"
    "  SCRIPT        a file of script lines; - or nothing: standard input (a terminal: line\n"
    "                by line; a pipe or file: read whole first)\n"
    "Every script is checked whole before anything is sent: a bad line is reported as\n"
    "FILE:LINE and ends nuva-pos with status 2. At a terminal each line runs as it is typed;\n"
    "a line that sends starts afresh (answers shown before it are not matched by its expects).\n"
    "One reader per line: nuva-pos locks the line and refuses to share it, naming the holder.\n"
    "Ctrl-C while the unit still works on a request (a card read, a keypad, a selection\n"
    "screen) ends it as a register does, with POS data (crc 31, lrc A0 for keypads and the\n"
    "signature screen, else an ACK byte), shows the unit's answer and exits with status 130.\n"
    "\n"
    "Script lines (one per line; # starts a comment):\n"
    "  crc CODE [BYTES...] [id=NN]   a CRC frame of the main set        crc 40\n"
    "                                                                    crc DE \"안녕\"\n"
    "                                                                    crc 44 20 22 11 17 17 58 59\n"
    "  lrc CODE [BYTES...]           an LRC frame of the second set     lrc AC\n"
    "  raw BYTES...                  bytes as they stand                raw 02 00 02 AC 03 00\n"
    "  ack|nak|eot|enq [COUNT]       control bytes                      ack 3\n"
    "  keyfile PATH                  \"@@@8050@@@\", ten digits, the file  keyfile vnq_pk.pem\n"
    "  expect crc|lrc CODE [BYTES...] [*] [id=NN|id=any]   the next item from the unit\n"
    "                                (* = BYTES are a prefix; a CRC reply must carry the\n"
    "                                request's id + 1 unless id= says otherwise)\n"
    "                                                                    expect crc 40 00\n"
    "                                                                    expect crc 43 *\n"
    "  expect ack|nak|eot|enq        that byte or its LRC code frame    expect ack\n"
    "  expect none                   nothing within the time-out        expect none\n"
    "  wait MS                       show what arrives for MS ms        wait 500\n"
    "  timeout MS                    time-out of the following expects  timeout 10000\n"
    "  mx LINE                       a line for the unit's card module  mx set card stripe\n"
    "                                (nuva-mx --help lists them)\n"
    "  touch press|move|release X Y  a finger on the unit's screen      touch press 240 136\n"
    "  shot FILE.png|FILE.bmp        the unit's screen as a picture     shot /tmp/screen.png\n"
    "  source FILE                   the lines of another script        source examples/link-test.pos\n"
    "  echo TEXT                     a note in the transcript           echo now the card\n"
    "BYTES: hex bytes (1C, 0x1C), runs of hex digits (0102AB) or \"text\" (no \\ escapes;\n"
    "write a quote as 22). A CRC frame's id counts up from 01; a reply must carry id + 1.\n"
    "\n"
    "Output: every item in both directions, '->' to the unit and '<-' from it, decoded\n"
    "(kind, id, code, data as hex and as text with 0x1C shown as | and EUC-KR decoded,\n"
    "check good/BAD, clock frames as a date) and as hex; '==' an expect that held, '!!'\n"
    "one that failed.\n"
    "\n"
    "Remote key injection in one command (the key host's side through nuva-keyhost's core):\n"
    "  nuva-pos [--root DIR | --device PATH] rki [--keyhost-dir DIR] (--ikey IKEY | --bdk BDK)\n"
    "           [--ksn KSN] [--index NN] [--info 8CHARS] [--marker auto|yes|no] [--boot-wait MS]\n"
    "  sends the host public key when the unit has none (the unit restarts), then 0xE1 0x12\n"
    "  and 0xE1 0x13, and prints the injected key serial number and key index.\n"
    "\n"
    "Program download as a terminal-management host would send it:\n"
    "  nuva-pos [--root DIR | --device PATH] tms FILE VERSION [--stop-after N] [--bad-crc BLOCK]\n"
    "           [--answer-timeout MS] [--quiet]\n"
    "  0xE3 \"F\" with the size and SHA-256 of FILE, then 0xE3 \"G\" with 4096-byte blocks from\n"
    "  the block the unit asks for (a resumed download goes on where it stopped); VERSION is\n"
    "  the package version (\"E104\"; the unit takes only versions above its own \"E103\").\n"
    "Exit status: 0 every expect held, 1 one failed (it shows what arrived and what it\n"
    "expected), 2 usage, script or device error, 130 after Ctrl-C.\n";

void Usage(FILE* to) { std::fputs(kHelp, to); }

bool ParseArgs(int argc, char** argv, Options& o, bool& help) {
    help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--device") {
            if (!value(o.device)) return false;
        } else if (a == "--pty") {
            if (!value(o.ptyLink)) return false;
        } else if (a == "--tcp") {
            if (!value(o.tcp)) return false;
        } else if (a == "--root") {
            if (!value(o.root)) return false;
        } else if (a == "--speed") {
            if (!value(v) || !SpeedCode(std::atoi(v.c_str()))) return false;
            o.speed = std::atoi(v.c_str());
        } else if (a == "--timeout") {
            if (!value(v) || !ParseCount(v, 3600000, o.timeoutMs)) return false;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--sign-key") {
            if (!value(v) || !signview::SetMasterKey(v)) {
                std::fprintf(stderr, "nuva-pos: --sign-key takes the signature master key, 16 hex characters\n");
                return false;
            }
            for (char& c : v) *static_cast<volatile char*>(&c) = 0;
        } else if (a == "--card-bdk") {
            if (!value(v) || !posview::SetCardDataBdk(v)) {
                std::fprintf(stderr, "nuva-pos: --card-bdk takes the base derivation key, 32 hex digits\n");
                return false;
            }
            for (char& c : v) *static_cast<volatile char*>(&c) = 0;
        } else if (a == "--utf8") {
            o.utf8 = true;
        } else if (a == "-e") {
            if (!value(v)) return false;
            o.commands.push_back(v);
        } else if (a == "-h" || a == "--help") {
            help = true;
            return true;
        } else if (a == "tms" && o.script.empty() && o.commands.empty()) {
            o.tms = true;
            return ParseTms(argc, argv, i + 1, o.tmsOptions);
        } else if (a == "rki" && o.script.empty() && o.commands.empty()) {
            o.rki = true;
            return ParseRki(argc, argv, i + 1, o, o.rkiOptions);
        } else if (o.script.empty() && (a == "-" || a[0] != '-')) {
            o.script = a;
        } else {
            std::fprintf(stderr, "nuva-pos: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

int ConnectTcp(const std::string& spec) {
    const size_t colon = spec.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "nuva-pos: --tcp %s: give HOST:PORT\n", spec.c_str());
        return -1;
    }
    std::string host = spec.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), spec.substr(colon + 1).c_str(), &hints, &res); rc != 0) {
        std::fprintf(stderr, "nuva-pos: --tcp %s: %s\n", spec.c_str(), ::gai_strerror(rc));
        return -1;
    }
    int fd = -1, err = 0;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-pos: cannot connect to %s: %s (is `nuva-run up --pos-tcp %s` running?)\n",
                     spec.c_str(), std::strerror(err), spec.c_str());
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Other processes that have the same terminal device open, as "pid N (command
// line)", found in /proc; nuva-run, whose relay holds every line open, and
// this process are left out.
std::vector<std::string> OtherHolders(int fd) {
    std::vector<std::string> who;
    struct stat mine{};
    if (::fstat(fd, &mine) != 0 || !S_ISCHR(mine.st_mode)) return who;
    DIR* proc = ::opendir("/proc");
    if (!proc) return who;
    const std::string self = std::to_string(::getpid());
    while (dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::string comm;
        std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
        if (comm == "nuva-run") continue;
        DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str());
        if (!fds) continue;
        bool holds = false;
        while (dirent* f = ::readdir(fds)) {
            struct stat st{};
            if (f->d_name[0] != '.' && ::stat(("/proc/" + pid + "/fd/" + f->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == mine.st_rdev) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        std::string cmd;
        std::ifstream args("/proc/" + pid + "/cmdline");
        cmd.clear();
        for (std::string a; std::getline(args, a, '\0');) cmd += (cmd.empty() ? "" : " ") + a;
        if (cmd.size() > 100) cmd = cmd.substr(0, 97) + "...";
        who.push_back("pid " + pid + " (" + (cmd.empty() ? comm : cmd) + ")");
    }
    ::closedir(proc);
    return who;
}

// Opens the line and says on standard error which one. For --pty the slave
// end is held open too, so that the master never reports a hang-up while the
// unit is not (yet) attached. root is set when the line is a running unit's
// (for mx lines).
int OpenLine(const Options& o, int& keepSlave, std::string& root) {
    keepSlave = -1;
    if (!o.ptyLink.empty()) {
        const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
        const char* name = ptsname(m);
        if (!name) return -1;
        keepSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (keepSlave >= 0 && tcgetattr(keepSlave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(keepSlave, TCSANOW, &t);
        }
        ::unlink(o.ptyLink.c_str());
        if (::symlink(name, o.ptyLink.c_str()) != 0) {
            std::fprintf(stderr, "nuva-pos: cannot link %s: %s\n", o.ptyLink.c_str(), std::strerror(errno));
            return -1;
        }
        std::fprintf(stderr, "nuva-pos: line %s (its unit side linked at %s)\n", name, o.ptyLink.c_str());
        return m;
    }
    if (!o.tcp.empty()) {
        const int fd = ConnectTcp(o.tcp);
        if (fd >= 0) std::fprintf(stderr, "nuva-pos: line tcp %s\n", o.tcp.c_str());
        if (!o.root.empty() || std::getenv("NUVA_ROOT")) root = nuvatool::FindRoot(o.root, nuvatool::ExeDir());
        return fd;
    }
    std::string dev = o.device;
    if (dev.empty()) {
        // The running unit's POS line, found as nuva-run finds its root.
        std::string from;
        root = nuvatool::FindRoot(o.root, nuvatool::ExeDir(), &from);
        dev = root + "/run/peer-" + nuvatool::ConfiguredPosLine(root);
        struct stat st{};
        if (::lstat(dev.c_str(), &st) != 0) {
            std::fprintf(stderr,
                         "nuva-pos: no unit is up in %s (root from %s): %s does not exist.\n"
                         "  Start one with `nuva-run up` (or scripts/demo.sh), name its root with --root DIR\n"
                         "  or $NUVA_ROOT, or give the line with --device PATH, --tcp HOST:PORT or --pty LINK.\n",
                         root.c_str(), from.c_str(), dev.c_str());
            return -1;
        }
    }
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-pos: cannot open %s: %s%s\n", dev.c_str(), std::strerror(errno),
                     errno == ENXIO || errno == EIO ? " (the unit's relay has gone: is nuva-run up still running?)" : "");
        return -1;
    }
    // One reader at a time: a second one (a forgotten prompt) would take
    // the unit's answers. nuva-pos holds a lock on the line while it runs
    // and names whoever else has it open.
    if (isatty(fd)) {
        const std::vector<std::string> others = OtherHolders(fd);
        std::string list;
        for (const auto& w : others) list += (list.empty() ? "" : ", ") + w;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr,
                         "nuva-pos: %s is held by another nuva-pos%s%s; a second reader would take the unit's\n"
                         "  answers. End that one first (Ctrl-D at its prompt).\n",
                         dev.c_str(), list.empty() ? "" : " (open in: ", list.empty() ? "" : (list + ")").c_str());
            ::close(fd);
            return -1;
        }
        if (!others.empty())
            std::fprintf(stderr, "nuva-pos: note: %s has %s open too and may take the unit's answers\n",
                         list.c_str(), dev.c_str());
    }
    struct termios t;
    if (isatty(fd) && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        const speed_t code = SpeedCode(o.speed);
        if (code) {
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
        }
        tcsetattr(fd, TCSANOW, &t);
        // A clean start: what the unit sent before we came is not ours.
        tcflush(fd, TCIFLUSH);
    }
    std::fprintf(stderr, "nuva-pos: line %s\n", dev.c_str());
    return fd;
}

// Reads all of standard input (a pipe or a file).
std::string ReadAll(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // PIN blocks by hand: no line needed.
    if (argc > 1 && std::strcmp(argv[1], "pinblock") == 0) return PinblockMain(argc - 1, argv + 1);
    Options o;
    bool help = false;
    if (!ParseArgs(argc, argv, o, help)) {
        Usage(stderr);
        return 2;
    }
    if (help) {
        Usage(stdout);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (o.tms) {
        int keepSlave = -1;
        std::string root;
        const int fd = OpenLine(o, keepSlave, root);
        if (fd < 0) return 2;
        const int rc = RunTms(fd, o.tmsOptions);
        if (keepSlave >= 0) ::close(keepSlave);
        ::close(fd);
        return rc;
    }
    if (o.rki) {
        int keepSlave = -1;
        std::string root;
        const int fd = OpenLine(o, keepSlave, root);
        if (fd < 0) return 2;
        Printer out(o.json);
        Line line(fd, out, !o.tcp.empty());
        const int rc = RunRki(line, o.rkiOptions);
        if (keepSlave >= 0) ::close(keepSlave);
        ::close(fd);
        return rc;
    }

    // Check every line before the line is even opened: nothing is sent
    // when any of them is wrong.
    ParseContext pc;
    pc.utf8 = o.utf8;
    std::vector<Step> steps;
    std::vector<std::string> errors;
    for (size_t i = 0; i < o.commands.size(); ++i) ParseLine(o.commands[i], Origin{"-e", i + 1}, pc, steps, errors);
    const bool interactive = (o.script == "-" || (o.script.empty() && o.commands.empty())) && ::isatty(0);
    if (!o.script.empty() && o.script != "-") {
        ParseFile(o.script, pc, steps, errors);
    } else if ((o.script == "-" || o.commands.empty()) && !interactive) {
        std::istringstream in(ReadAll(0));
        Origin origin{"stdin", 0};
        for (std::string l; std::getline(in, l);) {
            ++origin.line;
            ParseLine(l, origin, pc, steps, errors);
        }
    }
    if (!errors.empty()) {
        for (const auto& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
        std::fprintf(stderr, "nuva-pos: nothing sent (%zu bad line%s)\n", errors.size(), errors.size() == 1 ? "" : "s");
        return 2;
    }

    int keepSlave = -1;
    std::string root;
    const int fd = OpenLine(o, keepSlave, root);
    if (fd < 0) return 2;
    signview::LoadMasterKey(root);
    Printer out(o.json);
    Line line(fd, out, !o.tcp.empty());
    Session session(line, out, o.timeoutMs, root);

    // Ctrl-C ends the waits; the session then winds up (below).
    struct sigaction sa{};
    sa.sa_handler = [](int) { g_interrupted = 1; };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    bool ok = true;
    for (const auto& st : steps) {
        if (g_interrupted) break;
        ok = session.Run(st);
        if (!ok) break;
    }
    if (ok && interactive) {
        // A person at a terminal: each line is checked and run as it comes,
        // a bad one is reported and skipped; what the unit sends in between
        // is printed as it arrives.
        std::fprintf(stderr, "nuva-pos: type script lines (nuva-pos --help lists them); Ctrl-D ends\n");
        std::string partial;
        bool eof = false;
        size_t lineNo = 0;
        while (ok && !eof && !g_interrupted) {
            struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
            if (p[1].revents) line.Pump(0);
            line.Flush();
            if (!p[0].revents) continue;
            char buf[512];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                eof = true;
                if (!partial.empty()) partial += '\n';
            } else {
                partial.append(buf, static_cast<size_t>(n));
            }
            size_t nl;
            while (ok && (nl = partial.find('\n')) != std::string::npos) {
                std::vector<Step> now;
                std::vector<std::string> bad;
                ParseLine(partial.substr(0, nl), Origin{"stdin", ++lineNo}, pc, now, bad);
                partial.erase(0, nl + 1);
                for (const auto& e : bad) std::fprintf(stderr, "%s\n", e.c_str());
                // Answers shown before a line that sends belong to earlier
                // requests: its expects must not take them. An expect typed
                // on its own still checks what arrived since the last send.
                for (const auto& st : now)
                    if (st.kind == Step::SEND) {
                        line.Forget();
                        break;
                    }
                for (const auto& st : now)
                    if (g_interrupted || !(ok = session.Run(st))) break;
            }
        }
    }
    if (g_interrupted) {
        // Ctrl-C: end a read the unit still runs for us, show its answer.
        g_interrupted = 0;
        session.EndWaitingRequest();
        if (keepSlave >= 0) ::close(keepSlave);
        ::close(fd);
        return 130;
    }
    // Show what is still on its way.
    session.Drain(ok ? 100 : 0);
    if (keepSlave >= 0) ::close(keepSlave);
    ::close(fd);
    if (!ok) return 2;
    return session.failures() ? 1 : 0;
}
