// Card-data keys and key files (see card_keys.h).
#include "card/card_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "card/card_screen.h"
#include "card/main_proc.h"
#include "kek_store.h"
#include "orva_dukpt_cli.h"
#include "platform.h"
#include "prim_crypto.h"
#include "serial.h"
#include "sound.h"
#include "startup.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "util.h"

KeyDnInfo g_KeyDnInfo;

namespace {

// EUC-KR texts of the public-key screens.
constexpr const char kTextPkMissing[] = "  <\xB0\xF8\xB0\xB3\xC5\xB0 \xB9\xCC\xC8\xAE\xC0\xCE>  ";
constexpr const char kTextPkPlease[] =
    "\xB0\xF8\xB0\xB3\xC5\xB0\xB8\xA6 \xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5 \xC7\xD8\xC1\xD6\xBC\xBC\xBF\xE4";
constexpr const char kTextPkOk[] = "  <\xB0\xF8\xB0\xB3\xC5\xB0 \xC8\xAE\xC0\xCE>  ";
constexpr const char kTextPkDone[] = "\xB0\xF8\xB0\xB3\xC5\xB0 \xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5 \xBF\xCF\xB7\xE1";

// Public-key flag, with a wake-up for the start-up wait.
std::mutex g_pkMutex;
std::condition_variable g_pkCond;
std::atomic<char> g_publicKeyFlag{0};

std::atomic<bool> g_integrityFailed{false};

// Set once the download-information record was read from its file: before
// that nothing reads, reports or writes key state (an empty record stored
// over the real one would lose the key index for good).
std::atomic<bool> g_dnInfoLoaded{false};

// Key-injection work area. A step 2 is carried out only with the state of a
// step 1 that succeeded on the same opening of the POS port, at most
// g_injectionLimitMs before; the state is used once (wiped on any outcome).
struct InjectionWork {
    uint8_t authState[16];
    uint8_t ksn[256];
    int ksnLength;
    uint8_t initialKey[16];
    bool armed;          // a step 1 succeeded and no step 2 used its state yet
    uint32_t armedAt;    // tick count of that step 1
    uint32_t link;       // the POS port opening it came on
};
InjectionWork g_inject;
std::atomic<uint32_t> g_injectionLimitMs{KEYS_INJECTION_LIMIT_MS};

// True when the state of a step 1 may be used by the step 2 now running.
bool InjectionArmed() {
    return g_inject.armed && g_inject.link == PortLinkGeneration() &&
           SYS_GetTicks() - g_inject.armedAt <= g_injectionLimitMs.load();
}

constexpr int kDnIndexOffset = 10;
constexpr int kDnCounterOffset = 13;

// Holds the key lock for one key-file operation (no lock before start-up
// created it: tests and the start-up checks on the main thread).
struct KeyLock {
    KeyLock() { SYS_LockLock(g_pKeyMutex); }
    ~KeyLock() { SYS_LockUnlock(g_pKeyMutex); }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
};

void PutDigits(uint8_t* p, int width, long value) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
}

