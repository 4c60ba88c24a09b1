// nuva-mx behaviour model (see mx_sim.h). Answers are built in the layouts
// the unit relies on; the module's own fields (information bytes, event and
// display codes, completion bytes) carry plausible values of our choosing.
#include "mx_sim.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame_codec.h"

namespace nuvamx {

namespace {

// A header whose LEN is above this is not taken as a frame: only its STX byte is dropped as noise.
constexpr size_t kMaxFrameData = 8192;  // larger LEN values are taken as noise
// Two bytes of packet number, 256 data bytes and one checksum byte, the layout FeedBootLoader
// reads at offsets 0, 2..257 and 258.
constexpr size_t kFwPacket = 259;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Cuts or fills to exactly n bytes: "AB" with n 4 and a space fill gives "AB  ".
Bytes Padded(const std::string& s, size_t n, uint8_t fill) {
    Bytes b(n, fill);
    std::copy_n(s.begin(), std::min(n, s.size()), b.begin());
    return b;
}

// A string of only blanks trims to empty.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Every piece is trimmed and empty pieces are kept: "A||B" gives "A", "" and "B", and an empty
// string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(Trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// The whole string must be consumed, so "12x" fails; base 0 lets "0x10" read as 16. An empty
// string is rejected.
bool ParseInt(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, 0);
    return end && *end == '\0';
}

// Exactly one hex byte, so "AF" and "0xAF" pass but "AF 01" and "" do not.
bool ParseByte(const std::string& s, uint8_t& out) {
    auto b = ParseHex(s);
    if (!b || b->size() != 1) return false;
    out = (*b)[0];
    return true;
}

// ok and fail are accepted alongside on and off so the status and cash-step settings can share
// this parser.
bool ParseBool(const std::string& s, bool& out) {
    if (s == "1" || s == "on" || s == "yes" || s == "ok" || s == "true") { out = true; return true; }
    if (s == "0" || s == "off" || s == "no" || s == "fail" || s == "false") { out = false; return true; }
    return false;
}

bool AllDigits(const std::string& s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using Setter = std::function<std::string(Settings&, const std::string&)>;

// Maps each setting name to a setter that returns "" or a reason. Every setter checks the value
// before writing, so a rejected value leaves the settings unchanged. The std::map keeps the names
// sorted, which is the order SettingNames lists them in.
const std::map<std::string, Setter>& Setters() {
    static const std::map<std::string, Setter> table = {
        {"silent", [](Settings& s, const std::string& v) {
             return ParseBool(v, s.silent) ? "" : "on or off";
         }},
        {"info-silent", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0) return "a count";
             s.infoSilent = int(n);
             return "";
         }},
        {"info", [](Settings& s, const std::string& v) -> std::string {
             // info and info2 are padded or cut to 22 and 32 bytes; HandleMarker sends the two
             // together as the 54-byte answer to an INFO marker.
             s.info1 = Padded(v, 22, ' ');
             return "";
         }},
        {"info2", [](Settings& s, const std::string& v) -> std::string {
             s.info2 = Padded(v, 32, ' ');
             return "";
         }},
        {"clock", [](Settings& s, const std::string& v) -> std::string {
             if (v != "now" && !AllDigits(v, 14)) return "now or YYYYMMDDhhmmss";
             s.clock = v;
             return "";
         }},
        {"status", [](Settings& s, const std::string& v) {
             return ParseBool(v, s.statusOk) ? "" : "ok or fail";
         }},
        {"card", [](Settings& s, const std::string& v) -> std::string {
             // The letter stored here is read by Credit and CardData; a chip card goes out as 'I',
             // and 'N' makes a read go unanswered.
             static const std::map<std::string, char> kinds = {
                 {"chip", 'C'}, {"stripe", 'M'}, {"rf", 'R'}, {"rf2", 'B'}, {"none", 'N'}};
             auto it = kinds.find(v);
             if (it == kinds.end()) return "chip, stripe, rf, rf2 or none";
             s.card = it->second;
             return "";
         }},
        {"track2", [](Settings& s, const std::string& v) -> std::string {
             // 37 is the size of the track 2 field that CardData copies to offsets 4..40.
             if (v.size() > 37) return "at most 37 characters";
             s.track2 = v;
             return "";
         }},
        {"chip", [](Settings& s, const std::string& v) -> std::string {
             auto b = ParseHex(v);
             // 512 is the size of the chip area in CardData, from offset 45 to the end of its 557
             // bytes.
             if (!b || b->size() > 512) return "hex bytes, at most 512";
             s.chip = *b;
             return "";
         }},
        {"result", [](Settings& s, const std::string& v) -> std::string {
             // Credit sends card data for 00, a three-byte fallback for CF, and any other byte as
             // a one-byte refusal.
             static const std::map<std::string, uint8_t> names = {
                 {"ok", 0x00}, {"fallback", 0xCF}, {"refused", 0xE8}, {"error", 0xFF},
                 {"cancel", 0xCD}};
             auto it = names.find(v);
             if (it != names.end()) { s.result = it->second; return ""; }
             return ParseByte(v, s.result) ? "" : "ok, fallback, refused, error, cancel or a status byte";
         }},
        {"fallback-code", [](Settings& s, const std::string& v) -> std::string {
             if (v.size() != 2) return "two characters";
             s.fallbackCode = v;
             return "";
         }},
        {"progress", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0 || n > 100) return "0 to 100";
             s.progress = int(n);
             return "";
         }},
        {"delay", [](Settings& s, const std::string& v) -> std::string {
             // "MS" or "MIN-MAX": a delay drawn at random for each read.
             const size_t dash = v.find('-');
             long lo, hi;
             // "200-800" gives lo 200 and hi 800; "500" gives both 500; "-5" fails because the
             // text before the dash is empty.
             if (!ParseInt(v.substr(0, dash), lo)) return "milliseconds or MIN-MAX";
             hi = lo;
             if (dash != std::string::npos && !ParseInt(v.substr(dash + 1), hi)) return "milliseconds or MIN-MAX";
             if (lo < 0 || hi < lo || hi > 600000) return "milliseconds or MIN-MAX, 0 to 600000";
             s.delayMs = unsigned(lo);
             s.delayMaxMs = unsigned(hi);
             return "";
         }},
        {"split", [](Settings& s, const std::string& v) -> std::string {
             // -1 means off; Flush splits only while splitMaxMs is 0 or more.
             if (v == "off") { s.splitMaxMs = -1; return ""; }
             long n;
             if (!ParseInt(v, n) || n < 0 || n > 60000) return "off or the longest pause in ms";
             s.splitMaxMs = int(n);
             return "";
         }},
        {"seed", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0) return "a number";
             // The same generator drives the random read delay and the split cuts and pauses, so a
             // given seed repeats a run's timing.
             s.rng.seed(std::mt19937::result_type(n));
             return "";
         }},
        {"events", [](Settings& s, const std::string& v) -> std::string {
             if (v == "none") { s.events.clear(); return ""; }
             auto b = ParseHex(v);
             if (!b) return "hex command bytes (E8, E9) or none";
             // Each byte becomes the command of an event frame that Credit sends at a quarter of
             // the read's delay.
             s.events = *b;
             return "";
         }},
        {"credit-cmd", [](Settings& s, const std::string& v) {
             // 00 means the credit answer uses the request's own command.
             return ParseByte(v, s.creditCmd) ? "" : "a command byte (00 = the request's)";
         }},
        {"release", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0) return "a count";
             // The number of 0x31 requests Release leaves unanswered before it answers one.
             s.release = int(n);
             return "";
         }},
        {"complete", [](Settings& s, const std::string& v) -> std::string {
             if (v == "ok") { s.completeStatus = 0; return ""; }
             return ParseByte(v, s.completeStatus) ? "" : "ok or a status byte";
         }},
        {"complete-data", [](Settings& s, const std::string& v) -> std::string {
             s.completeData = Text(v);
             return "";
         }},
        {"complete-skip", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0 || n > 100) return "0 to 100";
             s.completeSkip = int(n);
             return "";
         }},
        {"prepaid-data", [](Settings& s, const std::string& v) -> std::string {
             auto b = ParseHex(v);
             if (!b) return "hex bytes";
             s.prepaidData = *b;
             return "";
         }},
        {"nfc-data", [](Settings& s, const std::string& v) -> std::string {
             auto b = ParseHex(v);
             if (!b) return "hex bytes";
             s.nfcData = *b;
             return "";
         }},
        {"display", [](Settings& s, const std::string& v) -> std::string {
             long n;
             if (!ParseInt(v, n) || n < 0 || n > 100) return "0 to 100";
             s.display = int(n);
             return "";
         }},
        {"display-lines", [](Settings& s, const std::string& v) -> std::string {
             s.displayLines = Split(v, '|');
             // Always six entries, one per display line of DisplayFrame; missing ones become empty
             // lines. balance-lines is likewise fixed at three.
             s.displayLines.resize(6);
             return "";
         }},
        {"hipass", [](Settings& s, const std::string& v) -> std::string {
             auto b = ParseHex(v);
             if (!b || b->size() < 3) return "status, error code, sub-status, payload (hex)";
             s.hipassStatus = (*b)[0];
             s.hipassError = (*b)[1];
             s.hipassSub = (*b)[2];
             // The first three bytes fill the fixed fields of the D7 answer; any further bytes
             // become its payload.
             s.hipassPayload.assign(b->begin() + 3, b->end());
             return "";
         }},
        {"balance-lamps", [](Settings& s, const std::string& v) -> std::string {
             if (v == "none") { s.balanceLamps.clear(); return ""; }
             auto b = ParseHex(v);
             if (!b) return "hex lamp masks or none";
             s.balanceLamps = *b;
             return "";
         }},
        {"balance-lines", [](Settings& s, const std::string& v) -> std::string {
             s.balanceLines = Split(v, '|');
             s.balanceLines.resize(3);
             return "";
         }},
        {"cash-count", [](Settings& s, const std::string& v) -> std::string {
             if (!AllDigits(v, 2)) return "two digits";
             s.cashCount = v;
             return "";
         }},
        {"cash-challenge", [](Settings& s, const std::string& v) -> std::string {
             auto b = ParseHex(v);
             if (!b || b->size() != 8) return "8 hex bytes";
             s.cashChallenge = *b;
             return "";
         }},
        {"cash-pin", [](Settings& s, const std::string& v) -> std::string {
             if (v.empty() || v.size() > 14 || !AllDigits(v, v.size())) return "1 to 14 digits";
             s.cashPin = v;
             return "";
         }},
        {"cash-refuse", [](Settings& s, const std::string& v) -> std::string {
             if (!AllDigits(v, 2)) return "two digits";
             s.cashRefuse = v;
             return "";
         }},
        {"cash-step", [](Settings& s, const std::string& v) {
             return ParseBool(v, s.cashStepOk) ? "" : "ok or fail";
         }},
        {"cash-step-data", [](Settings& s, const std::string& v) -> std::string {
             s.cashStepData = Text(v);
             return "";
         }},
        {"fw-out", [](Settings& s, const std::string& v) -> std::string {
             s.fwOut = v;
             return "";
         }},
        {"fw-fault", [](Settings& s, const std::string& v) -> std::string {
             // "KEY ANSWER[,ANSWER...]": KEY is start, lt, end or a packet number.
             size_t sp = v.find(' ');
             if (sp == std::string::npos) return "KEY ANSWER[,ANSWER...]";
             // Each key keeps a list of answers used one per matching send: "3 @,@" answers packet
             // 3 with '@' twice and then normally.
             s.fwFaults[v.substr(0, sp)] = Split(Trim(v.substr(sp + 1)), ',');
             return "";
         }},
        {"answer", [](Settings& s, const std::string& v) -> std::string {
             // "REQ none" or "REQ [CMD:]HEX".
             size_t sp = v.find(' ');
             uint8_t req;
             if (sp == std::string::npos || !ParseByte(v.substr(0, sp), req))
                 return "REQ none | REQ [CMD:]HEX | REQ default";
             std::string rest = Trim(v.substr(sp + 1));
             // default removes the override, giving the command back its built-in answer.
             if (rest == "default") { s.answers.erase(req); return ""; }
             AnswerOverride o;
             o.answerCmd = req;
             if (rest == "none") {
                 o.silent = true;
             } else {
                 // "EC E7:00 41" answers an EC request with command E7 and data 00 41; without a
                 // colon the answer keeps the request's command.
                 size_t colon = rest.find(':');
                 if (colon != std::string::npos) {
                     if (!ParseByte(rest.substr(0, colon), o.answerCmd)) return "bad answer command";
                     rest = rest.substr(colon + 1);
                 }
                 auto b = ParseHex(rest);
                 if (!b) return "bad hex data";
                 o.data = *b;
             }
             s.answers[req] = o;
             return "";
         }},
    };
    return table;
}

