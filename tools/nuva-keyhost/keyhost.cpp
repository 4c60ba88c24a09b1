// Core of nuva-keyhost (see keyhost.h). Single-threaded; every buffer that
// held key material is wiped before return.
#include "keyhost.h"

#include "update/package_sig.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/ecp.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/des.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyhost {
namespace {

// Random generator of the host: entropy + CTR_DRBG, released on scope exit.
struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ok;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char kPers[] = "nuva-keyhost";
        // The personalisation string is passed without its terminating NUL; ok is false when
        // seeding failed.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPers, sizeof kPers - 1) == 0;
    }
    ~Rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

struct Pk {
    mbedtls_pk_context ctx;
    Pk() { mbedtls_pk_init(&ctx); }
    ~Pk() { mbedtls_pk_free(&ctx); }
};

bool WriteFile(const std::string& path, const unsigned char* data, size_t len, mode_t mode, std::string& err) {
    // O_EXCL makes the call fail when the file already exists, so no existing key or package is
    // overwritten. mode applies only to a newly created file, reduced by the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    // A single write must take everything; a short write, a failed fsync or a failed close all
    // count as failure.
    bool ok = write(fd, data, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) err = path + ": write failed";
    return ok;
}

// The private key (PEM, 0600; wiped from memory after) and the public key
// (SubjectPublicKeyInfo PEM, 0644) of a new pair.
bool WriteKeyPair(Pk& pk, const std::string& privatePath, const std::string& publicPath, std::string& err) {
    unsigned char pem[4096];
    // mbed TLS writes the PEM with a terminating NUL, hence strlen for its length. The private
    // file is written first, and the public one is not attempted if that fails.
    bool ok = mbedtls_pk_write_key_pem(&pk.ctx, pem, sizeof pem) == 0 &&
              WriteFile(privatePath, pem, std::strlen(reinterpret_cast<char*>(pem)), 0600, err);
    // The buffer held the private key and is wiped before it is reused for the public key.
    mbedtls_platform_zeroize(pem, sizeof pem);
    if (!ok) return false;
    if (mbedtls_pk_write_pubkey_pem(&pk.ctx, pem, sizeof pem) != 0) {
        err = "cannot write the public key";
        return false;
    }
    return WriteFile(publicPath, pem, std::strlen(reinterpret_cast<char*>(pem)), 0644, err);
}

bool LoadPrivate(const std::string& dir, Pk& pk, std::string& err) {
    // No password is given, and a key that cannot do RSA is refused like an unreadable one.
    if (mbedtls_pk_parse_keyfile(&pk.ctx, PrivateKeyPath(dir).c_str(), nullptr) != 0 ||
        !mbedtls_pk_can_do(&pk.ctx, MBEDTLS_PK_RSA)) {
        err = "cannot read the host private key " + PrivateKeyPath(dir) + " (run: nuva-keyhost init)";
        return false;
    }
    return true;
}

void Tdes2(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) {
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    // set2key_enc takes the 16 bytes as two DES keys K1 and K2 and encrypts one block as E(K1)
    // D(K2) E(K1).
    mbedtls_des3_set2key_enc(&ctx, key);
    mbedtls_des3_crypt_ecb(&ctx, in, out);
    mbedtls_des3_free(&ctx);
}

}  // namespace

std::string PrivateKeyPath(const std::string& dir) { return dir + "/host_key.pem"; }
std::string PublicKeyPath(const std::string& dir) { return dir + "/host_pub.pem"; }

bool EnsureKeys(const std::string& dir, std::string& err) {
    // If both files are readable there is nothing to do, and their contents are not checked. If
    // only one exists, a new pair is made, but O_EXCL in WriteFile refuses to replace the existing
    // file and the call fails.
    if (access(PrivateKeyPath(dir).c_str(), R_OK) == 0 && access(PublicKeyPath(dir).c_str(), R_OK) == 0) return true;
    // An existing folder is accepted with whatever mode it already has.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
    Rng rng;
    Pk pk;
    if (!rng.ok || mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk.ctx), mbedtls_ctr_drbg_random, &rng.drbg, 2048, 65537) != 0) {
        err = "RSA key generation failed";
        return false;
    }
    return WriteKeyPair(pk, PrivateKeyPath(dir), PublicKeyPath(dir), err);
}

