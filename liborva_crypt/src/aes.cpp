// AES (FIPS 197) for liborva_crypt-3.0: key schedules, the block function, CBC
// and CFB-128 over caller-owned contexts, and the one-call layer with its key
// type, PKCS#7 padding, 256-byte CBC limit and built-in IV. Called by the DUKPT
// client library (data-key encryption, future-key export, key-block MACs) on
// whatever thread it runs; no state outside the caller's buffers.
//
// The core is table-driven: four forward and four inverse round tables plus the
// two S-boxes, all computed by constexpr functions from the field arithmetic of
// FIPS 197 and therefore constant data in the binary. State and round keys are
// kept as little-endian words (byte 0 of a column in the low byte).
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u8 xtime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

constexpr u8 gmul(u8 a, u8 b) {
    u8 r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr u32 rotl8(u32 x) { return (x << 8) | (x >> 24); }

struct AesTables {
    u8 fsb[256];
    u8 rsb[256];
    u32 ft[4][256];
    u32 rt[4][256];
    u32 rcon[10];
};

constexpr AesTables make_tables() {
    AesTables t{};
    // Powers and logarithms of the generator 3 in GF(2^8).
    u8 pow[256] = {};
    u8 log[256] = {};
    u8 x = 1;
    for (int i = 0; i < 256; ++i) {
        pow[i] = x;
        log[x] = static_cast<u8>(i);
        x = static_cast<u8>(x ^ xtime(x));
    }
    for (int i = 0; i < 256; ++i) {
        u8 inv = (i == 0) ? 0 : pow[255 - log[i]];
        u8 s = inv;
        u8 r = inv;
        for (int k = 0; k < 4; ++k) {
            r = static_cast<u8>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.fsb[i] = s;
        t.rsb[s] = static_cast<u8>(i);
    }
    for (int i = 0; i < 256; ++i) {
        u8 s = t.fsb[i];
        u32 f = u32(gmul(s, 2)) | (u32(s) << 8) | (u32(s) << 16) | (u32(gmul(s, 3)) << 24);
        u8 r = t.rsb[i];
        u32 d = u32(gmul(r, 14)) | (u32(gmul(r, 9)) << 8) | (u32(gmul(r, 13)) << 16) | (u32(gmul(r, 11)) << 24);
        for (int k = 0; k < 4; ++k) {
            t.ft[k][i] = f;
            t.rt[k][i] = d;
            f = rotl8(f);
            d = rotl8(d);
        }
    }
    u8 rc = 1;
    for (int i = 0; i < 10; ++i) {
        t.rcon[i] = rc;
        rc = xtime(rc);
    }
    return t;
}

constexpr AesTables T = make_tables();
static_assert(T.fsb[0x00] == 0x63 && T.fsb[0x53] == 0xED && T.rsb[0x63] == 0x00, "FIPS 197 S-box");
static_assert(T.ft[0][0] == 0xA56363C6u, "round table");
static_assert(T.rcon[9] == 0x36, "round constants");

#define FT0 T.ft[0]
#define FT1 T.ft[1]
#define FT2 T.ft[2]
#define FT3 T.ft[3]
#define RT0 T.rt[0]
#define RT1 T.rt[1]
#define RT2 T.rt[2]
#define RT3 T.rt[3]

inline u32 sub_word(u32 w) {
    return u32(T.fsb[w & 0xFF]) | (u32(T.fsb[(w >> 8) & 0xFF]) << 8) | (u32(T.fsb[(w >> 16) & 0xFF]) << 16) |
           (u32(T.fsb[w >> 24]) << 24);
}

int set_ekey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen) {
    int nk;
    switch (keylen) {
        case 16: ctx->nr = 10; nk = 4; break;
        case 24: ctx->nr = 12; nk = 6; break;
        case 32: ctx->nr = 14; nk = 8; break;
        default: return ORVA_CRYPT_ERR_AES_INVALID_LENGTH;
    }
    ctx->rk = ctx->buf;
    u32 *w = ctx->buf;
    for (int i = 0; i < nk; ++i) w[i] = orva::load_le32(key + 4 * i);
    const int total = 4 * (ctx->nr + 1);
    for (int i = nk; i < total; ++i) {
        u32 tmp = w[i - 1];
        if (i % nk == 0) {
            tmp = sub_word((tmp >> 8) | (tmp << 24)) ^ T.rcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            tmp = sub_word(tmp);
        }
        w[i] = w[i - nk] ^ tmp;
    }
    return 0;
}

int set_dkey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen) {
    ORVA_CRYPT_AES_CTX ek;
    int ret = set_ekey(&ek, key, keylen);
    if (ret != 0) return ret;
    ctx->nr = ek.nr;
    ctx->rk = ctx->buf;
    u32 *d = ctx->buf;
    const u32 *e = ek.buf + 4 * ek.nr;
    for (int k = 0; k < 4; ++k) *d++ = e[k];
    for (int r = ek.nr - 1; r > 0; --r) {
        e -= 4;
        for (int k = 0; k < 4; ++k) {
            u32 v = e[k];
            // InvMixColumns of a round-key word: the inverse tables undo the S-box first.
            *d++ = RT0[T.fsb[v & 0xFF]] ^ RT1[T.fsb[(v >> 8) & 0xFF]] ^ RT2[T.fsb[(v >> 16) & 0xFF]] ^
                   RT3[T.fsb[v >> 24]];
        }
    }
    e -= 4;
    for (int k = 0; k < 4; ++k) *d++ = e[k];
    orva::wipe_object(ek);
    return 0;
}

