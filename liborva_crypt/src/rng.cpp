// ORVA_CRYPT_RNG: one-call random bytes for the program's key store and the
// DUKPT library (session keys, challenges, key material). Each call seeds a
// fresh HMAC_DRBG on the stack from the library's entropy source, with
// prediction resistance, and generates twice; the second result is returned.
// Uses the static HMAC context: callers serialise.
#include "internal.h"
#include "orva_crypt.h"

extern "C" {

int ORVA_CRYPT_RNG(unsigned char *output, size_t length) {
    if (!output) return ORVA_CRYPT_ERR_RNG_NULL;
    ORVA_CRYPT_HMAC_DRBG_CTX drbg;
    int ret = ORVA_CRYPT_HMAC_DRBG_Init(&drbg, ORVA_CRYPT_HMAC_ALG_SHA256, ORVA_CRYPT_Get_SHA256_Entropy_Data,
                                        nullptr, nullptr, 0);
    if (ret != 0) {
        ret = ORVA_CRYPT_ERR_RNG_SEED;
    } else {
        ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance(&drbg, 1);
        if (ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, output, length) != 0 ||
            ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, output, length) != 0)
            ret = ORVA_CRYPT_ERR_RNG_REQUEST;
    }
    // Destroyed on every path, failures included, so no key state outlives the call.
    ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
    return ret;
}

}  // extern "C"
