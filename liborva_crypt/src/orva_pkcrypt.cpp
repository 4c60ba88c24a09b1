// RSA PKCS#1 v1.5 one-call wrappers of liborva_crypt-3.0 (the `orva_pkcrypt`
// unit): each call reads a PEM key file, parses it with mbed TLS, performs one
// encryption, decryption, SHA-256 signature or verification, and frees the key.
// Called by the DUKPT library's key exchange; one operation at a time per
// process (callers serialise, as for the random generator it draws from).
//
// Padding and blinding randomness come from ORVA_CRYPT_RNG, pooled so that one
// operation costs a few generator calls rather than one per padding byte.
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdio>
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

constexpr size_t kPublicKeyFileMax = 1024;
constexpr size_t kPrivateKeyFileMax = 2048;
constexpr size_t kSha256Len = 32;

// Key file text, read whole; wiped when it goes out of scope.
struct KeyFileBuffer {
    unsigned char data[kPrivateKeyFileMax + 1];
    size_t len = 0;
    ~KeyFileBuffer() { orva::wipe(data, sizeof data); }
};

// Reads the file into buf; false when it cannot be opened or read, is empty,
// or is larger than cap. The last byte of the file becomes the NUL that ends
// the PEM text (key files end with a line break after their END line).
bool read_key_file(const char *path, size_t cap, KeyFileBuffer &buf) {
    if (!path) return false;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    const size_t n = std::fread(buf.data, 1, cap + 1, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || n == 0 || n > cap) return false;
    buf.data[n - 1] = 0;
    buf.len = n;
    return true;
}

// The pk context for one call, freed on every path.
struct PkKey {
    mbedtls_pk_context pk;
    PkKey() { mbedtls_pk_init(&pk); }
    ~PkKey() { mbedtls_pk_free(&pk); }
    PkKey(const PkKey &) = delete;
    PkKey &operator=(const PkKey &) = delete;
    // The RSA key, or null when nothing (or no RSA key) was parsed.
    mbedtls_rsa_context *rsa() {
        return mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA ? mbedtls_pk_rsa(pk) : nullptr;
    }
};

// Random bytes for padding and blinding, drawn from ORVA_CRYPT_RNG in blocks.
struct RngPool {
    unsigned char buf[512];
    size_t pos = sizeof buf;
    ~RngPool() { orva::wipe(buf, sizeof buf); }
};

int pool_rng(void *p, unsigned char *out, size_t len) {
    RngPool *pool = static_cast<RngPool *>(p);
    while (len) {
        if (pool->pos == sizeof pool->buf) {
            if (ORVA_CRYPT_RNG(pool->buf, sizeof pool->buf) != 0) return MBEDTLS_ERR_RSA_RNG_FAILED;
            pool->pos = 0;
        }
        const size_t take = len < sizeof pool->buf - pool->pos ? len : sizeof pool->buf - pool->pos;
        std::memcpy(out, pool->buf + pool->pos, take);
        orva::wipe(pool->buf + pool->pos, take);
        pool->pos += take;
        out += take;
        len -= take;
    }
    return 0;
}

enum class Load { ok, file_error, bad_format };

Load load_public(const char *path, PkKey &key) {
    KeyFileBuffer buf;
    if (!read_key_file(path, kPublicKeyFileMax, buf)) return Load::file_error;
    // A public key that does not parse leaves the context empty; the operation
    // then fails with its own code.
    (void)mbedtls_pk_parse_public_key(&key.pk, buf.data, buf.len);
    return Load::ok;
}

Load load_private(const char *path, PkKey &key) {
    KeyFileBuffer buf;
    if (!read_key_file(path, kPrivateKeyFileMax, buf)) return Load::file_error;
    const int ret = mbedtls_pk_parse_key(&key.pk, buf.data, buf.len, nullptr, 0);
    // The high-level part of the code says whether the parser gave up on the format.
    if (ret != 0 && ((-ret) & 0xFF80) == -MBEDTLS_ERR_PK_KEY_INVALID_FORMAT) return Load::bad_format;
    return Load::ok;
}

}  // namespace