// Packs each pair of digits into a byte: "1234" gives 12 34. A trailing odd digit is dropped.
Bytes Bcd(const std::string& digits) {
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
    return out;
}

// Bytes outside printable ASCII show as '.'.
std::string Printable(const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
    return s;
}

}  // namespace

// The chip default falls back to empty bytes if its hex does not parse.
Settings::Settings() {
    info1 = Padded("MXSIM RF V1.02 261201", 22, ' ');
    info2 = Padded("SAM1 0012345678 SAM2 0098765432", 32, ' ');
    // A plausible set of chip data elements (cryptogram, its kind, issuer
    // data, unpredictable number, counter, results, date, type, amount).
    chip = ParseHex("9F2608A1B2C3D4E5F60718 9F270180 9F10120110A00003220000000000000000000000FF "
                    "9F3704C0FFEE11 9F3602002A 950500000080 009A03261215 9C0100 9F0206000000050000")
               .value_or(Bytes{});
    completeData = Text("0000000000ISSUERSCRIPT0001");
    cashChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    cashStepData = Text(":0000APPROVED");
    displayLines = {"<카드 처리>", "", "카드를 대주세요", "", "", ""};
    balanceLines = {"Hi-Pass 잔액", "12,300원", "감사합니다"};
}

// The value is trimmed before its setter sees it. Used for command-line options, script set lines
// and the up-front script check.
std::string ApplySetting(Settings& s, const std::string& name, const std::string& value) {
    auto it = Setters().find(name);
    if (it == Setters().end()) return "unknown setting";
    return it->second(s, Trim(value));
}