#define AES_FROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3)                                                      \
    do {                                                                                                \
        X0 = rk[0] ^ FT0[Y0 & 0xFF] ^ FT1[(Y1 >> 8) & 0xFF] ^ FT2[(Y2 >> 16) & 0xFF] ^ FT3[Y3 >> 24];   \
        X1 = rk[1] ^ FT0[Y1 & 0xFF] ^ FT1[(Y2 >> 8) & 0xFF] ^ FT2[(Y3 >> 16) & 0xFF] ^ FT3[Y0 >> 24];   \
        X2 = rk[2] ^ FT0[Y2 & 0xFF] ^ FT1[(Y3 >> 8) & 0xFF] ^ FT2[(Y0 >> 16) & 0xFF] ^ FT3[Y1 >> 24];   \
        X3 = rk[3] ^ FT0[Y3 & 0xFF] ^ FT1[(Y0 >> 8) & 0xFF] ^ FT2[(Y1 >> 16) & 0xFF] ^ FT3[Y2 >> 24];   \
        rk += 4;                                                                                        \
    } while (0)

#define AES_RROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3)                                                      \
    do {                                                                                                \
        X0 = rk[0] ^ RT0[Y0 & 0xFF] ^ RT1[(Y3 >> 8) & 0xFF] ^ RT2[(Y2 >> 16) & 0xFF] ^ RT3[Y1 >> 24];   \
        X1 = rk[1] ^ RT0[Y1 & 0xFF] ^ RT1[(Y0 >> 8) & 0xFF] ^ RT2[(Y3 >> 16) & 0xFF] ^ RT3[Y2 >> 24];   \
        X2 = rk[2] ^ RT0[Y2 & 0xFF] ^ RT1[(Y1 >> 8) & 0xFF] ^ RT2[(Y0 >> 16) & 0xFF] ^ RT3[Y3 >> 24];   \
        X3 = rk[3] ^ RT0[Y3 & 0xFF] ^ RT1[(Y2 >> 8) & 0xFF] ^ RT2[(Y1 >> 16) & 0xFF] ^ RT3[Y0 >> 24];   \
        rk += 4;                                                                                        \
    } while (0)

inline u32 fsb_word(u32 a, u32 b, u32 c, u32 d) {
    return u32(T.fsb[a & 0xFF]) | (u32(T.fsb[(b >> 8) & 0xFF]) << 8) | (u32(T.fsb[(c >> 16) & 0xFF]) << 16) |
           (u32(T.fsb[d >> 24]) << 24);
}
inline u32 rsb_word(u32 a, u32 b, u32 c, u32 d) {
    return u32(T.rsb[a & 0xFF]) | (u32(T.rsb[(b >> 8) & 0xFF]) << 8) | (u32(T.rsb[(c >> 16) & 0xFF]) << 16) |
           (u32(T.rsb[d >> 24]) << 24);
}

