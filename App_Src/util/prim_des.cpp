// Single DES (FIPS 46-3) of the program: one block under one 8-byte key, for
// the PIN pad commands, the signature transfer and the NFC / cash-IC card
// flows, all on "SerialThread". Keys arrive with every call, so the key
// schedule is built on the stack and wiped before return.
//
// The permutations are the tables of the standard; everything the block path
// needs per byte or per 6-bit group (initial and final permutation, the
// S-boxes combined with P) and the key schedule's PC-1 (per key byte) and PC-2
// (per 7-bit piece of C and D) are turned into lookup tables at compile time.
#include "prim_crypto.h"

#include <array>

namespace {

// Bit numbers as in FIPS 46-3: 1 is the leftmost (most significant) bit.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8, 15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

using PermTable = std::array<std::array<uint64_t, 256>, 8>;

// For a 64-bit permutation `perm` (output bit i+1 = input bit perm[i]):
// table[byte position][byte value] = the output bits contributed by that byte.
constexpr PermTable MakePermTable(const uint8_t (&perm)[64]) {
    PermTable t{};
    for (int pos = 0; pos < 8; ++pos)
        for (int v = 0; v < 256; ++v) {
            uint64_t out = 0;
            for (int i = 0; i < 64; ++i) {
                int src = perm[i] - 1;  // 0 = leftmost input bit
                if (src / 8 != pos) continue;
                if ((v >> (7 - src % 8)) & 1) out |= uint64_t{1} << (63 - i);
            }
            t[pos][v] = out;
        }
    return t;
}

struct InversePerm {
    uint8_t v[64];
};
constexpr InversePerm Invert(const uint8_t (&perm)[64]) {
    InversePerm inv{};
    for (int i = 0; i < 64; ++i) inv.v[perm[i] - 1] = static_cast<uint8_t>(i + 1);
    return inv;
}
constexpr InversePerm kFPHolder = Invert(kIP);

constexpr PermTable kIPTable = MakePermTable(kIP);
constexpr PermTable kFPTable = MakePermTable(kFPHolder.v);

// SP[j][6-bit group] = P applied to S-box j's 4-bit output at its place.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSP() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int j = 0; j < 8; ++j)
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 0xF;
            uint32_t s = static_cast<uint32_t>(kS[j][row * 16 + col]) << (28 - 4 * j);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                if ((s >> (32 - kP[i])) & 1) out |= 1u << (31 - i);
            sp[j][v] = out;
        }
    return sp;
}
constexpr auto kSP = MakeSP();

uint64_t Permute(const PermTable& t, uint64_t x) {
    uint64_t out = 0;
    for (int pos = 0; pos < 8; ++pos) out |= t[pos][(x >> (56 - 8 * pos)) & 0xFF];
    return out;
}

// Key schedule lookup tables.
//
// kPc1Tab[i][key[i] >> 1]: the bits that key byte i (without its parity bit,
// which PC-1 never picks) contributes to C || D, C in bits 55..28, D in 27..0.
//
// The first 24 bits of a round key (groups 1-4) are chosen from C alone and
// the last 24 (groups 5-8) from D alone, so PC-2 is one lookup per 7-bit
// piece of C or D: kPc2C[j][piece] holds groups 1-4 and kPc2D[j][piece]
// groups 5-8, one group per byte, the first group in the top byte.
using Pc1Table = std::array<std::array<uint64_t, 128>, 8>;
using Pc2Table = std::array<std::array<uint32_t, 128>, 4>;

constexpr Pc1Table MakePc1Table() {
    Pc1Table t{};
    for (int byte = 0; byte < 8; ++byte)
        for (int v = 0; v < 128; ++v) {
            uint64_t out = 0;
            for (int i = 0; i < 56; ++i) {
                int src = kPC1[i] - 1;  // 0 = leftmost key bit
                if (src / 8 == byte && ((v << 1) >> (7 - src % 8)) & 1) out |= uint64_t{1} << (55 - i);
            }
            t[byte][v] = out;
        }
    return t;
}

// half 0: round-key bits 1-24 from C; half 1: bits 25-48 from D.
constexpr Pc2Table MakePc2Table(int half) {
    Pc2Table t{};
    for (int piece = 0; piece < 4; ++piece)
        for (int v = 0; v < 128; ++v) {
            uint32_t out = 0;
            for (int i = 0; i < 24; ++i) {
                int src = kPC2[24 * half + i] - 1 - 28 * half;  // 0..27 within C or D
                if (src / 7 == piece && (v >> (6 - src % 7)) & 1) out |= 1u << (8 * (3 - i / 6) + 5 - i % 6);
            }
            t[piece][v] = out;
        }
    return t;
}

constexpr bool Pc2SplitsCD() {
    for (int i = 0; i < 48; ++i)
        if ((i < 24) != (kPC2[i] <= 28)) return false;
    return true;
}
static_assert(Pc2SplitsCD(), "round-key bits 1-24 come from C, 25-48 from D");

constexpr Pc1Table kPc1Tab = MakePc1Table();
constexpr Pc2Table kPc2C = MakePc2Table(0);
constexpr Pc2Table kPc2D = MakePc2Table(1);

uint32_t Pc2(const Pc2Table& t, uint32_t half) {
    return t[0][half >> 21] | t[1][(half >> 14) & 0x7F] | t[2][(half >> 7) & 0x7F] | t[3][half & 0x7F];
}

// 16 rounds x 8 six-bit subkey groups, encryption order.
using Schedule = uint8_t[16][8];

void MakeSchedule(const uint8_t key[8], Schedule ks) {
    uint64_t cd = 0;
    for (int i = 0; i < 8; ++i) cd |= kPc1Tab[i][key[i] >> 1];
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; ++r) {
        int s = kShifts[r];
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        uint32_t gc = Pc2(kPc2C, c), gd = Pc2(kPc2D, d);
        for (int g = 0; g < 4; ++g) {
            ks[r][g] = static_cast<uint8_t>(gc >> (24 - 8 * g));
            ks[r][4 + g] = static_cast<uint8_t>(gd >> (24 - 8 * g));
        }
    }
}

uint32_t Feistel(uint32_t r, const uint8_t sub[8]) {
    // E expansion: the 34-bit string r32 r1 ... r32 r1 holds every group.
    uint64_t x = (static_cast<uint64_t>(r & 1) << 33) | (static_cast<uint64_t>(r) << 1) | (r >> 31);
    uint32_t f = 0;
    for (int j = 0; j < 8; ++j) f |= kSP[j][((x >> (28 - 4 * j)) & 0x3F) ^ sub[j]];
    return f;
}

void Crypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool decrypt) {
    Schedule ks;
    MakeSchedule(key, ks);
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = (block << 8) | in[i];
    block = Permute(kIPTable, block);
    uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        uint32_t t = l ^ Feistel(r, ks[decrypt ? 15 - round : round]);
        l = r;
        r = t;
    }
    block = Permute(kFPTable, (static_cast<uint64_t>(r) << 32) | l);
    for (int i = 7; i >= 0; --i, block >>= 8) out[i] = static_cast<uint8_t>(block);
    PRIM_Wipe(ks, sizeof ks);
}

}  // namespace

void DES_Encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) { Crypt(key, in, out, false); }

void DES_Decrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) { Crypt(key, in, out, true); }
