// SHA-256 (FIPS 180-4) and KDF2-SHA-256 (ISO/IEC 18033-2) for liborva_crypt-3.0.
// The hash runs on caller-owned contexts and is reentrant; it carries HMAC,
// the DRBG's entropy collector and the DUKPT library's digests. KDF2 keeps its
// counter block in a static buffer, so it may not run in two threads at once.
//
// The compression function is unrolled over its 64 steps: the eight working
// variables rotate names from step to step instead of being moved, and the
// message schedule lives in a 16-word ring.
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

using u32 = std::uint32_t;

constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline u32 ror(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u32 S0(u32 x) { return ror(x, 2) ^ ror(x, 13) ^ ror(x, 22); }
inline u32 S1(u32 x) { return ror(x, 6) ^ ror(x, 11) ^ ror(x, 25); }
inline u32 s0(u32 x) { return ror(x, 7) ^ ror(x, 18) ^ (x >> 3); }
inline u32 s1(u32 x) { return ror(x, 17) ^ ror(x, 19) ^ (x >> 10); }
inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }

// Step i: the schedule word for i >= 16 is formed in place in the ring.
#define W_AT(i) (W[(i) & 15])
#define W_NEXT(i) (W_AT(i) += s1(W_AT((i) - 2)) + W_AT((i) - 7) + s0(W_AT((i) - 15)))
#define STEP(a, b, c, d, e, f, g, h, i, w)                      \
    do {                                                        \
        const u32 t1_ = h + S1(e) + Ch(e, f, g) + K[i] + (w);   \
        d += t1_;                                               \
        h = t1_ + S0(a) + Maj(a, b, c);                         \
    } while (0)

#define STEP8_FIRST(i)                                          \
    STEP(a, b, c, d, e, f, g, h, (i) + 0, W_AT((i) + 0));        \
    STEP(h, a, b, c, d, e, f, g, (i) + 1, W_AT((i) + 1));        \
    STEP(g, h, a, b, c, d, e, f, (i) + 2, W_AT((i) + 2));        \
    STEP(f, g, h, a, b, c, d, e, (i) + 3, W_AT((i) + 3));        \
    STEP(e, f, g, h, a, b, c, d, (i) + 4, W_AT((i) + 4));        \
    STEP(d, e, f, g, h, a, b, c, (i) + 5, W_AT((i) + 5));        \
    STEP(c, d, e, f, g, h, a, b, (i) + 6, W_AT((i) + 6));        \
    STEP(b, c, d, e, f, g, h, a, (i) + 7, W_AT((i) + 7))

#define STEP8(i)                                                \
    STEP(a, b, c, d, e, f, g, h, (i) + 0, W_NEXT((i) + 0));      \
    STEP(h, a, b, c, d, e, f, g, (i) + 1, W_NEXT((i) + 1));      \
    STEP(g, h, a, b, c, d, e, f, (i) + 2, W_NEXT((i) + 2));      \
    STEP(f, g, h, a, b, c, d, e, (i) + 3, W_NEXT((i) + 3));      \
    STEP(e, f, g, h, a, b, c, d, (i) + 4, W_NEXT((i) + 4));      \
    STEP(d, e, f, g, h, a, b, c, (i) + 5, W_NEXT((i) + 5));      \
    STEP(c, d, e, f, g, h, a, b, (i) + 6, W_NEXT((i) + 6));      \
    STEP(b, c, d, e, f, g, h, a, (i) + 7, W_NEXT((i) + 7))

// On x86-64 the loader picks a BMI2 build of the compression when the CPU has
// it (rorx rotates without touching flags, about 15% faster); other targets,
// the unit's ARM included, get the one portable build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ORVA_SHA256_CLONES __attribute__((target_clones("bmi2", "default")))
#else
#define ORVA_SHA256_CLONES
#endif

