// nuva-pos: the POS register on the POS link, for people and tests.
//
// Opens its side of the POS line (the peer end of a pseudo-terminal, a
// device at a given speed, or a new pseudo-terminal whose other end it links
// where the unit looks for its port), sends CRC frames, LRC frames, raw and
// control bytes and key-file marker frames, and prints every item in both
// directions as hex and decoded. Commands come from a script file, from -e
// arguments or from standard input, one per line:
//
//   crc CODE [BYTES...] [id=NN]   CRC frame; BYTES are hex (11 or 0x11) or "text"
//   lrc CODE [BYTES...]           LRC frame
//   raw BYTES...                  bytes as they stand
//   ack|nak|eot|enq [COUNT]       control bytes
//   keyfile PATH                  "@@@8050@@@", ten digits, the file's bytes
//   expect crc|lrc CODE [BYTES...] [*]   next item from the unit (* = prefix)
//   expect ack|nak|eot|enq|none   that control byte or its LRC code frame / nothing
//                                 within the time-out
//   wait MS                       print what arrives for MS milliseconds
//   timeout MS                    time-out of expect (default 3000)
//   echo TEXT / # comment
//
// Exit status: 0 when every expect held, 1 when one failed, 2 on a usage or
// device error. Single-threaded; uses only the shared frame codec.
#include <fcntl.h>
#include <poll.h>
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
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "keyhost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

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
    int speed = 38400;
    bool json = false;
    int timeoutMs = 3000;
    std::vector<std::string> commands;
    std::string script;
    bool rki = false;
    RkiOptions rkiOptions;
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
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

// Data as text: fields split at 0x1C, printable bytes as they are.
std::string Fields(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0x1C)
            s += '|';
        else if (p[i] >= 0x20 && p[i] < 0x7F)
            s += static_cast<char>(p[i]);
        else
            s += '.';
    }
    return s;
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

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void Item(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d) {
        if (json_) {
            std::printf("{\"dir\":\"%s\",\"kind\":\"%s\"", dir, KindName(d.kind));
            if (d.kind == FRAME_KIND_CRC) std::printf(",\"id\":%u", d.id);
            if (d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC || d.kind == FRAME_KIND_KEY)
                std::printf(",\"code\":\"%02X\",\"len\":%zu,\"data\":\"%s\",\"text\":\"%s\","
                            "\"check\":\"%0*X\",\"ok\":%s",
                            d.code, d.dataLen, Hex(d.data, d.dataLen, "").c_str(),
                            JsonEscape(Fields(d.data, d.dataLen)).c_str(),
                            d.kind == FRAME_KIND_CRC ? 4 : 2, d.check, d.checkOk ? "true" : "false");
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
                    std::snprintf(b, sizeof b, "KEY x=%u y=%u lrc=%02X %s", d.data[0], d.data[1],
                                  d.check, d.checkOk ? "good" : "BAD");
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
            std::printf("\n   %s\n", Hex(p, n).c_str());
        }
        std::fflush(stdout);
    }

    void Note(const std::string& what, bool ok) {
        if (json_)
            std::printf("{\"note\":\"%s\",\"ok\":%s}\n", JsonEscape(what).c_str(), ok ? "true" : "false");
        else
            std::printf("%s %s\n", ok ? "==" : "!!", what.c_str());
        std::fflush(stdout);
    }

private:
    bool json_;
};

// The line to the unit, with a decoder for what comes back.
class Line {
public:
    Line(int fd, Printer& out) : fd_(fd), out_(out) {}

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
        if (::poll(&p, 1, ms) <= 0) return;
        uint8_t buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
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
            items_.emplace_back(pending_.begin() + static_cast<long>(pos),
                                pending_.begin() + static_cast<long>(pos + used));
            pos += used;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
    }

    int fd_;
    Printer& out_;
    Bytes pending_;
    std::deque<Bytes> items_;
    Clock::time_point lastRx_ = Clock::now();
};