inline void encrypt_block(const ORVA_CRYPT_AES_CTX *ctx, const unsigned char in[16], unsigned char out[16]) {
    const u32 *rk = ctx->rk;
    u32 X0 = orva::load_le32(in) ^ rk[0];
    u32 X1 = orva::load_le32(in + 4) ^ rk[1];
    u32 X2 = orva::load_le32(in + 8) ^ rk[2];
    u32 X3 = orva::load_le32(in + 12) ^ rk[3];
    rk += 4;
    u32 Y0, Y1, Y2, Y3;
    for (int i = (ctx->nr >> 1) - 1; i > 0; --i) {
        AES_FROUND(Y0, Y1, Y2, Y3, X0, X1, X2, X3);
        AES_FROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    }
    AES_FROUND(Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    orva::store_le32(out, rk[0] ^ fsb_word(Y0, Y1, Y2, Y3));
    orva::store_le32(out + 4, rk[1] ^ fsb_word(Y1, Y2, Y3, Y0));
    orva::store_le32(out + 8, rk[2] ^ fsb_word(Y2, Y3, Y0, Y1));
    orva::store_le32(out + 12, rk[3] ^ fsb_word(Y3, Y0, Y1, Y2));
}

inline void decrypt_block(const ORVA_CRYPT_AES_CTX *ctx, const unsigned char in[16], unsigned char out[16]) {
    const u32 *rk = ctx->rk;
    u32 X0 = orva::load_le32(in) ^ rk[0];
    u32 X1 = orva::load_le32(in + 4) ^ rk[1];
    u32 X2 = orva::load_le32(in + 8) ^ rk[2];
    u32 X3 = orva::load_le32(in + 12) ^ rk[3];
    rk += 4;
    u32 Y0, Y1, Y2, Y3;
    for (int i = (ctx->nr >> 1) - 1; i > 0; --i) {
        AES_RROUND(Y0, Y1, Y2, Y3, X0, X1, X2, X3);
        AES_RROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    }
    AES_RROUND(Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    orva::store_le32(out, rk[0] ^ rsb_word(Y0, Y3, Y2, Y1));
    orva::store_le32(out + 4, rk[1] ^ rsb_word(Y1, Y0, Y3, Y2));
    orva::store_le32(out + 8, rk[2] ^ rsb_word(Y2, Y1, Y0, Y3));
    orva::store_le32(out + 12, rk[3] ^ rsb_word(Y3, Y2, Y1, Y0));
}

// Two independent blocks at once: the table lookups of one block fill the
// latency gaps of the other (CBC decryption has no chain between blocks).
inline void decrypt_block2(const ORVA_CRYPT_AES_CTX *ctx, const unsigned char in[32], unsigned char out[32]) {
    const u32 *rk = ctx->rk;
    u32 X0 = orva::load_le32(in) ^ rk[0];
    u32 X1 = orva::load_le32(in + 4) ^ rk[1];
    u32 X2 = orva::load_le32(in + 8) ^ rk[2];
    u32 X3 = orva::load_le32(in + 12) ^ rk[3];
    u32 P0 = orva::load_le32(in + 16) ^ rk[0];
    u32 P1 = orva::load_le32(in + 20) ^ rk[1];
    u32 P2 = orva::load_le32(in + 24) ^ rk[2];
    u32 P3 = orva::load_le32(in + 28) ^ rk[3];
    rk += 4;
    u32 Y0, Y1, Y2, Y3, Q0, Q1, Q2, Q3;
#define AES_RROUND2(X0, X1, X2, X3, Y0, Y1, Y2, Y3, P0, P1, P2, P3, Q0, Q1, Q2, Q3)                    \
    do {                                                                                                \
        X0 = rk[0] ^ RT0[Y0 & 0xFF] ^ RT1[(Y3 >> 8) & 0xFF] ^ RT2[(Y2 >> 16) & 0xFF] ^ RT3[Y1 >> 24];   \
        P0 = rk[0] ^ RT0[Q0 & 0xFF] ^ RT1[(Q3 >> 8) & 0xFF] ^ RT2[(Q2 >> 16) & 0xFF] ^ RT3[Q1 >> 24];   \
        X1 = rk[1] ^ RT0[Y1 & 0xFF] ^ RT1[(Y0 >> 8) & 0xFF] ^ RT2[(Y3 >> 16) & 0xFF] ^ RT3[Y2 >> 24];   \
        P1 = rk[1] ^ RT0[Q1 & 0xFF] ^ RT1[(Q0 >> 8) & 0xFF] ^ RT2[(Q3 >> 16) & 0xFF] ^ RT3[Q2 >> 24];   \
        X2 = rk[2] ^ RT0[Y2 & 0xFF] ^ RT1[(Y1 >> 8) & 0xFF] ^ RT2[(Y0 >> 16) & 0xFF] ^ RT3[Y3 >> 24];   \
        P2 = rk[2] ^ RT0[Q2 & 0xFF] ^ RT1[(Q1 >> 8) & 0xFF] ^ RT2[(Q0 >> 16) & 0xFF] ^ RT3[Q3 >> 24];   \
        X3 = rk[3] ^ RT0[Y3 & 0xFF] ^ RT1[(Y2 >> 8) & 0xFF] ^ RT2[(Y1 >> 16) & 0xFF] ^ RT3[Y0 >> 24];   \
        P3 = rk[3] ^ RT0[Q3 & 0xFF] ^ RT1[(Q2 >> 8) & 0xFF] ^ RT2[(Q1 >> 16) & 0xFF] ^ RT3[Q0 >> 24];   \
        rk += 4;                                                                                        \
    } while (0)
    for (int i = (ctx->nr >> 1) - 1; i > 0; --i) {
        AES_RROUND2(Y0, Y1, Y2, Y3, X0, X1, X2, X3, Q0, Q1, Q2, Q3, P0, P1, P2, P3);
        AES_RROUND2(X0, X1, X2, X3, Y0, Y1, Y2, Y3, P0, P1, P2, P3, Q0, Q1, Q2, Q3);
    }
    AES_RROUND2(Y0, Y1, Y2, Y3, X0, X1, X2, X3, Q0, Q1, Q2, Q3, P0, P1, P2, P3);
#undef AES_RROUND2
    orva::store_le32(out, rk[0] ^ rsb_word(Y0, Y3, Y2, Y1));
    orva::store_le32(out + 4, rk[1] ^ rsb_word(Y1, Y0, Y3, Y2));
    orva::store_le32(out + 8, rk[2] ^ rsb_word(Y2, Y1, Y0, Y3));
    orva::store_le32(out + 12, rk[3] ^ rsb_word(Y3, Y2, Y1, Y0));
    orva::store_le32(out + 16, rk[0] ^ rsb_word(Q0, Q3, Q2, Q1));
    orva::store_le32(out + 20, rk[1] ^ rsb_word(Q1, Q0, Q3, Q2));
    orva::store_le32(out + 24, rk[2] ^ rsb_word(Q2, Q1, Q0, Q3));
    orva::store_le32(out + 28, rk[3] ^ rsb_word(Q3, Q2, Q1, Q0));
}

inline void xor16(unsigned char *dst, const unsigned char *a, const unsigned char *b) {
    for (int i = 0; i < 16; ++i) dst[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

void cbc(const ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16], const unsigned char *in, std::size_t len,
         unsigned char *out) {
    // Plaintext passes through these; they are wiped once at the end.
    unsigned char saved[32];
    unsigned char blk[32];
    if (mode != ORVA_CRYPT_DECRYPT) {
        const unsigned char *chain = iv;
        for (; len; len -= 16, in += 16, out += 16) {
            xor16(blk, in, chain);
            encrypt_block(ctx, blk, out);
            chain = out;
        }
        if (chain != iv) std::memcpy(iv, chain, 16);
    } else {
        for (; len >= 32; len -= 32, in += 32, out += 32) {
            std::memcpy(saved, in, 32);  // in and out may be the same buffer
            decrypt_block2(ctx, saved, blk);
            xor16(out, blk, iv);
            xor16(out + 16, blk + 16, saved);
            std::memcpy(iv, saved + 16, 16);
        }
        if (len) {
            std::memcpy(saved, in, 16);
            decrypt_block(ctx, saved, blk);
            xor16(out, blk, iv);
            std::memcpy(iv, saved, 16);
        }
    }
    orva::wipe(blk, sizeof blk);
    orva::wipe(saved, sizeof saved);
}

void cfb(const ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16], std::size_t *iv_off,
         const unsigned char *in, std::size_t len, unsigned char *out) {
    std::size_t n = *iv_off & 15;
    if (mode != ORVA_CRYPT_DECRYPT) {
        while (len--) {
            if (n == 0) encrypt_block(ctx, iv, iv);
            iv[n] = *out++ = static_cast<unsigned char>(iv[n] ^ *in++);
            n = (n + 1) & 15;
        }
    } else {
        while (len--) {
            if (n == 0) encrypt_block(ctx, iv, iv);
            unsigned char c = *in++;
            *out++ = static_cast<unsigned char>(iv[n] ^ c);
            iv[n] = c;
            n = (n + 1) & 15;
        }
    }
    *iv_off = n;
}

// Minimum key length for a one-call key type, or 0 for an unknown type.
unsigned int min_key_len(int key_type) {
    switch (key_type) {
        case ORVA_CRYPT_AES_KEYTYPE_128: return 16;
        case ORVA_CRYPT_AES_KEYTYPE_192: return 24;
        case ORVA_CRYPT_AES_KEYTYPE_256: return 32;
        default: return 0;
    }
}

// The library's built-in IV for ORVA_CRYPT_AES_Encrypt / ORVA_CRYPT_AES_Decrypt.
constexpr unsigned char kBuiltinIv[16] = {0x5C, 0x2E, 0x9A, 0x71, 0xD4, 0x3B, 0x08, 0xF6,
                                          0xA1, 0xE7, 0x5D, 0x2C, 0x93, 0xB0, 0x6F, 0x48};

constexpr unsigned int kCbcLimit = 256;

}  // namespace

extern "C" {

int ORVA_CRYPT_AES_Set_EKey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen) {
    return set_ekey(ctx, key, keylen);
}

int ORVA_CRYPT_AES_Set_DKey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen) {
    return set_dkey(ctx, key, keylen);
}

