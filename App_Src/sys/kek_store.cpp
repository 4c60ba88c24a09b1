// Key-encryption-key store (see kek_store.h).
#include "kek_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "orva_crypt.h"
#include "platform.h"
#include "prim_crypto.h"
#include "sys_util.h"

namespace {

// ---- process-wide key material (callers hold the key lock) ----------------------
uint8_t g_kek[KEK_KEY_SIZE];
uint32_t g_schedule[32];
uint8_t g_work[KEK_MAX_FILE];

// The key, its schedule and the plain file contents stay out of core dumps
// (marked the first time a key is loaded or made; callers hold the key lock).
void ExcludeKeysFromCoreDump() {
    static bool marked = false;
    if (marked) return;
    marked = SYS_ExcludeFromCoreDump(g_kek, sizeof g_kek) == 0 &&
             SYS_ExcludeFromCoreDump(g_schedule, sizeof g_schedule) == 0 &&
             SYS_ExcludeFromCoreDump(g_work, sizeof g_work) == 0;
}

// ---- the random-pool scramble ---------------------------------------------------------
// Sixteen fixed places of the key bytes inside the 1024-byte block, a filler
// mixed into each key byte, and a byte substitution over the whole block
// (an affine map x -> 109 x + 59 mod 256, a permutation because 109 is odd).
constexpr std::array<uint16_t, 16> kKeyPlaces = {37,  101, 166, 229, 300, 351, 418, 477,
                                                 530, 611, 660, 733, 790, 857, 912, 1001};
constexpr std::array<uint8_t, 16> kFiller = {0x5A, 0xC3, 0x17, 0x8E, 0x64, 0xB9, 0x2D, 0xF0,
                                             0x41, 0x9C, 0x7B, 0xE6, 0x08, 0xD5, 0x33, 0xAA};
struct Substitution {
    uint8_t forward[256];
    uint8_t backward[256];
};
constexpr Substitution MakeSubstitution() {
    Substitution s{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t y = static_cast<uint8_t>((x * 109 + 59) & 0xFF);
        s.forward[x] = y;
        s.backward[y] = static_cast<uint8_t>(x);
    }
    return s;
}
constexpr Substitution kSub = MakeSubstitution();
constexpr char kPoolHeader[5] = {'1', '0', '2', '4', '\0'};

std::string Host(const char* unitPath) { return PLAT_MapPath(unitPath); }
std::string Plus(const char* unitPath, const char* suffix) { return std::string(unitPath) + suffix; }

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool Exists(const char* unitPath) {
    struct stat st{};
    return ::stat(Host(unitPath).c_str(), &st) == 0;
}

// Overwrites a file with zeros over its whole length, flushes it and deletes
// it (plain key material).
void ZeroAndRemove(const char* unitPath) {
    const std::string host = Host(unitPath);
    const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            static const uint8_t zeros[1024] = {};
            off_t left = st.st_size;
            while (left > 0) {
                const size_t n = static_cast<size_t>(left < 1024 ? left : 1024);
                if (!WriteAll(fd, zeros, n)) break;
                left -= static_cast<off_t>(n);
            }
            ::fsync(fd);
        }
        ::close(fd);
    }
    // The zeros are on storage; the name goes with the next folder flush (or
    // the start-up repair).
    ::unlink(host.c_str());
}

void ScheduleFromKek() { SEED_KeySchedKey(g_schedule, g_kek); }

// The key is in memory only for one operation: every public operation loads
// it from the pool and wipes it (and its schedule) when it ends.
struct ForgetKeyAtEnd {
    ForgetKeyAtEnd() = default;
    ForgetKeyAtEnd(const ForgetKeyAtEnd&) = delete;
    ForgetKeyAtEnd& operator=(const ForgetKeyAtEnd&) = delete;
    ~ForgetKeyAtEnd() {
        PRIM_Wipe(g_kek, sizeof g_kek);
        PRIM_Wipe(g_schedule, sizeof g_schedule);
    }
};

