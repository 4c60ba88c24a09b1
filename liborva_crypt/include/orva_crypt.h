/*
 * liborva_crypt-3.0: the terminal's crypto library.
 *
 * Block ciphers (AES, DES, two- and three-key triple DES), SHA-256, HMAC-SHA-256
 * (direct and through a small algorithm-indexed interface), KDF2-SHA-256, Base64,
 * an HMAC_DRBG random generator with its own entropy collector, the key-block key
 * derivation (KBEK/KBMK) and RSA PKCS#1 v1.5 one-call wrappers over key files.
 *
 * Conventions:
 *  - every context is owned by the caller; the library allocates nothing;
 *  - key lengths are in bytes (16/24/32 for AES);
 *  - 0 (or a positive value) is success, failures are the negative codes below;
 *    the public-key wrappers answer positive codes (205, 206, 305, ...);
 *  - the indexed HMAC interface, the DRBG, ORVA_CRYPT_RNG, KDF2 and the public-key
 *    wrappers use process-wide state: callers serialise them, the library takes
 *    no lock.
 */
#ifndef ORVA_CRYPT_H
#define ORVA_CRYPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVA_CRYPT_API __attribute__((visibility("default")))
#else
#define ORVA_CRYPT_API
#endif

/* ------------------------------------------------------------------------ */
/* Error codes                                                              */
/* ------------------------------------------------------------------------ */

/* AES */
#define ORVA_CRYPT_ERR_AES_ENC_NULL            (-10000) /* one-call encryption: null output, input or key */
#define ORVA_CRYPT_ERR_AES_INVALID_LENGTH      (-10001) /* key length, data length, key too short for its type, padded CBC over 256 */
#define ORVA_CRYPT_ERR_AES_ENC_KEY_TYPE        (-10002)
#define ORVA_CRYPT_ERR_AES_ENC_MODE            (-10003)
#define ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE    (-10004)
#define ORVA_CRYPT_ERR_AES_DEC_NULL            (-10005)
#define ORVA_CRYPT_ERR_AES_DEC_KEY_LENGTH      (-10006)
#define ORVA_CRYPT_ERR_AES_DEC_KEY_TYPE        (-10007)
#define ORVA_CRYPT_ERR_AES_DEC_MODE            (-10008)
#define ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE    (-10009)
#define ORVA_CRYPT_ERR_AES_DEC_PADDING         (-10010) /* output length set to 0 */
/* DES / triple DES */
#define ORVA_CRYPT_ERR_DES_INVALID_LENGTH      (-10101)
/* HMAC */
#define ORVA_CRYPT_ERR_HMAC_BAD_INPUT          (-30000) /* indexed interface */
#define ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT   (-30100) /* one-call HMAC-SHA-256 */
/* Random numbers */
#define ORVA_CRYPT_ERR_RNG_NULL                (-40000)
#define ORVA_CRYPT_ERR_RNG_SEED                (-40001)
#define ORVA_CRYPT_ERR_RNG_REQUEST             (-40002)
#define ORVA_CRYPT_ERR_DRBG_REQUEST_TOO_BIG    (-40100)
#define ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG      (-40101)
#define ORVA_CRYPT_ERR_DRBG_ENTROPY_FAILED     (-40103)
/* Base64 */
#define ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL (-50000) /* needed size written to the size argument */
#define ORVA_CRYPT_ERR_BASE64_INVALID_CHAR     (-50001)
/* Public-key wrappers (positive codes) */
#define ORVA_PKCRYPT_ERR_KEY_FILE              205 /* key file cannot be opened/read, or too large */
#define ORVA_PKCRYPT_ERR_KEY_FORMAT            206 /* private key file holds no supported key */
#define ORVA_PKCRYPT_ERR_ENCRYPT               305
#define ORVA_PKCRYPT_ERR_DECRYPT               306
#define ORVA_PKCRYPT_ERR_SIGN                  405
#define ORVA_PKCRYPT_ERR_VERIFY                406

/* ------------------------------------------------------------------------ */
/* Block ciphers                                                            */
/* ------------------------------------------------------------------------ */

#define ORVA_CRYPT_AES_BLOCK_SIZE 16
#define ORVA_CRYPT_DES_BLOCK_SIZE 8

