// Card-data keys and key files (see card_keys.h).
#include "card/card_keys.h"

#include <poll.h>

#include <atomic>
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
        const int loaded = KEK_Load();
        const int opened = KEK_OpenFile(path);
        if (loaded != 1 || opened != 1) failed = true;
        // Opened only to be checked: the protected copy stays as it is (a
        // file that failed is never sealed again with a fresh digest); the
        // plain copy is wiped and removed.
        KEK_DiscardPlain(path);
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
    static char fki[KEYS_FKI_SIZE];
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
        // The new state replaces the stored one whole, or not at all.
        ok = ok && KEK_WriteFileAtomic(KEYS_FUTURE_KEY, fki, sizeof fki) == 0;
        if (ok && KEK_ProtectFile(KEYS_FUTURE_KEY) != 1) {
            KEK_DiscardPlain(KEYS_FUTURE_KEY);
            ok = false;
        }
        if (ok) {
            // The record changes only for a key that was injected.
            KeyDnInfo next = g_KeyDnInfo;
            next.bytes[0] = 'Y';
            std::memcpy(next.bytes + 1, r + 1, 8);
            next.bytes[9] = 0;
            next.bytes[kDnIndexOffset] = r[9];
            next.bytes[kDnIndexOffset + 1] = r[10];
            next.bytes[12] = 0;
            if (KEK_WriteFileAtomic(KEYS_DNINFO, next.bytes, sizeof next.bytes) != 0)
                std::printf("Key download: %s not written\n", KEYS_DNINFO);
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
    PRIM_Wipe(fki, sizeof fki);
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

    // 5-6. The DUKPT state, the next data key, the track encrypted.
    static char fki[KEYS_FKI_SIZE];
    static uint8_t cipher[1024];
    uint8_t ksn[16] = {}, dataKey[16] = {};
    unsigned cipherLen = 0, ksnLen = 0;
    bool ok;
    {
        KeyLock lock;
        ok = KEK_OpenFile(KEYS_FUTURE_KEY) == 1 && KEK_ReadFile(KEYS_FUTURE_KEY, fki, sizeof fki) == KEYS_FKI_SIZE;
        ok = ok && ORVA_DUKPT_AES_Encrypt(cipher, &cipherLen, ksn, &ksnLen, reinterpret_cast<const uint8_t*>(track),
                                          static_cast<unsigned>(s), fki, dataKey) == 0 &&
             ksnLen == ORVA_DUKPT_KSN_LEN && cipherLen <= 64;
        // 9. The advanced state is written back and protected before the
        // block can leave: a key is never used twice.
        ok = ok && KEK_WritePlainFile(KEYS_FUTURE_KEY, fki, sizeof fki) == 0 && KEK_ProtectFile(KEYS_FUTURE_KEY) == 1;
        KEK_DiscardPlain(KEYS_FUTURE_KEY);
    }
    PRIM_Wipe(dataKey, sizeof dataKey);
    PRIM_Wipe(fki, sizeof fki);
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

    // 8. Counter, wipes.
    uint8_t* cnt = g_KeyDnInfo.bytes + kDnCounterOffset;
    const uint32_t next = KEYS_Counter() + 1;
    for (int i = 0; i < 4; ++i) cnt[i] = static_cast<uint8_t>(next >> (8 * i));
    if (KEYS_DnInfoStore() != 0) std::printf("Key download: %s not written\n", KEYS_DNINFO);
    UTIL_Wipe(in.track2, static_cast<size_t>(s));
    UTIL_Wipe(track, sizeof track);
    UTIL_Wipe(clear, sizeof clear);
    PRIM_Wipe(cipher, sizeof cipher);
    PRIM_Wipe(b64, sizeof b64);
    return 1;
}