int ORVA_CRYPT_AES_Block(ORVA_CRYPT_AES_CTX *ctx, int mode, const unsigned char input[16], unsigned char output[16]) {
    if (mode != ORVA_CRYPT_DECRYPT)
        encrypt_block(ctx, input, output);
    else
        decrypt_block(ctx, input, output);
    return 0;
}

int ORVA_CRYPT_AES_CBC(ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16], const unsigned char *input,
                       std::size_t length, unsigned char *output) {
    if (length % 16) return ORVA_CRYPT_ERR_AES_INVALID_LENGTH;
    cbc(ctx, mode, iv, input, length, output);
    return 0;
}

int ORVA_CRYPT_AES_CFB(ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16], std::size_t *iv_off,
                       const unsigned char *input, std::size_t length, unsigned char *output) {
    cfb(ctx, mode, iv, iv_off, input, length, output);
    return 0;
}

int ORVA_CRYPT_AES_Encrypt_Core(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                                unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                                int mode, unsigned char iv[16]) {
    // The length and IV pointers are checked with the buffers: a null one would
    // otherwise be written through.
    if (!output || !input || !key || !output_len || !iv) return ORVA_CRYPT_ERR_AES_ENC_NULL;
    const unsigned int need = min_key_len(key_type);
    if (need == 0) return ORVA_CRYPT_ERR_AES_ENC_KEY_TYPE;
    if (key_len < need) return ORVA_CRYPT_ERR_AES_INVALID_LENGTH;

    ORVA_CRYPT_AES_CTX ctx;
    if (set_ekey(&ctx, key, key_len) != 0) return ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE;

    int ret = 0;
    if (mode == ORVA_CRYPT_AES_MODE_CFB) {
        std::size_t off = 0;
        cfb(&ctx, ORVA_CRYPT_ENCRYPT, iv, &off, input, input_len, output);
        *output_len = input_len;
    } else if (mode == ORVA_CRYPT_AES_MODE_CBC) {
        const unsigned int pad = 16 - (input_len % 16);
        if (input_len > kCbcLimit - pad) {
            ret = ORVA_CRYPT_ERR_AES_INVALID_LENGTH;
        } else {
            const unsigned int total = input_len + pad;
            unsigned char work[kCbcLimit];
            std::memcpy(work, input, input_len);
            std::memset(work + input_len, static_cast<int>(pad), pad);
            cbc(&ctx, ORVA_CRYPT_ENCRYPT, iv, work, total, output);
            *output_len = total;
            orva::wipe(work, sizeof work);
        }
    } else {
        ret = ORVA_CRYPT_ERR_AES_ENC_MODE;
    }
    orva::wipe_object(ctx);
    return ret;
}