std::vector<std::string> SettingNames() {
    std::vector<std::string> names;
    for (const auto& kv : Setters()) names.push_back(kv.first);
    return names;
}

// Spaces, colons, commas and tabs may separate bytes but not split one, and "0x" is skipped only
// at a byte boundary: "0x1F,2a" gives 1F 2A, "1 F" fails. An empty or all-separator string gives
// an empty result, not a failure.
std::optional<Bytes> ParseHex(const std::string& text) {
    Bytes out;
    int half = -1;
    std::string t = text;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == ' ' || c == ':' || c == ',' || c == '\t') {
            if (half >= 0) return std::nullopt;  // odd digit count inside a byte
            continue;
        }
        if (c == '0' && i + 1 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X') && half < 0) {
            ++i;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(uint8_t(half << 4 | v));
            half = -1;
        }
    }
    if (half >= 0) return std::nullopt;
    return out;
}

// Upper-case pairs separated by single spaces, as in "02 03".
std::string ToHex(const uint8_t* data, size_t len) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

// The output buffer is twice the input plus four bytes. If iconv cannot be opened or the
// conversion fails, the UTF-8 bytes are returned unchanged.
Bytes ToEucKr(const std::string& utf8) {
    iconv_t cd = iconv_open("EUC-KR", "UTF-8");
    if (cd == (iconv_t)-1) return Text(utf8);
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == size_t(-1)) return Text(utf8);
    return Bytes(out.data(), op);
}

// The buffer holds the data plus the frame overhead; BuildCrcFrame writes into it and the result
// is cut to the length it returns.
Bytes ModuleFrame(uint8_t id, uint8_t cmd, const Bytes& data) {
    Bytes f(data.size() + CRC_FRAME_OVERHEAD);
    size_t n = BuildCrcFrame(f.data(), f.size(), id, FRAME_ADDR_UNIT_TO_POS, cmd, data.data(),
                             data.size());
    f.resize(n);
    return f;
}

// Local time as 14 digits, the same form the clock setting accepts, so both go through Bcd alike.
std::string NowDigits() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

Model::Model(Settings& settings, EmitFn emit, SeenFn seen, CancelFn cancel)
    : s_(settings), emit_(std::move(emit)), seen_(std::move(seen)), cancel_(std::move(cancel)) {}