// Splits a command line into words; "quoted text" stays one word (quotes kept).
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size() || line[i] == '#') break;
        size_t j = i;
        if (line[i] == '"') {
            j = line.find('"', i + 1);
            j = (j == std::string::npos) ? line.size() : j + 1;
        } else {
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        }
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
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

// Data words: hex bytes, runs of hex digits ("0102AB"), or "text".
bool ParseData(const std::vector<std::string>& w, size_t from, Bytes& out, int* id, bool* prefix,
               std::string& err) {
    for (size_t i = from; i < w.size(); ++i) {
        const std::string& s = w[i];
        if (s.rfind("id=", 0) == 0 && id) {
            uint8_t v;
            if (!ParseByte(s.substr(3), v)) {
                err = "bad id " + s;
                return false;
            }
            *id = v;
        } else if (s == "*" && prefix) {
            *prefix = true;
        } else if (!s.empty() && s[0] == '"') {
            const std::string text = s.substr(1, s.size() >= 2 && s.back() == '"' ? s.size() - 2 : s.size() - 1);
            out.insert(out.end(), text.begin(), text.end());
        } else if (s.size() > 2 && s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            for (size_t k = 0; k < s.size(); k += 2) {
                uint8_t v;
                ParseByte(s.substr(k, 2), v);
                out.push_back(v);
            }
        } else {
            uint8_t v;
            if (!ParseByte(s, v)) {
                err = "bad byte " + s;
                return false;
            }
            out.push_back(v);
        }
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

class Session {
public:
    Session(Line& line, Printer& out, int timeoutMs) : line_(line), out_(out), timeoutMs_(timeoutMs) {}

    // Runs one command line. Returns false on a syntax or device error.
    bool Run(const std::string& text) {
        const auto w = Words(text);
        if (w.empty()) return true;
        std::string err;
        const std::string& cmd = w[0];
        if (cmd == "crc" || cmd == "lrc") {
            uint8_t code;
            Bytes data;
            int id = nextId_;
            if (w.size() < 2 || !ParseByte(w[1], code) ||
                !ParseData(w, 2, data, cmd == "crc" ? &id : nullptr, nullptr, err))
                return Fail(text, err.empty() ? "usage: " + cmd + " CODE [BYTES...]" : err);
            Bytes frame(data.size() + CRC_FRAME_OVERHEAD);
            size_t n;
            if (cmd == "crc") {
                n = BuildCrcFrame(frame.data(), frame.size(), static_cast<uint8_t>(id),
                                  FRAME_ADDR_POS_TO_UNIT, code, data.data(), data.size());
                nextId_ = (id + 1) & 0xFF;
            } else {
                n = BuildLrcFrame(frame.data(), frame.size(), code, data.data(), data.size());
            }
            if (n == 0) return Fail(text, "frame too long");
            frame.resize(n);
            return SendOrFail(frame);
        }
        if (cmd == "raw") {
            Bytes data;
            if (!ParseData(w, 1, data, nullptr, nullptr, err)) return Fail(text, err);
            return SendOrFail(data);
        }
        if (ControlByte(cmd) >= 0) {
            const int count = w.size() > 1 ? std::atoi(w[1].c_str()) : 1;
            return SendOrFail(Bytes(static_cast<size_t>(std::max(count, 1)), static_cast<uint8_t>(ControlByte(cmd))));
        }
        if (cmd == "keyfile") {
            if (w.size() != 2) return Fail(text, "usage: keyfile PATH");
            std::ifstream f(w[1], std::ios::binary);
            if (!f) return Fail(text, "cannot read " + w[1]);
            Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            char head[32];
            std::snprintf(head, sizeof head, "%s%010zu", FRAME_KEY_MARKER, content.size());
            Bytes frame(20 + content.size());
            std::memcpy(frame.data(), head, 20);
            if (!content.empty()) std::memcpy(frame.data() + 20, content.data(), content.size());
            return SendOrFail(frame);
        }
        if (cmd == "wait") {
            if (w.size() != 2) return Fail(text, "usage: wait MS");
            Drain(std::atoi(w[1].c_str()));
            return true;
        }
        if (cmd == "timeout") {
            if (w.size() != 2) return Fail(text, "usage: timeout MS");
            timeoutMs_ = std::atoi(w[1].c_str());
            return true;
        }
        if (cmd == "echo") {
            out_.Note(text.substr(text.find("echo") + 4), true);
            return true;
        }
        if (cmd == "expect") return Expect(w, text);
        return Fail(text, "unknown command " + cmd);
    }

    int failures() const { return failures_; }

    // Prints what arrives for ms milliseconds (items are taken off the queue).
    void Drain(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            line_.Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
            line_.Flush();
        }
        FrameDecoded d;
        Bytes raw;
        while (line_.Next(d, raw)) {
        }
    }

private:
    bool SendOrFail(const Bytes& b) {
        if (!line_.Send(b)) {
            out_.Note(std::string("write error: ") + std::strerror(errno), false);
            return false;
        }
        return true;
    }

    bool Fail(const std::string& text, const std::string& why) {
        out_.Note(text + ": " + why, false);
        return false;
    }

    bool Expect(const std::vector<std::string>& w, const std::string& text) {
        if (w.size() < 2) return Fail(text, "usage: expect crc|lrc|ack|nak|eot|enq|none ...");
        const std::string& kind = w[1];
        FrameDecoded d;
        Bytes raw;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        bool got = false;
        while (!(got = line_.Next(d, raw)) && Clock::now() < end) {
            line_.Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
            line_.Flush();
        }
        if (kind == "none") {
            const bool ok = !got;
            out_.Note(text, ok);
            failures_ += ok ? 0 : 1;
            return true;
        }
        bool ok = got;
        if (ok && ControlByte(kind) >= 0) {
            // The unit acknowledges with the bare byte or with the LRC code
            // frame of that code: either counts.
            ok = (d.kind == FRAME_KIND_CONTROL || (d.kind == FRAME_KIND_LRC && d.dataLen == 0 && d.checkOk)) &&
                 d.code == ControlByte(kind);
        } else if (ok && (kind == "crc" || kind == "lrc")) {
            uint8_t code;
            Bytes data;
            bool prefix = false;
            std::string err;
            if (w.size() < 3 || !ParseByte(w[2], code) || !ParseData(w, 3, data, nullptr, &prefix, err))
                return Fail(text, err.empty() ? "usage: expect " + kind + " CODE [BYTES...] [*]" : err);
            ok = d.kind == (kind == "crc" ? FRAME_KIND_CRC : FRAME_KIND_LRC) && d.checkOk &&
                 d.code == code &&
                 (prefix ? d.dataLen >= data.size() && std::memcmp(d.data, data.data(), data.size()) == 0
                         : d.dataLen == data.size() && (data.empty() || std::memcmp(d.data, data.data(), data.size()) == 0));
            // A reply carries the id of the last request + 1.
            if (ok && kind == "crc") ok = !d.towardsUnit && d.id == (nextId_ & 0xFF);
        } else if (ok) {
            return Fail(text, "unknown expect kind " + kind);
        }
        out_.Note(text + (got ? "" : " (nothing arrived)"), ok);
        failures_ += ok ? 0 : 1;
        return true;
    }

    Line& line_;
    Printer& out_;
    int timeoutMs_;
    int nextId_ = 1;
    int failures_ = 0;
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

void Usage() {
    std::fprintf(stderr,
                 "usage: nuva-pos [--device PATH | --pty LINK] [--speed N] [--json] [--timeout MS]\n"
                 "                [-e COMMAND]... [SCRIPT | -]\n"
                 "  --device PATH  the POS side of the line (default: $NUVA_ROOT/run/peer-ttymxc3)\n"
                 "  --pty LINK     make a pseudo-terminal and link its unit side at LINK\n"
                 "  commands: crc, lrc, raw, ack, nak, eot, enq, keyfile, expect, wait, timeout, echo\n"
                 "       nuva-pos [--device PATH] [--json] rki [--keyhost-dir DIR] (--ikey IKEY | --bdk BDK)\n"
                 "                [--ksn KSN] [--index NN] [--info 8CHARS] [--marker auto|yes|no] [--boot-wait MS]\n"
                 "  rki: a whole remote key injection (host public key on a new unit, 0xE1 0x12, 0xE1 0x13)\n");
}

bool ParseArgs(int argc, char** argv, Options& o) {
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
        } else if (a == "--speed") {
            if (!value(v)) return false;
            o.speed = std::atoi(v.c_str());
        } else if (a == "--timeout") {
            if (!value(v)) return false;
            o.timeoutMs = std::atoi(v.c_str());
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "-e") {
            if (!value(v)) return false;
            o.commands.push_back(v);
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (a == "rki" && o.script.empty() && o.commands.empty()) {
            o.rki = true;
            return ParseRki(argc, argv, i + 1, o, o.rkiOptions);
        } else if (o.script.empty()) {
            o.script = a;
        } else {
            return false;
        }
    }
    return true;
}

// Opens the line. For --pty the slave end is held open too, so that the
// master never reports a hang-up while the unit is not (yet) attached.
int OpenLine(const Options& o, int& keepSlave) {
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
        return m;
    }
    std::string dev = o.device;
    if (dev.empty()) {
        const char* root = std::getenv("NUVA_ROOT");
        if (!root || !*root) return -1;
        dev = std::string(root) + "/run/peer-ttymxc3";
    }
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-pos: cannot open %s: %s\n", dev.c_str(), std::strerror(errno));
        return -1;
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
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        Usage();
        return 2;
    }
    int keepSlave = -1;
    const int fd = OpenLine(o, keepSlave);
    if (fd < 0) {
        if (o.device.empty() && o.ptyLink.empty()) Usage();
        return 2;
    }
    Printer out(o.json);
    Line line(fd, out);
    if (o.rki) {
        const int rc = RunRki(line, o.rkiOptions);
        if (keepSlave >= 0) ::close(keepSlave);
        ::close(fd);
        return rc;
    }
    Session session(line, out, o.timeoutMs);

    bool ok = true;
    for (const auto& c : o.commands) ok = ok && session.Run(c);
    if (ok && !o.script.empty() && o.script != "-") {
        std::ifstream f(o.script);
        if (!f) {
            std::fprintf(stderr, "nuva-pos: cannot read %s\n", o.script.c_str());
            return 2;
        }
        std::string l;
        while (ok && std::getline(f, l)) ok = session.Run(l);
    } else if (ok && (o.script == "-" || o.commands.empty())) {
        // Interactive or piped: commands from standard input, printing what
        // the unit sends in between.
        std::string partial;
        bool eof = false;
        while (ok && !eof) {
            struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
            if (p[1].revents) line.Pump(0);
            line.Flush();
            if (p[0].revents) {
                char buf[512];
                const ssize_t n = ::read(0, buf, sizeof buf);
                if (n <= 0) {
                    eof = true;
                } else {
                    partial.append(buf, static_cast<size_t>(n));
                }
                size_t nl;
                while (ok && (nl = partial.find('\n')) != std::string::npos) {
                    ok = session.Run(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
                if (eof && ok && !partial.empty()) ok = session.Run(partial);
            }
        }
    }
    // Show what is still on its way.
    session.Drain(ok ? 100 : 0);
    if (keepSlave >= 0) ::close(keepSlave);
    ::close(fd);
    if (!ok) return 2;
    return session.failures() ? 1 : 0;
}