/* Direction for the mode arguments: AES takes nonzero = encrypt, 0 = decrypt;
 * DES/triple-DES CBC takes 1 = encrypt, anything else = decrypt. */
#define ORVA_CRYPT_DECRYPT 0
#define ORVA_CRYPT_ENCRYPT 1

/* Key types of the one-call AES layer (they set the minimum key length; the
 * AES variant follows the key length itself). */
#define ORVA_CRYPT_AES_KEYTYPE_128 0
#define ORVA_CRYPT_AES_KEYTYPE_192 1
#define ORVA_CRYPT_AES_KEYTYPE_256 2
/* Modes of the one-call AES layer. */
#define ORVA_CRYPT_AES_MODE_CBC 0 /* CBC with PKCS#7 padding, at most 255 bytes of input */
#define ORVA_CRYPT_AES_MODE_CFB 1 /* CFB-128, any length */

/* AES key context: an encryption or a decryption schedule (equivalent inverse
 * cipher), by the function that filled it. rk points into buf: do not copy a
 * context by value and use the copy. */
typedef struct {
    int nr;            /* 10, 12 or 14 rounds */
    uint32_t *rk;      /* first round-key word (inside buf) */
    uint32_t buf[68];  /* round-key words */
} ORVA_CRYPT_AES_CTX;

/* DES key context: 16 round subkeys as 32 words, encryption or decryption order. */
typedef struct {
    uint32_t sk[32];
} ORVA_CRYPT_DES_CTX;

/* Triple-DES context: three DES schedules in the order they are applied. */
typedef struct {
    uint32_t sk[96];
} ORVA_CRYPT_DES3_CTX;

/* Low-level AES */
ORVA_CRYPT_API int ORVA_CRYPT_AES_Set_EKey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen);
ORVA_CRYPT_API int ORVA_CRYPT_AES_Set_DKey(ORVA_CRYPT_AES_CTX *ctx, const unsigned char *key, unsigned int keylen);
ORVA_CRYPT_API int ORVA_CRYPT_AES_Block(ORVA_CRYPT_AES_CTX *ctx, int mode, const unsigned char input[16],
                                        unsigned char output[16]);
/* The IV is the chaining value and is updated: consecutive calls continue one chain. */
ORVA_CRYPT_API int ORVA_CRYPT_AES_CBC(ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16],
                                      const unsigned char *input, size_t length, unsigned char *output);
/* CFB-128 in both directions needs an encryption schedule; iv and *iv_off are
 * updated so a stream may be processed in pieces. */
ORVA_CRYPT_API int ORVA_CRYPT_AES_CFB(ORVA_CRYPT_AES_CTX *ctx, int mode, unsigned char iv[16], size_t *iv_off,
                                      const unsigned char *input, size_t length, unsigned char *output);

/* One-call AES. The output length is written, never read as a capacity: the
 * caller provides room for the input length rounded up to the next multiple
 * of 16 (plus 16 when it already is one) for CBC encryption, or the input
 * length for CFB and CBC decryption. */
ORVA_CRYPT_API int ORVA_CRYPT_AES_Encrypt_Core(unsigned char *output, unsigned int *output_len,
                                               const unsigned char *input, unsigned int input_len,
                                               const unsigned char *key, unsigned int key_len, int key_type,
                                               int mode, unsigned char iv[16]);
ORVA_CRYPT_API int ORVA_CRYPT_AES_Decrypt_Core(unsigned char *output, unsigned int *output_len,
                                               const unsigned char *input, unsigned int input_len,
                                               const unsigned char *key, unsigned int key_len, int key_type,
                                               int mode, unsigned char iv[16]);
/* With the library's built-in IV. */
ORVA_CRYPT_API int ORVA_CRYPT_AES_Encrypt(unsigned char *output, unsigned int *output_len,
                                          const unsigned char *input, unsigned int input_len,
                                          const unsigned char *key, unsigned int key_len, int key_type, int mode);
ORVA_CRYPT_API int ORVA_CRYPT_AES_Decrypt(unsigned char *output, unsigned int *output_len,
                                          const unsigned char *input, unsigned int input_len,
                                          const unsigned char *key, unsigned int key_len, int key_type, int mode);
