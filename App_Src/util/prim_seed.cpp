// SEED (RFC 4269) of the program in its two word orders. Form A, the
// standard's own order, protects PIN blocks for the PIN pad commands on
// "SerialThread"; form B reads the 32-bit words of key and block
// little-endian and protects the key files of the key-encryption-key store.
// Files already written by the key store depend on form B's word order, so
// it must not change. The round-key table (32 words) belongs to the caller.
//
// The two S-boxes follow from their algebraic definition in the standard,
// S1(x) = A1 * x^247 + 0xA9 and S2(x) = A2 * x^251 + 0x38 over GF(2^8) with
// the polynomial x^8 + x^6 + x^5 + x + 1; they and the four SS tables of the
// G function are computed at compile time.
#include "prim_crypto.h"

#include <array>
#include <utility>

namespace {

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x163;
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

constexpr uint8_t GfPow(uint8_t x, unsigned e) {
    uint8_t r = 1;
    while (e) {
        if (e & 1) r = GfMul(r, x);
        x = GfMul(x, x);
        e >>= 1;
    }
    return r;
}

// Affine matrices: row[i] is the mask of input bits whose parity gives
// output bit i (bit 0 is the least significant).
constexpr uint8_t kA1[8] = {0x14, 0x88, 0x21, 0x45, 0x42, 0x85, 0xfe, 0x8a};
constexpr uint8_t kA2[8] = {0x14, 0x42, 0x88, 0x8a, 0x21, 0xfe, 0x85, 0x45};

constexpr uint8_t Affine(const uint8_t (&rows)[8], uint8_t y, uint8_t c) {
    unsigned out = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned v = rows[i] & y, p = 0;
        while (v) {
            p ^= v & 1;
            v >>= 1;
        }
        out |= p << i;
    }
    return static_cast<uint8_t>(out ^ c);
}

constexpr uint8_t kM0 = 0xfc, kM1 = 0xf3, kM2 = 0xcf, kM3 = 0x3f;

using SSTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr SSTables MakeSS() {
    SSTables ss{};
    for (unsigned x = 0; x < 256; ++x) {
        uint32_t s1 = Affine(kA1, GfPow(static_cast<uint8_t>(x), 247), 0xA9);
        uint32_t s2 = Affine(kA2, GfPow(static_cast<uint8_t>(x), 251), 0x38);
        // SS_i places S(X_i) under the masks of the G function, so that
        // G = SS0[X0] ^ SS1[X1] ^ SS2[X2] ^ SS3[X3].
        ss[0][x] = (s1 & kM3) << 24 | (s1 & kM2) << 16 | (s1 & kM1) << 8 | (s1 & kM0);
        ss[1][x] = (s2 & kM0) << 24 | (s2 & kM3) << 16 | (s2 & kM2) << 8 | (s2 & kM1);
        ss[2][x] = (s1 & kM1) << 24 | (s1 & kM0) << 16 | (s1 & kM3) << 8 | (s1 & kM2);
        ss[3][x] = (s2 & kM2) << 24 | (s2 & kM1) << 16 | (s2 & kM0) << 8 | (s2 & kM3);
    }
    return ss;
}
constexpr SSTables kSS = MakeSS();
static_assert(kSS[0][0] == 0x2989a1a8 && kSS[1][0] == 0x38380830, "SEED S-box derivation");

inline uint32_t G(uint32_t x) {
    return kSS[0][x & 0xFF] ^ kSS[1][(x >> 8) & 0xFF] ^ kSS[2][(x >> 16) & 0xFF] ^ kSS[3][x >> 24];
}