int ORVA_CRYPT_AES_Decrypt_Core(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                                unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                                int mode, unsigned char iv[16]) {
    if (!output || !input || !key || !output_len || !iv) return ORVA_CRYPT_ERR_AES_DEC_NULL;
    const unsigned int need = min_key_len(key_type);
    if (need == 0) return ORVA_CRYPT_ERR_AES_DEC_KEY_TYPE;
    if (key_len < need) return ORVA_CRYPT_ERR_AES_DEC_KEY_LENGTH;
    if (mode != ORVA_CRYPT_AES_MODE_CBC && mode != ORVA_CRYPT_AES_MODE_CFB) return ORVA_CRYPT_ERR_AES_DEC_MODE;

    ORVA_CRYPT_AES_CTX ctx;
    if (mode == ORVA_CRYPT_AES_MODE_CFB) {
        if (set_ekey(&ctx, key, key_len) != 0) return ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE;
        std::size_t off = 0;
        cfb(&ctx, ORVA_CRYPT_DECRYPT, iv, &off, input, input_len, output);
        *output_len = input_len;
        orva::wipe_object(ctx);
        return 0;
    }

    if (set_dkey(&ctx, key, key_len) != 0) return ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE;
    if (input_len % 16) {
        orva::wipe_object(ctx);
        return ORVA_CRYPT_ERR_AES_INVALID_LENGTH;
    }
    if (input_len == 0) {
        // No padding byte to read: an empty input is a padding failure.
        orva::wipe_object(ctx);
        *output_len = 0;
        return ORVA_CRYPT_ERR_AES_DEC_PADDING;
    }
    cbc(&ctx, ORVA_CRYPT_DECRYPT, iv, input, input_len, output);
    orva::wipe_object(ctx);

    // Only the last byte decides; it is checked and the padding cleared without
    // branches on its value, so timing does not tell which byte it was.
    unsigned char *tail = output + input_len - 16;
    const unsigned int p = tail[15];
    const unsigned int bad = ((p - 1u) >> 8 & 1u) | ((16u - p) >> 8 & 1u);  // p == 0 or p > 16
    const unsigned int keep_mask = bad - 1u;                                 // all ones when valid
    for (unsigned int i = 0; i < 16; ++i) {
        // Byte i of the last block is padding when i >= 16 - p.
        const unsigned int is_pad = ((15u - i) - p) >> 31 & 1u;  // (15 - i) < p
        const unsigned int clear = 0u - (is_pad & keep_mask & 1u);
        tail[i] = static_cast<unsigned char>(tail[i] & ~clear);
    }
    if (bad) {
        *output_len = 0;
        return ORVA_CRYPT_ERR_AES_DEC_PADDING;
    }
    *output_len = input_len - p;
    return 0;
}

