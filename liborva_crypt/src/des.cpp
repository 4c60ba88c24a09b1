// DES (FIPS 46-3) and triple DES (SP 800-67, two and three keys) for
// liborva_crypt-3.0: key schedules, one block, CBC, and the parity and
// weak-key checks. Called by the DUKPT client library (key generation, PIN and
// MAC keys) and by the key-block derivation of this library; no global state.
//
// The round function uses eight 64-entry tables that combine each S-box with the
// P permutation (constexpr data built from the FIPS 46-3 tables). A round key is
// stored as two words whose bytes hold the eight 6-bit chunks: chunks 1,3,5,7
// (0-based 0,2,4,6) in the first word, the others in the second, so the expanded
// right half is a pair of rotations of R and every S-box index is one byte.
// The initial and final permutations are done with bit swaps. The key
// schedule applies PC-1 and PC-2 through lookup tables (see setkey).
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u8 kSbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// P: output bit i (1 = most significant) is input bit kP[i-1].
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                       2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

// Permuted choice 1 (56 of the 64 key bits) and 2 (48 of the 56).
constexpr u8 kPC1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43,
                         35, 27, 19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54,
                         46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};
constexpr u8 kPC2[48] = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4,
                         26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

struct SpTables {
    u32 sp[8][64];
};

constexpr SpTables make_sp() {
    SpTables t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 0xF;
            const u32 pre = u32(kSbox[box][row * 16 + col]) << (28 - 4 * box);
            u32 out = 0;
            for (int i = 0; i < 32; ++i) {
                if (pre & (0x80000000u >> (kP[i] - 1))) out |= 0x80000000u >> i;
            }
            t.sp[box][v] = out;
        }
    }
    return t;
}

constexpr SpTables SP = make_sp();
static_assert(SP.sp[0][0] == 0x00808200u, "S1 combined with P");

inline u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }
inline u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// One bit-swap step: exchanges the bits of a (shifted right by n) and b under m.
#define DES_PERM(a, b, n, m)                  \
    do {                                      \
        u32 t_ = (((a) >> (n)) ^ (b)) & (m);  \
        (b) ^= t_;                            \
        (a) ^= t_ << (n);                     \
    } while (0)

inline void initial_perm(u32 &L, u32 &R) {
    DES_PERM(L, R, 4, 0x0F0F0F0Fu);
    DES_PERM(L, R, 16, 0x0000FFFFu);
    DES_PERM(R, L, 2, 0x33333333u);
    DES_PERM(R, L, 8, 0x00FF00FFu);
    DES_PERM(L, R, 1, 0x55555555u);
}

inline void final_perm(u32 &L, u32 &R) {
    DES_PERM(L, R, 1, 0x55555555u);
    DES_PERM(R, L, 8, 0x00FF00FFu);
    DES_PERM(R, L, 2, 0x33333333u);
    DES_PERM(L, R, 16, 0x0000FFFFu);
    DES_PERM(L, R, 4, 0x0F0F0F0Fu);
}

// f(R, K): rotr(R, 3) puts E-chunks 0,2,4,6 in the low six bits of its bytes,
// rotl(R, 1) does the same for chunks 1,3,5,7.
inline u32 des_f(u32 r, const u32 *sk) {
    const u32 a = rotr(r, 3) ^ sk[0];
    const u32 b = rotl(r, 1) ^ sk[1];
    return SP.sp[0][(a >> 24) & 0x3F] ^ SP.sp[2][(a >> 16) & 0x3F] ^ SP.sp[4][(a >> 8) & 0x3F] ^
           SP.sp[6][a & 0x3F] ^ SP.sp[1][(b >> 24) & 0x3F] ^ SP.sp[3][(b >> 16) & 0x3F] ^
           SP.sp[5][(b >> 8) & 0x3F] ^ SP.sp[7][b & 0x3F];
}