std::string PackageKeyPath(const std::string& dir) { return dir + "/package_sign.pem"; }
std::string PackagePublicKeyPath(const std::string& dir) { return dir + "/package_sign_pub.pem"; }

bool EnsurePackageKey(const std::string& dir, std::string& err) {
    // Same steps as EnsureKeys, for a P-256 (secp256r1) pair in the package_sign files.
    if (access(PackageKeyPath(dir).c_str(), R_OK) == 0 && access(PackagePublicKeyPath(dir).c_str(), R_OK) == 0)
        return true;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
    Rng rng;
    Pk pk;
    if (!rng.ok || mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk.ctx), mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        err = "P-256 key generation failed";
        return false;
    }
    return WriteKeyPair(pk, PackageKeyPath(dir), PackagePublicKeyPath(dir), err);
}

bool PackagePublicKeySetting(const std::string& keyFile, std::string& base64, std::string& err) {
    Pk pk;
    // Takes either a private or a public key file: the private parse is tried first, and the
    // public one only after it fails.
    if (mbedtls_pk_parse_keyfile(&pk.ctx, keyFile.c_str(), nullptr) != 0 &&
        mbedtls_pk_parse_public_keyfile(&pk.ctx, keyFile.c_str()) != 0) {
        err = "cannot read the package key " + keyFile;
        return false;
    }
    unsigned char der[512];
    const int n = mbedtls_pk_write_pubkey_der(&pk.ctx, der, sizeof der);  // written at the end of der
    if (n <= 0) {
        err = "cannot encode the package public key";
        return false;
    }
    unsigned char text[1024];
    size_t len = 0;
    // A positive n is the DER length, with the bytes starting n before the end of der. The result
    // is the Base64 of the SubjectPublicKeyInfo DER, without line breaks.
    if (mbedtls_base64_encode(text, sizeof text, &len, der + sizeof der - n, static_cast<size_t>(n)) != 0) {
        err = "cannot encode the package public key";
        return false;
    }
    base64.assign(reinterpret_cast<char*>(text), len);
    return true;
}