// The delay counts from the moment Runner schedules the item.
void Model::Emit(unsigned delayMs, Bytes bytes, std::string label, int tag, bool answer) {
    Emission e;
    e.delayMs = delayMs;
    e.bytes = std::move(bytes);
    e.label = std::move(label);
    e.tag = tag;
    e.answer = answer;
    emit_(std::move(e));
}

// The log label reads as in "frame 43 len=7 (clock ...) | hex"; the answer flag is what allows
// Runner to split the frame.
void Model::Answer(uint8_t id, uint8_t cmd, const Bytes& data, unsigned delayMs, int tag,
                   const std::string& note, bool answer) {
    Bytes f = ModuleFrame(id, cmd, data);
    char head[64];
    std::snprintf(head, sizeof head, "frame %02X len=%zu", cmd, data.size());
    std::string label = head;
    if (!note.empty()) label += " (" + note + ")";
    label += " | " + ToHex(f.data(), f.size());
    Emit(delayMs, std::move(f), std::move(label), tag, answer);
}

// A key packet is three bare bytes, not a framed message.
void Model::SendKey(uint8_t key) {
    Bytes b = {0xFF, 0xFE, key};
    Emit(0, b, "key " + std::to_string(key) + " | " + ToHex(b.data(), b.size()));
}

// The 557 zero-filled bytes are laid out as: status at 0, card kind at 1 (chip as 'I'), "00" at
// 2..3, track 2 at 4..40, the chip length as four ASCII digits at 41..44, and chip data from 45. A
// stripe card sends length "0000"; 100 chip bytes give "0100".
Bytes Model::CardData(uint8_t status) const {
    Bytes d(557, 0x00);
    d[0] = status;
    char type = s_.card == 'C' ? 'I' : s_.card;
    d[1] = uint8_t(type);
    d[2] = '0';
    d[3] = '0';
    std::copy_n(s_.track2.begin(), std::min<size_t>(37, s_.track2.size()), d.begin() + 4);
    size_t chipLen = s_.card == 'M' ? 0 : std::min<size_t>(512, s_.chip.size());
    char len[8];
    std::snprintf(len, sizeof len, "%04zu", chipLen);
    std::copy_n(len, 4, d.begin() + 41);
    std::copy_n(s_.chip.begin(), chipLen, d.begin() + 45);
    return d;
}

// CardData reads the kind from s_, so the notice changes it, builds the data and restores the
// whole saved copy: AF always carries stripe data, AD carries rf data unless the card is rf2, and
// any other command carries one 00 byte. Notices use id 0 and are not answers, so they are never
// split.
void Model::SendNotice(uint8_t cmd) {
    Bytes data;
    if (cmd == 0xAF) {
        Settings saved = s_;
        s_.card = 'M';
        data = CardData(0x00);
        s_ = saved;
    } else if (cmd == 0xAD) {
        Settings saved = s_;
        if (s_.card != 'R' && s_.card != 'B') s_.card = 'R';
        data = CardData(0x00);
        s_ = saved;
    } else {
        data = {0x00};
    }
    Answer(0, cmd, data, 0, 0, "notice", false);
}

void Model::SendFrame(uint8_t cmd, const Bytes& data) { Answer(0, cmd, data, 0, 0, "script", false); }

// Appends the new bytes and takes as many whole items from the front as are there: boot-loader
// traffic while that mode is on, CRC frames starting at STX, and ten-byte @@@....@@@ markers. Any
// other bytes are collected and reported as one "<- bytes" line. An incomplete item stops the loop
// until more bytes arrive.
void Model::Feed(const uint8_t* data, size_t len) {
    in_.insert(in_.end(), data, data + len);
    std::string garbage;
    auto flushGarbage = [&] {
        if (garbage.empty()) return;
        Received r{Received::OTHER, 0, "<- bytes " + garbage};
        seen_(r);
        garbage.clear();
    };
    while (!in_.empty()) {
        if (fw_ != FwState::Off) {
            flushGarbage();
            size_t used = FeedBootLoader();
            if (used == 0) break;
            in_.erase(in_.begin(), in_.begin() + long(used));
            continue;
        }
        uint8_t b = in_[0];
        if (b == FRAME_STX) {
            if (in_.size() < CRC_FRAME_HEADER) break;
            // LEN sits big-endian at offsets 7 and 8, so 00 10 means 16 data bytes.
            size_t dlen = size_t(in_[7]) << 8 | in_[8];
            bool addrOk = std::equal(in_.begin() + 2, in_.begin() + 6, FRAME_ADDR_POS_TO_UNIT);
            // Only this STX byte is dropped and the scan resumes at the next byte, so a real frame
            // right behind noise is still found.
            if (!addrOk || dlen > kMaxFrameData) {
                garbage += garbage.empty() ? "02" : " 02";
                in_.erase(in_.begin());
                continue;
            }
            size_t total = dlen + CRC_FRAME_OVERHEAD;
            if (in_.size() < total) break;
            flushGarbage();
            // The CRC is not checked here; HandleFrame checks it, logs the result and answers the
            // frame either way.
            HandleFrame(in_.data(), total);
            in_.erase(in_.begin(), in_.begin() + long(total));
            continue;
        }
        if (b == '@') {
            if (in_.size() < 10) break;
            // Only the @@@ at both ends is checked; the four middle bytes may be anything, and
            // HandleMarker decides what the marker is. A '@' that starts no marker falls through
            // and is reported with the other stray bytes.
            if (in_[1] == '@' && in_[2] == '@' && in_[7] == '@' && in_[8] == '@' && in_[9] == '@') {
                flushGarbage();
                std::string marker(in_.begin(), in_.begin() + 10);
                in_.erase(in_.begin(), in_.begin() + 10);
                HandleMarker(marker);
                continue;
            }
        }
        char hx[4];
        std::snprintf(hx, sizeof hx, garbage.empty() ? "%02X" : " %02X", b);
        garbage += hx;
        in_.erase(in_.begin());
    }
    flushGarbage();
}