// Sixteen rounds on (L, R) in place; on return the halves are (L16, R16).
inline void rounds16(u32 &L, u32 &R, const u32 *sk) {
    for (int i = 0; i < 8; ++i, sk += 4) {
        L ^= des_f(R, sk);
        R ^= des_f(L, sk + 2);
    }
}

void des_crypt(const u32 *sk, const unsigned char in[8], unsigned char out[8]) {
    u32 L = orva::load_be32(in);
    u32 R = orva::load_be32(in + 4);
    initial_perm(L, R);
    rounds16(L, R, sk);
    // The output block is R16 || L16.
    final_perm(R, L);
    orva::store_be32(out, R);
    orva::store_be32(out + 4, L);
}

void des3_crypt(const u32 *sk, const unsigned char in[8], unsigned char out[8]) {
    u32 L = orva::load_be32(in);
    u32 R = orva::load_be32(in + 4);
    initial_perm(L, R);
    // Between the stages the final and initial permutations cancel; the swap of
    // the halves remains.
    rounds16(L, R, sk);
    rounds16(R, L, sk + 32);
    rounds16(L, R, sk + 64);
    final_perm(R, L);
    orva::store_be32(out, R);
    orva::store_be32(out + 4, L);
}

// Key schedule tables, built at compile time from PC-1 and PC-2.
//
// PC-1: C and D (28 bits each, bit 27 = first bit) are the OR of one entry per
// key byte, indexed by the byte's seven key bits (the parity bit, the least
// significant, is never chosen). An entry holds C in its upper word, D in its
// lower word.
//
// PC-2 takes the first 24 round-key bits from C alone and the last 24 from D
// alone, so a round key is the OR of one entry per 7-bit chunk of C and of D.
// In the round-key layout (see the top of the file) C fills the upper 16 bits
// of both words and D the lower 16: a C entry packs the upper halves of
// (word 0, word 1), a D entry the lower halves.
struct KeyTables {
    std::uint64_t pc1[8][128];
    u32 pc2c[4][128];
    u32 pc2d[4][128];
};

// Where round-key bit i (0..47) lands in word 0 (<< 32) or word 1 of the pair.
constexpr std::uint64_t round_key_bit(int i) {
    const int chunk = i / 6, bit = 5 - i % 6;
    const int shift = 24 - 8 * (chunk >> 1) + bit + ((chunk & 1) ? 0 : 32);
    return std::uint64_t{1} << shift;
}

constexpr KeyTables make_key_tables() {
    KeyTables t{};
    for (int byte = 0; byte < 8; ++byte) {
        for (int v = 0; v < 128; ++v) {
            std::uint64_t out = 0;
            for (int i = 0; i < 56; ++i) {
                const int src = kPC1[i] - 1;  // 0 = most significant key bit
                if (src / 8 != byte) continue;
                // Key bit src % 8 of the byte (0 = MSB) is bit 6 - src % 8 of v.
                if (!((v >> (6 - src % 8)) & 1)) continue;
                out |= (i < 28) ? std::uint64_t{1} << (32 + 27 - i) : std::uint64_t{1} << (27 - (i - 28));
            }
            t.pc1[byte][v] = out;
        }
    }
    for (int chunk = 0; chunk < 4; ++chunk) {
        for (int v = 0; v < 128; ++v) {
            std::uint64_t c = 0, d = 0;
            for (int i = 0; i < 48; ++i) {
                // Position 1..28 within C (i < 24) or D (i >= 24).
                const int p = (i < 24) ? kPC2[i] : kPC2[i] - 28;
                if ((p - 1) / 7 != chunk || !((v >> (6 - (p - 1) % 7)) & 1)) continue;
                (i < 24 ? c : d) |= round_key_bit(i);
            }
            t.pc2c[chunk][v] = u32((c >> 32) & 0xFFFF0000u) | u32((c >> 16) & 0xFFFFu);
            t.pc2d[chunk][v] = (u32((d >> 32) & 0xFFFFu) << 16) | u32(d & 0xFFFFu);
        }
    }
    return t;
}