extern "C" {

int ORVA_PKCRYPT_pk_encrypt(const char *public_key_path, const unsigned char *input, size_t input_len,
                            unsigned char *output, size_t *output_len, size_t output_size) {
    PkKey key;
    if (load_public(public_key_path, key) == Load::file_error) return ORVA_PKCRYPT_ERR_KEY_FILE;
    mbedtls_rsa_context *rsa = key.rsa();
    if (!rsa || !input || !output || !output_len) return ORVA_PKCRYPT_ERR_ENCRYPT;
    const size_t klen = mbedtls_rsa_get_len(rsa);
    if (output_size < klen || input_len + 11 > klen) return ORVA_PKCRYPT_ERR_ENCRYPT;
    RngPool pool;
    if (mbedtls_rsa_pkcs1_encrypt(rsa, pool_rng, &pool, MBEDTLS_RSA_PUBLIC, input_len, input, output) != 0)
        return ORVA_PKCRYPT_ERR_ENCRYPT;
    *output_len = klen;
    return 0;
}

int ORVA_PKCRYPT_pk_decrypt(const char *private_key_path, const unsigned char *input, size_t input_len,
                            unsigned char *output, size_t *output_len, size_t output_size) {
    PkKey key;
    switch (load_private(private_key_path, key)) {
        case Load::file_error: return ORVA_PKCRYPT_ERR_KEY_FILE;
        case Load::bad_format: return ORVA_PKCRYPT_ERR_KEY_FORMAT;
        case Load::ok: break;
    }
    mbedtls_rsa_context *rsa = key.rsa();
    // The RSA step reads a whole modulus of input: anything else is refused
    // rather than read past.
    if (!rsa || !input || !output || !output_len || input_len != mbedtls_rsa_get_len(rsa))
        return ORVA_PKCRYPT_ERR_DECRYPT;
    RngPool pool;
    size_t olen = 0;
    if (mbedtls_rsa_pkcs1_decrypt(rsa, pool_rng, &pool, MBEDTLS_RSA_PRIVATE, &olen, input, output, output_size) != 0)
        return ORVA_PKCRYPT_ERR_DECRYPT;
    *output_len = olen;
    return 0;
}

int ORVA_PKCRYPT_pk_sign(const char *private_key_path, const unsigned char *hash, size_t hash_len,
                         unsigned char *signature, size_t *signature_len) {
    PkKey key;
    switch (load_private(private_key_path, key)) {
        case Load::file_error: return ORVA_PKCRYPT_ERR_KEY_FILE;
        case Load::bad_format: return ORVA_PKCRYPT_ERR_KEY_FORMAT;
        case Load::ok: break;
    }
    mbedtls_rsa_context *rsa = key.rsa();
    // SHA-256 signatures take exactly a 32-byte hash; a shorter one would be over-read.
    if (!rsa || !hash || hash_len != kSha256Len || !signature || !signature_len) return ORVA_PKCRYPT_ERR_SIGN;
    RngPool pool;
    if (mbedtls_rsa_pkcs1_sign(rsa, pool_rng, &pool, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256,
                               static_cast<unsigned int>(hash_len), hash, signature) != 0)
        return ORVA_PKCRYPT_ERR_SIGN;
    *signature_len = mbedtls_rsa_get_len(rsa);
    return 0;
}

int ORVA_PKCRYPT_pk_verify(const char *public_key_path, const unsigned char *hash, size_t hash_len,
                           const unsigned char *signature, size_t signature_len) {
    PkKey key;
    if (load_public(public_key_path, key) == Load::file_error) return ORVA_PKCRYPT_ERR_KEY_FILE;
    mbedtls_rsa_context *rsa = key.rsa();
    if (!rsa || !hash || hash_len != kSha256Len || !signature || signature_len != mbedtls_rsa_get_len(rsa))
        return ORVA_PKCRYPT_ERR_VERIFY;
    if (mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                 static_cast<unsigned int>(hash_len), hash, signature) != 0)
        return ORVA_PKCRYPT_ERR_VERIFY;
    return 0;
}

}  // extern "C"