void Model::HandleMarker(const std::string& marker) {
    if (marker == "@@@INFO@@@") {
        ++infoSeen_;
        // With info-silent 2 the first two INFO markers go unanswered and the third is answered;
        // the count never resets.
        bool ignored = s_.silent || infoSeen_ <= s_.infoSilent;
        seen_({Received::INFO, 0, "<- marker @@@INFO@@@" + std::string(ignored ? " (ignored)" : "")});
        if (ignored) return;
        Bytes b = s_.info1;
        b.insert(b.end(), s_.info2.begin(), s_.info2.end());
        // The info answer is the raw 54 bytes, not a framed message.
        Emit(0, b, "info \"" + Printable(b) + "\"");
        return;
    }
    if (marker == "@@@8051@@@") {
        seen_({Received::FW_START, 0, "<- marker @@@8051@@@ (boot loader)"});
        if (s_.silent) return;
        // From here Feed hands every byte to FeedBootLoader until an FF FF end; while silent is
        // on, the marker is logged but the mode is not entered.
        fw_ = FwState::WaitLt;
        fwPacket_ = 0;
        fwImage_.clear();
        FwAnswer("start", '>');
        return;
    }
    seen_({Received::OTHER, 0, "<- marker " + marker});
}

bool Model::FwFault(const std::string& key, Bytes& out) {
    auto it = s_.fwFaults.find(key);
    if (it == s_.fwFaults.end()) return false;
    // The count of used answers per key lives in the model, so each configured answer is used
    // once.
    size_t& used = fwFaultUsed_[key];
    if (used >= it->second.size()) return false;
    // "silent" gives no answer; a single character is sent as that byte; anything else is read as
    // hex, and hex that does not parse also leaves out empty, which means no answer.
    const std::string& a = it->second[used++];
    out.clear();
    if (a == "silent") return true;
    if (a.size() == 1) {
        out.push_back(uint8_t(a[0]));
    } else if (auto b = ParseHex(a)) {
        out = *b;
    }
    return true;
}

// Answers one send of the boot-loader transfer: a configured fault once,
// otherwise the normal byte.
void Model::FwAnswer(const std::string& key, uint8_t normal) {
    Bytes fault;
    if (FwFault(key, fault)) {
        if (fault.empty())
            seen_({Received::OTHER, 0, "   fw " + key + ": no answer (fault)"});
        else
            Emit(0, fault, "fw " + key + " answer '" + Printable(fault) + "' (fault)");
        return;
    }
    Emit(0, Bytes{normal}, "fw " + key + " answer '" + std::string(1, char(normal)) + "'");
}

// Returns how many bytes it consumed, 0 meaning "wait for more". A start marker at any point
// restarts the transfer. In the '<' state other bytes are dropped one at a time; after it, FF FF
// ends the transfer and anything else is read as a 259-byte packet.
size_t Model::FeedBootLoader() {
    static const std::string kStart = "@@@8051@@@";
    if (in_.size() >= kStart.size() && std::equal(kStart.begin(), kStart.end(), in_.begin())) {
        seen_({Received::FW_START, 0, "<- marker @@@8051@@@ (boot loader, again)"});
        fw_ = FwState::WaitLt;
        fwPacket_ = 0;
        fwImage_.clear();
        FwAnswer("start", '>');
        return kStart.size();
    }
    if (fw_ == FwState::WaitLt) {
        if (in_[0] == '@' && in_.size() < kStart.size()) return 0;  // maybe a repeated start
        if (in_[0] != '<') {
            seen_({Received::OTHER, 0, "<- fw byte " + ToHex(in_.data(), 1) + " (expected '<')"});
            return 1;
        }
        seen_({Received::OTHER, 0, "<- fw '<'"});
        fw_ = FwState::Packets;
        FwAnswer("lt", 'Y');
        return 1;
    }
    if (in_.size() < 2) return 0;
    // The end is checked before a packet, so two FF bytes at a packet boundary always end the
    // transfer.
    if (in_[0] == 0xFF && in_[1] == 0xFF) {
        char line[96];
        std::snprintf(line, sizeof line, "<- fw end FF FF after %u packets (%zu bytes)", fwPacket_,
                      fwImage_.size());
        seen_({Received::FW_END, 0, line});
        Bytes fault;
        // A fault on the end leaves the state at Packets, so the end bytes the unit sends again
        // are handled once more.
        if (FwFault("end", fault)) {
            if (!fault.empty()) Emit(0, fault, "fw end answer '" + Printable(fault) + "' (fault)");
            return 2;  // the unit sends the end bytes again
        }
        // The module keeps the image it took; the log says where and what.
        uint32_t sum = 0;
        // A 16-bit sum of the image bytes, logged so two transfers can be compared at a glance.
        for (uint8_t b : fwImage_) sum = (sum + b) & 0xFFFF;
        char report[160];
        if (!s_.fwOut.empty()) {
            bool kept = false;
            if (FILE* f = std::fopen(s_.fwOut.c_str(), "wb")) {
                // kept is true only if every byte was written and the file closed without error.
                kept = std::fwrite(fwImage_.data(), 1, fwImage_.size(), f) == fwImage_.size();
                kept = std::fclose(f) == 0 && kept;
            }
            std::snprintf(report, sizeof report, "   fw image of %zu bytes (sum %04X) %s %s", fwImage_.size(),
                          static_cast<unsigned>(sum), kept ? "kept in" : "NOT written to", s_.fwOut.c_str());
        } else {
            std::snprintf(report, sizeof report, "   fw image of %zu bytes (sum %04X) taken (no fw-out file)",
                          fwImage_.size(), static_cast<unsigned>(sum));
        }
        seen_({Received::OTHER, 0, report});
        fw_ = FwState::Off;
        Emit(0, Bytes{'Y'}, "fw end answer 'Y'");
        return 2;
    }
    // As in the '<' state, a '@' with fewer than ten bytes may be the start of a repeated start
    // marker, so it waits.
    if (in_[0] == '@' && in_.size() < kStart.size()) return 0;
    if (in_.size() < kFwPacket) return 0;
    uint32_t num = uint32_t(in_[0]) << 8 | in_[1];
    uint8_t sum = 0;
    // The checksum is the 8-bit sum of the 256 data bytes: data of all 01 sums to 256, which wraps
    // to 00.
    for (size_t i = 2; i < 258; ++i) sum = uint8_t(sum + in_[i]);
    bool sumOk = sum == in_[258];
    char line[96];
    std::snprintf(line, sizeof line, "<- fw packet %u sum=%s", num, sumOk ? "ok" : "bad");
    seen_({Received::OTHER, 0, line});
    std::string key = std::to_string(num);
    Bytes fault;
    // A fault consumes the packet without storing it, so the unit has to send it again to have it
    // kept.
    if (FwFault(key, fault)) {
        if (fault.empty())
            seen_({Received::OTHER, 0, "   fw packet " + key + ": no answer (fault)"});
        else
            Emit(0, fault, "fw packet " + key + " answer '" + Printable(fault) + "' (fault)");
        return kFwPacket;
    }
    // A bad sum or a number ahead of the next expected one gets '@' and nothing is stored; a
    // packet below fwPacket_ was already taken and is answered 'Y' without being stored again, so
    // a resend does not double the image.
    if (!sumOk || num > fwPacket_) {
        Emit(0, Bytes{'@'}, "fw packet " + key + " answer '@' (send again)");
        return kFwPacket;
    }
    if (num == fwPacket_) {
        fwImage_.insert(fwImage_.end(), in_.begin() + 2, in_.begin() + 258);
        ++fwPacket_;
    }
    Emit(0, Bytes{'Y'}, "fw packet " + key + " answer 'Y'");
    return kFwPacket;
}

