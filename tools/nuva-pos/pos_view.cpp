// Items of the POS line as people read them (see pos_view.h).
#include "pos_view.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "keyhost.h"
#include "sign_view.h"

namespace posview {

namespace {

// The seven packed-BCD bytes of a date and time (20 22 11 17 17 58 59) as
// "2022-11-17 17:58:59"; empty when they are not BCD digits.
std::string BcdDate(const uint8_t* p, size_t n) {
    // Each of the seven bytes gives two digit characters, so d holds fourteen digits plus a
    // terminator; for example, 0x58 gives '5' from its high nibble and '8' from its low one.
    if (n < 7) return "";
    char d[15];
    for (size_t i = 0; i < 7; ++i) {
        // A nibble above 9 (0x3A, say) means the bytes are not a BCD date, so the whole date is
        // dropped rather than shown half-formed.
        if ((p[i] >> 4) > 9 || (p[i] & 15) > 9) return "";
        d[2 * i] = static_cast<char>('0' + (p[i] >> 4));
        d[2 * i + 1] = static_cast<char>('0' + (p[i] & 15));
    }
    d[14] = '\0';
    char out[32];
    // Each precision takes a fixed slice of the fourteen digits: four for the year, then five
    // pairs.
    std::snprintf(out, sizeof out, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s", d, d + 4, d + 6, d + 8, d + 10, d + 12);
    return out;
}

// The date a clock frame carries: the answer to 0x43 (seven bytes) and the
// request 0x44 (seven bytes after nothing); "" for any other frame.
std::string ClockDate(const FrameDecoded& d) {
    if (d.kind != FRAME_KIND_CRC || (d.code != 0x43 && d.code != 0x44)) return "";
    // 0x43 counts only when it comes from the unit with exactly seven data bytes.
    if (d.code == 0x43 && !d.towardsUnit && d.dataLen == 7) return BcdDate(d.data, 7);
    // 0x44 counts only when it goes towards the unit; any data past its first seven bytes is
    // ignored.
    if (d.code == 0x44 && d.towardsUnit && d.dataLen >= 7) return BcdDate(d.data, 7);
    return "";
}

// The mutex guards both the flag and the sixteen key bytes, which SetCardDataBdk writes and
// CardDataText reads; g_bdk means something only once g_haveBdk is true.
std::mutex g_bdkMutex;
bool g_haveBdk = false;
uint8_t g_bdk[16];

}  // namespace

const char* KindName(FrameKind k) {
    switch (k) {
        case FRAME_KIND_CRC: return "crc";
        case FRAME_KIND_LRC: return "lrc";
        case FRAME_KIND_CONTROL: return "control";
        case FRAME_KIND_MARKER: return "marker";
        case FRAME_KIND_KEY: return "key";
        // Any value outside the five named kinds, FRAME_KIND_GARBAGE included, reads as garbage.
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

std::string Hex(const uint8_t* p, size_t n, const char* sep) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        // The separator goes before every byte but the first, so n of 0 gives an empty string; b
        // holds two digits plus the terminator.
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

bool Convert(const char* to, const char* from, const std::string& in, std::string& out) {
    out.clear();
    iconv_t cd = ::iconv_open(to, from);
    // iconv_open reports a pair of encodings it cannot handle as (iconv_t)-1; out is left empty
    // then.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // The input is copied because iconv advances a non-const pointer through it.
    std::string src = in;
    char* ip = src.empty() ? nullptr : &src[0];
    size_t il = src.size();
    bool ok = true;
    // Output goes through a 256-byte buffer. E2BIG only means that buffer filled, so the loop
    // keeps draining it. Any other error, such as an invalid or incomplete sequence, stops with
    // false and keeps in out what was converted so far.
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

bool CheckFailed(const FrameDecoded& d) {
    // Control runs, markers and garbage carry no check, so they never count as failed, whatever
    // checkOk holds.
    return (d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC || d.kind == FRAME_KIND_KEY) && !d.checkOk;
}

std::string ItemJson(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d, long long ms) {
    // The fields depend on the kind: id for CRC only; code, len, data, text, check and ok for CRC,
    // LRC and key frames; code, name and count for control runs; marker and len for markers. The
    // hex of the whole item always closes the object.
    std::string o = std::string("{\"dir\":\"") + dir + "\"";
    if (ms >= 0) o += ",\"ms\":" + std::to_string(ms);
    o += std::string(",\"kind\":\"") + KindName(d.kind) + "\"";
    char b[64];
    if (d.kind == FRAME_KIND_CRC) o += ",\"id\":" + std::to_string(d.id);
    if (d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC || d.kind == FRAME_KIND_KEY) {
        std::snprintf(b, sizeof b, ",\"code\":\"%02X\",\"len\":%zu,\"data\":\"", d.code, d.dataLen);
        o += b + Hex(d.data, d.dataLen, "") + "\",\"text\":\"" + JsonEscape(Fields(d.data, d.dataLen)) + "\"";
        // %0*X takes its width from the argument: four digits for a CRC check and two for an LRC
        // one, so 0x1A2B prints 1A2B and 0x7 prints 07.
        std::snprintf(b, sizeof b, ",\"check\":\"%0*X\",\"ok\":%s", d.kind == FRAME_KIND_CRC ? 4 : 2, d.check,
                      d.checkOk ? "true" : "false");
        o += b;
    }
    if (const std::string date = ClockDate(d); !date.empty()) o += ",\"date\":\"" + date + "\"";
    if (d.kind == FRAME_KIND_CONTROL) {
        std::snprintf(b, sizeof b, ",\"code\":\"%02X\",\"name\":\"%s\",\"count\":%zu", d.code, ControlName(d.code),
                      d.size);
        o += b;
    }
    if (d.kind == FRAME_KIND_MARKER)
        o += ",\"marker\":\"" + JsonEscape(std::string(p, p + 10)) + "\",\"len\":" + std::to_string(d.dataLen);
    return o + ",\"hex\":\"" + Hex(p, n, "") + "\"}";
}

std::string ItemText(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d) {
    std::string desc;
    char b[160];
    switch (d.kind) {
        case FRAME_KIND_CRC:
            std::snprintf(b, sizeof b, "CRC id=%02X cmd=%02X len=%zu crc=%04X %s", d.id, d.code, d.dataLen, d.check,
                          d.checkOk ? "good" : "BAD");
            desc = b;
            break;
        case FRAME_KIND_LRC:
            std::snprintf(b, sizeof b, "LRC code=%02X len=%zu lrc=%02X %s", d.code, d.dataLen, d.check,
                          d.checkOk ? "good" : "BAD");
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
            std::snprintf(b, sizeof b, "MARKER %.10s len=%zu", reinterpret_cast<const char*>(p), d.dataLen);
            desc = b;
            break;
        default:
            desc = "garbage";
            break;
    }
    std::string out = std::string(dir) + " " + desc;
    // Key frames leave their data out because PointText already gives their column and row.
    if ((d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC) && d.dataLen)
        out += " data=" + Hex(d.data, d.dataLen, "") + " \"" + Fields(d.data, d.dataLen) + "\"";
    if (const std::string date = ClockDate(d); !date.empty()) out += " date=" + date;
    // The hex line is indented three spaces, like the signature and card-data lines that may
    // follow it.
    out += "\n   " + Hex(p, n) + "\n";
    // Only items from the unit ('<' first) get the signature and card-data lines; each of these
    // returns "" when it has nothing to add.
    if (dir[0] == '<') out += signview::Describe(p, n, d) + CardDataText(d);
    return out;
}

void NoteSent(const FrameDecoded& d) { signview::NoteSent(d); }

bool SetCardDataBdk(const std::string& hex) {
    uint8_t k[16];
    // The hex is decoded into a local first, so a bad string leaves any earlier key in place. The
    // local is then zeroed through a volatile pointer so the stores are kept.
    if (!keyhost::FromHex(hex, k, sizeof k)) return false;
    std::lock_guard<std::mutex> lock(g_bdkMutex);
    std::memcpy(g_bdk, k, sizeof k);
    for (uint8_t& c : k) *static_cast<volatile uint8_t*>(&c) = 0;
    g_haveBdk = true;
    return true;
}

std::string CardDataText(const FrameDecoded& d) {
    // Credit answers of the main set carry the block after their fixed head;
    // it starts with "0000" and proves itself by parsing whole.
    if (d.kind != FRAME_KIND_CRC || d.towardsUnit || !d.checkOk || (d.code != 0xE1 && d.code != 0xE3) ||
        d.dataLen < 8)
        return "";
    // The key is copied out under the lock, so the derivation and decryption below run without
    // holding it.
    uint8_t bdk[16];
    {
        std::lock_guard<std::mutex> lock(g_bdkMutex);
        if (!g_haveBdk) return "";
        std::memcpy(bdk, g_bdk, sizeof bdk);
    }
    std::string out;
    // Offsets are tried from the left wherever "0000" appears. The first block that parses and has
    // a hex KSN sets out, which ends the loop, so at most one block is reported even when the key
    // fails to open it.
    for (size_t at = 0; at + 4 <= d.dataLen && out.empty(); ++at) {
        if (std::memcmp(d.data + at, "0000", 4) != 0) continue;
        keyhost::CardDataBlock block;
        std::string err, track;
        if (!keyhost::ParseCardDataBlock(d.data + at, d.dataLen - at, block, err)) continue;
        uint8_t ksn[10], ipek[16];
        if (!keyhost::FromHex(block.ksnHex, ksn, sizeof ksn)) continue;
        // The initial key comes from the BDK and this block's KSN. It lives only until decryption
        // finishes and is zeroed right after.
        keyhost::DeriveInitialKey(bdk, ksn, ipek);
        const bool opened = keyhost::DecryptCardData(block, ipek, track, err);
        for (uint8_t& c : ipek) *static_cast<volatile uint8_t*>(&c) = 0;
        // block.length is the block's size in bytes, so a 40-byte block at offset 12 is reported
        // as bytes 12..51.
        out = "   card data (bytes " + std::to_string(at) + ".." + std::to_string(at + block.length - 1) +
              "): key index " + block.keyIndex + ", ksn " + block.ksnHex + ", source " +
              std::string(1, block.cardSource) + " " + block.sourceTag + ", masked " + block.maskedTrack + "\n";
        out += opened ? "   card data opened: track " + track + "\n"
                      : "   card data not opened (" + err + "): the key was not derived from this key host's BDK\n";
        for (char& c : track) *static_cast<volatile char*>(&c) = 0;
    }
    for (uint8_t& c : bdk) *static_cast<volatile uint8_t*>(&c) = 0;
    return out;
}

FrameDecoded DecodeItem(const Bytes& item) {
    FrameDecoded d;
    // An item counts only if DecodeFrame uses every byte of it. A shorter reading, or none, resets
    // d so nothing from the partial decode remains, and the whole item becomes garbage.
    if (item.empty() || DecodeFrame(item.data(), item.size(), &d) != item.size()) {
        d = FrameDecoded{};
        d.kind = FRAME_KIND_GARBAGE;
        d.size = item.size();
    }
    return d;
}

std::vector<Bytes> Stream::Feed(const uint8_t* p, size_t n) {
    pending_.insert(pending_.end(), p, p + n);
    // last_ is stamped on every Feed; Flush measures quiet time from it.
    last_ = Clock::now();
    return Cut(false);
}

std::vector<Bytes> Stream::Flush(bool force) {
    // Without force, nothing comes out until more than kStale has passed since the last Feed: with
    // a byte fed at t, Flush at t+400 ms returns nothing, and at t+600 ms it cuts.
    if (pending_.empty() || (!force && Clock::now() - last_ <= kStale)) return {};
    return Cut(true);
}

std::vector<Bytes> Stream::Cut(bool force) {
    std::vector<Bytes> items;
    size_t pos = 0;
    while (pos < pending_.size()) {
        FrameDecoded d;
        size_t used = DecodeFrame(pending_.data() + pos, pending_.size() - pos, &d);
        // A result of 0 means the bytes at pos do not yet make an item. Normally cutting stops and
        // they stay pending; when forced, the whole rest becomes one item.
        if (used == 0) {
            if (!force) break;
            used = pending_.size() - pos;
        }
        items.emplace_back(pending_.begin() + static_cast<long>(pos),
                           pending_.begin() + static_cast<long>(pos + used));
        pos += used;
    }
    // Only the bytes handed out are removed; a forced cut leaves pending_ empty.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
    return items;
}

}  // namespace posview
