// Signed program packages (see package_sig.h).
#include "update/package_sig.h"

#include <mbedtls/base64.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The marks that open and close the trailer. kEndOffset is 128 - 8 = 120, where the end mark
// starts, and the signature follows the one length byte at offset 16.
constexpr char kStart[] = "NUVASIG1";
constexpr char kEnd[] = "NUVAEND1";
constexpr size_t kMarkLength = 8;
constexpr size_t kEndOffset = PKG_TRAILER_SIZE - kMarkLength;
constexpr size_t kSignatureOffset = 17;
constexpr size_t kMinSignature = 8;

// Reads exactly n bytes at offset, retrying after a signal and continuing after a short read. It
// returns false on an error, or on end of file before n bytes, so a file shorter than offset + n
// fails.
bool ReadAt(int fd, uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

// Starts the SHA-256 context on construction and frees it on scope exit. The version test picks
// the mbedtls 3 call names or the older _ret names.
struct Sha256 {
    mbedtls_sha256_context c;
    Sha256() {
        mbedtls_sha256_init(&c);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        mbedtls_sha256_starts(&c, 0);
#else
        mbedtls_sha256_starts_ret(&c, 0);
#endif
    }
    ~Sha256() { mbedtls_sha256_free(&c); }
    void Update(const uint8_t* p, size_t n) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        mbedtls_sha256_update(&c, p, n);
#else
        mbedtls_sha256_update_ret(&c, p, n);
#endif
    }
    void Finish(uint8_t out[32]) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        mbedtls_sha256_finish(&c, out);
#else
        mbedtls_sha256_finish_ret(&c, out);
#endif
    }
};

// Valid only for an EC key: the caller's && tests the key type first, so this never runs on
// another key type.
bool IsP256(const mbedtls_pk_context& pk) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_ec(pk)->MBEDTLS_PRIVATE(grp).id == MBEDTLS_ECP_DP_SECP256R1;
#else
    return mbedtls_pk_ec(pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
#endif
}

}  // namespace

PKG_Form PKG_ReadTrailer(int fd, PKG_Trailer* trailer) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return PKG_DAMAGED;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The tail: the trailer and at most one block of padding.
    const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(size, PKG_TRAILER_SIZE + PKG_MAX_PADDING));
    std::vector<uint8_t> tail(tailLength);
    // For a 5000-byte file, the tail is 1152 bytes read from offset 3848. A file under 1152 bytes
    // is read whole from offset 0.
    if (!ReadAt(fd, tail.data(), tailLength, size - tailLength)) return PKG_DAMAGED;
    // Trailing 0x1A padding is stripped. The end mark does not end in 0x1A, so the scan stops at
    // it.
    size_t end = tailLength;
    while (end > 0 && tail[end - 1] == 0x1A) --end;
    // With no end mark after the padding, the file is an unsigned archive of its full size,
    // padding included.
    if (end < kMarkLength || std::memcmp(tail.data() + end - kMarkLength, kEnd, kMarkLength) != 0) {
        trailer->archiveLength = size;
        trailer->signatureLength = 0;
        return PKG_UNSIGNED;
    }
    // An end mark: from here on the trailer must be whole.
    if (end < PKG_TRAILER_SIZE) return PKG_DAMAGED;
    const uint8_t* t = tail.data() + end - PKG_TRAILER_SIZE;
    // With 100 padding bytes in that 1152-byte tail, end is 1052 and the trailer starts at tail
    // index 924. trailerAt is then 3848 + 924 = 4772, and the stored big-endian length must equal
    // 4772 exactly.
    const uint64_t trailerAt = size - tailLength + (end - PKG_TRAILER_SIZE);
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | t[8 + i];
    const size_t n = t[16];
    if (std::memcmp(t, kStart, kMarkLength) != 0 || length != trailerAt || n < kMinSignature ||
        n > PKG_MAX_SIGNATURE)
        return PKG_DAMAGED;
    // Every byte between the signature and the end mark must be zero. With n = 103 the signature
    // ends at 120, and nothing is left to check.
    for (size_t i = kSignatureOffset + n; i < kEndOffset; ++i)
        if (t[i] != 0) return PKG_DAMAGED;
    trailer->archiveLength = length;
    trailer->signatureLength = n;
    std::memcpy(trailer->signature, t + kSignatureOffset, n);
    return PKG_SIGNED;
}

// Writes the layout that PKG_ReadTrailer checks. The buffer is zeroed first, so the gap after the
// signature is zero, and the length must fit 8..PKG_MAX_SIGNATURE in its one byte.
bool PKG_BuildTrailer(uint64_t archiveLength, const uint8_t* signature, size_t length, uint8_t out[PKG_TRAILER_SIZE]) {
    if (length < kMinSignature || length > PKG_MAX_SIGNATURE) return false;
    std::memset(out, 0, PKG_TRAILER_SIZE);
    std::memcpy(out, kStart, kMarkLength);
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(archiveLength >> (56 - 8 * i));
    out[16] = static_cast<uint8_t>(length);
    std::memcpy(out + kSignatureOffset, signature, length);
    std::memcpy(out + kEndOffset, kEnd, kMarkLength);
    return true;
}

// Hashes the first length bytes by offset in 64 KiB reads, leaving the file position unused. A
// length of zero gives the hash of no bytes.
bool PKG_Digest(int fd, uint64_t length, uint8_t digest[32]) {
    Sha256 sha;
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t at = 0; at < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
        if (!ReadAt(fd, buf.data(), n, at)) return false;
        sha.Update(buf.data(), n);
        at += n;
    }
    sha.Finish(digest);
    return true;
}

bool PKG_VerifyDigest(const uint8_t* publicKeyDer, size_t keyLength, const uint8_t digest[32], const uint8_t* signature,
                      size_t signatureLength) {
    if (!publicKeyDer || keyLength == 0 || !signature || signatureLength == 0) return false;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // Accepts only a key that parses as an EC key on P-256. The signature is checked as
    // mbedtls_pk_verify takes it, over the 32-byte digest, and the context is freed on every path.
    bool ok = mbedtls_pk_parse_public_key(&pk, publicKeyDer, keyLength) == 0 &&
              mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY && IsP256(pk) &&
              mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, 32, signature, signatureLength) == 0;
    mbedtls_pk_free(&pk);
    return ok;
}

bool PKG_DecodePublicKey(const std::string& base64, std::string& der) {
    unsigned char out[256];
    size_t n = 0;
    // The text decodes into 256 bytes, so a larger DER key fails. Empty text, bad Base64 and an
    // empty result also fail.
    if (base64.empty() || mbedtls_base64_decode(out, sizeof out, &n, reinterpret_cast<const unsigned char*>(base64.data()),
                                                base64.size()) != 0 || n == 0)
        return false;
    der.assign(reinterpret_cast<const char*>(out), n);
    return true;
}
