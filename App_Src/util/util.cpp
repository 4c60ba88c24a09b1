// Byte, text and buffer helpers (see util.h). Owns the process-wide byte
// cursor and the RANMAR generator state. The cursor is used by one command
// handler at a time on "SerialThread"; the generator may be asked from any
// thread and is guarded by a lock.
//
// Kept cross-call: RANMAR_Init reads the tick and sleeps a moment through
// the thread services of sys/ (sys_thread.h), as the generator's seeding
// asks; nothing else here reaches above util/.
#include "util.h"

#include "sys_thread.h"

#include <atomic>
#include <cstring>
#include <mutex>

// ---- conversions -------------------------------------------------------------

void UTIL_BytesToHex(const uint8_t* bytes, int length, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!bytes || !out) return;
    for (int i = 0; i < length; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
}

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

int UTIL_HexToBytes(const char* text, int length, uint8_t* out) {
    if (!text || !out || length < 0) return -1;
    for (int i = 0; i < length; i += 2) {
        int hi = HexValue(text[i]);
        int lo = i + 1 < length ? HexValue(text[i + 1]) : 0;
        if (hi < 0 || lo < 0) return -1;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return (length + 1) / 2;
}

long UTIL_BcdToInt(const uint8_t* bytes, int length) {
    long v = 0;
    for (int i = 0; bytes && i < length; ++i) v = v * 100 + (bytes[i] >> 4) * 10 + (bytes[i] & 0x0F);
    return v;
}

void UTIL_DigitsToNibbles(const char* digits, int count, int out_length, uint8_t* out) {
    if (!out || out_length <= 0) return;
    std::memset(out, 0xFF, static_cast<size_t>(out_length));
    for (int i = 0; digits && i < count && i / 2 < out_length; ++i) {
        uint8_t nib = static_cast<uint8_t>(digits[i] & 0x0F);
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(nib << 4 | 0x0F);
        else
            out[i / 2] = static_cast<uint8_t>((out[i / 2] & 0xF0) | nib);
    }
}

void UTIL_Xor8(const uint8_t* a, const uint8_t* b, uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

uint8_t UTIL_XorChecksum(const uint8_t* bytes, int length) {
    uint8_t x = 0;
    for (int i = 0; bytes && i < length; ++i) x ^= bytes[i];
    return x;
}

long UTIL_NumberInText(int n, const char* text) {
    if (!text) return 0;
    int i = 0;
    while (i < n && text[i] && (text[i] < '0' || text[i] > '9')) ++i;
    long v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    return v;
}

int UTIL_TrimRight(const char* text, int length, char* out) {
    if (!out) return 0;
    int n = text && length > 0 ? length : 0;
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n > 0) std::memmove(out, text, static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

// ---- module frame wait, trace, wipe ------------------------------------------

namespace {
std::atomic<int (*)(int)> g_moduleFrameWaiter{nullptr};
}

void UTIL_SetModuleFrameWaiter(int (*waitFrame)(int timeoutMs)) { g_moduleFrameWaiter.store(waitFrame); }

int UTIL_WaitModuleFrame() {
    int (*w)(int) = g_moduleFrameWaiter.load();
    return w && w(3000) == 1 ? 1 : 0;
}

void UTIL_Trace(int, const char*, const void*, int) {}

void UTIL_Wipe(void* buffer, size_t length) {
    if (!buffer) return;
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x00}})
        for (size_t i = 0; i < length; ++i) p[i] = v;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---- byte cursor ---------------------------------------------------------------

namespace {
uint8_t* g_curBase = nullptr;  // buffer being built or read
int g_curIndex = 0;            // bytes appended / read one by one
}  // namespace

void CUR_Set(uint8_t* base) {
    g_curBase = base;
    g_curIndex = 0;
}

void CUR_PutByte(uint8_t b) {
    if (g_curBase) g_curBase[g_curIndex++] = b;
}

void CUR_PutBytes(const uint8_t* src, int n) {
    if (!g_curBase || !src || n <= 0) return;
    std::memcpy(g_curBase + g_curIndex, src, static_cast<size_t>(n));
    g_curIndex += n;
}

void CUR_PutRepeat(uint8_t b, int n) {
    if (!g_curBase || n <= 0) return;
    std::memset(g_curBase + g_curIndex, b, static_cast<size_t>(n));
    g_curIndex += n;
}

uint8_t CUR_GetByte() { return g_curBase ? g_curBase[g_curIndex++] : 0; }

void CUR_GetBytes(uint8_t* out, int n) {
    if (!g_curBase || !out || n <= 0) return;
    std::memcpy(out, g_curBase + g_curIndex, static_cast<size_t>(n));
    g_curBase += n;
}

int CUR_Length() { return g_curIndex; }

// ---- RANMAR ------------------------------------------------------------------
//
// The universal generator of Marsaglia and Zaman as published by F. James: a
// lagged Fibonacci sequence over 97 single-precision values combined with an
// arithmetic sequence c. Single precision matters: the published check values
// come out of float arithmetic.

namespace {

struct Ranmar {
    float u[98];  // u[1..97]
    float c, cd, cm;
    int i97, j97;
    bool seeded;
};

std::mutex g_ranLock;
Ranmar g_ran{};

void SeedLocked(int ij, int kl) {
    int i = (ij / 177) % 177 + 2;
    int j = ij % 177 + 2;
    int k = (kl / 169) % 178 + 1;
    int l = kl % 169;
    for (int ii = 1; ii <= 97; ++ii) {
        float s = 0.0f, t = 0.5f;
        for (int jj = 1; jj <= 24; ++jj) {
            int m = (((i * j) % 179) * k) % 179;
            i = j;
            j = k;
            k = m;
            l = (53 * l + 1) % 169;
            if ((l * m) % 64 >= 32) s += t;
            t *= 0.5f;
        }
        g_ran.u[ii] = s;
    }
    g_ran.c = 362436.0f / 16777216.0f;
    g_ran.cd = 7654321.0f / 16777216.0f;
    g_ran.cm = 16777213.0f / 16777216.0f;
    g_ran.i97 = 97;
    g_ran.j97 = 33;
    g_ran.seeded = true;
}

float NextLocked() {
    if (!g_ran.seeded) return 0.0f;
    float uni = g_ran.u[g_ran.i97] - g_ran.u[g_ran.j97];
    if (uni < 0.0f) uni += 1.0f;
    g_ran.u[g_ran.i97] = uni;
    if (--g_ran.i97 == 0) g_ran.i97 = 97;
    if (--g_ran.j97 == 0) g_ran.j97 = 97;
    g_ran.c -= g_ran.cd;
    if (g_ran.c < 0.0f) g_ran.c += g_ran.cm;
    uni -= g_ran.c;
    if (uni < 0.0f) uni += 1.0f;
    return uni;
}

uint8_t ByteOf(float u) { return static_cast<uint8_t>(static_cast<uint32_t>(u * 16777216.0f) & 0xFF); }

}  // namespace

int RANMAR_Seed(int ij, int kl) {
    if (ij < 0 || ij > 31328 || kl < 0 || kl > 30079) return -1;
    std::lock_guard<std::mutex> lock(g_ranLock);
    SeedLocked(ij, kl);
    return 0;
}

void RANMAR_Init(uint32_t callerValue) {
    uint32_t t = SYS_GetTicks();
    uint32_t a = callerValue ^ ((t >> 8) & 0xFF);
    while (a > 199) a /= 2;
    SYS_Sleep(10 * a);
    uint32_t mix = a * 157u + (t & 0xFF) * 31u + ((t >> 8) & 0xFF) * 7u + ((t >> 16) & 0xFF) + ((t >> 24) & 0xFF);
    int ij = static_cast<int>(mix % 31329u);
    uint32_t t2 = SYS_GetTicks();
    int kl = static_cast<int>((t2 * 2654435761u >> 8) % 30080u);
    std::lock_guard<std::mutex> lock(g_ranLock);
    SeedLocked(ij, kl);
}

float RANMAR_Uniform() {
    std::lock_guard<std::mutex> lock(g_ranLock);
    return NextLocked();
}

uint8_t RANMAR_Byte() {
    std::lock_guard<std::mutex> lock(g_ranLock);
    return ByteOf(NextLocked());
}

void RANMAR_Fill(uint8_t* out, int n) {
    if (!out) return;
    std::lock_guard<std::mutex> lock(g_ranLock);
    for (int i = 0; i < n; ++i) out[i] = ByteOf(NextLocked());
}