/* With a copy of the caller's IV (16 zero bytes when iv is null); iv is never changed. */
ORVA_CRYPT_API int ORVA_CRYPT_AES_EncryptEx(unsigned char *output, unsigned int *output_len,
                                            const unsigned char *input, unsigned int input_len,
                                            const unsigned char *key, unsigned int key_len, int key_type, int mode,
                                            const unsigned char iv[16]);
ORVA_CRYPT_API int ORVA_CRYPT_AES_DecryptEx(unsigned char *output, unsigned int *output_len,
                                            const unsigned char *input, unsigned int input_len,
                                            const unsigned char *key, unsigned int key_len, int key_type, int mode,
                                            const unsigned char iv[16]);

/* DES and triple DES (parity bits ignored). Two-key: K1||K2, applied K1,K2,K1. */
ORVA_CRYPT_API int ORVA_CRYPT_DES_Set_EKey(ORVA_CRYPT_DES_CTX *ctx, const unsigned char key[8]);
ORVA_CRYPT_API int ORVA_CRYPT_DES_Set_DKey(ORVA_CRYPT_DES_CTX *ctx, const unsigned char key[8]);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_Set_EKey2(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[16]);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_Set_DKey2(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[16]);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_Set_EKey3(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[24]);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_Set_DKey3(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char key[24]);
ORVA_CRYPT_API int ORVA_CRYPT_DES_Block(ORVA_CRYPT_DES_CTX *ctx, const unsigned char input[8], unsigned char output[8]);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_Block(ORVA_CRYPT_DES3_CTX *ctx, const unsigned char input[8],
                                         unsigned char output[8]);
/* DES CBC continues the chain through iv; triple-DES CBC leaves iv untouched
 * (every call starts from the same IV). */
ORVA_CRYPT_API int ORVA_CRYPT_DES_CBC(ORVA_CRYPT_DES_CTX *ctx, int mode, unsigned char iv[8],
                                      const unsigned char *input, size_t length, unsigned char *output);
ORVA_CRYPT_API int ORVA_CRYPT_DES3_CBC(ORVA_CRYPT_DES3_CTX *ctx, int mode, const unsigned char iv[8],
                                       const unsigned char *input, size_t length, unsigned char *output);
ORVA_CRYPT_API int ORVA_CRYPT_DES_Key_Set_Parity(unsigned char key[8]);
ORVA_CRYPT_API int ORVA_CRYPT_DES_Key_Check_Parity(const unsigned char key[8]);  /* 0 or -1 */
ORVA_CRYPT_API int ORVA_CRYPT_DES_Key_Check_Weak(const unsigned char key[8]);    /* -1 weak/semi-weak, else 0 */

/* ------------------------------------------------------------------------ */
/* SHA-256, HMAC, KDF2, Base64                                              */
/* ------------------------------------------------------------------------ */

typedef struct {
    uint32_t total[2];         /* bytes hashed: low, high */
    uint32_t state[8];         /* chaining words */
    unsigned char buffer[64];  /* partial block */
} ORVA_CRYPT_SHA256_CTX;

typedef struct {
    ORVA_CRYPT_SHA256_CTX sha;
    unsigned char ipad[64];    /* key XOR 0x36 */
    unsigned char opad[64];    /* key XOR 0x5C */
} ORVA_CRYPT_HMAC_SHA256_CTX;

ORVA_CRYPT_API void ORVA_CRYPT_HASH_SHA256_Init(ORVA_CRYPT_SHA256_CTX *ctx);
ORVA_CRYPT_API void ORVA_CRYPT_HASH_SHA256_Update(ORVA_CRYPT_SHA256_CTX *ctx, const unsigned char *data,
                                                  uint32_t length);
ORVA_CRYPT_API void ORVA_CRYPT_HASH_SHA256_Final(ORVA_CRYPT_SHA256_CTX *ctx, unsigned char output[32]);
ORVA_CRYPT_API int ORVA_CRYPT_HASH_SHA256(const unsigned char *data, uint32_t length, unsigned char output[32]);

ORVA_CRYPT_API void ORVA_CRYPT_HMAC_SHA256_Init(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, const unsigned char *key,
                                                uint32_t key_len);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_SHA256_Update(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, const unsigned char *data,
                                                  uint32_t length);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_SHA256_Final(ORVA_CRYPT_HMAC_SHA256_CTX *ctx, unsigned char output[32]);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_SHA256_Reset(ORVA_CRYPT_HMAC_SHA256_CTX *ctx);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_SHA256(const unsigned char *key, uint32_t key_len, const unsigned char *data,
                                          uint32_t data_len, unsigned char output[32]);

