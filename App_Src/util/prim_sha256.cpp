// SHA-256 (FIPS 180-4) of the program: digests for the key-encryption-key
// store and the download file check of the terminal-management commands,
// both on "SerialThread". The context belongs to the caller; SHA256_Close
// wipes it. SHA256_CheckFileDigest is the download check.
#include "prim_crypto.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Closes the descriptor on every path out of the file check.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void SHA256_Transform(SHA256_INFO* info, const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
               block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = info->state[0], b = info->state[1], c = info->state[2], d = info->state[3];
    uint32_t e = info->state[4], f = info->state[5], g = info->state[6], h = info->state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    info->state[0] += a;
    info->state[1] += b;
    info->state[2] += c;
    info->state[3] += d;
    info->state[4] += e;
    info->state[5] += f;
    info->state[6] += g;
    info->state[7] += h;
    PRIM_Wipe(w, sizeof w);
}

void SHA256_Init(SHA256_INFO* info) {
    static const uint32_t kH0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(info->state, kH0, sizeof kH0);
    info->countLo = info->countHi = 0;
    info->bufLen = 0;
    std::memset(info->buffer, 0, sizeof info->buffer);
}

void SHA256_Process(SHA256_INFO* info, const uint8_t* data, uint32_t len) {
    if (len == 0) return;
    uint32_t lo = info->countLo + len;
    if (lo < info->countLo) ++info->countHi;
    info->countLo = lo;
    if (info->bufLen) {
        uint32_t take = 64 - info->bufLen;
        if (len < take) {
            std::memcpy(info->buffer + info->bufLen, data, len);
            info->bufLen += len;
            return;
        }
        std::memcpy(info->buffer + info->bufLen, data, take);
        SHA256_Transform(info, info->buffer);
        data += take;
        len -= take;
        info->bufLen = 0;
    }
    for (; len >= 64; data += 64, len -= 64) SHA256_Transform(info, data);
    if (len) {
        std::memcpy(info->buffer, data, len);
        info->bufLen = len;
    }
}

void SHA256_Close(SHA256_INFO* info, uint8_t digest[32]) {
    uint32_t hi = (info->countHi << 3) | (info->countLo >> 29), lo = info->countLo << 3;
    static const uint8_t kPad[64] = {0x80};
    uint32_t have = info->bufLen;
    SHA256_Process(info, kPad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8] = {static_cast<uint8_t>(hi >> 24), static_cast<uint8_t>(hi >> 16), static_cast<uint8_t>(hi >> 8),
                      static_cast<uint8_t>(hi),       static_cast<uint8_t>(lo >> 24), static_cast<uint8_t>(lo >> 16),
                      static_cast<uint8_t>(lo >> 8),  static_cast<uint8_t>(lo)};
    SHA256_Process(info, len, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(info->state[i] >> (24 - 8 * j));
    PRIM_Wipe(info, sizeof *info);
}

int SHA256_CheckFileDigest(const char* unitPath, const uint8_t expected[32]) {
    if (!unitPath || !expected) return SHA256_FILE_OPEN_ERROR;
    Fd file{open(PLAT_MapPath(unitPath).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return SHA256_FILE_OPEN_ERROR;
    SHA256_INFO info;
    SHA256_Init(&info);
    uint8_t buf[1024];
    for (;;) {
        ssize_t n = read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;  // only a read that returns nothing ends the file
        if (n < 0) {        // a failed read (a directory, an I/O error) is no digest of anything
            uint8_t scrap[32];
            SHA256_Close(&info, scrap);
            return SHA256_FILE_OPEN_ERROR;
        }
        SHA256_Process(&info, buf, static_cast<uint32_t>(n));
    }
    uint8_t digest[32];
    SHA256_Close(&info, digest);
    // A mismatch is 1, never the negative "cannot open" code. Compared without
    // stopping at the first difference.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof digest; ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
    return diff == 0 ? 0 : 1;
}