// n ASCII digits as a number; -1 when one is not a digit.
long ReadDigits(const uint8_t* p, int n) {
    long v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

int ReplyHeader(uint8_t result) {
    CardTxnRecord& T = g_CardTxn;
    std::memset(T.reply, 0, sizeof T.reply);
    T.reply[0] = T.subCommand;
    T.reply[1] = result;
    return 2;
}

// The Base64 field of a key-injection request: four digits b, then b
// characters, decoded into out. The decoded length, or -1.
int DecodeField(const uint8_t* p, int available, uint8_t* out, size_t outSize) {
    if (available < 4) return -1;
    const long b = ReadDigits(p, 4);
    if (b <= 0 || b > available - 4) return -1;
    size_t size = outSize;
    if (ORVA_CRYPT_Base64_Decode(out, &size, p + 4, static_cast<size_t>(b)) != 0) return -1;
    return static_cast<int>(size);
}

// Takes one field (two-byte big-endian length, then the bytes) at *pos of
// decoded; false when it overruns or is longer than max.
bool TakeField(const uint8_t* decoded, int total, int* pos, int max, const uint8_t** field, int* length) {
    if (*pos + 2 > total) return false;
    const int n = decoded[*pos] << 8 | decoded[*pos + 1];
    if (n > max || *pos + 2 + n > total) return false;
    *field = decoded + *pos + 2;
    *length = n;
    *pos += 2 + n;
    return true;
}

// Opens Vnq_pk for the library; true when it is whole. A key that failed
// its check is not used.
bool OpenPublicKey() {
    KEK_Load();
    if (KEK_OpenFile(KEYS_PUBLIC_KEY) == 1) return true;
    KEK_DiscardPlain(KEYS_PUBLIC_KEY);
    return false;
}

// Done with the plain public key: it was only read, so its protected copy
// is still its exact encryption; the plain file is wiped and removed.
void ClosePublicKey() { KEK_DiscardPlain(KEYS_PUBLIC_KEY); }

// ---- the plain key state --------------------------------------------------------
// The DUKPT state in the clear exists only in this page, only for one
// operation, and never on storage: the page is locked in memory (never
// swapped out), left out of core dumps, and wiped after every use.
struct alignas(4096) PlainPage {
    char fki[KEYS_FKI_SIZE];
};
PlainPage g_plain;

char* PlainKeyState() {
    static const bool guarded = [] {
        // Best effort: a unit without the right to lock memory still runs.
        ::mlock(&g_plain, sizeof g_plain);
        ::madvise(&g_plain, sizeof g_plain, MADV_DONTDUMP);
        return true;
    }();
    (void)guarded;
    return g_plain.fki;
}

// ---- the key-state journal ---------------------------------------------------------
// Every change of the DUKPT state and of the download-information record is
// first written whole to Vnq_fkt.jnl with one flush; only then are
// Vnq_fkt.txt, Vnq_fkt.dat and Vnq_fkt_DnInfo.txt rewritten in place, without
// a flush of their own. Whatever a power loss leaves of those three files,
// the newest journal record holds the state of the last answer that left
// (no answer leaves before its record is flushed), and the start-up repair
// writes it back, flushed, before anything reads the key files. The journal
// holds the state only in its protected form (the content of the .txt and
// .dat files), never in the clear.
//
// Two 1024-byte slots; the record with sequence number s goes to slot s % 2,
// so writing a record never touches the newest one before it:
//   0 "NKJ1" | 4 sequence, 8 bytes little-endian | 12 Vnq_fkt.txt (542)
//   | 554 Vnq_fkt.dat (32) | 586 download-information record (36)
//   | 622 SHA-256 of bytes 0..621 (a torn write fails it)
constexpr const char* kJournalPath = "/kvlpro/ORva/Vnq_fkt.jnl";
constexpr const char* kFutureKeyDat = "/kvlpro/ORva/Vnq_fkt.dat";
enum {
    kSlot = 1024,
    kJSeq = 4,
    kJTxt = 12,
    kJDat = kJTxt + KEYS_FKI_SIZE,
    kJDn = kJDat + 32,
    kJSum = kJDn + KEYS_DNINFO_SIZE,
};

void JournalSum(const uint8_t* record, uint8_t out[32]) {
    SHA256_INFO ctx;
    SHA256_Init(&ctx);
    SHA256_Process(&ctx, record, kJSum);
    SHA256_Close(&ctx, out);
}

// The sequence number of a whole record in this slot, or 0.
uint64_t SlotSequence(const uint8_t* slot) {
    if (std::memcmp(slot, "NKJ1", 4) != 0) return 0;
    uint8_t sum[32];
    JournalSum(slot, sum);
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(sum[i] ^ slot[kJSum + i]);
    if (diff != 0) return 0;
    uint64_t seq = 0;
    for (int i = 7; i >= 0; --i) seq = seq << 8 | slot[kJSeq + i];
    return seq;
}

// The newest whole record into out (kSlot bytes); its sequence number, or 0
// when the journal holds none.
uint64_t ReadJournal(uint8_t* out) {
    static uint8_t both[2 * kSlot];
    std::memset(both, 0, sizeof both);
    KEK_ReadFile(kJournalPath, both, sizeof both);
    const uint64_t s0 = SlotSequence(both), s1 = SlotSequence(both + kSlot);
    const uint64_t newest = s0 > s1 ? s0 : s1;
    if (newest != 0) std::memcpy(out, s0 > s1 ? both : both + kSlot, kSlot);
    return newest;
}

// Writes one record at its slot and flushes it: the one flush of a change.
bool WriteJournal(const uint8_t* record, uint64_t seq) {
    const std::string host = PLAT_MapPath(kJournalPath);
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (!created) fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t at = static_cast<off_t>(seq % 2) * kSlot;
    ssize_t w;
    do {
        w = ::pwrite(fd, record, kSlot, at);
    } while (w < 0 && errno == EINTR);
    bool ok = w == kSlot && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // A new journal's name is made durable once.
    if (ok && created) SYS_SyncFolder(kJournalPath);
    return ok;
}

// Stores a new DUKPT state (plain, 542 bytes) and download-information
// record: the journal record flushed, then the key files and the record
// rewritten. 0 once the change is durable and the files hold it; -1
// otherwise (nothing may be answered with it).
int StoreKeyState(const char* fki, const KeyDnInfo& dn) {
    static uint8_t record[kSlot];
    static uint8_t newest[kSlot];
    const uint64_t seq = ReadJournal(newest) + 1;
    std::memset(record, 0, sizeof record);
    std::memcpy(record, "NKJ1", 4);
    for (int i = 0; i < 8; ++i) record[kJSeq + i] = static_cast<uint8_t>(seq >> (8 * i));
    bool ok = KEK_SealData(fki, KEYS_FKI_SIZE, record + kJTxt, record + kJDat) == 1;
    std::memcpy(record + kJDn, dn.bytes, KEYS_DNINFO_SIZE);
    JournalSum(record, record + kJSum);
    ok = ok && WriteJournal(record, seq);
    ok = ok && KEK_WriteInPlace(kFutureKeyDat, record + kJDat, 32) == 0 &&
         KEK_WriteInPlace(KEYS_FUTURE_KEY_TXT, record + kJTxt, KEYS_FKI_SIZE) == 0 &&
         KEK_WriteInPlace(KEYS_DNINFO, record + kJDn, KEYS_DNINFO_SIZE) == 0;
    return ok ? 0 : -1;
}

// True when the unit file holds exactly these n bytes.
bool FileHolds(const char* path, const uint8_t* bytes, size_t n) {
    static uint8_t file[KEYS_FKI_SIZE + 1];
    const long got = KEK_ReadFile(path, file, n + 1 <= sizeof file ? n + 1 : sizeof file);
    return got == static_cast<long>(n) && std::memcmp(file, bytes, n) == 0;
}

// Start-up: the files take the newest journal record when they do not hold
// it (a power loss before their rewrite reached storage). A record that
// does not open under the key-encryption key (one made with an earlier key)
// is left alone.
void ReplayJournal() {
    static uint8_t record[kSlot];
    if (ReadJournal(record) == 0) return;
    if (KEK_UnsealData(record + kJTxt, KEYS_FKI_SIZE, record + kJDat, nullptr) != 1) return;
    if (FileHolds(kFutureKeyDat, record + kJDat, 32) && FileHolds(KEYS_FUTURE_KEY_TXT, record + kJTxt, KEYS_FKI_SIZE) &&
        FileHolds(KEYS_DNINFO, record + kJDn, KEYS_DNINFO_SIZE))
        return;
    const bool ok = KEK_WriteFileAtomic(kFutureKeyDat, record + kJDat, 32) == 0 &&
                    KEK_WriteFileAtomic(KEYS_FUTURE_KEY_TXT, record + kJTxt, KEYS_FKI_SIZE) == 0 &&
                    KEK_WriteFileAtomic(KEYS_DNINFO, record + kJDn, KEYS_DNINFO_SIZE) == 0;
    if (!ok) std::printf("Key state: %s not restored from the journal\n", KEYS_FUTURE_KEY_TXT);
}

void LampsAll(int on) {
    for (int lamp = 2; lamp <= 5; ++lamp) LED_Set(lamp, on);
}

}  // namespace