/* Indexed HMAC: algorithm 0 is HMAC-SHA-256, slots 1..254 are empty. Every
 * handle for algorithm 0 points to the library's single static context. */
#define ORVA_CRYPT_HMAC_ALG_SHA256 0
#define ORVA_CRYPT_HMAC_MAX_ALG    254

typedef struct {
    int alg;     /* algorithm index */
    void *ctx;   /* that algorithm's context */
} ORVA_CRYPT_HMAC_HANDLE;

typedef struct {
    int id;            /* algorithm identifier */
    int digest_len;    /* bytes */
    void (*init)(void *ctx, const unsigned char *key, uint32_t key_len);
    void (*update)(void *ctx, const unsigned char *data, uint32_t length);
    void (*final)(void *ctx, unsigned char *output);
    void (*reset)(void *ctx);
    int (*mac)(const unsigned char *key, uint32_t key_len, const unsigned char *data, uint32_t data_len,
               unsigned char *output);
    void *(*create)(void);
    void (*destroy)(void *ctx);
} ORVA_CRYPT_HMAC_DESC;

ORVA_CRYPT_API extern const ORVA_CRYPT_HMAC_DESC hmac_sha256;
ORVA_CRYPT_API extern const ORVA_CRYPT_HMAC_DESC *const hmac_desc_list[255];

ORVA_CRYPT_API int ORVA_CRYPT_HMAC_CTX_Create(ORVA_CRYPT_HMAC_HANDLE *handle, int alg);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_CTX_Destroy(ORVA_CRYPT_HMAC_HANDLE *handle);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_Init(ORVA_CRYPT_HMAC_HANDLE *handle, const unsigned char *key, uint32_t key_len);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_Update(ORVA_CRYPT_HMAC_HANDLE *handle, const unsigned char *data,
                                         uint32_t length);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_Final(ORVA_CRYPT_HMAC_HANDLE *handle, unsigned char *output,
                                        uint32_t *output_len);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_Reset(ORVA_CRYPT_HMAC_HANDLE *handle);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC(int alg, const unsigned char *key, uint32_t key_len, const unsigned char *data,
                                   uint32_t data_len, unsigned char *output, uint32_t *output_len);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_GET_DIGEST_LEN(int alg);

/* KDF2 (ISO/IEC 18033-2) over SHA-256: writes exactly *output_len bytes and
 * returns output, or null when nothing could be produced (wanted length 0). */
ORVA_CRYPT_API unsigned char *ORVA_CRYPT_KDF2_SHA256(const unsigned char *secret, uint32_t secret_len,
                                                     unsigned char *output, uint32_t *output_len);

/* Base64 (RFC 4648, standard alphabet). Encode writes a terminating NUL and sets
 * *dst_size to the number of characters; decode skips CR LF and lone LF. On
 * ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL the needed size is in *dst_size. */
ORVA_CRYPT_API int ORVA_CRYPT_Base64_Encode(unsigned char *dst, size_t *dst_size, const unsigned char *src,
                                            size_t src_len);
ORVA_CRYPT_API int ORVA_CRYPT_Base64_Decode(unsigned char *dst, size_t *dst_size, const unsigned char *src,
                                            size_t src_len);

/* ------------------------------------------------------------------------ */
/* Random numbers (HMAC_DRBG, SP 800-90A)                                   */
/* ------------------------------------------------------------------------ */

#define ORVA_CRYPT_DRBG_MAX_REQUEST    1024
#define ORVA_CRYPT_DRBG_MAX_INPUT      256
#define ORVA_CRYPT_DRBG_MAX_SEED_INPUT 384
#define ORVA_CRYPT_DRBG_RESEED_INTERVAL 10000

/* Entropy source: fills buf with len bytes, 0 on success. */
typedef int (*ORVA_CRYPT_ENTROPY_FN)(void *entropy_ctx, unsigned char *buf, size_t len);

typedef struct {
    ORVA_CRYPT_HMAC_HANDLE hmac;       /* its key is the DRBG key K */
    unsigned char V[64];               /* first digest-length bytes used */
    int reseed_counter;
    int entropy_len;
    int prediction_resistance;
    int reseed_interval;
    ORVA_CRYPT_ENTROPY_FN f_entropy;
    void *p_entropy;
} ORVA_CRYPT_HMAC_DRBG_CTX;