// SEED form B, ECB, over the whole 16-byte blocks; the tail stays as it is.
void EncryptBlocks(uint8_t* data, size_t n, const uint32_t* schedule) {
    for (size_t i = 0; i + 16 <= n; i += 16) SEED_Encrypt(SEED_ORDER_LE, data + i, schedule);
}
void DecryptBlocks(uint8_t* data, size_t n, const uint32_t* schedule) {
    for (size_t i = 0; i + 16 <= n; i += 16) SEED_Decrypt(SEED_ORDER_LE, data + i, schedule);
}

void Digest(const uint8_t* data, size_t n, uint8_t out[32]) {
    SHA256_INFO ctx;
    SHA256_Init(&ctx);
    // 1024-byte pieces, as the file digest reads them.
    for (size_t i = 0; i < n; i += 1024) SHA256_Process(&ctx, data + i, static_cast<uint32_t>(n - i < 1024 ? n - i : 1024));
    SHA256_Close(&ctx, out);
}

bool DigestOfFile(const char* unitPath, uint8_t out[32]) {
    SYS_FilePtr f(SYS_FileOpenRead(unitPath));
    if (!f) return false;
    SHA256_INFO ctx;
    SHA256_Init(&ctx);
    uint8_t chunk[1024];
    for (;;) {
        const size_t r = std::fread(chunk, 1, sizeof chunk, f->fp);
        if (r > 0) SHA256_Process(&ctx, chunk, static_cast<uint32_t>(r));
        if (r < sizeof chunk) break;
    }
    const bool ok = !std::ferror(f->fp);
    SHA256_Close(&ctx, out);
    PRIM_Wipe(chunk, sizeof chunk);
    return ok;
}

bool SameDigest(const uint8_t a[32], const uint8_t b[32]) {
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// Reads the pool file; true with the key when it is a whole pool.
bool ReadPool(uint8_t key[KEK_KEY_SIZE]) {
    static uint8_t file[KEK_POOL_FILE_SIZE + 1];
    const long n = KEK_ReadFile(KEK_POOL_PATH, file, sizeof file);
    bool ok = n == KEK_POOL_FILE_SIZE && std::memcmp(file, kPoolHeader, sizeof kPoolHeader) == 0;
    if (ok) {
        const uint8_t* block = file + sizeof kPoolHeader;
        for (size_t i = 0; i < kKeyPlaces.size(); ++i)
            key[i] = static_cast<uint8_t>(kSub.backward[block[kKeyPlaces[i]]] ^ kFiller[i]);
    }
    PRIM_Wipe(file, sizeof file);
    return ok;
}

bool WritePool(const uint8_t key[KEK_KEY_SIZE]) {
    static uint8_t file[KEK_POOL_FILE_SIZE];
    std::memcpy(file, kPoolHeader, sizeof kPoolHeader);
    uint8_t* block = file + sizeof kPoolHeader;
    if (ORVA_CRYPT_RNG(block, KEK_POOL_BLOCK) != 0) return false;
    for (size_t i = 0; i < kKeyPlaces.size(); ++i) block[kKeyPlaces[i]] = static_cast<uint8_t>(key[i] ^ kFiller[i]);
    for (int i = 0; i < KEK_POOL_BLOCK; ++i) block[i] = kSub.forward[block[i]];
    const bool ok = KEK_WriteFileAtomic(KEK_POOL_PATH, file, sizeof file) == 0;
    PRIM_Wipe(file, sizeof file);
    return ok;
}

// Encrypted digest of data under the schedule into out (32 bytes).
void EncryptedDigest(const uint8_t* data, size_t n, const uint32_t* schedule, uint8_t out[32]) {
    Digest(data, n, out);
    EncryptBlocks(out, 32, schedule);
}

// Reads the protected pair (txt, dat) at these unit paths and unseals it in
// memory into out (size bytes room; null: only checked). 1 whole, 0 failed
// check or too large (out wiped), -1 a file missing.
int OpenPair(const std::string& txt, const std::string& dat, uint8_t* out, size_t size, size_t* length) {
    static uint8_t cipher[KEK_MAX_FILE + 1];
    uint8_t stored[33];
    const long n = KEK_ReadFile(txt.c_str(), cipher, sizeof cipher);
    const long d = KEK_ReadFile(dat.c_str(), stored, sizeof stored);
    int rc;
    if (n < 0 || d < 0) {
        rc = -1;
    } else if (d != 32 || n > KEK_MAX_FILE || (out != nullptr && static_cast<size_t>(n) > size)) {
        rc = 0;
    } else {
        rc = KEK_UnsealData(cipher, static_cast<size_t>(n), stored, out);
        if (rc == 1 && length) *length = static_cast<size_t>(n);
        if (rc != 1 && out) PRIM_Wipe(out, static_cast<size_t>(n));
    }
    PRIM_Wipe(cipher, sizeof cipher);
    PRIM_Wipe(stored, sizeof stored);
    return rc;
}

// True when the protected pair opens: the digest of the decrypted txt
// equals the decrypted dat. Works in memory.
bool PairOpens(const std::string& txt, const std::string& dat) { return OpenPair(txt, dat, nullptr, 0, nullptr) == 1; }

bool RenameInto(const std::string& from, const std::string& to) {
    const std::string hf = Host(from.c_str()), ht = Host(to.c_str());
    if (::rename(hf.c_str(), ht.c_str()) != 0) return false;
    SYS_SyncFolder(ht.c_str());
    return true;
}

// Writes name.txt.tmp and name.dat.tmp, then renames name.dat and name.txt
// into place (the folder flushed after each rename).
bool WriteProtectedPair(const char* path, const uint8_t* cipher, size_t n, const uint8_t digest[32]) {
    const std::string txt = Plus(path, ".txt"), dat = Plus(path, ".dat");
    const std::string txtTmp = txt + ".tmp", datTmp = dat + ".tmp";
    auto writeTmp = [](const std::string& p, const uint8_t* d, size_t len) {
        const std::string host = Host(p.c_str());
        const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = WriteAll(fd, d, len) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        return ok;
    };
    bool ok = writeTmp(txtTmp, cipher, n) && writeTmp(datTmp, digest, 32) && RenameInto(datTmp, dat) &&
              RenameInto(txtTmp, txt);
    if (!ok) {
        ::unlink(Host(txtTmp.c_str()).c_str());
        ::unlink(Host(datTmp.c_str()).c_str());
    }
    return ok;
}

}  // namespace

