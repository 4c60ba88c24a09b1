// HMAC-SHA-256 (RFC 2104) for liborva_crypt-3.0: the direct functions on a
// caller's context, the one-call MAC, and the algorithm descriptor
// `hmac_sha256` that the indexed interface (hmac.cpp) dispatches to. The
// descriptor's create operation hands out the library's single static
// HMAC-SHA-256 context; every indexed handle shares it (callers serialise).
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

// The one HMAC-SHA-256 context of the indexed interface.
ORVA_CRYPT_HMAC_SHA256_CTX g_shared_ctx;

void desc_init(void *ctx, const unsigned char *key, uint32_t key_len) {
    ORVA_CRYPT_HMAC_SHA256_Init(static_cast<ORVA_CRYPT_HMAC_SHA256_CTX *>(ctx), key, key_len);
}
void desc_update(void *ctx, const unsigned char *data, uint32_t length) {
    ORVA_CRYPT_HMAC_SHA256_Update(static_cast<ORVA_CRYPT_HMAC_SHA256_CTX *>(ctx), data, length);
}
void desc_final(void *ctx, unsigned char *output) {
    ORVA_CRYPT_HMAC_SHA256_Final(static_cast<ORVA_CRYPT_HMAC_SHA256_CTX *>(ctx), output);
}
void desc_reset(void *ctx) { ORVA_CRYPT_HMAC_SHA256_Reset(static_cast<ORVA_CRYPT_HMAC_SHA256_CTX *>(ctx)); }
void *desc_create() { return &g_shared_ctx; }
void desc_destroy(void *ctx) {
    if (ctx) orva::wipe(ctx, sizeof(ORVA_CRYPT_HMAC_SHA256_CTX));
}

}  // namespace

extern "C" {

const ORVA_CRYPT_HMAC_DESC hmac_sha256 = {
    ORVA_CRYPT_HMAC_ALG_SHA256, 32, desc_init, desc_update, desc_final, desc_reset, ORVA_CRYPT_HMAC_SHA256,
    desc_create, desc_destroy,
};

void ORVA_CRYPT_HMAC_SHA256_Init(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, const unsigned char *key, uint32_t key_len) {
    unsigned char k[64] = {0};
    if (key_len > 64) {
        ORVA_CRYPT_HASH_SHA256(key, key_len, k);
    } else if (key_len) {
        std::memcpy(k, key, key_len);
    }
    for (int i = 0; i < 64; ++i) {
        ctx->ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
        ctx->opad[i] = static_cast<unsigned char>(k[i] ^ 0x5C);
    }
    orva::wipe(k, sizeof k);
    ORVA_CRYPT_HASH_SHA256_Init(&ctx->sha);
    ORVA_CRYPT_HASH_SHA256_Update(&ctx->sha, ctx->ipad, 64);
}

void ORVA_CRYPT_HMAC_SHA256_Update(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, const unsigned char *data, uint32_t length) {
    ORVA_CRYPT_HASH_SHA256_Update(&ctx->sha, data, length);
}

void ORVA_CRYPT_HMAC_SHA256_Final(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, unsigned char output[32]) {
    unsigned char inner[32];
    ORVA_CRYPT_HASH_SHA256_Final(&ctx->sha, inner);
    ORVA_CRYPT_HASH_SHA256_Init(&ctx->sha);
    ORVA_CRYPT_HASH_SHA256_Update(&ctx->sha, ctx->opad, 64);
    ORVA_CRYPT_HASH_SHA256_Update(&ctx->sha, inner, 32);
    ORVA_CRYPT_HASH_SHA256_Final(&ctx->sha, output);
    orva::wipe(inner, sizeof inner);
}

void ORVA_CRYPT_HMAC_SHA256_Reset(ORVA_CRYPT_HMAC_SHA256_CTX *ctx) {
    ORVA_CRYPT_HASH_SHA256_Init(&ctx->sha);
    ORVA_CRYPT_HASH_SHA256_Update(&ctx->sha, ctx->ipad, 64);
}

int ORVA_CRYPT_HMAC_SHA256(const unsigned char *key, uint32_t key_len, const unsigned char *data, uint32_t data_len,
                           unsigned char output[32]) {
    if (!key || !data || !output) return ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT;
    ORVA_CRYPT_HMAC_SHA256_CTX ctx;
    ORVA_CRYPT_HMAC_SHA256_Init(&ctx, key, key_len);
    ORVA_CRYPT_HMAC_SHA256_Update(&ctx, data, data_len);
    ORVA_CRYPT_HMAC_SHA256_Final(&ctx, output);
    orva::wipe_object(ctx);
    return 0;
}

}  // extern "C"