ORVA_SHA256_CLONES
void compress(u32 state[8], const unsigned char *block, std::size_t nblocks) {
    u32 W[16];
    while (nblocks--) {
        for (int i = 0; i < 16; ++i) W[i] = orva::load_be32(block + 4 * i);
        u32 a = state[0], b = state[1], c = state[2], d = state[3];
        u32 e = state[4], f = state[5], g = state[6], h = state[7];
        STEP8_FIRST(0);
        STEP8_FIRST(8);
        STEP8(16);
        STEP8(24);
        STEP8(32);
        STEP8(40);
        STEP8(48);
        STEP8(56);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        block += 64;
    }
    orva::wipe(W, sizeof W);
}

// KDF2's counter block (kept static as the library always has).
unsigned char g_kdf_counter[4];

}  // namespace

extern "C" {

void ORVA_CRYPT_HASH_SHA256_Init(ORVA_CRYPT_SHA256_CTX *ctx) {
    static constexpr u32 kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->total[0] = ctx->total[1] = 0;
    std::memcpy(ctx->state, kIv, sizeof kIv);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void ORVA_CRYPT_HASH_SHA256_Update(ORVA_CRYPT_SHA256_CTX *ctx, const unsigned char *data, uint32_t length) {
    if (length == 0) return;
    std::size_t fill = ctx->total[0] & 63;
    const u32 before = ctx->total[0];
    ctx->total[0] += length;
    if (ctx->total[0] < before) ctx->total[1]++;

    if (fill) {
        const std::size_t take = 64 - fill;
        if (length < take) {
            std::memcpy(ctx->buffer + fill, data, length);
            return;
        }
        std::memcpy(ctx->buffer + fill, data, take);
        compress(ctx->state, ctx->buffer, 1);
        data += take;
        length -= static_cast<u32>(take);
    }
    if (length >= 64) {
        compress(ctx->state, data, length / 64);
        data += length & ~63u;
        length &= 63;
    }
    if (length) std::memcpy(ctx->buffer, data, length);
}

void ORVA_CRYPT_HASH_SHA256_Final(ORVA_CRYPT_SHA256_CTX *ctx, unsigned char output[32]) {
    const u32 high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    const u32 low = ctx->total[0] << 3;
    std::size_t used = ctx->total[0] & 63;
    ctx->buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        compress(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    orva::store_be32(ctx->buffer + 56, high);
    orva::store_be32(ctx->buffer + 60, low);
    compress(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i) orva::store_be32(output + 4 * i, ctx->state[i]);
}

int ORVA_CRYPT_HASH_SHA256(const unsigned char *data, uint32_t length, unsigned char output[32]) {
    ORVA_CRYPT_SHA256_CTX ctx;
    ORVA_CRYPT_HASH_SHA256_Init(&ctx);
    ORVA_CRYPT_HASH_SHA256_Update(&ctx, data, length);
    ORVA_CRYPT_HASH_SHA256_Final(&ctx, output);
    orva::wipe_object(ctx);
    return 0;
}

unsigned char *ORVA_CRYPT_KDF2_SHA256(const unsigned char *secret, uint32_t secret_len, unsigned char *output,
                                      uint32_t *output_len) {
    if (!output || !output_len || *output_len == 0) return nullptr;
    if (!secret && secret_len) return nullptr;
    const u32 wanted = *output_len;
    unsigned char block[32];
    u32 done = 0;
    for (u32 counter = 1; done < wanted; ++counter) {
        orva::store_be32(g_kdf_counter, counter);
        ORVA_CRYPT_SHA256_CTX ctx;
        ORVA_CRYPT_HASH_SHA256_Init(&ctx);
        ORVA_CRYPT_HASH_SHA256_Update(&ctx, secret, secret_len);
        ORVA_CRYPT_HASH_SHA256_Update(&ctx, g_kdf_counter, 4);
        ORVA_CRYPT_HASH_SHA256_Final(&ctx, block);
        orva::wipe_object(ctx);
        const u32 take = (wanted - done < 32) ? wanted - done : 32;
        std::memcpy(output + done, block, take);
        done += take;
    }
    orva::wipe(block, sizeof block);
    return output;
}

}  // extern "C"