bool SignPackage(const std::string& in, const std::string& out, const std::string& keyFile, std::string& err) {
    Pk pk;
    if (mbedtls_pk_parse_keyfile(&pk.ctx, keyFile.c_str(), nullptr) != 0 ||
        mbedtls_pk_get_type(&pk.ctx) != MBEDTLS_PK_ECKEY) {
        err = "cannot read the package signing key " + keyFile + " (a P-256 private key; nuva-run prepare makes one)";
        return false;
    }
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = in + ": " + std::strerror(errno);
        return false;
    }
    PKG_Trailer old;
    const PKG_Form form = PKG_ReadTrailer(fd, &old);
    uint8_t digest[32];
    // Only the first archiveLength bytes reported by PKG_ReadTrailer are digested, copied and
    // signed; anything after them in the input is left out of the output.
    const uint64_t length = old.archiveLength;
    // PKG_Digest yields the value that is signed; mbedtls_pk_sign receives it as a finished
    // SHA-256 value and does not hash it again.
    const bool read = form != PKG_DAMAGED && PKG_Digest(fd, length, digest);
    std::string archive(read ? length : 0, '\0');
    size_t got = 0;
    while (read && got < length) {
        // pread reads from explicit offsets and the loop continues after short reads; an early end
        // of file leaves got short, which fails below.
        const ssize_t r = pread(fd, &archive[got], length - got, static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (!read || got != length) {
        err = "cannot read the package " + in;
        return false;
    }
    Rng rng;
    unsigned char sig[1024];  // room for any signature mbed TLS makes
    size_t sigLength = 0;
    uint8_t trailer[PKG_TRAILER_SIZE];
    if (!rng.ok ||
        mbedtls_pk_sign(&pk.ctx, MBEDTLS_MD_SHA256, digest, sizeof digest, sig, &sigLength, mbedtls_ctr_drbg_random,
                        &rng.drbg) != 0 ||
        !PKG_BuildTrailer(length, sig, sigLength, trailer)) {
        err = "signing failed";
        return false;
    }
    // The signed file is written beside out and renamed over it, so out changes in one step and
    // may even be in, which is already read and closed. A leftover .tmp is removed first because
    // WriteFile refuses existing files.
    const std::string tmp = out + ".tmp";
    unlink(tmp.c_str());
    archive.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    if (!WriteFile(tmp, reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), 0644, err)) return false;
    if (rename(tmp.c_str(), out.c_str()) != 0) {
        err = out + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool SignB(const std::string& dir, const uint8_t b[32], uint8_t sig[256], std::string& err) {
    Pk pk;
    Rng rng;
    if (!LoadPrivate(dir, pk, err)) return false;
    size_t len = 0;
    // b is signed as a finished SHA-256 value. The key must have a 256-byte modulus, and the
    // signature must fill all 256 bytes of sig.
    if (mbedtls_pk_get_len(&pk.ctx) != 256 ||
        mbedtls_pk_sign(&pk.ctx, MBEDTLS_MD_SHA256, b, 32, sig, &len, mbedtls_ctr_drbg_random, &rng.drbg) != 0 ||
        len != 256) {
        err = "signing failed (the host key must be RSA-2048)";
        return false;
    }
    return true;
}

bool OpenRequest(const std::string& dir, const uint8_t request[256], uint8_t r[16], std::string& err) {
    Pk pk;
    Rng rng;
    if (!LoadPrivate(dir, pk, err)) return false;
    uint8_t msg[256], h[32];
    size_t len = 0;
    // The 256-byte request is RSA-decrypted with the host private key into at most 256 bytes.
    bool ok = mbedtls_pk_decrypt(&pk.ctx, request, 256, msg, &len, sizeof msg, mbedtls_ctr_drbg_random, &rng.drbg) == 0;
    // The plaintext must be exactly 50 bytes: H (32), the two bytes 00 10, and R (16).
    if (!ok || len != 50 || msg[32] != 0x00 || msg[33] != 0x10) {
        err = "the key request does not decrypt to H || 00 10 || R";
        ok = false;
    } else if (mbedtls_sha256_ret(msg + 32, 18, h, 0) != 0 || std::memcmp(h, msg, 32) != 0) {
        err = "the hash H of the key request does not match";
        ok = false;
    } else {
        // r is written only when both checks pass, while msg is wiped on every path.
        std::memcpy(r, msg + 34, 16);
    }
    mbedtls_platform_zeroize(msg, sizeof msg);
    return ok;
}

void DeriveKeyBlockKeys(const uint8_t r[16], uint8_t kbek[16], uint8_t kbmk[16]) {
    // CMAC subkey K1 of the KBPK: L = TDES(0), K1 = (L << 1) ^ R64, R64
    // applied whatever the top bit of L (the unit's derivation always forces it).
    uint8_t zero[8] = {}, l[8], k1[8];
    // L is the two-key TDES encryption of a zero block under R.
    Tdes2(r, zero, l);
    // Shifts the 64-bit L left by one across the bytes: each byte takes the top bit of the next,
    // and the top bit of l[0] is lost.
    for (int i = 0; i < 8; ++i) k1[i] = static_cast<uint8_t>((l[i] << 1) | (i < 7 ? l[i + 1] >> 7 : 0));
    k1[7] ^= 0x1B;
    // Derivation data: counter, usage (0000 encryption, 0001 MAC), separator,
    // algorithm 0000 (TDEA), length 0080.
    static const uint8_t kData[4][8] = {{1, 0, 0, 0, 0, 0, 0, 0x80}, {2, 0, 0, 0, 0, 0, 0, 0x80},
                                        {1, 0, 1, 0, 0, 0, 0, 0x80}, {2, 0, 1, 0, 0, 0, 0, 0x80}};
    // Rows 0 and 1 give the two halves of KBEK, and rows 2 and 3 those of KBMK.
    uint8_t* out[4] = {kbek, kbek + 8, kbmk, kbmk + 8};
    for (int i = 0; i < 4; ++i) {
        uint8_t x[8];
        // For a single full block, CMAC is the encryption of the block XORed with K1, so each
        // 8-byte half is TDES(R, data XOR K1).
        for (int j = 0; j < 8; ++j) x[j] = kData[i][j] ^ k1[j];
        Tdes2(r, x, out[i]);
    }
    mbedtls_platform_zeroize(l, sizeof l);
    mbedtls_platform_zeroize(k1, sizeof k1);
}

void BuildAnswer(const uint8_t r[16], const uint8_t ksn[10], const uint8_t initialKey[16], uint8_t answer[72],
                 const AnswerFaults& faults) {
    uint8_t kbek[16], kbmk[16], p[64], iv[16] = {};
    DeriveKeyBlockKeys(r, kbek, kbmk);
    // Bytes 0..31 of p hold the hash, 32..41 the KSN, then byte 42, the length byte 43 and the
    // initial key in 44..59; the hash covers bytes 32 to 59.
    std::memcpy(p + 32, ksn, 10);
    p[42] = 0x00;  // not checked by the unit; covered by the hash
    // Taken from faults, so a caller can choose any key length byte.
    p[43] = faults.keyLengthByte;
    std::memcpy(p + 44, initialKey, 16);
    mbedtls_sha256_ret(p + 32, 28, p, 0);
    // Flipped after hashing, so the hash no longer matches the data it covers.
    if (faults.badHash) p[0] ^= 0x01;
    std::memset(p + 60, 0x04, 4);  // PKCS#7 padding of the 60 bytes

    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, kbek, 128);
    // AES-128-CBC with a zero IV over the four blocks; the ciphertext fills answer[0..63].
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 64, iv, p, answer);
    // MAC: the first 8 bytes of AES(KBMK, first block of C).
    uint8_t mac[16];
    mbedtls_aes_setkey_enc(&aes, kbmk, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, answer, mac);
    // The MAC fills answer[64..71], completing the 72 bytes.
    std::memcpy(answer + 64, mac, 8);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(p, sizeof p);
    mbedtls_platform_zeroize(kbek, sizeof kbek);
    mbedtls_platform_zeroize(kbmk, sizeof kbmk);
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

bool FromHex(const std::string& hex, uint8_t* out, size_t len) {
    // The text must be exactly 2 * len hex digits of either case. On a bad digit false is
    // returned, with the bytes before it already written.
    if (hex.size() != 2 * len) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < len; ++i) {
        int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// ---- DUKPT, host side ------------------------------------------------------------------

namespace {

void DesEncrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    mbedtls_des_context c;
    mbedtls_des_init(&c);
    mbedtls_des_setkey_enc(&c, key);
    mbedtls_des_crypt_ecb(&c, in, out);
    mbedtls_des_free(&c);
}

// Non-reversible key generation of X9.24-1 (key register, crypto register 1).
void NonReversible(const uint8_t key[16], const uint8_t data[8], uint8_t out[16]) {
    uint8_t k[16], t[8];
    // Working on the copy k means out may be the same buffer as key.
    std::memcpy(k, key, 16);
    for (int pass = 0; pass < 2; ++pass) {
        // pass 0: right half with the key as it is; pass 1: left half with
        // the key XOR C0C0C0C000000000C0C0C0C000000000.
        if (pass == 1)
            for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) k[i] ^= 0xC0;
        // The data is XORed with the right key half, DES-encrypted under the left half (the first
        // 8 bytes of k), then XORed with the right half again.
        for (int i = 0; i < 8; ++i) t[i] = data[i] ^ k[8 + i];
        DesEncrypt(k, t, t);
        uint8_t* half = pass == 0 ? out + 8 : out;
        for (int i = 0; i < 8; ++i) half[i] = t[i] ^ k[8 + i];
    }
    mbedtls_platform_zeroize(k, sizeof k);
}

// Every card-data block is decrypted with this IV; in CBC a different IV would spoil only the
// first 16 bytes of the plaintext.
const uint8_t kUnitIv[16] = {0x5C, 0x2E, 0x9A, 0x71, 0xD4, 0x3B, 0x08, 0xF6,
                             0xA1, 0xE7, 0x5D, 0x2C, 0x93, 0xB0, 0x6F, 0x48};

}  // namespace

