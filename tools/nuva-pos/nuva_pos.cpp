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
#include <iconv.h>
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

namespace {

using Bytes = std::vector<uint8_t>;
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

std::string Hex(const uint8_t* p, size_t n, const char* sep = " ") {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (i) s += sep;
        s += b;
    }
    return s;
}

std::string JsonEscape(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

// One conversion between EUC-KR (the POS line's text) and UTF-8 (the
// terminal's). Returns false when some character has no counterpart.
bool Convert(const char* to, const char* from, const std::string& in, std::string& out) {
    out.clear();
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string src = in;
    char* ip = src.empty() ? nullptr : &src[0];
    size_t il = src.size();
    bool ok = true;
    while (il > 0) {
        char buf[256];
        char* op = buf;
        size_t ol = sizeof buf;
        const size_t r = ::iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, static_cast<size_t>(op - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    ::iconv_close(cd);
    return ok;
}

// Why text cannot travel in EUC-KR: the first character that has no EUC-KR
// form, with its code point and its position (1 = the first character).
std::string EucKrRefusal(const std::string& text) {
    size_t i = 0, pos = 0;
    while (i < text.size()) {
        ++pos;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char b[96];
        if (n == 0 || i + n > text.size()) {
            std::snprintf(b, sizeof b, "byte 0x%02X at character %zu is not UTF-8", c, pos);
            return b;
        }
        const std::string ch = text.substr(i, n);
        std::string coded;
        if (!Convert("EUC-KR", "UTF-8", ch, coded)) {
            uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            std::snprintf(b, sizeof b, "character %zu, \"%s\" (U+%04X), has no EUC-KR form", pos, ch.c_str(),
                          static_cast<unsigned>(cp));
            return b;
        }
        i += n;
    }
    return "it cannot be converted to EUC-KR";
}

// Data as text: fields split at 0x1C as '|', printable ASCII as it is, a
// two-byte EUC-KR character as its UTF-8 form, anything else as '.'.
std::string Fields(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0x1C) {
            s += '|';
        } else if (p[i] >= 0x20 && p[i] < 0x7F) {
            s += static_cast<char>(p[i]);
        } else if (p[i] >= 0xA1 && p[i] <= 0xFE && i + 1 < n && p[i + 1] >= 0xA1 && p[i + 1] <= 0xFE) {
            std::string u;
            if (Convert("UTF-8", "EUC-KR", std::string(reinterpret_cast<const char*>(p + i), 2), u)) {
                s += u;
                ++i;
            } else {
                s += '.';
            }
        } else {
            s += '.';
        }
    }
    return s;
}

// The seven packed-BCD bytes of a date and time (20 22 11 17 17 58 59) as
// "2022-11-17 17:58:59"; empty when they are not BCD digits.
std::string BcdDate(const uint8_t* p, size_t n) {
    if (n < 7) return "";
    char d[15];
    for (size_t i = 0; i < 7; ++i) {
        if ((p[i] >> 4) > 9 || (p[i] & 15) > 9) return "";
        d[2 * i] = static_cast<char>('0' + (p[i] >> 4));
        d[2 * i + 1] = static_cast<char>('0' + (p[i] & 15));
    }
    d[14] = '\0';
    char out[32];
    std::snprintf(out, sizeof out, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s", d, d + 4, d + 6, d + 8, d + 10, d + 12);
    return out;
}

// The date a clock frame carries: the answer to 0x43 (seven bytes) and the
// request 0x44 (seven bytes after nothing); "" for any other frame.
std::string ClockDate(const FrameDecoded& d) {
    if (d.kind != FRAME_KIND_CRC || (d.code != 0x43 && d.code != 0x44)) return "";
    if (d.code == 0x43 && !d.towardsUnit && d.dataLen == 7) return BcdDate(d.data, 7);
    if (d.code == 0x44 && d.towardsUnit && d.dataLen >= 7) return BcdDate(d.data, 7);
    return "";
}

const char* KindName(FrameKind k) {
    switch (k) {
        case FRAME_KIND_CRC: return "crc";
        case FRAME_KIND_LRC: return "lrc";
        case FRAME_KIND_CONTROL: return "control";
        case FRAME_KIND_MARKER: return "marker";
        case FRAME_KIND_KEY: return "key";
        default: return "garbage";
    }
}

const char* ControlName(uint8_t b) {
    switch (b) {
        case FRAME_EOT: return "EOT";
        case FRAME_ENQ: return "ENQ";
        case FRAME_ACK: return "ACK";
        case FRAME_NAK: return "NAK";
        default: return "?";
    }
}

long long SinceStartMs() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

class Printer {
public:
    explicit Printer(bool json) : json_(json) { SinceStartMs(); }

    void Item(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d) {
        if (json_) {
            // "ms": when the item went or came, from the start of nuva-pos.
            std::printf("{\"dir\":\"%s\",\"ms\":%lld,\"kind\":\"%s\"", dir, SinceStartMs(),
                        KindName(d.kind));
            if (d.kind == FRAME_KIND_CRC) std::printf(",\"id\":%u", d.id);
            if (d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC || d.kind == FRAME_KIND_KEY)
                std::printf(",\"code\":\"%02X\",\"len\":%zu,\"data\":\"%s\",\"text\":\"%s\","
                            "\"check\":\"%0*X\",\"ok\":%s",
                            d.code, d.dataLen, Hex(d.data, d.dataLen, "").c_str(),
                            JsonEscape(Fields(d.data, d.dataLen)).c_str(),
                            d.kind == FRAME_KIND_CRC ? 4 : 2, d.check, d.checkOk ? "true" : "false");
            if (const std::string date = ClockDate(d); !date.empty()) std::printf(",\"date\":\"%s\"", date.c_str());
            if (d.kind == FRAME_KIND_CONTROL)
                std::printf(",\"code\":\"%02X\",\"name\":\"%s\",\"count\":%zu", d.code,
                            ControlName(d.code), d.size);
            if (d.kind == FRAME_KIND_MARKER)
                std::printf(",\"marker\":\"%s\",\"len\":%zu",
                            JsonEscape(std::string(p, p + 10)).c_str(), d.dataLen);
            std::printf(",\"hex\":\"%s\"}\n", Hex(p, n, "").c_str());
        } else {
            std::string desc;
            char b[160];
            switch (d.kind) {
                case FRAME_KIND_CRC:
                    std::snprintf(b, sizeof b, "CRC id=%02X cmd=%02X len=%zu crc=%04X %s", d.id,
                                  d.code, d.dataLen, d.check, d.checkOk ? "good" : "BAD");
                    desc = b;
                    break;
                case FRAME_KIND_LRC:
                    std::snprintf(b, sizeof b, "LRC code=%02X len=%zu lrc=%02X %s", d.code,
                                  d.dataLen, d.check, d.checkOk ? "good" : "BAD");
                    desc = b;
                    break;
                case FRAME_KIND_KEY:
                    std::snprintf(b, sizeof b, "%s lrc=%02X %s", signview::PointText(d).c_str(), d.check,
                                  d.checkOk ? "good" : "BAD");
                    desc = b;
                    break;
                case FRAME_KIND_CONTROL:
                    std::snprintf(b, sizeof b, "%s x%zu", ControlName(d.code), d.size);
                    desc = b;
                    break;
                case FRAME_KIND_MARKER:
                    std::snprintf(b, sizeof b, "MARKER %.10s len=%zu", reinterpret_cast<const char*>(p),
                                  d.dataLen);
                    desc = b;
                    break;
                default:
                    desc = "garbage";
                    break;
            }
            std::printf("%s %s", dir, desc.c_str());
            if ((d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC) && d.dataLen)
                std::printf(" data=%s \"%s\"", Hex(d.data, d.dataLen, "").c_str(),
                            Fields(d.data, d.dataLen).c_str());
            if (const std::string date = ClockDate(d); !date.empty()) std::printf(" date=%s", date.c_str());
            std::printf("\n   %s\n", Hex(p, n).c_str());
            if (dir[0] == '<') std::fputs(signview::Describe(p, n, d).c_str(), stdout);
        }
        if (dir[0] == '-') signview::NoteSent(d);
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
        size_t pos = 0;
        while (pos < b.size()) {
            FrameDecoded d;
            size_t used = DecodeFrame(b.data() + pos, b.size() - pos, &d);
            if (used == 0) {  // an incomplete item: show it as raw bytes
                d = FrameDecoded{};
                d.kind = FRAME_KIND_GARBAGE;
                used = b.size() - pos;
            }
            out_.Item("->", b.data() + pos, used, d);
            pos += used;
        }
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
        pending_.insert(pending_.end(), buf, buf + n);
        lastRx_ = Clock::now();
        Decode(false);
    }

    // Items still half in the buffer after a quiet spell are shown as they are.
    void Flush() {
        if (!pending_.empty() && Clock::now() - lastRx_ > std::chrono::milliseconds(500)) Decode(true);
    }

    bool Next(FrameDecoded& d, Bytes& raw) {
        if (items_.empty()) return false;
        raw = items_.front();
        items_.pop_front();
        DecodeFrame(raw.data(), raw.size(), &d);
        return true;
    }

    int fd() const { return fd_; }

private:
    void Decode(bool force) {
        size_t pos = 0;
        while (pos < pending_.size()) {
            FrameDecoded d;
            size_t used = DecodeFrame(pending_.data() + pos, pending_.size() - pos, &d);
            if (used == 0) {
                if (!force) break;
                d = FrameDecoded{};
                d.kind = FRAME_KIND_GARBAGE;
                used = pending_.size() - pos;
            }
            out_.Item("<-", pending_.data() + pos, used, d);
            if (onItem_) onItem_(d);
            items_.emplace_back(pending_.begin() + static_cast<long>(pos),
                                pending_.begin() + static_cast<long>(pos + used));
            pos += used;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
    }

    int fd_;
    Printer& out_;
    bool socket_;
    bool closed_ = false;
    Bytes pending_;
    std::deque<Bytes> items_;
    Clock::time_point lastRx_ = Clock::now();
    std::function<void(const FrameDecoded&)> onItem_;
};

// ---- script lines ------------------------------------------------------------------

// Where a line came from, for error messages: "session.pos:12" or "-e 2".
struct Origin {
    std::string file;
    size_t line = 0;
    std::string Text() const { return file + ":" + std::to_string(line); }
};

// One checked script line, ready to run.
struct Step {
    enum Kind { SEND, EXPECT, WAIT, TIMEOUT, NOTE, MX, SCREEN } kind = SEND;
    std::string text;      // the line as written (for the transcript)
    Origin origin;
    Bytes bytes;           // SEND: what goes out; EXPECT: the data expected
    bool crcFrame = false; // SEND: a CRC frame (its id moves the next id on)
    int id = -1;           // SEND crc: the id given with id=NN, else -1
    uint8_t code = 0;      // SEND crc/lrc and EXPECT crc/lrc: the code
    bool lrcFrame = false; // SEND: an LRC frame (built at run time from code + bytes)
    std::string expectKind;  // EXPECT: crc, lrc, ack, nak, eot, enq, none
    bool prefix = false;   // EXPECT: data given is a prefix
    int ms = 0;            // WAIT, TIMEOUT
    std::string arg;       // NOTE (echo) text, MX line, SCREEN request ("touch press 10 20", "shot PATH")
};

struct ParseContext {
    bool utf8 = false;  // "text" as typed instead of EUC-KR
    int depth = 0;      // source nesting
};

// Splits a command line into words; "quoted text" stays one word (quotes
// kept). False on a quote that is not closed.
bool Words(const std::string& line, std::vector<std::string>& w) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size() || line[i] == '#') break;
        size_t j = i;
        if (line[i] == '"') {
            j = line.find('"', i + 1);
            if (j == std::string::npos) return false;
            ++j;
        } else {
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])) && line[j] != '"') ++j;
        }
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return true;
}