// The frame carries the id at offset 1, the command at 6 and the length at 7..8. The CRC over
// offsets 1..8+dlen is stored high byte first just after the data and followed by ETX. A bad CRC
// or end byte is only logged.
void Model::HandleFrame(const uint8_t* frame, size_t len) {
    uint8_t id = frame[1];
    uint8_t cmd = frame[6];
    size_t dlen = len - CRC_FRAME_OVERHEAD;
    Bytes data(frame + CRC_FRAME_HEADER, frame + CRC_FRAME_HEADER + dlen);
    uint16_t crc = Crc16Umts(frame + 1, 8 + dlen);
    bool crcOk = frame[9 + dlen] == (crc >> 8) && frame[10 + dlen] == (crc & 0xFF);
    bool endOk = frame[11 + dlen] == FRAME_ETX;
    char head[96];
    std::snprintf(head, sizeof head, "<- frame %02X id=%02X len=%zu crc=%s%s", cmd, id, dlen,
                  crcOk ? "ok" : "bad", endOk ? "" : " end=bad");
    std::string line = head;
    if (!data.empty()) line += " data=" + ToHex(data.data(), data.size());
    if (!data.empty() && std::all_of(data.begin(), data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; }))
        line += " \"" + Printable(data) + "\"";
    line += " | " + ToHex(frame, len);
    seen_({Received::FRAME, cmd, line});
    if (s_.silent) return;

    // Answers carry the request's id plus one, wrapping from FF to 00.
    uint8_t aid = uint8_t(id + 1);
    // An override replaces the built-in answer for that command; for 0x31 it still calls off a
    // pending read, as Release would.
    auto ov = s_.answers.find(cmd);
    if (ov != s_.answers.end()) {
        if (ov->second.silent) {
            seen_({Received::OTHER, cmd, "   (no answer: answer none)"});
        } else {
            if (cmd == 0x31) cancel_(creditTag_);
            Answer(aid, ov->second.answerCmd, ov->second.data, 0, 0, "answer");
        }
        return;
    }

    switch (cmd) {
    case 0x43: {
        // Both the clock setting and NowDigits give 14 digits, so the answer is 7 BCD bytes.
        std::string digits = s_.clock == "now" ? NowDigits() : s_.clock;
        Answer(aid, 0x43, Bcd(digits), 0, 0, "clock " + digits);
        break;
    }
    case 0xC4:
        // Without data the answer is 00 then '0' for a good status or '1' for a failing one; with
        // data it is a single 00, and only E and F get a label.
        if (data.empty())
            Answer(aid, 0xC4, Bytes{0x00, uint8_t(s_.statusOk ? '0' : '1')}, 0, 0,
                   s_.statusOk ? "status well" : "status failing");
        else
            Answer(aid, 0xC4, Bytes{0x00}, 0, 0,
                   data[0] == 'E' ? "contactless on" : data[0] == 'F' ? "contactless off" : "");
        break;
    case 0x95:
    case 0x45:
    case 0x30:
        break;  // nothing comes back
    case 0xEC:
    case 0xE6:
    case 0xE7:
        Credit(aid, cmd);
        break;
    case 0xED:
        Completion(aid);
        break;
    case 0x31:
        Release(aid);
        break;
    case 0xD0:
    case 0xD6:
    case 0xD4:
        Relay(aid, cmd, data);
        break;
    case 0xD7:
    case 0x20:
        HiPass(aid, cmd);
        break;
    case 0xE2:
        CashIc(aid, data);
        break;
    default:
        seen_({Received::OTHER, cmd, "   (no answer: unknown command)"});
        break;
    }
}