void DeriveInitialKey(const uint8_t bdk[16], const uint8_t ksn[10], uint8_t ipek[16]) {
    uint8_t base[8], key[16];
    std::memcpy(base, ksn, 8);
    // The low 5 bits of KSN byte 7 belong to the transaction counter and are cleared; KSN bytes 8
    // and 9 are not used.
    base[7] &= 0xE0;
    std::memcpy(key, bdk, 16);
    Tdes2(key, base, ipek);
    // The right half uses the base key XOR C0C0C0C000000000C0C0C0C000000000.
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) key[i] ^= 0xC0;
    Tdes2(key, base, ipek + 8);
    mbedtls_platform_zeroize(key, sizeof key);
}

void DeriveTransactionKey(const uint8_t ipek[16], const uint8_t ksn[10], uint8_t key[16]) {
    uint8_t reg[8];
    // reg is the rightmost 8 bytes of the KSN; the counter is its low 21 bits, which are cleared
    // before the walk.
    std::memcpy(reg, ksn + 2, 8);
    const uint32_t counter = (uint32_t{reg[5]} & 0x1F) << 16 | uint32_t{reg[6]} << 8 | reg[7];
    reg[5] &= 0xE0;
    reg[6] = reg[7] = 0;
    std::memcpy(key, ipek, 16);
    // Each set counter bit, from bit 20 down, is added to reg and drives one non-reversible step.
    // For counter 5 (bits 2 and 0), reg ends in 04 and then 05, so key = NR(NR(IPEK, ..04), ..05);
    // counter 0 leaves the IPEK.
    for (uint32_t bit = 0x100000; bit != 0; bit >>= 1) {
        if (!(counter & bit)) continue;
        reg[5] |= static_cast<uint8_t>(bit >> 16);
        reg[6] |= static_cast<uint8_t>(bit >> 8);
        reg[7] |= static_cast<uint8_t>(bit);
        uint8_t next[16];
        NonReversible(key, reg, next);
        std::memcpy(key, next, 16);
        mbedtls_platform_zeroize(next, sizeof next);
    }
}