constexpr bool pc2_splits_c_and_d() {
    for (int i = 0; i < 48; ++i) {
        if ((i < 24) != (kPC2[i] <= 28)) return false;
    }
    return true;
}
static_assert(pc2_splits_c_and_d(), "the first 24 PC-2 bits come from C, the rest from D");

constexpr KeyTables KT = make_key_tables();

// Round keys in encryption order, or reversed for decryption. The halves C and
// D live in a local record that is wiped before return.
void setkey(u32 sk[32], const unsigned char key[8], bool decrypt) {
    struct {
        std::uint64_t cd;
        u32 c, d;
    } h{};
    for (int i = 0; i < 8; ++i) h.cd |= KT.pc1[i][key[i] >> 1];
    h.c = u32(h.cd >> 32);
    h.d = u32(h.cd);
    for (int r = 0; r < 16; ++r) {
        const int s = kShifts[r];
        h.c = ((h.c << s) | (h.c >> (28 - s))) & 0x0FFFFFFFu;
        h.d = ((h.d << s) | (h.d >> (28 - s))) & 0x0FFFFFFFu;
        const u32 c = KT.pc2c[0][h.c >> 21] | KT.pc2c[1][(h.c >> 14) & 0x7F] | KT.pc2c[2][(h.c >> 7) & 0x7F] |
                      KT.pc2c[3][h.c & 0x7F];
        const u32 d = KT.pc2d[0][h.d >> 21] | KT.pc2d[1][(h.d >> 14) & 0x7F] | KT.pc2d[2][(h.d >> 7) & 0x7F] |
                      KT.pc2d[3][h.d & 0x7F];
        u32 *out = sk + 2 * (decrypt ? 15 - r : r);
        out[0] = (c & 0xFFFF0000u) | (d >> 16);
        out[1] = (c << 16) | (d & 0xFFFFu);
    }
    orva::wipe(&h, sizeof h);
}

inline void setkey_enc(u32 sk[32], const unsigned char key[8]) { setkey(sk, key, false); }
inline void setkey_dec(u32 sk[32], const unsigned char key[8]) { setkey(sk, key, true); }

// Context order: encryption E(K1) D(K2) E(K3); decryption D(K3) E(K2) D(K1).
// With two keys (k3 is k1) the third schedule is a copy of the first.
void des3_set(u32 sk[96], const unsigned char *k1, const unsigned char *k2, const unsigned char *k3, bool enc) {
    if (enc) {
        setkey_enc(sk, k1);
        setkey_dec(sk + 32, k2);
    } else {
        setkey_dec(sk, k3);
        setkey_enc(sk + 32, k2);
    }
    if (k3 == k1) {
        std::memcpy(sk + 64, sk, 32 * sizeof(u32));
    } else if (enc) {
        setkey_enc(sk + 64, k3);
    } else {
        setkey_dec(sk + 64, k1);
    }
}

template <typename Crypt>
void cbc_run(Crypt crypt, int mode, unsigned char chain[8], const unsigned char *in, std::size_t len,
             unsigned char *out) {
    // Plaintext passes through these; they are wiped once at the end.
    unsigned char saved[8];
    unsigned char blk[8];
    if (mode == ORVA_CRYPT_ENCRYPT) {
        for (; len; len -= 8, in += 8, out += 8) {
            for (int i = 0; i < 8; ++i) blk[i] = static_cast<unsigned char>(in[i] ^ chain[i]);
            crypt(blk, out);
            std::memcpy(chain, out, 8);
        }
    } else {
        for (; len; len -= 8, in += 8, out += 8) {
            std::memcpy(saved, in, 8);  // in and out may be the same buffer
            crypt(saved, blk);
            for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(blk[i] ^ chain[i]);
            std::memcpy(chain, saved, 8);
        }
    }
    orva::wipe(blk, sizeof blk);
    orva::wipe(saved, sizeof saved);
}