// One new tag marks every frame of this read and is remembered in creditTag_ so a later 0x31 can
// call off what has not gone out yet. The delay is drawn uniformly from delayMs to delayMaxMs when
// they differ.
void Model::Credit(uint8_t id, uint8_t cmd) {
    int tag = nextTag_++;
    creditTag_ = tag;
    uint8_t acmd = s_.creditCmd ? s_.creditCmd : cmd;
    unsigned d = s_.delayMs;
    if (s_.delayMaxMs > s_.delayMs)
        d = std::uniform_int_distribution<unsigned>(s_.delayMs, s_.delayMaxMs)(s_.rng);
    for (size_t i = 0; i < s_.events.size(); ++i)
        Answer(id, s_.events[i], Bytes{0x00}, d / 4, tag, "event");
    // Event frames were already scheduled, so with no card the events still go out and only the
    // progress frames and the final answer are left out.
    if (s_.card == 'N') {
        seen_({Received::OTHER, cmd, "   (no card presented: no answer until 0x31)"});
        return;
    }
    // Progress frames are spread evenly before the answer: with progress 3 and a delay of 800 they
    // go at 200, 400 and 600 ms and the answer at 800.
    for (int i = 0; i < s_.progress; ++i)
        Answer(id, acmd, Bytes{0xA1}, d * unsigned(i + 1) / unsigned(s_.progress + 1), tag,
               "card being processed");
    Bytes ans;
    std::string note;
    if (s_.result == 0x00) {
        ans = CardData(0x00);
        note = std::string("card ") + (s_.card == 'C' ? "chip" : s_.card == 'M' ? "stripe" : s_.card == 'R' ? "rf" : "rf2");
    } else if (s_.result == 0xCF) {
        // The fallback answer is CF followed by the two code characters.
        ans = {0xCF, uint8_t(s_.fallbackCode[0]), uint8_t(s_.fallbackCode[1])};
        note = "fallback";
    } else {
        ans = {s_.result};
        note = "refused";
    }
    Answer(id, acmd, ans, d, tag, note);
}

// Before the completion it sends completeSkip other frames, B3 and E0 taking turns 20 ms apart,
// then ED at 20 * skip + 50: skip 3 gives B3 at 0, E0 at 20, B3 at 40 and ED at 110 ms. None of
// them is tagged, so a 0x31 cannot call them off.
void Model::Completion(uint8_t id) {
    for (int i = 0; i < s_.completeSkip; ++i) {
        if (i % 2 == 0)
            Answer(id, 0xB3, Bytes{0x00}, 20 * unsigned(i), 0, "skip");
        else
            Answer(id, 0xE0, Bytes{0x12}, 20 * unsigned(i), 0, "skip");
    }
    Bytes d{s_.completeStatus};
    d.insert(d.end(), s_.completeData.begin(), s_.completeData.end());
    Answer(id, 0xED, d, 20 * unsigned(s_.completeSkip) + 50, 0, "completion");
}

// Pending credit frames are called off first, answered or not. With release 2 the first two 0x31
// requests get no answer and the third gets B3, after which the count starts over.
void Model::Release(uint8_t id) {
    cancel_(creditTag_);
    if (releaseSeen_ < s_.release) {
        ++releaseSeen_;
        seen_({Received::OTHER, 0x31, "   (card still in: no answer)"});
        return;
    }
    releaseSeen_ = 0;
    Answer(id, 0xB3, Bytes{0x00}, 0, 0, "card gone");
}

// The data is one 00 byte plus six lines of 40 bytes, 241 in all, each line converted to EUC-KR
// and cut or space-padded to 40 bytes.
Bytes Model::DisplayFrame(uint8_t id) const {
    Bytes d{0x00};
    for (size_t i = 0; i < 6; ++i) {
        Bytes line = ToEucKr(i < s_.displayLines.size() ? s_.displayLines[i] : "");
        line.resize(40, ' ');
        d.insert(d.end(), line.begin(), line.end());
    }
    return ModuleFrame(id, 0xDF, d);
}

void Model::Relay(uint8_t id, uint8_t cmd, const Bytes& req) {
    // Display frames go out every 50 ms and the relay answer 50 ms after the last one: display 2
    // gives frames at 50 and 100 and the answer at 150.
    for (int i = 0; i < s_.display; ++i) {
        Bytes f = DisplayFrame(id);
        Emit(50 * unsigned(i + 1), f, "frame DF len=241 (display) | " + ToHex(f.data(), f.size()));
    }
    Bytes d;
    if (cmd == 0xD4) {
        d = s_.nfcData;
        if (d.empty()) {
            d = {0x00};
            Bytes t = Text("NFCAPP0001234567890");
            d.insert(d.end(), t.begin(), t.end());
        }
    } else {
        d = s_.prepaidData;
        if (d.empty()) {
            // status, sub-command, 7 bytes that the unit stamps with the time,
            // then a balance and a card number of our choosing.
            d = {0x00, req.empty() ? uint8_t(0) : req[0], 0, 0, 0, 0, 0, 0, 0};
            Bytes t = Text("00000123001234567890123456");
            d.insert(d.end(), t.begin(), t.end());
        }
    }
    Answer(id, cmd, d, 50 * unsigned(s_.display + 1), 0, "relay answer");
}

