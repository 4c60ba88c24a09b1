// Core of nuva-keyhost, the key-injection host of the remote key exchange.
// It plays the host side for nuva-pos, for tests and for people computing a
// value by hand: it owns an RSA-2048 key pair in a folder of its own, signs a
// host value B, opens the unit's key request (checking its hash H) and builds
// the 72-byte key answer that carries an initial key and its key serial
// number under keys derived from the unit's transport key R.
//
// It is built on mbed TLS alone, not on the unit's libraries, so that a fault
// in the unit's crypto cannot hide behind the same code on the host side.
#pragma once

#include <cstdint>
#include <string>

namespace keyhost {

// Files inside the host's folder.
std::string PrivateKeyPath(const std::string& dir);  // PKCS#1 PEM, mode 0600
std::string PublicKeyPath(const std::string& dir);   // SubjectPublicKeyInfo PEM: the unit's key file

// The program-package signing key of a folder (ECDSA P-256): the
// development pair that `nuva-run prepare` makes in ROOT/keyhost. The
// vendor's own key lives elsewhere and is given with --key.
std::string PackageKeyPath(const std::string& dir);        // PEM private key, mode 0600
std::string PackagePublicKeyPath(const std::string& dir);  // SubjectPublicKeyInfo PEM

// Creates the folder (0700) and a fresh P-256 package key pair when none
// exists.
bool EnsurePackageKey(const std::string& dir, std::string& err);

// The public key of a package key file as the unit's setting holds it:
// Base64 of its SubjectPublicKeyInfo DER (PACKAGE_SIGN_KEY).
bool PackagePublicKeySetting(const std::string& keyFile, std::string& base64, std::string& err);

// Signs the package IN (a gzip-compressed tar archive) with the private key
// file and writes OUT: the archive and its signature trailer. A package that
// already carries a trailer is signed again (the old trailer is dropped).
bool SignPackage(const std::string& in, const std::string& out, const std::string& keyFile, std::string& err);

// Creates the folder (0700) and a fresh RSA-2048 key pair when none exists.
// false with a message in err on failure.
bool EnsureKeys(const std::string& dir, std::string& err);

// RSASSA-PKCS1-v1_5 with SHA-256 over B taken as the hash.
bool SignB(const std::string& dir, const uint8_t b[32], uint8_t sig[256], std::string& err);

// Decrypts the unit's 256-byte key request H || 00 10 || R and checks
// H = SHA-256(00 10 || R). Gives R.
bool OpenRequest(const std::string& dir, const uint8_t request[256], uint8_t r[16], std::string& err);

// KBEK and KBMK of R taken as a two-key triple-DES key-block protection key
// (CMAC subkey with R64 always applied, as the unit derives them).
void DeriveKeyBlockKeys(const uint8_t r[16], uint8_t kbek[16], uint8_t kbmk[16]);

// Ways to spoil an answer on purpose (for tests of the unit's checks).
struct AnswerFaults {
    uint8_t keyLengthByte = 0x10;  // byte 43 of the plaintext
    bool badHash = false;          // hash field not the hash of bytes 32..59
};

// The 72-byte key answer C || MAC for the initial key and key serial number.
void BuildAnswer(const uint8_t r[16], const uint8_t ksn[10], const uint8_t initialKey[16], uint8_t answer[72],
                 const AnswerFaults& faults = AnswerFaults());

// ---- the key host's side of the card-data protection (ANSI X9.24-1 DUKPT) ----

// Initial key (IPEK) of a key serial number under a base derivation key:
// left = TDES(BDK, KSN'), right = TDES(BDK ^ C0C0C0C000000000C0C0C0C000000000,
// KSN'), KSN' = the leftmost 8 bytes of the KSN with the 21 counter bits clear.
void DeriveInitialKey(const uint8_t bdk[16], const uint8_t ksn[10], uint8_t ipek[16]);

// The transaction key of the KSN's counter, from the initial key (the
// non-reversible key generation once per one bit of the counter).
void DeriveTransactionKey(const uint8_t ipek[16], const uint8_t ksn[10], uint8_t key[16]);

// The data request key of a transaction key: the variant (bytes 5 and 13
// XOR FF) encrypted with itself, each half by two-key triple DES.
void DataRequestKey(const uint8_t transactionKey[16], uint8_t dataKey[16]);

// Fields of a protected card-data block as the unit sends it.
struct CardDataBlock {
    std::string keyIndex;      // two characters
    std::string maskedTrack;   // Base64-decoded masked track
    char cardSource = 0;
    std::string sourceTag;     // MS, IC, RF, BR
    std::string ksnHex;        // 20 hex digits
    std::string cipherB64;     // Base64 of the ciphertext
    std::string clearPart;
    size_t length = 0;         // bytes of the block, 0x1C included
};
// Parses a block (it may be followed by more data). false with a message.
bool ParseCardDataBlock(const uint8_t* p, size_t n, CardDataBlock& out, std::string& err);

// Decrypts the track of a parsed block with the initial key of its KSN
// (AES-128-CBC under the data request key, the unit's fixed IV, PKCS#7).
bool DecryptCardData(const CardDataBlock& block, const uint8_t ipek[16], std::string& track, std::string& err);

// Base64 (RFC 4648) both ways; decode gives false on a bad text.
std::string Base64Encode(const uint8_t* p, size_t n);
bool Base64Decode(const std::string& text, std::string& out);

// Upper-case hex, and its reverse (false on a bad digit or an odd length).
std::string ToHex(const uint8_t* p, size_t n);
bool FromHex(const std::string& hex, uint8_t* out, size_t len);

}  // namespace keyhost
