// The algorithm-indexed HMAC interface of liborva_crypt-3.0. A handle carries
// an algorithm index and that algorithm's context; the table `hmac_desc_list`
// has 255 slots of which only slot 0 (HMAC-SHA-256) is filled. The DRBG
// (hmac_drbg.cpp) is built on this interface. Every handle for algorithm 0
// points to the same static context, so one indexed computation at a time in
// the process; callers serialise.
#include "orva_crypt.h"

extern "C" {

const ORVA_CRYPT_HMAC_DESC *const hmac_desc_list[255] = {&hmac_sha256};

}  // extern "C"

namespace {

// The descriptor for an index, or null for an index out of range or an empty slot.
const ORVA_CRYPT_HMAC_DESC *desc_for(int alg) {
    if (alg < 0 || alg > ORVA_CRYPT_HMAC_MAX_ALG) return nullptr;
    return hmac_desc_list[alg];
}

// The descriptor of a usable handle, or null.
const ORVA_CRYPT_HMAC_DESC *handle_desc(const ORVA_CRYPT_HMAC_HANDLE *handle) {
    if (!handle || !handle->ctx) return nullptr;
    return desc_for(handle->alg);
}

}  // namespace

extern "C" {

int ORVA_CRYPT_HMAC_CTX_Create(ORVA_CRYPT_HMAC_HANDLE *handle, int alg) {
    const ORVA_CRYPT_HMAC_DESC *d = desc_for(alg);
    if (!handle || !d) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    handle->alg = alg;
    handle->ctx = d->create();
    return 0;
}

void ORVA_CRYPT_HMAC_CTX_Destroy(ORVA_CRYPT_HMAC_HANDLE *handle) {
    if (!handle) return;
    const ORVA_CRYPT_HMAC_DESC *d = desc_for(handle->alg);
    if (d) d->destroy(handle->ctx);
}

int ORVA_CRYPT_HMAC_Init(ORVA_CRYPT_HMAC_HANDLE *handle, const unsigned char *key, uint32_t key_len) {
    const ORVA_CRYPT_HMAC_DESC *d = handle_desc(handle);
    if (!d || !key) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    d->init(handle->ctx, key, key_len);
    return 0;
}

int ORVA_CRYPT_HMAC_Update(ORVA_CRYPT_HMAC_HANDLE *handle, const unsigned char *data, uint32_t length) {
    const ORVA_CRYPT_HMAC_DESC *d = handle_desc(handle);
    if (!d || !data) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    d->update(handle->ctx, data, length);
    return 0;
}

int ORVA_CRYPT_HMAC_Final(ORVA_CRYPT_HMAC_HANDLE *handle, unsigned char *output, uint32_t *output_len) {
    const ORVA_CRYPT_HMAC_DESC *d = handle_desc(handle);
    // A null length pointer would be written through: refused like a null output.
    if (!d || !output || !output_len) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    d->final(handle->ctx, output);
    *output_len = static_cast<uint32_t>(d->digest_len);
    return 0;
}

int ORVA_CRYPT_HMAC_Reset(ORVA_CRYPT_HMAC_HANDLE *handle) {
    const ORVA_CRYPT_HMAC_DESC *d = handle_desc(handle);
    if (!d) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    d->reset(handle->ctx);
    return 0;
}

int ORVA_CRYPT_HMAC(int alg, const unsigned char *key, uint32_t key_len, const unsigned char *data,
                    uint32_t data_len, unsigned char *output, uint32_t *output_len) {
    const ORVA_CRYPT_HMAC_DESC *d = desc_for(alg);
    if (!d) return ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
    const int ret = d->mac(key, key_len, data, data_len, output);
    if (output_len) *output_len = static_cast<uint32_t>(d->digest_len);
    return ret;
}

int ORVA_CRYPT_HMAC_GET_DIGEST_LEN(int alg) {
    const ORVA_CRYPT_HMAC_DESC *d = desc_for(alg);
    return d ? d->digest_len : ORVA_CRYPT_ERR_HMAC_BAD_INPUT;
}

}  // extern "C"