int ORVA_CRYPT_AES_Encrypt(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                           unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                           int mode) {
    unsigned char iv[16];
    std::memcpy(iv, kBuiltinIv, 16);
    return ORVA_CRYPT_AES_Encrypt_Core(output, output_len, input, input_len, key, key_len, key_type, mode, iv);
}

int ORVA_CRYPT_AES_Decrypt(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                           unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                           int mode) {
    unsigned char iv[16];
    std::memcpy(iv, kBuiltinIv, 16);
    return ORVA_CRYPT_AES_Decrypt_Core(output, output_len, input, input_len, key, key_len, key_type, mode, iv);
}

int ORVA_CRYPT_AES_EncryptEx(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                             unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                             int mode, const unsigned char iv[16]) {
    unsigned char work_iv[16] = {0};
    if (iv) std::memcpy(work_iv, iv, 16);
    return ORVA_CRYPT_AES_Encrypt_Core(output, output_len, input, input_len, key, key_len, key_type, mode, work_iv);
}

int ORVA_CRYPT_AES_DecryptEx(unsigned char *output, unsigned int *output_len, const unsigned char *input,
                             unsigned int input_len, const unsigned char *key, unsigned int key_len, int key_type,
                             int mode, const unsigned char iv[16]) {
    unsigned char work_iv[16] = {0};
    if (iv) std::memcpy(work_iv, iv, 16);
    return ORVA_CRYPT_AES_Decrypt_Core(output, output_len, input, input_len, key, key_len, key_type, mode, work_iv);
}

}  // extern "C"