bool ParseByte(const std::string& s, uint8_t& out) {
    std::string t = s;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 2) return false;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out = static_cast<uint8_t>(std::strtoul(t.c_str(), nullptr, 16));
    return true;
}

// A whole number of milliseconds (or a count), 0..max.
bool ParseCount(const std::string& s, int max, int& out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > max) return false;
    out = static_cast<int>(v);
    return true;
}

// Data words: hex bytes, runs of hex digits ("0102AB"), or "text" (EUC-KR
// unless ctx.utf8).
bool ParseData(const std::vector<std::string>& w, size_t from, const ParseContext& ctx, Bytes& out, int* id,
               bool* prefix, std::string& err) {
    for (size_t i = from; i < w.size(); ++i) {
        const std::string& s = w[i];
        if (s == "id=any" && id && prefix) {
            *id = -2;  // expect: any id (frames the unit relays as the card module sent them)
        } else if (s.rfind("id=", 0) == 0 && id) {
            uint8_t v;
            if (!ParseByte(s.substr(3), v)) {
                err = "bad id " + s + " (one hex byte, e.g. id=7F)";
                return false;
            }
            *id = v;
        } else if (s == "*" && prefix) {
            if (i + 1 != w.size() && !(i + 2 == w.size() && w[i + 1].rfind("id=", 0) == 0)) {
                err = "* must come last (or just before id=)";
                return false;
            }
            *prefix = true;
        } else if (!s.empty() && s[0] == '"') {
            const std::string text = s.substr(1, s.size() - 2);
            std::string coded = text;
            if (!ctx.utf8 && !Convert("EUC-KR", "UTF-8", text, coded)) {
                err = "\"" + text + "\": " + EucKrRefusal(text) + " (--utf8 sends the bytes as typed)";
                return false;
            }
            out.insert(out.end(), coded.begin(), coded.end());
        } else if (s.size() > 2 && s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            for (size_t k = 0; k < s.size(); k += 2) {
                uint8_t v;
                ParseByte(s.substr(k, 2), v);
                out.push_back(v);
            }
        } else {
            uint8_t v;
            if (!ParseByte(s, v)) {
                err = "bad byte " + s + " (hex like 1C, 0x1C or 0102AB, or \"text\")";
                return false;
            }
            out.push_back(v);
        }
    }
    if (out.size() > 4000) {
        err = "more than 4000 data bytes";
        return false;
    }
    return true;
}