void Model::HiPass(uint8_t id, uint8_t cmd) {
    if (cmd == 0xD7) {
        Bytes d{s_.hipassStatus, s_.hipassError, s_.hipassSub};
        d.insert(d.end(), s_.hipassPayload.begin(), s_.hipassPayload.end());
        Answer(id, 0xD7, d, 50, 0, "hi-pass step");
        return;
    }
    // For 0x20, one 0x21 frame per lamp mask every 50 ms, then the balance frame 50 ms after the
    // last: two lamps give 50, 100 and the balance at 150. The balance data is one 00 byte plus
    // three EUC-KR lines of 40 bytes.
    unsigned t = 0;
    for (uint8_t lamp : s_.balanceLamps) {
        t += 50;
        Answer(id, 0x21, Bytes{lamp}, t, 0, "lamps");
    }
    Bytes d{0x00};
    for (size_t i = 0; i < 3; ++i) {
        Bytes line = ToEucKr(i < s_.balanceLines.size() ? s_.balanceLines[i] : "");
        line.resize(40, ' ');
        d.insert(d.end(), line.begin(), line.end());
    }
    Answer(id, 0x20, d, t + 50, 0, "balance");
}

// The first data byte chooses the step; an empty request gets no answer at all.
void Model::CashIc(uint8_t id, const Bytes& req) {
    if (req.empty()) return;
    uint8_t sub = req[0];
    if (sub == 0x1A) {
        Bytes d{0x1A, uint8_t(s_.cashCount[0]), uint8_t(s_.cashCount[1])};
        d.insert(d.end(), s_.cashChallenge.begin(), s_.cashChallenge.end());
        Answer(id, 0xE2, d, 100, 0, "cash IC card read");
    } else if (sub == '*') {
        // req[1] gives the PIN length and the digits follow it, clipped to the request's size: '*'
        // 04 then "1234" gives the PIN "1234". A mismatch is answered with 0x31 and the
        // cash-refuse code.
        size_t l = req.size() > 1 ? req[1] : 0;
        std::string pin(req.begin() + std::min<size_t>(2, req.size()),
                        req.begin() + std::min<size_t>(2 + l, req.size()));
        if (pin == s_.cashPin) {
            Bytes d = Text("*000");
            Bytes t = Text("PINOK0001");
            d.insert(d.end(), t.begin(), t.end());
            Answer(id, 0xE2, d, 100, 0, "PIN accepted");
        } else {
            Answer(id, 0x31, Text(s_.cashRefuse), 100, 0, "PIN refused");
        }
    } else if (sub == ':') {
        if (s_.cashStepOk)
            Answer(id, 0xE2, s_.cashStepData, 100, 0, "cash IC step");
        else
            Answer(id, 0x31, Text("00"), 100, 0, "cash IC step refused");
    } else {
        seen_({Received::OTHER, 0xE2, "   (no answer: unknown cash IC step)"});
    }
}

}  // namespace nuvamx

namespace nuvamx {

// Checks one script line without running it and returns "" or a message. It parses the line as
// Execute does, after dropping a trailing carriage return. A set line is tried on a scratch
// Settings, so the check changes nothing.
std::string CheckScriptLine(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.rfind("text", 0) != 0)
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) return "";
    const size_t sp = line.find_first_of(" \t");
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
    // Decimal digits only, at most nine so strtoul cannot overflow, and no more than max: "500"
    // passes, "0x10" does not.
    auto count = [](const std::string& s, unsigned long max) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) return false;
        return std::strtoul(s.c_str(), nullptr, 10) <= max;
    };
    if (verb == "set") {
        const size_t gap = rest.find(' ');
        if (rest.empty()) return "set: a setting name and its value";
        Settings scratch;
        const std::string err =
            ApplySetting(scratch, rest.substr(0, gap), gap == std::string::npos ? "" : Trim(rest.substr(gap + 1)));
        return err.empty() ? "" : "set " + rest.substr(0, gap) + ": " + err;
    }
    if (verb == "key") {
        long k;
        if (!ParseInt(rest, k) || k < 0 || k > 255) return "key: a number 0 to 255";
        return "";
    }
    if (verb == "notice") {
        uint8_t cmd;
        // Any single byte passes; SendNotice sends a byte other than AD or AF with a one-byte 00
        // data.
        return ParseByte(rest, cmd) ? "" : "notice: one hex byte (AD, AE or AF)";
    }
    if (verb == "frame") {
        const size_t gap = rest.find(' ');
        uint8_t cmd;
        if (rest.empty() || !ParseByte(rest.substr(0, gap), cmd)) return "frame: CMD [HEX] (CMD one hex byte)";
        if (gap != std::string::npos && !ParseHex(rest.substr(gap + 1))) return "frame: the data must be hex bytes";
        return "";
    }
    // The empty check is needed because ParseHex accepts an empty string as zero bytes.
    if (verb == "raw") return rest.empty() || !ParseHex(rest) ? "raw: hex bytes" : "";
    if (verb == "text") return "";
    if (verb == "wait") return count(rest, 3600000) ? "" : "wait: milliseconds (0 to 3600000)";
    if (verb == "expect") {
        const size_t gap = rest.find(' ');
        const std::string what = rest.substr(0, gap);
        uint8_t cmd;
        if (what != "info" && what != "fw" && what != "fw-end" && !ParseByte(what, cmd))
            return "expect: CMD (one hex byte), info, fw or fw-end, then an optional time-out in ms";
        if (gap != std::string::npos && !count(Trim(rest.substr(gap + 1)), 3600000))
            return "expect: the time-out must be milliseconds";
        return "";
    }
    if (verb == "clear" || verb == "quit") return rest.empty() ? "" : verb + ": takes nothing";
    return "unknown script line \"" + verb + "\"";
}

}  // namespace nuvamx