inline uint32_t LoadBE(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline void StoreBE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void StoreLE(uint8_t* p, uint32_t v) {
    p[3] = static_cast<uint8_t>(v >> 24);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[0] = static_cast<uint8_t>(v);
}

// Key schedule from the four key words K0..K3.
void KeySchedule(uint32_t rk[32], uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3) {
    uint32_t kc = 0x9e3779b9;  // KC_i = the golden-ratio constant rotated left by i
    for (int i = 0; i < 16; ++i) {
        rk[2 * i] = G(k0 + k2 - kc);
        rk[2 * i + 1] = G(k1 - k3 + kc);
        if ((i & 1) == 0) {  // rounds 1, 3, ...: K0 || K1 rotated right by 8
            uint32_t t = k0;
            k0 = (k0 >> 8) | (k1 << 24);
            k1 = (k1 >> 8) | (t << 24);
        } else {  // rounds 2, 4, ...: K2 || K3 rotated left by 8
            uint32_t t = k2;
            k2 = (k2 << 8) | (k3 >> 24);
            k3 = (k3 << 8) | (t >> 24);
        }
        kc = (kc << 1) | (kc >> 31);
    }
}

// The 16 Feistel rounds on L0 L1 R0 R1; decryption takes the round keys in
// reverse order. The result is R16 || L16.
void Rounds(uint32_t w[4], const uint32_t rk[32], bool decrypt) {
    uint32_t l0 = w[0], l1 = w[1], r0 = w[2], r1 = w[3];
    for (int i = 0; i < 16; ++i) {
        int k = decrypt ? 15 - i : i;
        uint32_t c = r0 ^ rk[2 * k], d = r1 ^ rk[2 * k + 1];
        d ^= c;
        d = G(d);
        c += d;
        c = G(c);
        d += c;
        d = G(d);
        c += d;
        uint32_t n0 = l0 ^ c, n1 = l1 ^ d;
        l0 = r0;
        l1 = r1;
        r0 = n0;
        r1 = n1;
    }
    w[0] = r0;
    w[1] = r1;
    w[2] = l0;
    w[3] = l1;
}

void CryptBE(uint8_t block[16], const uint32_t rk[32], bool decrypt) {
    uint32_t w[4] = {LoadBE(block), LoadBE(block + 4), LoadBE(block + 8), LoadBE(block + 12)};
    Rounds(w, rk, decrypt);
    for (int i = 0; i < 4; ++i) StoreBE(block + 4 * i, w[i]);
    PRIM_Wipe(w, sizeof w);
}

void CryptFormB(int byteOrder, uint8_t block[16], const uint32_t rk[32], bool decrypt) {
    if (byteOrder == SEED_ORDER_BLOCK_BE) {
        CryptBE(block, rk, decrypt);
        return;
    }
    uint32_t w[4] = {LoadLE(block), LoadLE(block + 4), LoadLE(block + 8), LoadLE(block + 12)};
    Rounds(w, rk, decrypt);
    for (int i = 0; i < 4; ++i) StoreLE(block + 4 * i, w[i]);
    PRIM_Wipe(w, sizeof w);
}

}  // namespace

void SeedEncRoundKey(uint32_t roundKey[32], const uint8_t key[16]) {
    KeySchedule(roundKey, LoadBE(key), LoadBE(key + 4), LoadBE(key + 8), LoadBE(key + 12));
}

void SeedEncrypt(uint8_t block[16], const uint32_t roundKey[32]) { CryptBE(block, roundKey, false); }

void SeedDecrypt(uint8_t block[16], const uint32_t roundKey[32]) { CryptBE(block, roundKey, true); }

void SEED_KeySchedKey(uint32_t roundKey[32], const uint8_t key[16]) {
    KeySchedule(roundKey, LoadLE(key), LoadLE(key + 4), LoadLE(key + 8), LoadLE(key + 12));
}

void SEED_Encrypt(int byteOrder, uint8_t block[16], const uint32_t roundKey[32]) {
    CryptFormB(byteOrder, block, roundKey, false);
}

void SEED_Decrypt(int byteOrder, uint8_t block[16], const uint32_t roundKey[32]) {
    CryptFormB(byteOrder, block, roundKey, true);
}