void DataRequestKey(const uint8_t transactionKey[16], uint8_t dataKey[16]) {
    uint8_t variant[16];
    std::memcpy(variant, transactionKey, 16);
    // Flips bytes 5 and 13, which XORs each half with 0000000000FF0000.
    variant[5] ^= 0xFF;
    variant[13] ^= 0xFF;
    // Each half of the variant is TDES-encrypted under the whole variant; DecryptCardData uses the
    // resulting 16 bytes as an AES-128 key.
    Tdes2(variant, variant, dataKey);
    Tdes2(variant, variant + 8, dataKey + 8);
    mbedtls_platform_zeroize(variant, sizeof variant);
}

std::string Base64Encode(const uint8_t* p, size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        // Groups of 3 bytes become 4 characters. A short last group is filled with zero bits and =
        // signs, so "fo" gives Zm8= and empty input gives an empty string.
        uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < n ? a[v >> 6 & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

bool Base64Decode(const std::string& text, std::string& out) {
    out.clear();
    // The check is strict: no line breaks or blanks, and the length must be a multiple of 4. An
    // empty text decodes to nothing and succeeds.
    if (text.size() % 4 != 0) return false;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4], pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // = is accepted only in positions 3 and 4 of the last group, and after one every later
            // character must be = too: Zg== and Zm8= pass, while Z=== and Zg=a fail.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pads;
            } else if (pads || (v[j] = val(c)) < 0) {
                return false;
            }
        }
        const uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out += static_cast<char>(w >> 16);
        // Two pads leave one byte, and one pad leaves two bytes.
        if (pads < 2) out += static_cast<char>(w >> 8 & 0xFF);
        if (pads < 1) out += static_cast<char>(w & 0xFF);
    }
    return true;
}