// ---- download-information record --------------------------------------------------

uint32_t KEYS_Counter() {
    const uint8_t* p = g_KeyDnInfo.bytes + kDnCounterOffset;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void KEYS_KeyIndex(char out[2]) {
    if (g_KeyDnInfo.bytes[0] == 'Y') {
        out[0] = static_cast<char>(g_KeyDnInfo.bytes[kDnIndexOffset]);
        out[1] = static_cast<char>(g_KeyDnInfo.bytes[kDnIndexOffset + 1]);
    } else {
        out[0] = out[1] = '0';
    }
}

void KEYS_DnInfoLoad() {
    std::memset(g_KeyDnInfo.bytes, 0, sizeof g_KeyDnInfo.bytes);
    const long n = KEK_ReadFile(KEYS_DNINFO, g_KeyDnInfo.bytes, sizeof g_KeyDnInfo.bytes);
    if (n < 0) KEK_WriteFileAtomic(KEYS_DNINFO, "", 0);
    g_dnInfoLoaded = true;
}

bool KEYS_KeyStateLoaded() { return g_dnInfoLoaded.load(); }

int KEYS_DnInfoStore() {
    if (!KEYS_KeyStateLoaded()) return -1;
    return KEK_WriteFileAtomic(KEYS_DNINFO, g_KeyDnInfo.bytes, sizeof g_KeyDnInfo.bytes);
}

// ---- start-up ------------------------------------------------------------------------

void KEYS_RecoverAtStart() {
    KeyLock lock;
    // A key-encryption key in the clear is never kept.
    KEK_DiscardPlain(KEK_PLAIN_PATH);
    KEK_RecoverFile(KEYS_PUBLIC_KEY);
    KEK_RecoverFile(KEYS_FUTURE_KEY);
    KEK_RecoverFile("/kvlpro/ORva/Vnq_app");
    // The DUKPT state and the record of the last answer that left.
    ReplayJournal();
    // Temporary files of the plain-written records: the records themselves
    // are whole (written by rename).
    for (const char* p : {KEYS_DNINFO, KEYS_INTEGRITY, KEK_POOL_PATH, KEK_DIGEST_PATH})
        KEK_DiscardPlain((std::string(p) + ".tmp").c_str());
}

void KEYS_SetPublicKeyPresent() {
    {
        std::lock_guard<std::mutex> g(g_pkMutex);
        g_publicKeyFlag = 'Y';
    }
    g_pkCond.notify_all();
}

int KEYS_PublicKeyPresent() { return g_publicKeyFlag.load() == 'Y' ? 1 : 0; }

int KEYS_PublicKeyCheck() {
    if (SYS_FileExists(KEYS_PUBLIC_KEY_TXT) == 1) return 1;
    CARD_ShowEmpty();
    CARD_ShowLines(kTextPkMissing, " ", " ", " ", kTextPkPlease, " ");
    Sound_Request(SND_DING);
    // The flag is not cleared here: it starts cleared, and a key that the
    // receive loop took while the start-up was still on its way here must
    // not be forgotten (the unit would wait for a key it already has).
    // Lamps 2..5 blink together every 500 ms until the key arrives.
    int on = 1;
    LampsAll(on);
    for (;;) {
        std::unique_lock<std::mutex> g(g_pkMutex);
        if (g_publicKeyFlag.load() == 'Y') break;
        if (SYS_IsQuit()) return 0;
        if (!g_pkCond.wait_for(g, std::chrono::milliseconds(500), [] { return g_publicKeyFlag.load() == 'Y'; })) {
            g.unlock();
            on = !on;
            LampsAll(on);
        }
    }
    {
        KeyLock lock;
        KEK_Generate(KEK_KEY_SIZE, 1);
        KEK_ProtectFile(KEYS_PUBLIC_KEY);
    }
    CARD_ShowLines(kTextPkOk, " ", " ", " ", kTextPkDone, " ");
    Sound_Request(SND_START);
    SYS_Sleep(2000);
    CARD_MsgHide();
    return 1;
}

bool KEYS_IntegrityFailed() { return g_integrityFailed.load(); }

int KEYS_IntegrityCheck() {
    char now[15] = {};
    if (SYS_ReadClock(now) != 0) std::memset(now, '0', 14);
    bool failed = false;
    for (const char* path : {KEYS_PUBLIC_KEY, KEYS_FUTURE_KEY}) {
        const std::string txt = std::string(path) + ".txt";
        if (SYS_FileExists(txt.c_str()) != 1) continue;
        // Opened in memory only to be checked: no plain copy is written,
        // and the protected copy stays as it is (a file that failed is never
        // sealed again with a fresh digest).
        static uint8_t plain[KEK_MAX_FILE];
        const int loaded = KEK_Load();
        const int opened = KEK_OpenData(path, plain, sizeof plain, nullptr);
        PRIM_Wipe(plain, sizeof plain);
        if (loaded != 1 || opened != 1) failed = true;
    }
    uint8_t record[KEYS_INTEGRITY_SIZE];
    if (failed) {
        record[0] = 'N';
        std::memset(record + 1, ' ', 14);
    } else {
        record[0] = 'Y';
        std::memcpy(record + 1, now, 14);
    }
    if (KEK_WriteFileAtomic(KEYS_INTEGRITY, record, sizeof record) != 0) return -1;
    g_integrityFailed = failed;
    g_CardTxn.integrityFlag = failed ? 'Y' : 'N';
    SYS_Sleep(1000);
    if (failed) return 0;
    CARD_MsgHide();
    return 1;
}

int KEYS_IntegrityCheckLocked() {
    KeyLock lock;
    return KEYS_IntegrityCheck();
}

// ---- 0xE1 sub-commands ---------------------------------------------------------------

void KEYS_DownloadStatus() {
    CardTxnRecord& T = g_CardTxn;
    if (!KEYS_KeyStateLoaded()) {
        SendShortErrorReply();
        return;
    }
    int p = ReplyHeader(0x00);
    T.reply[p++] = 0x00;
    T.reply[p++] = 0x06;
    std::memcpy(T.reply + p, "0000", 4);
    p += 4;
    KEYS_KeyIndex(reinterpret_cast<char*>(T.reply + p));
    p += 2;
    p += BuildDeviceIdentity(T.reply + p, false);
    T.replyLength = p;
    CardSendReply();
}

void KEYS_SetInjectionTimeLimit(uint32_t ms) { g_injectionLimitMs = ms; }

void KEYS_InjectStep1() {
    CardTxnRecord& T = g_CardTxn;
    // A new step 1 ends whatever an earlier one started.
    PRIM_Wipe(&g_inject, sizeof g_inject);
    if (!KEYS_KeyStateLoaded()) {
        SendShortErrorReply();
        return;
    }
    static uint8_t decoded[1024];
    static char hex1[65], hex2[65], hex3[513], answer[1025];
    static uint8_t answerBytes[512];
    bool ok = false;
    int b64Length = 0;
    const int total = DecodeField(T.request + 1, T.requestLength - 1, decoded, sizeof decoded);
    const uint8_t *f1 = nullptr, *f2 = nullptr, *f3 = nullptr;
    int n1 = 0, n2 = 0, n3 = 0, pos = 0;
    if (total > 0 && TakeField(decoded, total, &pos, 32, &f1, &n1) && TakeField(decoded, total, &pos, 32, &f2, &n2) &&
        TakeField(decoded, total, &pos, 256, &f3, &n3)) {
        UTIL_BytesToHex(f1, n1, hex1);
        hex1[2 * n1] = 0;
        UTIL_BytesToHex(f2, n2, hex2);
        hex2[2 * n2] = 0;
        UTIL_BytesToHex(f3, n3, hex3);
        hex3[2 * n3] = 0;
        KeyLock lock;
        if (OpenPublicKey()) {
            std::memset(answer, 0, sizeof answer);
            const std::string pk = PLAT_MapPath(KEYS_PUBLIC_KEY);
            ok = ORVA_DUKPT_Client_PK_Auth_Start(pk.c_str(), hex1, hex2, hex3, g_inject.authState, answer) == 0;
            ClosePublicKey();
        }
    }
    if (ok) {
        const int hexLen = static_cast<int>(strnlen(answer, sizeof answer - 1));
        const int n = UTIL_HexToBytes(answer, hexLen & ~1, answerBytes);
        size_t size = sizeof T.reply - 100;
        int p = ReplyHeader(0x00);
        std::memcpy(T.reply + p, "0000", 4);
        p += 4;
        KEYS_KeyIndex(reinterpret_cast<char*>(T.reply + p));
        p += 2;
        ok = n > 0 && ORVA_CRYPT_Base64_Encode(T.reply + p + 4, &size, answerBytes, static_cast<size_t>(n)) == 0 &&
             size <= 9999;
        if (ok) {
            b64Length = static_cast<int>(size);
            PutDigits(T.reply + p, 4, b64Length);
            p += 4 + b64Length;
            std::memcpy(T.reply + p, "0000", 4);
            p += 4;
            p += BuildDeviceIdentity(T.reply + p, false);
            T.replyLength = p;
            g_inject.armed = true;
            g_inject.armedAt = SYS_GetTicks();
            g_inject.link = PortLinkGeneration();
            CardSendReply();
        }
    }
    if (!ok) {
        PRIM_Wipe(&g_inject, sizeof g_inject);
        SendShortErrorReply();
    }
    PRIM_Wipe(decoded, sizeof decoded);
    PRIM_Wipe(answer, sizeof answer);
    PRIM_Wipe(answerBytes, sizeof answerBytes);
}

void KEYS_InjectStep2() {
    CardTxnRecord& T = g_CardTxn;
    static uint8_t decoded[1024];
    static char hexB[256];
    char* const fki = PlainKeyState();
    bool ok = false;
    const uint8_t* r = T.request;
    const int n = T.requestLength;
    const uint8_t *fa = nullptr, *fb = nullptr;
    int na = 0, nb = 0, pos = 0;
    // Without the state of a step 1 made for this step 2 nothing is tried:
    // the answer is the same error form as for a key that does not check.
    const bool armed = InjectionArmed() && KEYS_KeyStateLoaded();
    g_inject.armed = false;
    const int total = armed && n >= 11 ? DecodeField(r + 11, n - 11, decoded, sizeof decoded) : -1;
    if (total > 0 && TakeField(decoded, total, &pos, 256, &fa, &na) && TakeField(decoded, total, &pos, 127, &fb, &nb) &&
        na >= ORVA_DUKPT_KSN_LEN) {
        UTIL_BytesToHex(fb, nb, hexB);
        hexB[2 * nb] = 0;
        std::memcpy(g_inject.ksn, fa, static_cast<size_t>(na));
        g_inject.ksnLength = na;
        KeyLock lock;
        if (OpenPublicKey()) {
            const std::string pk = PLAT_MapPath(KEYS_PUBLIC_KEY);
            ok = ORVA_DUKPT_Client_PK_Auth_End(pk.c_str(), hexB, g_inject.ksn, g_inject.authState,
                                               g_inject.initialKey) == 0;
            ClosePublicKey();
        }
        ok = ok && ORVA_DUKPT_Load_Initial_Key(g_inject.initialKey, 16, g_inject.ksn,
                                               static_cast<unsigned>(g_inject.ksnLength)) == 0;
        ok = ok && ORVA_DUKPT_Export_Future_Key_Info(fki) == 0;
        // The record changes only for a key that was injected.
        KeyDnInfo next = g_KeyDnInfo;
        next.bytes[0] = 'Y';
        std::memcpy(next.bytes + 1, r + 1, 8);
        next.bytes[9] = 0;
        next.bytes[kDnIndexOffset] = r[9];
        next.bytes[kDnIndexOffset + 1] = r[10];
        next.bytes[12] = 0;
        // The new state and the record replace the stored ones together,
        // whole, or not at all; the state is never written in the clear.
        ok = ok && StoreKeyState(fki, next) == 0;
        if (ok) {
            g_KeyDnInfo = next;
            // A fresh, whole key state replaces one that failed its check.
            g_integrityFailed = false;
            T.integrityFlag = 'N';
        }
    }
    if (ok) {
        int p = ReplyHeader(0x00);
        p += BuildDeviceIdentity(T.reply + p, false);
        T.replyLength = p;
        CardSendReply();
    } else {
        SendShortErrorReply();
    }
    PRIM_Wipe(&g_inject, sizeof g_inject);
    PRIM_Wipe(decoded, sizeof decoded);
    PRIM_Wipe(hexB, sizeof hexB);
    PRIM_Wipe(fki, KEYS_FKI_SIZE);
}

void KEYS_IntegrityQuery() {
    CardTxnRecord& T = g_CardTxn;
    if (T.requestLength < 15) {
        SendShortErrorReply();
        return;
    }
    std::memcpy(T.txnDateTime, T.request + 1, 14);
    char clock[15] = {};
    std::memcpy(clock, T.request + 1, 14);
    SYS_SetClock(clock);
    const int rc = KEYS_IntegrityCheckLocked();
    if (rc == 0) T.resultCode = CARD_RC_INTEGRITY;
    uint8_t record[KEYS_INTEGRITY_SIZE];
    const long got = rc >= 0 ? KEK_ReadFile(KEYS_INTEGRITY, record, sizeof record) : -1;
    if (rc != 1 || got < 1) {
        // A failed check, or no integrity record to report.
        if (T.integrityFlag == 'Y') T.resultCode = CARD_RC_INTEGRITY;
        SendShortErrorReply();
        return;
    }
    int p = ReplyHeader(0x00);
    std::memcpy(T.reply + p, "01", 2);
    p += 2;
    std::memcpy(T.reply + p, T.request + 1, 14);
    p += 14;
    T.reply[p++] = record[0];
    p += BuildDeviceIdentity(T.reply + p, false);
    T.replyLength = p;
    CardSendReply();
}

// ---- protected card-data block ------------------------------------------------------------

int KEYS_MaskTrack(const char* track, int length, char* out) {
    const char* eq = static_cast<const char*>(std::memchr(track, '=', static_cast<size_t>(length)));
    int cardLen = eq ? static_cast<int>(eq - track) : length;
    int restLen = eq ? length - cardLen - 1 : 0;
    if (cardLen > 20) cardLen = 20;
    if (restLen > 20) restLen = 20;
    int o = 0;
    for (int i = 0; i < cardLen; ++i) {
        const bool hide = (i >= 8 && i <= 11) || i == cardLen - 1;
        out[o++] = hide ? 'F' : track[i];
    }
    out[o++] = '=';
    const char* rest = eq ? eq + 1 : track + length;
    for (int i = 0; i < restLen; ++i) {
        const bool keep = i == 4 || i == 5 || i == 6 || (i >= 15 && i <= 19);
        out[o++] = keep ? rest[i] : 'F';
    }
    out[o] = 0;
    return o;
}

int KEYS_ClearPart(const char* track, int length, char* out) {
    if (length <= 0) return 0;
    const char* eq = static_cast<const char*>(std::memchr(track, '=', static_cast<size_t>(length)));
    if (length <= 27 && !std::strchr("2,3,4,5,6,9", track[0])) {
        if (length >= 4 && std::memcmp(track, "8411", 4) == 0) {
            std::memcpy(out, track, static_cast<size_t>(length));
            return length;
        }
        const int n = eq ? static_cast<int>(eq - track) : length;
        std::memcpy(out, track, static_cast<size_t>(n));
        return n;
    }
    if (eq && eq + 1 < track + length && eq[1] == '<') {
        std::memcpy(out, track, static_cast<size_t>(length));
        return length;
    }
    return 0;
}

int KEYS_BuildCardDataBlock(const CardDataInput& in, uint8_t* out, int* outLength) {
    if (outLength) *outLength = 0;
    const int s = in.track2Length;
    const char* tag = nullptr;
    switch (in.cardSource) {
        case 'S':
        case 'K': tag = "MS"; break;
        case 'C': tag = "IC"; break;
        case 'R': tag = "RF"; break;
        case 'B': tag = "BR"; break;
        default: break;
    }
    // A track-2 text is at most 40 characters; the fields below are sized for that.
    if (!in.track2 || !out || !outLength || !tag || s <= 0 || s > 41 || KEYS_IntegrityFailed() ||
        !KEYS_KeyStateLoaded()) {
        if (in.track2) UTIL_Wipe(in.track2, static_cast<size_t>(s > 0 && s < KEYS_TRACK_MAX ? s : 0));
        return 0;
    }
    char track[KEYS_TRACK_MAX] = {};
    std::memcpy(track, in.track2, static_cast<size_t>(s));

    // 1-3. Key index, masked track.
    uint8_t* p = out;
    std::memcpy(p, "0000", 4);
    KEYS_KeyIndex(reinterpret_cast<char*>(p + 4));
    p += 6;
    if (in.fallbackIndicator != ' ' && in.cardNumberField) {
        for (int i = 0; i < 16 && i < s && track[i] != '='; ++i) in.cardNumberField[i] = track[i];
    }
    char masked[KEYS_TRACK_MAX] = {};
    KEYS_MaskTrack(track, s, masked);
    size_t l = 80;
    ORVA_CRYPT_Base64_Encode(p + 2, &l, reinterpret_cast<const uint8_t*>(masked), static_cast<size_t>(s));
    PutDigits(p, 2, static_cast<long>(l));
    p += 2 + l;
    UTIL_Wipe(masked, sizeof masked);

    // 4. Card source and its tag.
    *p++ = static_cast<uint8_t>(in.cardSource);
    std::memcpy(p, tag, 2);
    p += 2;

    // 5-6. The DUKPT state (opened in memory only), the next data key, the
    // track encrypted.
    char* const fki = PlainKeyState();
    static uint8_t cipher[1024];
    uint8_t ksn[16] = {}, dataKey[16] = {};
    unsigned cipherLen = 0, ksnLen = 0;
    bool ok;
    {
        KeyLock lock;
        size_t got = 0;
        ok = KEK_OpenData(KEYS_FUTURE_KEY, fki, KEYS_FKI_SIZE, &got) == 1 && got == KEYS_FKI_SIZE;
        ok = ok && ORVA_DUKPT_AES_Encrypt(cipher, &cipherLen, ksn, &ksnLen, reinterpret_cast<const uint8_t*>(track),
                                          static_cast<unsigned>(s), fki, dataKey) == 0 &&
             ksnLen == ORVA_DUKPT_KSN_LEN && cipherLen <= 64;
        // 8-9. The advanced state and the counter record are stored together
        // and durable before the block can leave: a key is never used twice.
        if (ok) {
            KeyDnInfo next = g_KeyDnInfo;
            uint8_t* cnt = next.bytes + kDnCounterOffset;
            const uint32_t counter = KEYS_Counter() + 1;
            for (int i = 0; i < 4; ++i) cnt[i] = static_cast<uint8_t>(counter >> (8 * i));
            ok = StoreKeyState(fki, next) == 0;
            if (ok) g_KeyDnInfo = next;
        }
    }
    PRIM_Wipe(dataKey, sizeof dataKey);
    PRIM_Wipe(fki, KEYS_FKI_SIZE);
    if (!ok) {
        PRIM_Wipe(cipher, sizeof cipher);
        UTIL_Wipe(track, sizeof track);
        UTIL_Wipe(in.track2, static_cast<size_t>(s));
        std::memset(out, 0, KEYS_BLOCK_AREA);
        return 0;
    }

    // 7. Key serial number, ciphertext, clear part.
    const int k = 2 * ORVA_DUKPT_KSN_LEN;
    char ksnHex[2 * ORVA_DUKPT_KSN_LEN];
    UTIL_BytesToHex(ksn, ORVA_DUKPT_KSN_LEN, ksnHex);
    uint8_t b64[100];
    size_t e = sizeof b64;
    ORVA_CRYPT_Base64_Encode(b64, &e, cipher, cipherLen);
    PutDigits(p, 4, static_cast<long>(k + e + 8));
    p += 4;
    PutDigits(p, 4, k);
    p += 4;
    std::memcpy(p, ksnHex, static_cast<size_t>(k));
    p += k;
    PutDigits(p, 4, static_cast<long>(e));
    p += 4;
    std::memcpy(p, b64, e);
    p += e;
    std::memcpy(p, "0000", 4);
    p += 4;
    char clear[KEYS_TRACK_MAX];
    const int c = KEYS_ClearPart(track, s, clear);
    PutDigits(p, 4, c + 1);
    p += 4;
    std::memcpy(p, clear, static_cast<size_t>(c));
    p += c;
    *p++ = 0x1C;
    *outLength = static_cast<int>(p - out);

    // Wipes.
    UTIL_Wipe(in.track2, static_cast<size_t>(s));
    UTIL_Wipe(track, sizeof track);
    UTIL_Wipe(clear, sizeof clear);
    PRIM_Wipe(cipher, sizeof cipher);
    PRIM_Wipe(b64, sizeof b64);
    return 1;
}
