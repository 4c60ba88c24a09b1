// HMAC_DRBG (SP 800-90A) for liborva_crypt-3.0 on the indexed HMAC interface.
// The state is the caller's, but its HMAC handle points to the library's
// single static HMAC context: one DRBG at a time per process, callers
// serialise. Used by ORVA_CRYPT_RNG (rng.cpp) and available to callers that
// bring their own entropy function.
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

constexpr size_t kSeedBuffer = ORVA_CRYPT_DRBG_MAX_SEED_INPUT;

int digest_len(const ORVA_CRYPT_HMAC_DRBG_CTX *ctx) { return ORVA_CRYPT_HMAC_GET_DIGEST_LEN(ctx->hmac.alg); }

// V = HMAC(K, V) under the key currently installed in the handle.
int refresh_v(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, uint32_t n) {
    uint32_t out_len = 0;
    int ret = ORVA_CRYPT_HMAC_Reset(&ctx->hmac);
    if (ret == 0) ret = ORVA_CRYPT_HMAC_Update(&ctx->hmac, ctx->V, n);
    if (ret == 0) ret = ORVA_CRYPT_HMAC_Final(&ctx->hmac, ctx->V, &out_len);
    return ret;
}

}  // namespace

extern "C" {

int ORVA_CRYPT_HMAC_DRBG_Update(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, const unsigned char *data, size_t length) {
    const int dl = digest_len(ctx);
    if (dl <= 0) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    const uint32_t n = static_cast<uint32_t>(dl);
    const bool has_data = data && length;
    const int rounds = has_data ? 2 : 1;
    unsigned char k[64];
    int ret = 0;
    for (int r = 0; r < rounds && ret == 0; ++r) {
        const unsigned char sep = static_cast<unsigned char>(r);
        uint32_t out_len = 0;
        // K = HMAC(K, V || sep || data)
        ret = ORVA_CRYPT_HMAC_Reset(&ctx->hmac);
        if (ret == 0) ret = ORVA_CRYPT_HMAC_Update(&ctx->hmac, ctx->V, n);
        if (ret == 0) ret = ORVA_CRYPT_HMAC_Update(&ctx->hmac, &sep, 1);
        if (ret == 0 && has_data) ret = ORVA_CRYPT_HMAC_Update(&ctx->hmac, data, static_cast<uint32_t>(length));
        if (ret == 0) ret = ORVA_CRYPT_HMAC_Final(&ctx->hmac, k, &out_len);
        if (ret == 0) ret = ORVA_CRYPT_HMAC_Init(&ctx->hmac, k, n);
        // V = HMAC(K, V)
        if (ret == 0) ret = refresh_v(ctx, n);
    }
    orva::wipe(k, sizeof k);
    return ret;
}

int ORVA_CRYPT_HMAC_DRBG_Reseed(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, const unsigned char *additional,
                                size_t additional_len) {
    if (additional_len > ORVA_CRYPT_DRBG_MAX_INPUT || ctx->entropy_len < 0 ||
        static_cast<size_t>(ctx->entropy_len) + additional_len > kSeedBuffer)
        return ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG;
    // Without an entropy function there is nothing to reseed from.
    if (!ctx->f_entropy) return ORVA_CRYPT_ERR_DRBG_ENTROPY_FAILED;

    unsigned char seed[kSeedBuffer];
    size_t seed_len = static_cast<size_t>(ctx->entropy_len);
    std::memset(seed, 0, sizeof seed);
    if (ctx->f_entropy(ctx->p_entropy, seed, seed_len) != 0) {
        orva::wipe(seed, sizeof seed);
        return ORVA_CRYPT_ERR_DRBG_ENTROPY_FAILED;
    }
    if (additional && additional_len) {
        std::memcpy(seed + seed_len, additional, additional_len);
        seed_len += additional_len;
    }
    const int ret = ORVA_CRYPT_HMAC_DRBG_Update(ctx, seed, seed_len);
    orva::wipe(seed, sizeof seed);
    if (ret != 0) return ret;
    ctx->reseed_counter = 1;
    return 0;
}

int ORVA_CRYPT_HMAC_DRBG_Init(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int alg, ORVA_CRYPT_ENTROPY_FN f_entropy,
                              void *p_entropy, const unsigned char *custom, size_t custom_len) {
    std::memset(ctx, 0, sizeof *ctx);
    int ret = ORVA_CRYPT_HMAC_CTX_Create(&ctx->hmac, alg);
    if (ret != 0) return ret;
    const int n = digest_len(ctx);
    if (n <= 0 || n > 64) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;

    unsigned char zero_key[64] = {0};
    ret = ORVA_CRYPT_HMAC_Init(&ctx->hmac, zero_key, static_cast<uint32_t>(n));
    if (ret != 0) return ret;
    std::memset(ctx->V, 0x01, static_cast<size_t>(n));

    ctx->f_entropy = f_entropy;
    ctx->p_entropy = p_entropy;
    ctx->reseed_interval = ORVA_CRYPT_DRBG_RESEED_INTERVAL;

    // Entropy plus nonce for the first seeding: 3/2 of the security strength.
    ctx->entropy_len = n <= 20 ? 24 : n <= 28 ? 36 : 48;
    ret = ORVA_CRYPT_HMAC_DRBG_Reseed(ctx, custom, custom_len);
    if (ret != 0) return ret;
    ctx->entropy_len = n <= 20 ? 16 : n <= 28 ? 24 : 32;
    return 0;
}

int ORVA_CRYPT_HMAC_DRBG_Random_With_Add(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, unsigned char *output, size_t output_len,
                                         const unsigned char *additional, size_t additional_len) {
    if (output_len > ORVA_CRYPT_DRBG_MAX_REQUEST) return ORVA_CRYPT_ERR_DRBG_REQUEST_TOO_BIG;
    if (additional_len > ORVA_CRYPT_DRBG_MAX_INPUT) return ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG;
    const int dl = digest_len(ctx);
    if (dl <= 0) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    const uint32_t n = static_cast<uint32_t>(dl);
    if (output_len && !output) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;

    int ret;
    if (ctx->f_entropy && (ctx->prediction_resistance || ctx->reseed_counter > ctx->reseed_interval)) {
        ret = ORVA_CRYPT_HMAC_DRBG_Reseed(ctx, additional, additional_len);
        if (ret != 0) return ret;
        additional_len = 0;  // consumed by the reseed
    } else if (additional && additional_len) {
        ret = ORVA_CRYPT_HMAC_DRBG_Update(ctx, additional, additional_len);
        if (ret != 0) return ret;
    }

    size_t left = output_len;
    unsigned char *p = output;
    while (left) {
        ret = refresh_v(ctx, n);
        if (ret != 0) return ret;
        const size_t take = left < n ? left : n;
        std::memcpy(p, ctx->V, take);
        p += take;
        left -= take;
    }

    ret = ORVA_CRYPT_HMAC_DRBG_Update(ctx, additional, additional_len);
    if (ret != 0) return ret;
    ctx->reseed_counter++;
    return 0;
}

int ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, unsigned char *output,
                                            size_t output_len) {
    return ORVA_CRYPT_HMAC_DRBG_Random_With_Add(ctx, output, output_len, nullptr, 0);
}

void ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int resistance) {
    ctx->prediction_resistance = resistance;
}

void ORVA_CRYPT_HMAC_DRBG_Set_Entropy_Len(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int length) { ctx->entropy_len = length; }

void ORVA_CRYPT_HMAC_DRBG_Set_Reseed_Interval(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int interval) {
    ctx->reseed_interval = interval;
}

void ORVA_CRYPT_HMAC_DRBG_Destroy(ORVA_CRYPT_HMAC_DRBG_CTX *ctx) {
    if (!ctx) return;
    ORVA_CRYPT_HMAC_CTX_Destroy(&ctx->hmac);
    // V is as secret as K: the whole state goes.
    orva::wipe_object(*ctx);
}

}  // extern "C"