int ControlByte(const std::string& s) {
    if (s == "ack") return FRAME_ACK;
    if (s == "nak") return FRAME_NAK;
    if (s == "eot") return FRAME_EOT;
    if (s == "enq") return FRAME_ENQ;
    return -1;
}

bool ParseFile(const std::string& path, const ParseContext& ctx, std::vector<Step>& steps, std::vector<std::string>& errors);

// Checks one line and appends what it stands for to steps (nothing for a
// blank line or a comment; a whole file for "source"). False with the reason
// in errors.
bool ParseLine(const std::string& rawText, const Origin& origin, const ParseContext& ctx, std::vector<Step>& steps,
               std::vector<std::string>& errors) {
    std::string text = rawText;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::vector<std::string> w;
    auto fail = [&](const std::string& why) {
        errors.push_back(origin.Text() + ": " + why);
        return false;
    };
    if (!Words(text, w)) return fail("the quote is not closed");
    if (w.empty()) return true;
    Step st;
    st.text = text.substr(text.find_first_not_of(" \t"));
    st.origin = origin;
    std::string err;
    const std::string& cmd = w[0];
    if (cmd == "crc" || cmd == "lrc") {
        if (w.size() < 2 || !ParseByte(w[1], st.code))
            return fail("usage: " + cmd + " CODE [BYTES...]" + (cmd == "crc" ? " [id=NN]" : "") + " (CODE one hex byte)");
        if (!ParseData(w, 2, ctx, st.bytes, cmd == "crc" ? &st.id : nullptr, nullptr, err)) return fail(err);
        st.kind = Step::SEND;
        st.crcFrame = cmd == "crc";
        st.lrcFrame = cmd == "lrc";
    } else if (cmd == "raw") {
        if (w.size() < 2) return fail("usage: raw BYTES...");
        if (!ParseData(w, 1, ctx, st.bytes, nullptr, nullptr, err)) return fail(err);
    } else if (ControlByte(cmd) >= 0) {
        int count = 1;
        if (w.size() > 2 || (w.size() == 2 && (!ParseCount(w[1], 4096, count) || count < 1)))
            return fail("usage: " + cmd + " [COUNT] (COUNT 1..4096)");
        st.bytes.assign(static_cast<size_t>(count), static_cast<uint8_t>(ControlByte(cmd)));
    } else if (cmd == "keyfile") {
        if (w.size() != 2) return fail("usage: keyfile PATH");
        std::ifstream f(w[1], std::ios::binary);
        if (!f) return fail("cannot read " + w[1]);
        Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        char head[32];
        std::snprintf(head, sizeof head, "%s%010zu", FRAME_KEY_MARKER, content.size());
        st.bytes.assign(head, head + 20);
        st.bytes.insert(st.bytes.end(), content.begin(), content.end());
    } else if (cmd == "wait" || cmd == "timeout") {
        if (w.size() != 2 || !ParseCount(w[1], 3600000, st.ms)) return fail("usage: " + cmd + " MS (0..3600000)");
        st.kind = cmd == "wait" ? Step::WAIT : Step::TIMEOUT;
    } else if (cmd == "echo") {
        st.kind = Step::NOTE;
        const size_t at = text.find("echo") + 4;
        st.arg = at < text.size() ? text.substr(text.find_first_not_of(" \t", at) == std::string::npos ? text.size() : text.find_first_not_of(" \t", at)) : "";
    } else if (cmd == "mx") {
        const size_t at = text.find("mx") + 2;
        const size_t start = text.find_first_not_of(" \t", at);
        st.arg = start == std::string::npos ? "" : text.substr(start);
        if (st.arg.empty()) return fail("usage: mx LINE (a card-module script line, e.g. mx set card rf)");
        if (std::string e = nuvamx::CheckScriptLine(st.arg); !e.empty()) return fail("mx: " + e);
        st.kind = Step::MX;
    } else if (cmd == "touch") {
        int x, y;
        if (w.size() != 4 || (w[1] != "press" && w[1] != "move" && w[1] != "release") || !ParseCount(w[2], 479, x) ||
            !ParseCount(w[3], 271, y))
            return fail("usage: touch press|move|release X Y (X 0..479, Y 0..271: the 480 x 272 screen)");
        st.kind = Step::SCREEN;
        st.arg = "touch " + w[1] + " " + std::to_string(x) + " " + std::to_string(y);
    } else if (cmd == "shot") {
        auto ends = [&](const char* ext) {
            return w.size() == 2 && w[1].size() > 4 && strcasecmp(w[1].c_str() + w[1].size() - 4, ext) == 0;
        };
        if (!ends(".png") && !ends(".bmp")) return fail("usage: shot FILE.png|FILE.bmp");
        st.kind = Step::SCREEN;
        st.arg = "shot " + nuvatool::Absolute(w[1]);
    } else if (cmd == "source") {
        if (w.size() != 2) return fail("usage: source FILE");
        if (ctx.depth >= 4) return fail("source nested too deep");
        std::string path = w[1];
        if (path[0] != '/' && !origin.file.empty() && origin.file[0] != '-') {
            const size_t slash = origin.file.find_last_of('/');
            std::ifstream probe(path);
            if (!probe && slash != std::string::npos) path = origin.file.substr(0, slash + 1) + path;
        }
        ParseContext inner = ctx;
        ++inner.depth;
        return ParseFile(path, inner, steps, errors);
    } else if (cmd == "expect") {
        if (w.size() < 2)
            return fail("expect needs its kind: expect crc|lrc CODE [BYTES...] [*], expect ack|nak|eot|enq|none");
        st.kind = Step::EXPECT;
        st.expectKind = w[1];
        if (w[1] == "crc" || w[1] == "lrc") {
            if (w.size() < 3 || !ParseByte(w[2], st.code))
                return fail("usage: expect " + w[1] + " CODE [BYTES...] [*] (CODE one hex byte)");
            if (!ParseData(w, 3, ctx, st.bytes, w[1] == "crc" ? &st.id : nullptr, &st.prefix, err)) return fail(err);
        } else if (ControlByte(w[1]) >= 0 || w[1] == "none") {
            if (w.size() != 2) return fail("expect " + w[1] + " takes nothing more");
        } else {
            return fail("unknown expect kind " + w[1] + " (crc, lrc, ack, nak, eot, enq or none)");
        }
    } else {
        return fail("unknown command " + cmd + " (nuva-pos --help lists the script lines)");
    }
    steps.push_back(std::move(st));
    return true;
}

