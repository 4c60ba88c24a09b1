// nuva-pos script lines (see pos_script.h).
#include "pos_script.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "frame_codec.h"
#include "host_root.h"
#include "mx_sim.h"
#include "pos_view.h"

namespace posscript {

using posview::Convert;

// Why text cannot travel in EUC-KR: the first character that has no EUC-KR
// form, with its code point and its position (1 = the first character).
static std::string EucKrRefusal(const std::string& text) {
    // Walks the text one UTF-8 character at a time and converts each alone, so the first one
    // without an EUC-KR form can be named together with its 1-based position.
    size_t i = 0, pos = 0;
    while (i < text.size()) {
        ++pos;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3, 11110xxx gives 4. A continuation byte or F8..FF gives 0 and is
        // reported as not UTF-8, as is a sequence cut short at the end.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char b[96];
        if (n == 0 || i + n > text.size()) {
            std::snprintf(b, sizeof b, "byte 0x%02X at character %zu is not UTF-8", c, pos);
            return b;
        }
        const std::string ch = text.substr(i, n);
        std::string coded;
        if (!Convert("EUC-KR", "UTF-8", ch, coded)) {
            // 0x7F >> n keeps the lead byte's payload bits. For E2 82 AC, n is 3, the mask is 0x0F
            // and cp starts at 2; then (2<<6)|0x02 gives 0x82, and (0x82<<6)|0x2C gives U+20AC.
            uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            std::snprintf(b, sizeof b, "character %zu, \"%s\" (U+%04X), has no EUC-KR form", pos, ch.c_str(),
                          static_cast<unsigned>(cp));
            return b;
        }
        i += n;
    }
    // Reached when every character converts on its own but the whole text did not.
    return "it cannot be converted to EUC-KR";
}

// Splits a command line into words; "quoted text" stays one word (quotes
// kept). False on a quote that is not closed.
static bool Words(const std::string& line, std::vector<std::string>& w) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // A # starts a comment only at the start of a word; inside a word it is kept as data.
        if (i >= line.size() || line[i] == '#') break;
        size_t j = i;
        if (line[i] == '"') {
            // A quoted word runs up to the next quote, spaces included, and j steps past that
            // closing quote.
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

// Accepts one or two hex digits, with an optional 0x or 0X prefix; "0x" alone fails because x is
// not a hex digit.
static bool ParseByte(const std::string& s, uint8_t& out) {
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
    // Digits only, so a sign or a blank is refused. Nine digits at most keep strtol's result
    // within int before the max check.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > max) return false;
    out = static_cast<int>(v);
    return true;
}

// Data words: hex bytes, runs of hex digits ("0102AB"), or "text" (EUC-KR
// unless ctx.utf8).
static bool ParseData(const std::vector<std::string>& w, size_t from, const ParseContext& ctx, Bytes& out, int* id,
               bool* prefix, std::string& err) {
    for (size_t i = from; i < w.size(); ++i) {
        const std::string& s = w[i];
        // id=any is accepted only where a prefix may also be given, which happens only for expect
        // crc. It is stored as -2.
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
            // The * may be the last word, or the word just before a final id=..., e.g. expect crc
            // 31 01 * id=7F.
            if (i + 1 != w.size() && !(i + 2 == w.size() && w[i + 1].rfind("id=", 0) == 0)) {
                err = "* must come last (or just before id=)";
                return false;
            }
            *prefix = true;
        } else if (!s.empty() && s[0] == '"') {
            // Words returns a quoted word with both quotes, so dropping the first and last
            // character leaves the inner text.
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
                // The result is not checked because the run was already checked to be hex digits
                // only.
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
    // The limit applies to the total across all data words of the line.
    if (out.size() > 4000) {
        err = "more than 4000 data bytes";
        return false;
    }
    return true;
}

// Gives -1 for any other word, which lets ParseLine use it both to spot control commands and to
// get their byte.
int ControlByte(const std::string& s) {
    if (s == "ack") return FRAME_ACK;
    if (s == "nak") return FRAME_NAK;
    if (s == "eot") return FRAME_EOT;
    if (s == "enq") return FRAME_ENQ;
    return -1;
}

// Checks one line and appends what it stands for to steps (nothing for a
// blank line or a comment; a whole file for "source"). False with the reason
// in errors.
bool ParseLine(const std::string& rawText, const Origin& origin, const ParseContext& ctx, std::vector<Step>& steps,
               std::vector<std::string>& errors) {
    std::string text = rawText;
    // Drops a trailing CR so that script files with CRLF line ends parse the same.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::vector<std::string> w;
    auto fail = [&](const std::string& why) {
        errors.push_back(origin.Text() + ": " + why);
        return false;
    };
    if (!Words(text, w)) return fail("the quote is not closed");
    if (w.empty()) return true;
    Step st;
    // Words found a word, so the line has a character other than a space or a tab and
    // find_first_not_of cannot fail here.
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
        // A count repeats the control byte; for example, nak 3 sends three NAK bytes in one step.
        st.bytes.assign(static_cast<size_t>(count), static_cast<uint8_t>(ControlByte(cmd)));
    } else if (cmd == "keyfile") {
        if (w.size() != 2) return fail("usage: keyfile PATH");
        // The file is read when the script is parsed, not when the step runs.
        std::ifstream f(w[1], std::ios::binary);
        if (!f) return fail("cannot read " + w[1]);
        Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        char head[32];
        // The header is the marker followed by the file size as ten decimal digits (1234 bytes
        // gives 0000001234). Only its first 20 bytes are kept.
        std::snprintf(head, sizeof head, "%s%010zu", FRAME_KEY_MARKER, content.size());
        st.bytes.assign(head, head + 20);
        st.bytes.insert(st.bytes.end(), content.begin(), content.end());
    } else if (cmd == "wait" || cmd == "timeout") {
        if (w.size() != 2 || !ParseCount(w[1], 3600000, st.ms)) return fail("usage: " + cmd + " MS (0..3600000)");
        st.kind = cmd == "wait" ? Step::WAIT : Step::TIMEOUT;
    } else if (cmd == "echo") {
        st.kind = Step::NOTE;
        // The first "echo" in the line is the command word, since only blanks can come before it.
        // The note is the rest of the line after blanks, or empty.
        const size_t at = text.find("echo") + 4;
        st.arg = at < text.size() ? text.substr(text.find_first_not_of(" \t", at) == std::string::npos ? text.size() : text.find_first_not_of(" \t", at)) : "";
    } else if (cmd == "mx") {
        const size_t at = text.find("mx") + 2;
        const size_t start = text.find_first_not_of(" \t", at);
        st.arg = start == std::string::npos ? "" : text.substr(start);
        if (st.arg.empty()) return fail("usage: mx LINE (a card-module script line, e.g. mx set card rf)");
        // A card-module line is checked now, so errors are reported before the script starts.
        if (std::string e = nuvamx::CheckScriptLine(st.arg); !e.empty()) return fail("mx: " + e);
        st.kind = Step::MX;
    } else if (cmd == "touch") {
        int x, y;
        if (w.size() != 4 || (w[1] != "press" && w[1] != "move" && w[1] != "release") || !ParseCount(w[2], 479, x) ||
            !ParseCount(w[3], 271, y))
            return fail("usage: touch press|move|release X Y (X 0..479, Y 0..271: the 480 x 272 screen)");
        st.kind = Step::SCREEN;
        // The text is rebuilt from the parsed numbers, so touch press 007 10 is stored as touch
        // press 7 10.
        st.arg = "touch " + w[1] + " " + std::to_string(x) + " " + std::to_string(y);
    } else if (cmd == "shot") {
        auto ends = [&](const char* ext) {
            // The extension test ignores case; a name made of the bare extension alone is refused.
            return w.size() == 2 && w[1].size() > 4 && strcasecmp(w[1].c_str() + w[1].size() - 4, ext) == 0;
        };
        if (!ends(".png") && !ends(".bmp")) return fail("usage: shot FILE.png|FILE.bmp");
        st.kind = Step::SCREEN;
        // The path is made absolute at parse time.
        st.arg = "shot " + nuvatool::Absolute(w[1]);
    } else if (cmd == "source") {
        if (w.size() != 2) return fail("usage: source FILE");
        if (ctx.depth >= 4) return fail("source nested too deep");
        std::string path = w[1];
        // A relative path is tried first as given, from the current directory. Only if that cannot
        // be opened is it taken relative to the including file's directory. Origins whose file
        // starts with - have no directory to use.
        if (path[0] != '/' && !origin.file.empty() && origin.file[0] != '-') {
            const size_t slash = origin.file.find_last_of('/');
            std::ifstream probe(path);
            if (!probe && slash != std::string::npos) path = origin.file.substr(0, slash + 1) + path;
        }
        ParseContext inner = ctx;
        ++inner.depth;
        // The sourced file's steps are appended in place; the source line adds no step of its own.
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
        // ParseLine is called first so that every line is still checked after an error, and all
        // errors are collected.
        ok = ParseLine(l, o, ctx, steps, errors) && ok;
    }
    return ok;
}


Bytes SendBytes(const Step& st, int& nextId) {
    // raw, control and keyfile steps are sent exactly as stored.
    if (!st.crcFrame && !st.lrcFrame) return st.bytes;
    // The buffer has room for the data plus the frame overhead; it is then cut to the length the
    // builder returns.
    Bytes frame(st.bytes.size() + CRC_FRAME_OVERHEAD);
    size_t n;
    if (st.crcFrame) {
        // A negative id means the running counter is used; an explicit id= overrides it.
        const int id = st.id >= 0 ? st.id : nextId;
        n = BuildCrcFrame(frame.data(), frame.size(), static_cast<uint8_t>(id), FRAME_ADDR_POS_TO_UNIT, st.code,
                          st.bytes.data(), st.bytes.size());
        // The counter moves past whichever id was used, wrapping at 256. After id=FF, the next
        // automatic id is 00.
        nextId = (id + 1) & 0xFF;
    } else {
        n = BuildLrcFrame(frame.data(), frame.size(), st.code, st.bytes.data(), st.bytes.size());
    }
    frame.resize(n);
    return frame;
}

}  // namespace posscript