ORVA_CRYPT_API int ORVA_CRYPT_HMAC_DRBG_Init(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int alg, ORVA_CRYPT_ENTROPY_FN f_entropy,
                                            void *p_entropy, const unsigned char *custom, size_t custom_len);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_DRBG_Reseed(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, const unsigned char *additional,
                                              size_t additional_len);
/* Returns 0, or the indexed HMAC interface's error. */
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_DRBG_Update(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, const unsigned char *data,
                                              size_t length);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_DRBG_Random_With_Add(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, unsigned char *output,
                                                       size_t output_len, const unsigned char *additional,
                                                       size_t additional_len);
ORVA_CRYPT_API int ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, unsigned char *output,
                                                          size_t output_len);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int resistance);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_DRBG_Set_Entropy_Len(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int length);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_DRBG_Set_Reseed_Interval(ORVA_CRYPT_HMAC_DRBG_CTX *ctx, int interval);
ORVA_CRYPT_API void ORVA_CRYPT_HMAC_DRBG_Destroy(ORVA_CRYPT_HMAC_DRBG_CTX *ctx);

/* The library's entropy source (entropy_ctx unused); never fails. */
ORVA_CRYPT_API int ORVA_CRYPT_Get_SHA256_Entropy_Data(void *entropy_ctx, unsigned char *output, size_t length);
/* One-call random bytes, at most 1024 per call. Not reentrant. */
ORVA_CRYPT_API int ORVA_CRYPT_RNG(unsigned char *output, size_t length);

/* ------------------------------------------------------------------------ */
/* Key-block key derivation (TR-31 version "B" binding, two-key TDES KBPK)  */
/* ------------------------------------------------------------------------ */

ORVA_CRYPT_API void ORVA_X9TR31_XOR(const unsigned char *input, size_t length, unsigned char *inout);
ORVA_CRYPT_API void ORVA_X9TR31_leftBitShift(const unsigned char *input, size_t length, unsigned char *output);
ORVA_CRYPT_API void ORVA_X9TR31_GetSubKey(const unsigned char kbpk[16], unsigned char k1[8], unsigned char k2[8],
                                          int force);
ORVA_CRYPT_API void ORVA_X9TR31_GetKeyBlockEncryptionKey(const unsigned char kbpk[16], const unsigned char k1[8],
                                                         unsigned char kbek[16]);
ORVA_CRYPT_API void ORVA_X9TR31_GetKeyBlockMACKey(const unsigned char kbpk[16], const unsigned char k1[8],
                                                  unsigned char kbmk[16]);
ORVA_CRYPT_API void ORVA_X9TR31_Get_Enc_Mac_Key(const unsigned char kbpk[16], unsigned char kbek[16],
                                                unsigned char kbmk[16]);

/* ------------------------------------------------------------------------ */
/* RSA PKCS#1 v1.5 over PEM key files (one operation at a time per process)  */
/* ------------------------------------------------------------------------ */

/* Public key file (SubjectPublicKeyInfo); *output_len is set to the key size;
 * output_size must be at least the key size. */
ORVA_CRYPT_API int ORVA_PKCRYPT_pk_encrypt(const char *public_key_path, const unsigned char *input,
                                           size_t input_len, unsigned char *output, size_t *output_len,
                                           size_t output_size);
/* Private key file (PKCS#1 or unencrypted PKCS#8). */
ORVA_CRYPT_API int ORVA_PKCRYPT_pk_decrypt(const char *private_key_path, const unsigned char *input,
                                           size_t input_len, unsigned char *output, size_t *output_len,
                                           size_t output_size);
/* SHA-256 signature over a 32-byte hash; signature holds the key size (up to 512 bytes). */
ORVA_CRYPT_API int ORVA_PKCRYPT_pk_sign(const char *private_key_path, const unsigned char *hash, size_t hash_len,
                                        unsigned char *signature, size_t *signature_len);
ORVA_CRYPT_API int ORVA_PKCRYPT_pk_verify(const char *public_key_path, const unsigned char *hash, size_t hash_len,
                                          const unsigned char *signature, size_t signature_len);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_CRYPT_H */