// ---- crash-safe file helpers -----------------------------------------------------------

namespace {
int WriteRenamed(const char* path, const void* data, size_t n, bool durable) {
    const std::string host = Host(path);
    const std::string tmp = host + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = WriteAll(fd, static_cast<const uint8_t*>(data), n) && (!durable || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), host.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    if (durable) SYS_SyncFolder(host.c_str());
    return 0;
}
}  // namespace

int KEK_WriteFileAtomic(const char* path, const void* data, size_t n) { return WriteRenamed(path, data, n, true); }

int KEK_WritePlainFile(const char* path, const void* data, size_t n) {
    // Only beside a protected pair: a first file is written durably.
    return WriteRenamed(path, data, n, !Exists(Plus(path, ".txt").c_str()));
}

int KEK_WriteInPlace(const char* path, const void* data, size_t n) {
    const int fd = ::open(Host(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    bool ok = true;
    while (ok && done < n) {
        const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    struct stat st{};
    if (ok && ::fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(n)) ok = ::ftruncate(fd, static_cast<off_t>(n)) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

long KEK_ReadFile(const char* path, void* out, size_t size) {
    const int fd = ::open(Host(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    uint8_t* p = static_cast<uint8_t*>(out);
    while (got < size) {
        const ssize_t r = ::read(fd, p + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return static_cast<long>(got);
}

// ---- the store ---------------------------------------------------------------------------

int KEK_Load() {
    ExcludeKeysFromCoreDump();
    uint8_t key[KEK_KEY_SIZE];
    if (ReadPool(key)) std::memcpy(g_kek, key, sizeof g_kek);
    ScheduleFromKek();
    PRIM_Wipe(key, sizeof key);
    return 1;
}

int KEK_Generate(int length, int mode) {
    if (mode != 1 || length != KEK_KEY_SIZE) return -1;
    ExcludeKeysFromCoreDump();
    uint8_t key[KEK_KEY_SIZE];
    if (ORVA_CRYPT_RNG(key, sizeof key) != 0) return 0;
    // Mixed with the product number (bytes beyond the number are zero).
    const size_t pn = strnlen(g_Config.productNumber, sizeof g_Config.productNumber);
    for (size_t i = 0; i < sizeof key && i < pn; ++i) key[i] ^= static_cast<uint8_t>(g_Config.productNumber[i]);
    const bool written = WritePool(key);
    PRIM_Wipe(key, sizeof key);
    if (!written) return 0;
    uint8_t readBack[KEK_KEY_SIZE];
    if (!ReadPool(readBack)) {
        PRIM_Wipe(readBack, sizeof readBack);
        return 0;
    }
    std::memcpy(g_kek, readBack, sizeof g_kek);
    PRIM_Wipe(readBack, sizeof readBack);
    // The check digest of the key, encrypted under its own schedule. The key
    // is digested in memory: it is never written to storage in the clear.
    ScheduleFromKek();
    uint8_t check[32];
    EncryptedDigest(g_kek, sizeof g_kek, g_schedule, check);
    const bool ok = KEK_WriteFileAtomic(KEK_DIGEST_PATH, check, sizeof check) == 0;
    PRIM_Wipe(check, sizeof check);
    KEK_Wipe();
    return ok ? 1 : 0;
}

int KEK_WriteDigestWithSchedule(const char* path, const uint32_t roundKey[32]) {
    uint8_t digest[32];
    if (!DigestOfFile(path, digest)) return 0;
    EncryptBlocks(digest, 32, roundKey);
    const int rc = KEK_WriteFileAtomic(Plus(path, ".dat").c_str(), digest, 32) == 0 ? 1 : 0;
    PRIM_Wipe(digest, sizeof digest);
    return rc;
}

int KEK_WriteDigest(const char* path) {
    ForgetKeyAtEnd forget;
    KEK_Load();
    return KEK_WriteDigestWithSchedule(path, g_schedule);
}

int KEK_ProtectFile(const char* path) {
    ForgetKeyAtEnd forget;
    KEK_Load();
    struct stat st{};
    if (::stat(Host(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > KEK_MAX_FILE) return -1;
    const long n = KEK_ReadFile(path, g_work, sizeof g_work);
    if (n < 0) return -1;
    uint8_t digest[32];
    EncryptedDigest(g_work, static_cast<size_t>(n), g_schedule, digest);
    EncryptBlocks(g_work, static_cast<size_t>(n), g_schedule);
    const bool ok = WriteProtectedPair(path, g_work, static_cast<size_t>(n), digest);
    PRIM_Wipe(g_work, sizeof g_work);
    PRIM_Wipe(digest, sizeof digest);
    if (!ok) return 0;
    ZeroAndRemove(path);
    return 1;
}

int KEK_OpenFile(const char* path) {
    ForgetKeyAtEnd forget;
    KEK_Load();
    const std::string txt = Plus(path, ".txt");
    const long n = KEK_ReadFile(txt.c_str(), g_work, sizeof g_work);
    if (n < 0) return -1;
    DecryptBlocks(g_work, static_cast<size_t>(n), g_schedule);
    const int written = KEK_WritePlainFile(path, g_work, static_cast<size_t>(n));
    PRIM_Wipe(g_work, sizeof g_work);
    if (written != 0) return 0;
    return IntegrityCheck(path);
}

int IntegrityCheck(const char* path) {
    ForgetKeyAtEnd forget;
    KEK_Load();
    if (!Exists(path)) {
        SYS_File* f = SYS_FileCreateOpen(path);
        if (f) SYS_FileClose(f);
    }
    int64_t size = 0;
    if (SYS_FileSize(path, &size) != 1) {
        std::printf("FUNC = [%s] LINE = [%d] SC_GetFileSize Fail\n", "IntegrityCheck", 766);
        return 0;
    }
    uint8_t digest[32], stored[33];
    if (!DigestOfFile(path, digest)) return 0;
    const long d = KEK_ReadFile(Plus(path, ".dat").c_str(), stored, sizeof stored);
    int rc = 0;
    if (d == 32) {
        DecryptBlocks(stored, 32, g_schedule);
        rc = SameDigest(digest, stored) ? 1 : 0;
    }
    PRIM_Wipe(digest, sizeof digest);
    PRIM_Wipe(stored, sizeof stored);
    return rc;
}

void KEK_DiscardPlain(const char* path) {
    if (Exists(path)) ZeroAndRemove(path);
}

int KEK_RecoverFile(const char* path) {
    const std::string txt = Plus(path, ".txt"), dat = Plus(path, ".dat");
    const std::string txtTmp = txt + ".tmp", datTmp = dat + ".tmp", plainTmp = Plus(path, ".tmp");
    ForgetKeyAtEnd forget;
    if (Exists(plainTmp.c_str())) ZeroAndRemove(plainTmp.c_str());

    // A protect cut short between its writes: take the newest pair that opens.
    if (Exists(txtTmp.c_str()) || Exists(datTmp.c_str())) {
        if (Exists(txtTmp.c_str()) && Exists(datTmp.c_str()) && PairOpens(txtTmp, datTmp)) {
            RenameInto(datTmp, dat);
            RenameInto(txtTmp, txt);
        } else if (Exists(txtTmp.c_str()) && Exists(dat.c_str()) && PairOpens(txtTmp, dat)) {
            RenameInto(txtTmp, txt);
        }
        ::unlink(Host(txtTmp.c_str()).c_str());
        ::unlink(Host(datTmp.c_str()).c_str());
        SYS_SyncFolder(Host(txt.c_str()).c_str());
    }

    const bool haveTxt = Exists(txt.c_str());
    if (Exists(path)) {
        if (!haveTxt) {
            // Never protected: protect it now (with a key made for it if none exists).
            if (!Exists(KEK_POOL_PATH)) KEK_Generate(KEK_KEY_SIZE, 1);
            return KEK_ProtectFile(path) == 1 ? 1 : 0;
        }
        // Its protected copy is there: the plain copy goes.
        ZeroAndRemove(path);
    }
    if (!haveTxt) return 1;
    return PairOpens(txt, dat) ? 1 : 0;
}

int KEK_SealData(const void* plain, size_t n, uint8_t* txtOut, uint8_t datOut[32]) {
    if (n > KEK_MAX_FILE || (n > 0 && (plain == nullptr || txtOut == nullptr))) return 0;
    ForgetKeyAtEnd forget;
    KEK_Load();
    if (n > 0) std::memcpy(txtOut, plain, n);
    EncryptedDigest(txtOut, n, g_schedule, datOut);
    EncryptBlocks(txtOut, n, g_schedule);
    return 1;
}

int KEK_UnsealData(const uint8_t* txt, size_t n, const uint8_t dat[32], uint8_t* plainOut) {
    if (n > KEK_MAX_FILE) return 0;
    ForgetKeyAtEnd forget;
    KEK_Load();
    uint8_t* plain = plainOut != nullptr ? plainOut : g_work;
    if (n > 0) std::memcpy(plain, txt, n);
    DecryptBlocks(plain, n, g_schedule);
    uint8_t stored[32], digest[32];
    std::memcpy(stored, dat, sizeof stored);
    DecryptBlocks(stored, sizeof stored, g_schedule);
    Digest(plain, n, digest);
    const int rc = SameDigest(digest, stored) ? 1 : 0;
    PRIM_Wipe(stored, sizeof stored);
    PRIM_Wipe(digest, sizeof digest);
    if (plain == g_work) PRIM_Wipe(g_work, sizeof g_work);
    return rc;
}

int KEK_OpenData(const char* path, void* out, size_t size, size_t* n) {
    if (n) *n = 0;
    if (out == nullptr) return 0;
    return OpenPair(Plus(path, ".txt"), Plus(path, ".dat"), static_cast<uint8_t*>(out), size, n);
}

void KEK_Wipe() {
    PRIM_Wipe(g_kek, sizeof g_kek);
    PRIM_Wipe(g_schedule, sizeof g_schedule);
    PRIM_Wipe(g_work, sizeof g_work);
}

void KEK_CopyKeyForTest(uint8_t out[KEK_KEY_SIZE]) { std::memcpy(out, g_kek, KEK_KEY_SIZE); }
