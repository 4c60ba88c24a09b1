// Base64 (RFC 4648, standard alphabet, "=" padding) of the program, used by
// the key injection and the card-data block on "SerialThread". Interface,
// size rules and codes are those of the crypto library's functions with the
// same names: the program exports these two, and the dynamic linker binds the
// libraries' calls to them as well, so they must behave identically.
#include "prim_crypto.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF, kPad = 64;

struct DecodeMap {
    uint8_t v[128];
};
constexpr DecodeMap MakeDecodeMap() {
    DecodeMap m{};
    for (auto& x : m.v) x = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) m.v[static_cast<uint8_t>(kAlphabet[i])] = i;
    m.v[static_cast<uint8_t>('=')] = kPad;
    return m;
}
constexpr DecodeMap kMap = MakeDecodeMap();

}  // namespace

extern "C" int ORVA_CRYPT_Base64_Encode(unsigned char* dst, size_t* dstSize, const unsigned char* src,
                                        size_t srcLen) {
    if (srcLen == 0) return 0;
    if (!dstSize) return BASE64_ERR_BUFFER_TOO_SMALL;
    if (!src) return BASE64_ERR_INVALID_CHAR;
    if (srcLen > (SIZE_MAX - 1) / 4 * 3 - 3) return BASE64_ERR_BUFFER_TOO_SMALL;  // needed size overflows
    size_t needed = 4 * ((srcLen + 2) / 3) + 1;
    if (!dst || *dstSize < needed) {
        *dstSize = needed;
        return BASE64_ERR_BUFFER_TOO_SMALL;
    }
    unsigned char* p = dst;
    size_t i = 0;
    for (; i + 3 <= srcLen; i += 3) {
        uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (i < srcLen) {
        uint32_t v = uint32_t{src[i]} << 16 | (i + 1 < srcLen ? uint32_t{src[i + 1]} << 8 : 0);
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < srcLen ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    *dstSize = static_cast<size_t>(p - dst);
    return 0;
}

extern "C" int ORVA_CRYPT_Base64_Decode(unsigned char* dst, size_t* dstSize, const unsigned char* src,
                                        size_t srcLen) {
    if (srcLen == 0) return 0;
    if (!dstSize) return BASE64_ERR_BUFFER_TOO_SMALL;
    if (!src) return BASE64_ERR_INVALID_CHAR;

    // Check pass: line breaks (CR LF or a lone LF) are skipped, at most two
    // "=" and nothing of the alphabet after one.
    size_t counted = 0, pads = 0;
    for (size_t i = 0; i < srcLen; ++i) {
        unsigned char c = src[i];
        if (c == '\r' && i + 1 < srcLen && src[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == '\n') continue;
        if (c >= 0x80 || kMap.v[c] == kInvalid) return BASE64_ERR_INVALID_CHAR;
        if (c == '=') {
            if (++pads > 2) return BASE64_ERR_INVALID_CHAR;
        } else if (pads) {
            return BASE64_ERR_INVALID_CHAR;
        }
        ++counted;
    }
    if (counted == 0) {  // only line breaks: nothing decoded
        *dstSize = 0;
        return 0;
    }

    size_t needed = (6 * counted + 7) / 8 - pads;
    if (!dst || *dstSize < needed) {
        *dstSize = needed;
        return BASE64_ERR_BUFFER_TOO_SMALL;
    }

    // Decode pass: every complete group of four gives three bytes, one less
    // per "="; a trailing partial group gives nothing.
    unsigned char* p = dst;
    uint32_t acc = 0;
    int n = 0, keep = 3;
    for (size_t i = 0; i < srcLen; ++i) {
        unsigned char c = src[i];
        if (c == '\r' || c == '\n') continue;
        uint8_t v = kMap.v[c];
        if (v == kPad) --keep;
        acc = (acc << 6) | (v & 63);
        if (++n == 4) {
            n = 0;
            if (keep > 0) *p++ = static_cast<unsigned char>(acc >> 16);
            if (keep > 1) *p++ = static_cast<unsigned char>(acc >> 8);
            if (keep > 2) *p++ = static_cast<unsigned char>(acc);
        }
    }
    *dstSize = static_cast<size_t>(p - dst);
    return 0;
}
