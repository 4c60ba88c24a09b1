// Key exchange and authentication messages of liborva_dukpt_cli-3.0.
//
// The public-key key exchange is what the program runs (on "SerialThread")
// when the POS relays a remote key injection: the first step checks the
// host's signature over its value B and wraps a fresh transport key R under
// the host's RSA key; the second step checks the host's answer (MAC under
// KBMK, serial number, key length, hash) and unwraps the initial key with
// KBEK, both derived from R. The symmetric scheme (temporary key, challenge,
// response, time-stamped tokens) is exported for both of its sides; the
// program does not use it.
//
// One piece of state: the digest of the transport key R that the last good
// first step handed out. The second step works only with that R (never an
// all-zero one, never one the library did not make), and a second step that
// delivered a key uses it up; a new first step replaces it. Every
// intermediate key and plaintext is wiped before return; MAC, hash and token
// comparisons run in constant time.
#include "orva_dukpt_cli.h"

#include "internal.h"
#include "orva_crypt.h"

#include <cstring>
#include <ctime>

using namespace orva_dukpt;

namespace {

constexpr unsigned kIdLen = 7;
constexpr unsigned kBlock = 16;
constexpr unsigned kTimeLen = 25;     // ctime() text including its line feed
constexpr unsigned kMaxPlain = 256;   // largest token plaintext
constexpr unsigned kSigLen = 256;     // RSA-2048
constexpr unsigned kAnswerLen = 72;   // C (64) || MAC (8)

// The transport key of the last good first step, kept as its SHA-256 only.
struct IssuedKey {
    uint8_t digest[32];
    bool set;
};
IssuedKey g_issued;

void ForgetIssued() {
    Wipe(g_issued.digest, sizeof g_issued.digest);
    g_issued.set = false;
}

// True when r is the transport key that the last good first step made.
bool IsIssued(const uint8_t* r) {
    uint8_t any = 0;
    for (int i = 0; i < 16; ++i) any = static_cast<uint8_t>(any | r[i]);
    if (!g_issued.set || any == 0) return false;
    uint8_t digest[32];
    WipeOnExit wipeDigest(digest, sizeof digest);
    if (ORVA_CRYPT_HASH_SHA256(r, 16, digest)) return false;
    return ConstTimeCompare(digest, g_issued.digest, sizeof digest) == 0;
}

// Hex text of at most `cap` bytes into out; -1 bad hex, -2 longer than cap.
int DecodeHex(const char* hex, uint8_t* out, unsigned cap, unsigned& len) {
    size_t n = std::strlen(hex);
    if (n / 2 > cap) return -2;
    return ORVA_DUKPT_HexToByte(out, &len, hex, static_cast<unsigned int>(n)) == 0 ? 0 : -1;
}

// T = the first 16 bytes of KDF2-SHA-256(PSK || ID || R1).
int TempKey(const uint8_t* id, const uint8_t* r1, uint8_t* t) {
    const uint8_t* psk = PreSharedKey();
    if (!psk) return ORVA_DUKPT_ERR_NO_PSK;
    uint8_t in[ORVA_DUKPT_SECRET_LEN + kIdLen + kBlock];
    std::memcpy(in, psk, ORVA_DUKPT_SECRET_LEN);
    std::memcpy(in + ORVA_DUKPT_SECRET_LEN, id, kIdLen);
    std::memcpy(in + ORVA_DUKPT_SECRET_LEN + kIdLen, r1, kBlock);
    uint32_t len = kBlock;
    unsigned char* r = ORVA_CRYPT_KDF2_SHA256(in, sizeof in, t, &len);
    Wipe(in, sizeof in);
    return r ? 0 : ORVA_DUKPT_ERR_TEMPKEY_KDF;
}

// The current time as the 25 characters of ctime().
bool TimeText(char out[kTimeLen + 1]) {
    char buf[32];
    time_t now = time(nullptr);
    if (!ctime_r(&now, buf) || std::strlen(buf) != kTimeLen) return false;
    std::memcpy(out, buf, kTimeLen + 1);
    return true;
}

// The token's time and the current time, each rounded down to a multiple of
// the window, may differ by one window at most.
bool InWindow(const uint8_t* text, int window) {
    char buf[kTimeLen + 1];
    std::memcpy(buf, text, kTimeLen);
    buf[kTimeLen] = 0;
    struct tm tm {};
    const char* end = strptime(buf, "%a %b %d %H:%M:%S %Y", &tm);
    if (!end || *end != '\n') return false;
    tm.tm_isdst = -1;
    time_t then = mktime(&tm);
    if (then == static_cast<time_t>(-1)) return false;
    long long a = static_cast<long long>(then) / window, b = static_cast<long long>(time(nullptr)) / window;
    return a == b || a + 1 == b || a == b + 1;
}

// AES-128-CFB with the crypto library's built-in IV.
int Cfb(bool encrypt, const uint8_t* in, unsigned len, const uint8_t* key, uint8_t* out) {
    unsigned int outLen = 0;
    return encrypt ? ORVA_CRYPT_AES_Encrypt(out, &outLen, in, len, key, kBlock, ORVA_CRYPT_AES_KEYTYPE_128,
                                            ORVA_CRYPT_AES_MODE_CFB)
                   : ORVA_CRYPT_AES_Decrypt(out, &outLen, in, len, key, kBlock, ORVA_CRYPT_AES_KEYTYPE_128,
                                            ORVA_CRYPT_AES_MODE_CFB);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public-key key exchange

extern "C" int ORVA_DUKPT_Client_PK_Auth_Start(const char* host_public_key_path, const char* unused_hex,
                                               const char* b_hex, const char* signature_hex, unsigned char* r,
                                               char* request_hex) {
    // A new first step ends whatever an earlier one started.
    ForgetIssued();
    if (!host_public_key_path || !unused_hex || !b_hex || !signature_hex || !r || !request_hex)
        return ORVA_DUKPT_ERR_PKA_START_NULL;
    uint8_t unused[32], b[32], sig[kSigLen];
    unsigned unusedLen = 0, bLen = 0, sigLen = 0;
    int e1 = DecodeHex(unused_hex, unused, sizeof unused, unusedLen);
    int e2 = DecodeHex(b_hex, b, sizeof b, bLen);
    int e3 = DecodeHex(signature_hex, sig, sizeof sig, sigLen);
    if (e1 == -1 || e2 == -1 || e3 == -1) return ORVA_DUKPT_ERR_PKA_START_HEX;
    if (e1 || e2 || e3 || unusedLen != 32 || bLen != 32 || sigLen != kSigLen || !*host_public_key_path)
        return ORVA_DUKPT_ERR_PKA_START_LENGTH;

    int rc = ORVA_PKCRYPT_pk_verify(host_public_key_path, b, sizeof b, sig, sigLen);
    if (rc) return -(1000000 + rc);

    // Request: RSA(H || 00 10 || R) with H = SHA-256(00 10 || R).
    uint8_t msg[32 + 2 + 16];
    WipeOnExit wipeMsg(msg, sizeof msg);
    rc = ORVA_CRYPT_RNG(r, 16);
    if (rc) return rc - 1000000;
    msg[32] = 0x00;
    msg[33] = 0x10;
    std::memcpy(msg + 34, r, 16);
    rc = ORVA_CRYPT_HASH_SHA256(msg + 32, 18, msg);
    if (rc) return rc - 1000000;
    uint8_t out[kSigLen];
    size_t outLen = 0;
    rc = ORVA_PKCRYPT_pk_encrypt(host_public_key_path, msg, sizeof msg, out, &outLen, sizeof out);
    if (rc) return -(1000000 + rc);
    uint8_t digest[32];
    rc = ORVA_CRYPT_HASH_SHA256(r, 16, digest);
    if (rc) return rc - 1000000;
    unsigned int hexLen = 0;
    ORVA_DUKPT_ByteToHex(request_hex, &hexLen, out, static_cast<unsigned int>(outLen));
    std::memcpy(g_issued.digest, digest, sizeof digest);
    g_issued.set = true;
    return 0;
}

extern "C" int ORVA_DUKPT_Client_PK_Auth_End(const char* host_public_key_path, const char* answer_hex,
                                             const unsigned char* expected_ksn, const unsigned char* r,
                                             unsigned char* initial_key) {
    if (!host_public_key_path || !answer_hex || !expected_ksn || !r || !initial_key)
        return ORVA_DUKPT_ERR_PKA_END_NULL;
    uint8_t answer[kAnswerLen];
    unsigned answerLen = 0;
    int e = DecodeHex(answer_hex, answer, sizeof answer, answerLen);
    if (e == -1) return ORVA_DUKPT_ERR_PKA_END_HEX;
    if (e || answerLen != kAnswerLen || !*host_public_key_path) return ORVA_DUKPT_ERR_PKA_END_LENGTH;
    // Only the transport key of the last good first step opens an answer:
    // an all-zero or made-up R would let anyone build an answer for a key
    // of their choosing.
    if (!IsIssued(r)) return ORVA_DUKPT_ERR_PKA_END_STATE;

    uint8_t kbek[16], kbmk[16];
    WipeOnExit wipeKbek(kbek, sizeof kbek), wipeKbmk(kbmk, sizeof kbmk);
    ORVA_X9TR31_Get_Enc_Mac_Key(r, kbek, kbmk);

    // The MAC is the first 8 bytes of the CBC encryption of C under KBMK:
    // the cipher of C's first block only.
    uint8_t mac[64 + 16];
    unsigned int macLen = 0;
    int rc = ORVA_CRYPT_AES_EncryptEx(mac, &macLen, answer, 64, kbmk, 16, ORVA_CRYPT_AES_KEYTYPE_128,
                                      ORVA_CRYPT_AES_MODE_CBC, nullptr);
    if (rc) return rc - 2000000;
    if (ConstTimeCompare(mac, answer + 64, 8)) return ORVA_DUKPT_ERR_PKA_END_MAC;

    // After a good MAC every failure gives the same answer: which check failed
    // (padding, serial number, length byte, hash) would tell a forger about
    // the plaintext of the blocks the MAC does not cover.
    uint8_t plain[64];
    WipeOnExit wipePlain(plain, sizeof plain);
    unsigned int plainLen = 0;
    rc = ORVA_CRYPT_AES_DecryptEx(plain, &plainLen, answer, 64, kbek, 16, ORVA_CRYPT_AES_KEYTYPE_128,
                                  ORVA_CRYPT_AES_MODE_CBC, nullptr);
    if (rc || plainLen < 60) return ORVA_DUKPT_ERR_PKA_END_KSN;
    uint8_t hash[32];
    WipeOnExit wipeHash(hash, sizeof hash);
    if (ORVA_CRYPT_HASH_SHA256(plain + 32, 28, hash)) return ORVA_DUKPT_ERR_PKA_END_KSN;
    int bad = ConstTimeCompare(plain + 32, expected_ksn, ORVA_DUKPT_KSN_LEN);
    bad |= plain[43] != 0x10;
    bad |= ConstTimeCompare(hash, plain, 32);
    if (bad) return ORVA_DUKPT_ERR_PKA_END_KSN;
    std::memcpy(initial_key, plain + 44, 16);
    ForgetIssued();  // one key per first step: a replayed answer finds no state
    return 0;
}

// ---------------------------------------------------------------------------
// Symmetric scheme

extern "C" int ORVA_DUKPT_Get_Temp_Key(const unsigned char* id, unsigned int id_len, unsigned char* r1,
                                       unsigned int r1_size, unsigned char* t, unsigned int* t_size) {
    if (!id || !r1 || !t || !t_size) return ORVA_DUKPT_ERR_TEMPKEY_NULL;
    if (id_len < kIdLen || r1_size < kBlock || *t_size < kBlock) return ORVA_DUKPT_ERR_TEMPKEY_LENGTH;
    if (!PreSharedKey()) return ORVA_DUKPT_ERR_NO_PSK;
    int rc = ORVA_CRYPT_RNG(r1, kBlock);
    if (rc) return rc;
    if ((rc = TempKey(id, r1, t)) != 0) return rc;
    *t_size = kBlock;
    return 0;
}

extern "C" int ORVA_DUKPT_Make_Challenge(const unsigned char* id, unsigned int id_len, const unsigned char* r1,
                                         unsigned int r1_len, const unsigned char* t, unsigned int t_len,
                                         unsigned char* challenge, unsigned int challenge_size) {
    if (!id || !r1 || !t || !challenge) return ORVA_DUKPT_ERR_CHALLENGE_NULL;
    if (id_len < kIdLen || r1_len < kBlock || t_len < kBlock || challenge_size < 55)
        return ORVA_DUKPT_ERR_CHALLENGE_LENGTH;
    std::memcpy(challenge, id, kIdLen);
    std::memcpy(challenge + kIdLen, r1, kBlock);
    return ORVA_CRYPT_HMAC_SHA256(t, kBlock, challenge, kIdLen + kBlock, challenge + kIdLen + kBlock);
}

extern "C" int ORVA_DUKPT_Verify_Challenge(const unsigned char* challenge, unsigned int challenge_len,
                                           unsigned char* id, unsigned int id_size, unsigned char* r1,
                                           unsigned int r1_size, unsigned char* t, unsigned int* t_size) {
    if (!challenge || !id || !r1 || !t || !t_size) return ORVA_DUKPT_ERR_VCHALLENGE_NULL;
    if (challenge_len < 55 || id_size < kIdLen || r1_size < kBlock || *t_size < kBlock)
        return ORVA_DUKPT_ERR_VCHALLENGE_LENGTH;
    if (!PreSharedKey()) return ORVA_DUKPT_ERR_NO_PSK;
    uint8_t key[kBlock], mac[32];
    WipeOnExit wipeKey(key, sizeof key), wipeMac(mac, sizeof mac);
    if (TempKey(challenge, challenge + kIdLen, key) != 0) return ORVA_DUKPT_ERR_MISMATCH;
    if (ORVA_CRYPT_HMAC_SHA256(key, kBlock, challenge, kIdLen + kBlock, mac) != 0 ||
        ConstTimeCompare(mac, challenge + kIdLen + kBlock, 32))
        return ORVA_DUKPT_ERR_MISMATCH;
    std::memcpy(id, challenge, kIdLen);
    std::memcpy(r1, challenge + kIdLen, kBlock);
    std::memcpy(t, key, kBlock);
    *t_size = kBlock;
    return 0;
}

extern "C" int ORVA_DUKPT_Make_Response(const unsigned char* x, unsigned int x_len, const unsigned char* y,
                                        unsigned int y_len, const unsigned char* k, unsigned int k_len,
                                        unsigned char* response, unsigned int response_size) {
    if (!x || !y || !k || !response) return ORVA_DUKPT_ERR_RESPONSE_NULL;
    if (x_len < kBlock || y_len < kBlock || k_len < kBlock || response_size < 48) return ORVA_DUKPT_ERR_RESPONSE_LENGTH;
    uint8_t r2[kBlock], key[kBlock], plain[2 * kBlock];
    WipeOnExit wipeKey(key, sizeof key), wipePlain(plain, sizeof plain);
    int rc = ORVA_CRYPT_RNG(r2, sizeof r2);
    if (rc) return rc;
    for (unsigned i = 0; i < kBlock; ++i) key[i] = k[i] ^ r2[i];
    std::memcpy(plain, x, kBlock);
    std::memcpy(plain + kBlock, y, kBlock);
    if ((rc = Cfb(true, plain, sizeof plain, key, response + kBlock)) != 0) return rc;
    std::memcpy(response, r2, kBlock);
    return 0;
}

extern "C" int ORVA_DUKPT_Verify_Response(const unsigned char* response, unsigned int response_len,
                                          const unsigned char* x, unsigned int x_len, const unsigned char* k,
                                          unsigned int k_len, unsigned char* y, unsigned int y_size) {
    if (!response || !x || !k || !y) return ORVA_DUKPT_ERR_VRESPONSE_NULL;
    if (response_len < 48 || x_len < kBlock || k_len < kBlock || y_size < kBlock)
        return ORVA_DUKPT_ERR_VRESPONSE_LENGTH;
    uint8_t key[kBlock], plain[2 * kBlock];
    WipeOnExit wipeKey(key, sizeof key), wipePlain(plain, sizeof plain);
    for (unsigned i = 0; i < kBlock; ++i) key[i] = k[i] ^ response[i];
    int rc = Cfb(false, response + kBlock, sizeof plain, key, plain);
    if (rc) return rc;
    if (ConstTimeCompare(plain, x, kBlock)) return ORVA_DUKPT_ERR_MISMATCH;
    std::memcpy(y, plain + kBlock, kBlock);
    return 0;
}

extern "C" int ORVA_DUKPT_Make_TokenCS(const unsigned char* a, unsigned int a_len, const unsigned char* id,
                                       unsigned int id_len, const unsigned char* r1, unsigned int r1_len,
                                       const unsigned char* t, unsigned int t_len, unsigned char* token,
                                       unsigned int* token_size) {
    if (!a || !id || !r1 || !t || !token || !token_size) return ORVA_DUKPT_ERR_TOKENCS_NULL;
    if (t_len < kBlock || id_len < kIdLen || r1_len < kBlock || a_len > kMaxPlain) return ORVA_DUKPT_ERR_TOKENCS_LENGTH;
    unsigned plainLen = kTimeLen + a_len + kIdLen + kBlock;
    if (plainLen > kMaxPlain || *token_size < kIdLen + kBlock + plainLen) return ORVA_DUKPT_ERR_TOKENCS_LENGTH;
    uint8_t plain[kMaxPlain];
    WipeOnExit wipePlain(plain, sizeof plain);
    char now[kTimeLen + 1];
    if (!TimeText(now)) return ORVA_DUKPT_ERR_TOKENCS_LENGTH;
    std::memcpy(plain, now, kTimeLen);
    std::memcpy(plain + kTimeLen, a, a_len);
    std::memcpy(plain + kTimeLen + a_len, id, kIdLen);
    std::memcpy(plain + kTimeLen + a_len + kIdLen, r1, kBlock);
    int rc = Cfb(true, plain, plainLen, t, token + kIdLen + kBlock);
    if (rc) return rc;
    std::memcpy(token, id, kIdLen);
    std::memcpy(token + kIdLen, r1, kBlock);
    *token_size = kIdLen + kBlock + plainLen;
    return 0;
}

extern "C" int ORVA_DUKPT_Verify_TokenCS(int window_seconds, const unsigned char* token, unsigned int token_len,
                                         const unsigned char* a, unsigned int a_len, unsigned char* id,
                                         unsigned int id_size, unsigned char* t, unsigned int* t_size) {
    if (!token || !a || !id || !t || !t_size) return ORVA_DUKPT_ERR_VTOKENCS_NULL;
    if (*t_size < kBlock || id_size < kIdLen || window_seconds <= 0 ||
        uint64_t{token_len} != uint64_t{a_len} + 71)
        return ORVA_DUKPT_ERR_VTOKENCS_LENGTH;
    unsigned plainLen = token_len - kIdLen - kBlock;
    if (plainLen > kMaxPlain) return ORVA_DUKPT_ERR_TOKEN_LENGTH;
    if (!PreSharedKey()) return ORVA_DUKPT_ERR_NO_PSK;
    uint8_t key[kBlock], plain[kMaxPlain];
    WipeOnExit wipeKey(key, sizeof key), wipePlain(plain, sizeof plain);
    if (TempKey(token, token + kIdLen, key) != 0) return ORVA_DUKPT_ERR_VTOKENCS_MISMATCH;
    int rc = Cfb(false, token + kIdLen + kBlock, plainLen, key, plain);
    if (rc) return rc;
    // Every check runs; only their combined result decides.
    int bad = ConstTimeCompare(plain + kTimeLen + a_len, token, kIdLen + kBlock);
    bad |= !InWindow(plain, window_seconds);
    bad |= ConstTimeCompare(plain + kTimeLen, a, a_len);
    if (bad) return ORVA_DUKPT_ERR_VTOKENCS_MISMATCH;
    std::memcpy(id, token, kIdLen);
    std::memcpy(t, key, kBlock);
    *t_size = kBlock;
    return 0;
}

extern "C" int ORVA_DUKPT_Make_TokenSC(const unsigned char* a, unsigned int a_len, const unsigned char* b,
                                       unsigned int b_len, const unsigned char* key, unsigned int key_len,
                                       unsigned char* token, unsigned int* token_size) {
    if (!a || !b || !key || !token || !token_size) return ORVA_DUKPT_ERR_TOKENSC_NULL;
    // A shorter than the 7 bytes the verification asks for would make a
    // token nobody can verify: refuse it here already.
    if (key_len < kBlock || b_len < kBlock || a_len < kIdLen || a_len > kMaxPlain)
        return ORVA_DUKPT_ERR_TOKEN_LENGTH;
    unsigned plainLen = kTimeLen + a_len + kBlock;
    if (plainLen > kMaxPlain || *token_size < plainLen) return ORVA_DUKPT_ERR_TOKEN_LENGTH;
    uint8_t plain[kMaxPlain];
    WipeOnExit wipePlain(plain, sizeof plain);
    char now[kTimeLen + 1];
    if (!TimeText(now)) return ORVA_DUKPT_ERR_TOKEN_LENGTH;
    std::memcpy(plain, now, kTimeLen);
    std::memcpy(plain + kTimeLen, a, a_len);
    std::memcpy(plain + kTimeLen + a_len, b, kBlock);
    int rc = Cfb(true, plain, plainLen, key, token);
    if (rc) return rc;
    *token_size = plainLen;
    return 0;
}

extern "C" int ORVA_DUKPT_Verify_TokenSC(int window_seconds, const unsigned char* token, unsigned int token_len,
                                         const unsigned char* a, unsigned int a_len, const unsigned char* key,
                                         unsigned int key_len, unsigned char* b, unsigned int b_size) {
    if (!token || !a || !key || !b) return ORVA_DUKPT_ERR_VTOKENSC_NULL;
    if (b_size < kBlock || key_len < kBlock || a_len < kIdLen || window_seconds <= 0 ||
        uint64_t{token_len} != uint64_t{a_len} + 41)
        return ORVA_DUKPT_ERR_VTOKENSC_LENGTH;
    if (token_len > kMaxPlain) return ORVA_DUKPT_ERR_TOKEN_LENGTH;
    uint8_t plain[kMaxPlain];
    WipeOnExit wipePlain(plain, sizeof plain);
    int rc = Cfb(false, token, token_len, key, plain);
    if (rc) return rc;
    int bad = !InWindow(plain, window_seconds);
    bad |= ConstTimeCompare(plain + kTimeLen, a, a_len);
    if (bad) return ORVA_DUKPT_ERR_VTOKENSC_MISMATCH;
    std::memcpy(b, plain + kTimeLen + a_len, kBlock);
    return 0;
}