bool ParseFile(const std::string& path, const ParseContext& ctx, std::vector<Step>& steps,
               std::vector<std::string>& errors) {
    std::ifstream f(path);
    if (!f) {
        errors.push_back(path + ": cannot read it");
        return false;
    }
    bool ok = true;
    Origin o{path, 0};
    for (std::string l; std::getline(f, l);) {
        ++o.line;
        ok = ParseLine(l, o, ctx, steps, errors) && ok;
    }
    return ok;
}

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
                if (!st.crcFrame && !st.lrcFrame) {
                    // Raw bytes that hold a whole CRC frame are a request too:
                    // its reply carries that frame's id + 1.
                    for (size_t pos = 0; pos < st.bytes.size();) {
                        FrameDecoded d;
                        const size_t used = DecodeFrame(st.bytes.data() + pos, st.bytes.size() - pos, &d);
                        if (used == 0) break;
                        if (d.kind == FRAME_KIND_CRC && d.towardsUnit) Sent(d.kind, d.code, d.id, d.data, d.dataLen);
                        if (d.kind == FRAME_KIND_LRC) Sent(d.kind, d.code, 0, d.data, d.dataLen);
                        pos += used;
                    }
                    return SendOrFail(st.bytes);
                }
                Bytes frame(st.bytes.size() + CRC_FRAME_OVERHEAD);
                size_t n;
                if (st.crcFrame) {
                    const int id = st.id >= 0 ? st.id : nextId_;
                    n = BuildCrcFrame(frame.data(), frame.size(), static_cast<uint8_t>(id), FRAME_ADDR_POS_TO_UNIT,
                                      st.code, st.bytes.data(), st.bytes.size());
                    Sent(FRAME_KIND_CRC, st.code, static_cast<uint8_t>(id), st.bytes.data(), st.bytes.size());
                } else {
                    n = BuildLrcFrame(frame.data(), frame.size(), st.code, st.bytes.data(), st.bytes.size());
                    Sent(FRAME_KIND_LRC, st.code, 0, st.bytes.data(), st.bytes.size());
                }
                if (n == 0) {
                    out_.Note(st.text + ": frame too long", false);
                    return false;
                }
                frame.resize(n);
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
        Bytes frame(head, head + 20);
        frame.insert(frame.end(), content.begin(), content.end());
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