bool ParseCardDataBlock(const uint8_t* p, size_t n, CardDataBlock& out, std::string& err) {
    size_t at = 0;
    // take never reads past n and advances at only on success; number requires every character of
    // its fixed width to be a decimal digit.
    auto take = [&](size_t len, std::string& field) {
        if (at + len > n) return false;
        field.assign(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return true;
    };
    auto number = [&](size_t width, size_t& value) {
        std::string digits;
        if (!take(width, digits)) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<size_t>(c - '0');
        }
        return true;
    };
    std::string zeros, masked, src, total, cipher, zeros2;
    size_t l = 0, t = 0, k = 0, e = 0, c1 = 0;
    // Layout: 0000, key index (2), L (2 digits), masked track (L), source (1), source tag (2), T
    // (4), K (4), KSN hex (K), E (4), Base64 ciphertext (E), 0000, C1 (4), clear part (C1 - 1),
    // then byte 0x1C. Fields already taken stay in out when a later one fails.
    if (!take(4, zeros) || zeros != "0000" || !take(2, out.keyIndex) || !number(2, l) || !take(l, masked) ||
        !take(1, src) || !take(2, out.sourceTag) || !number(4, t) || !number(4, k) || !take(k, out.ksnHex) ||
        !number(4, e) || !take(e, out.cipherB64) || !take(4, zeros2) || zeros2 != "0000" || !number(4, c1) ||
        c1 < 1 || !take(c1 - 1, out.clearPart) || at >= n || p[at] != 0x1C) {
        err = "not a protected card-data block";
        return false;
    }
    // T counts the KSN, the ciphertext and 8 more bytes: K = 20 and E = 24 need T = 52.
    if (t != k + e + 8) {
        err = "block length field T does not match K + E + 8";
        return false;
    }
    if (!Base64Decode(masked, out.maskedTrack)) {
        err = "masked track is not Base64";
        return false;
    }
    out.cardSource = src[0];
    // length is the number of bytes consumed, including the 0x1C.
    out.length = at + 1;
    return true;
}

bool DecryptCardData(const CardDataBlock& block, const uint8_t ipek[16], std::string& track, std::string& err) {
    uint8_t ksn[10], txnKey[16], dataKey[16], iv[16];
    // The KSN must be 20 hex digits, giving 10 bytes.
    if (block.ksnHex.size() != 20 || !FromHex(block.ksnHex, ksn, sizeof ksn)) {
        err = "key serial number is not 20 hex digits";
        return false;
    }
    std::string cipher;
    if (!Base64Decode(block.cipherB64, cipher) || cipher.empty() || cipher.size() % 16 != 0) {
        err = "ciphertext is not Base64 of whole AES blocks";
        return false;
    }
    // The IPEK and KSN give the transaction key, and its data variant is the AES-128 key.
    DeriveTransactionKey(ipek, ksn, txnKey);
    DataRequestKey(txnKey, dataKey);
    std::string plain(cipher.size(), '\0');
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, dataKey, 128);
    std::memcpy(iv, kUnitIv, sizeof iv);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, cipher.size(), iv, reinterpret_cast<const uint8_t*>(cipher.data()),
                          reinterpret_cast<uint8_t*>(&plain[0]));
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(txnKey, sizeof txnKey);
    mbedtls_platform_zeroize(dataKey, sizeof dataKey);
    // plain is not empty, since the ciphertext was checked to hold at least one block.
    const uint8_t pad = static_cast<uint8_t>(plain.back());
    // The last byte n must be 1 to 16, and the last n bytes must all equal it, as in PKCS#7; a
    // plaintext ending 03 03 03 loses those three bytes. A wrong key almost never yields such an
    // ending, hence the error text.
    bool padOk = pad >= 1 && pad <= 16 && pad <= plain.size();
    for (size_t i = 0; padOk && i < pad; ++i) padOk = static_cast<uint8_t>(plain[plain.size() - 1 - i]) == pad;
    if (!padOk) {
        err = "wrong key: the padding does not check";
        return false;
    }
    track = plain.substr(0, plain.size() - pad);
    return true;
}

}  // namespace keyhost