// FIPS 74: the 4 weak and 12 semi-weak keys, odd-parity form.
constexpr unsigned char kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

inline unsigned char odd_parity(unsigned char b) {
    unsigned char v = b & 0xFE;
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return static_cast<unsigned char>((b & 0xFE) | ((v & 1) ^ 1));
}

}  // namespace

extern "C" {

int ORVA_CRYPT_DES_Set_EKey(ORVA_CRYPT_DES_CTX *ctx, const unsigned char key[8]) {
    setkey_enc(ctx->sk, key);
    return 0;
}

int ORVA_CRYPT_DES_Set_DKey(ORVA_CRYPT_DES_CTX *ctx, const unsigned char key[8]) {
    setkey_dec(ctx->sk, key);
    return 0;
}

int ORVA_CRYPT_DES3_Set_EKey2(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[16]) {
    des3_set(ctx->sk, key, key + 8, key, true);
    return 0;
}

int ORVA_CRYPT_DES3_Set_DKey2(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[16]) {
    des3_set(ctx->sk, key, key + 8, key, false);
    return 0;
}

int ORVA_CRYPT_DES3_Set_EKey3(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[24]) {
    des3_set(ctx->sk, key, key + 8, key + 16, true);
    return 0;
}

int ORVA_CRYPT_DES3_Set_DKey3(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[24]) {
    des3_set(ctx->sk, key, key + 8, key + 16, false);
    return 0;
}

int ORVA_CRYPT_DES_Block(ORVA_CRYPT_DES_CTX *ctx, const unsigned char input[8], unsigned char output[8]) {
    des_crypt(ctx->sk, input, output);
    return 0;
}

int ORVA_CRYPT_DES3_Block(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char input[8], unsigned char output[8]) {
    des3_crypt(ctx->sk, input, output);
    return 0;
}

int ORVA_CRYPT_DES_CBC(ORVA_CRYPT_DES_CTX *ctx, int mode, unsigned char iv[8], const unsigned char *input,
                       std::size_t length, unsigned char *output) {
    if (length % 8) return ORVA_CRYPT_ERR_DES_INVALID_LENGTH;
    const u32 *sk = ctx->sk;
    cbc_run([sk](const unsigned char *i, unsigned char *o) { des_crypt(sk, i, o); }, mode, iv, input, length,
            output);
    return 0;
}

int ORVA_CRYPT_DES3_CBC(ORVA_CRYPT_DES3_CTX *ctx, int mode, const unsigned char iv[8], const unsigned char *input,
                        std::size_t length, unsigned char *output) {
    if (length % 8) return ORVA_CRYPT_ERR_DES_INVALID_LENGTH;
    // The chaining value stays local: the caller's IV is read, never written.
    unsigned char chain[8];
    std::memcpy(chain, iv, 8);
    const u32 *sk = ctx->sk;
    cbc_run([sk](const unsigned char *i, unsigned char *o) { des3_crypt(sk, i, o); }, mode, chain, input, length,
            output);
    orva::wipe(chain, sizeof chain);
    return 0;
}

int ORVA_CRYPT_DES_Key_Set_Parity(unsigned char key[8]) {
    for (int i = 0; i < 8; ++i) key[i] = odd_parity(key[i]);
    return 0;
}

int ORVA_CRYPT_DES_Key_Check_Parity(const unsigned char key[8]) {
    unsigned char diff = 0;
    for (int i = 0; i < 8; ++i) diff |= static_cast<unsigned char>(key[i] ^ odd_parity(key[i]));
    return diff ? -1 : 0;
}

int ORVA_CRYPT_DES_Key_Check_Weak(const unsigned char key[8]) {
    // Every entry is compared in full so the time does not reveal the key.
    int hit = 0;
    for (const auto &weak : kWeakKeys) hit |= orva::ct_compare(key, weak, 8) == 0;
    return hit ? -1 : 0;
}

}  // extern "C"
