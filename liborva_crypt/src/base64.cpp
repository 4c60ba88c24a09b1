// Base64 (RFC 4648, standard alphabet, "=" padding) for liborva_crypt-3.0,
// with the library's size rules and error codes. Used by the DUKPT library for
// its future-key text and key-exchange messages; reentrant, no state.
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding map: 0..63 for alphabet characters, 64 for "=", 255 for the rest.
struct DecodeMap {
    unsigned char v[256];
};
constexpr DecodeMap make_map() {
    DecodeMap m{};
    for (int i = 0; i < 256; ++i) m.v[i] = 255;
    for (int i = 0; i < 64; ++i) m.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    m.v[static_cast<unsigned char>('=')] = 64;
    return m;
}
constexpr DecodeMap kMap = make_map();

}  // namespace

extern "C" {

int ORVA_CRYPT_Base64_Encode(unsigned char *dst, size_t *dst_size, const unsigned char *src, size_t src_len) {
    if (src_len == 0) return 0;
    // A missing source is a parameter error, as in decode.
    if (!dst_size || !src) return ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL;
    if (src_len > (static_cast<size_t>(-1) - 1) / 4 * 3 - 3) {
        *dst_size = static_cast<size_t>(-1);
        return ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL;
    }
    const size_t needed = 4 * ((src_len + 2) / 3) + 1;
    // A null destination is treated as one without room.
    if (!dst || *dst_size < needed) {
        *dst_size = needed;
        return ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL;
    }
    unsigned char *p = dst;
    size_t i = 0;
    for (; i + 3 <= src_len; i += 3) {
        const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8) | src[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (i < src_len) {
        const bool two = (i + 1 < src_len);
        const unsigned v = (unsigned(src[i]) << 16) | (two ? unsigned(src[i + 1]) << 8 : 0u);
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    *dst_size = static_cast<size_t>(p - dst);
    return 0;
}

int ORVA_CRYPT_Base64_Decode(unsigned char *dst, size_t *dst_size, const unsigned char *src, size_t src_len) {
    if (src_len == 0) return 0;
    if (!dst_size || !src) return ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL;

    // Check pass: count characters and "=", refuse anything else.
    size_t counted = 0;
    size_t equals = 0;
    bool breaks = false;
    size_t i = 0;
    while (i < src_len) {
        // Runs of alphabet characters, the bulk of any text, in a tight loop.
        const size_t run = i;
        while (i < src_len && kMap.v[src[i]] < 64) ++i;
        if (i != run) {
            if (equals) return ORVA_CRYPT_ERR_BASE64_INVALID_CHAR;  // alphabet after "="
            counted += i - run;
            continue;
        }
        const unsigned char c = src[i];
        if (c == '\r' && i + 1 < src_len && src[i + 1] == '\n') {
            i += 2;
            breaks = true;
            continue;
        }
        if (c == '\n') {
            ++i;
            breaks = true;
            continue;
        }
        if (kMap.v[c] != 64 || ++equals > 2) return ORVA_CRYPT_ERR_BASE64_INVALID_CHAR;
        ++counted;
        ++i;
    }
    if (counted == 0) {
        *dst_size = 0;
        return 0;
    }

    const size_t needed = (6 * counted + 7) / 8 - equals;
    if (!dst || *dst_size < needed) {
        *dst_size = needed;
        return ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL;
    }

    unsigned char *p = dst;
    i = 0;
    if (!breaks) {
        // Without line breaks every group before the first "=" (they all
        // trail) is four alphabet characters: decode those a group at a time.
        const size_t whole = (src_len - equals) / 4 * 4;
        for (; i < whole; i += 4) {
            const unsigned v = (unsigned(kMap.v[src[i]]) << 18) | (unsigned(kMap.v[src[i + 1]]) << 12) |
                               (unsigned(kMap.v[src[i + 2]]) << 6) | kMap.v[src[i + 3]];
            p[0] = static_cast<unsigned char>(v >> 16);
            p[1] = static_cast<unsigned char>(v >> 8);
            p[2] = static_cast<unsigned char>(v);
            p += 3;
        }
    }
    // The rest (or all of a text with line breaks), one character at a time.
    unsigned acc = 0;
    int in_group = 0;
    int keep = 3;  // bytes a complete group yields, less one per "="
    for (; i < src_len; ++i) {
        const unsigned char c = src[i];
        if (c == '\r' || c == '\n') continue;
        const unsigned char v = kMap.v[c];
        if (v == 64) {
            --keep;
            acc <<= 6;
        } else {
            acc = (acc << 6) | v;
        }
        if (++in_group == 4) {
            if (keep > 0) *p++ = static_cast<unsigned char>(acc >> 16);
            if (keep > 1) *p++ = static_cast<unsigned char>(acc >> 8);
            if (keep > 2) *p++ = static_cast<unsigned char>(acc);
            in_group = 0;
            acc = 0;
        }
    }
    acc = 0;
    *dst_size = static_cast<size_t>(p - dst);
    return 0;
}

}  // extern "C"
