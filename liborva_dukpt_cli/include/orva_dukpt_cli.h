/*
 * liborva_dukpt_cli-3.0: the terminal's DUKPT client library.
 *
 * The originating-device side of triple-DES DUKPT (ANSI X9.24-1:2009,
 * Annex A) with one DUKPT state per process in static registers, its
 * 542-byte text form (future key info) that the program stores between
 * transactions, a one-call "encrypt with the next data key", and the messages
 * of two authentication schemes: the public-key key exchange that delivers
 * the initial key, and a symmetric challenge/response/token scheme.
 *
 * Conventions:
 *  - every buffer belongs to the caller and is only borrowed for the call;
 *  - 0 is success, failures are the negative codes below;
 *  - nothing here is reentrant: the DUKPT registers are process-wide and the
 *    crypto library's random generator, indexed HMAC, KDF2 and public-key
 *    functions are not reentrant either. Callers serialise; no lock is taken.
 *
 * Settings (secrets are never built into the library):
 *  - the 16-byte export secret protects the registers in the future key info
 *    (export, import, ORVA_DUKPT_AES_Encrypt);
 *  - the 16-byte pre-shared key (PSK) of the symmetric scheme.
 * The program supplies both once at start, either by reading its settings
 * file with ORVA_DUKPT_Load_Settings() or by handing the values to
 * ORVA_DUKPT_Set_Export_Secret() / ORVA_DUKPT_Set_PSK(). A function that
 * needs a secret that was not set answers ORVA_DUKPT_ERR_NO_EXPORT_SECRET or
 * ORVA_DUKPT_ERR_NO_PSK; an all-zero key is never used in its place.
 *
 * Settings file (kept under /kvlpro/ORva, owned by the program's user and
 * readable by it only, mode 0600), lines of NAME=VALUE, '#' starts a comment:
 *     DUKPT_EXPORT_SECRET=<32 hex digits>
 *     DUKPT_PSK=<32 hex digits>
 */
#ifndef ORVA_DUKPT_CLI_H
#define ORVA_DUKPT_CLI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVA_DUKPT_API __attribute__((visibility("default")))
#else
#define ORVA_DUKPT_API
#endif

/* ------------------------------------------------------------------------ */
/* Sizes                                                                    */
/* ------------------------------------------------------------------------ */

#define ORVA_DUKPT_KSN_LEN          10
#define ORVA_DUKPT_KEY_LEN          16
#define ORVA_DUKPT_RECORD_LEN       98  /* output record of Request PIN Entry */
#define ORVA_DUKPT_FUTURE_KEY_INFO  542 /* exported state text */
#define ORVA_DUKPT_SECRET_LEN       16  /* export secret and PSK */

/* Offsets in the 98-byte output record. */
#define ORVA_DUKPT_REC_KSN          0
#define ORVA_DUKPT_REC_PIN_BLOCK    10
#define ORVA_DUKPT_REC_PIN_KEY      18
#define ORVA_DUKPT_REC_MAC_REQ_KEY  34
#define ORVA_DUKPT_REC_MAC_RESP_KEY 50
#define ORVA_DUKPT_REC_DATA_REQ_KEY 66
#define ORVA_DUKPT_REC_DATA_RESP_KEY 82

/* Flags of Request PIN Entry. */
#define ORVA_DUKPT_FLAG_PIN  1 /* build and encrypt the PIN block, give the PIN key */
#define ORVA_DUKPT_FLAG_MAC  2 /* MAC request and response keys */
#define ORVA_DUKPT_FLAG_DATA 4 /* data request and response keys */

/* ------------------------------------------------------------------------ */
/* Error codes                                                              */
/* ------------------------------------------------------------------------ */

/* DUKPT registers */
#define ORVA_DUKPT_ERR_NULL               (-101000) /* Load Initial Key: key or serial number null */
#define ORVA_DUKPT_ERR_LENGTH             (-101001) /* serial number under 10 or key under 16 bytes */
#define ORVA_DUKPT_ERR_PIN_PAN_NULL       (-101002) /* Request PIN Entry: PIN, PAN or record null */
#define ORVA_DUKPT_ERR_PAN_LENGTH         (-101003) /* PAN under 13 digits */
#define ORVA_DUKPT_ERR_KDF                (-101004) /* the export key could not be derived */
#define ORVA_DUKPT_ERR_NO_EXPORT_SECRET   (-101010) /* the export secret setting is missing */
#define ORVA_DUKPT_ERR_SETTING            (-101011) /* a setting value has the wrong length */
#define ORVA_DUKPT_ERR_SETTINGS_FILE      (-101012) /* settings file missing or unreadable */
#define ORVA_DUKPT_ERR_SETTINGS_ACCESS    (-101013) /* settings file readable or writable by others,
                                                      or owned by another user */
#define ORVA_DUKPT_ERR_SETTINGS_FORMAT    (-101014) /* bad line or value in the settings file */
#define ORVA_DUKPT_ERR_EXHAUSTED          (-3000008) /* no key left (counter at its end) */
#define ORVA_DUKPT_ERR_LIFETIME           (-3000009) /* life-time warning: keys delivered */
#define ORVA_DUKPT_ERR_HEX                (-1)       /* ORVA_DUKPT_HexToByte: bad character */

/* Public-key key exchange, first step. RSA wrapper codes come back as
 * -(1000000 + code), random-number and hash errors as code - 1000000. */
#define ORVA_DUKPT_ERR_PKA_START_LENGTH   (-1000001)
#define ORVA_DUKPT_ERR_PKA_START_NULL     (-1000002)
#define ORVA_DUKPT_ERR_PKA_START_HEX      (-1000003)
/* Public-key key exchange, second step. Before the MAC check, AES errors come
 * as code - 2000000. After a good MAC, every failure (padding, serial number,
 * key length byte, hash, decryption) answers ORVA_DUKPT_ERR_PKA_END_KSN, so the
 * answer tells nothing about the plaintext; the codes -2000006 and -2000007
 * stay defined but are no longer returned. */
#define ORVA_DUKPT_ERR_PKA_END_LENGTH     (-2000001)
#define ORVA_DUKPT_ERR_PKA_END_NULL       (-2000002)
#define ORVA_DUKPT_ERR_PKA_END_HEX        (-2000003)
#define ORVA_DUKPT_ERR_PKA_END_MAC        (-2000004)
#define ORVA_DUKPT_ERR_PKA_END_KSN        (-2000005)
#define ORVA_DUKPT_ERR_PKA_END_KEY_LENGTH (-2000006)
#define ORVA_DUKPT_ERR_PKA_END_HASH       (-2000007)
/* The transport key R is not the one the last good first step made: all
 * zero, never handed out, replaced by a newer first step, or already used by
 * a second step that delivered a key. Nothing is derived from it. */
#define ORVA_DUKPT_ERR_PKA_END_STATE      (-2000008)

/* Symmetric scheme */
#define ORVA_DUKPT_ERR_TEMPKEY_NULL       (-100000)
#define ORVA_DUKPT_ERR_TEMPKEY_LENGTH     (-100001)
#define ORVA_DUKPT_ERR_TEMPKEY_KDF        (-100002)
#define ORVA_DUKPT_ERR_CHALLENGE_NULL     (-100003)
#define ORVA_DUKPT_ERR_CHALLENGE_LENGTH   (-100004)
#define ORVA_DUKPT_ERR_VCHALLENGE_NULL    (-100005)
#define ORVA_DUKPT_ERR_VCHALLENGE_LENGTH  (-100006)
#define ORVA_DUKPT_ERR_MISMATCH           (-100007) /* HMAC or X does not match */
#define ORVA_DUKPT_ERR_RESPONSE_NULL      (-100008)
#define ORVA_DUKPT_ERR_RESPONSE_LENGTH    (-100009)
#define ORVA_DUKPT_ERR_VRESPONSE_NULL     (-100010)
#define ORVA_DUKPT_ERR_VRESPONSE_LENGTH   (-100011)
#define ORVA_DUKPT_ERR_TOKENCS_NULL       (-100103)
#define ORVA_DUKPT_ERR_TOKENCS_LENGTH     (-100104)
#define ORVA_DUKPT_ERR_VTOKENCS_NULL      (-100105)
#define ORVA_DUKPT_ERR_VTOKENCS_LENGTH    (-100106) /* also a time window of 0 or less */
#define ORVA_DUKPT_ERR_VTOKENCS_MISMATCH  (-100107) /* mismatch or time outside the window */
#define ORVA_DUKPT_ERR_TOKENSC_NULL       (-100108)
#define ORVA_DUKPT_ERR_TOKEN_LENGTH       (-100109) /* plaintext over 256 bytes, key short, capacity */
#define ORVA_DUKPT_ERR_VTOKENSC_NULL      (-100110)
#define ORVA_DUKPT_ERR_VTOKENSC_LENGTH    (-100111) /* also a time window of 0 or less */
#define ORVA_DUKPT_ERR_VTOKENSC_MISMATCH  (-100112)
#define ORVA_DUKPT_ERR_NO_PSK             (-100200) /* the pre-shared key setting is missing */

/* ------------------------------------------------------------------------ */
/* Settings                                                                 */
/* ------------------------------------------------------------------------ */

/* 16 bytes; a null value clears (wipes) the setting. 0 or ORVA_DUKPT_ERR_SETTING. */
ORVA_DUKPT_API int ORVA_DUKPT_Set_Export_Secret(const unsigned char *secret, unsigned int length);
ORVA_DUKPT_API int ORVA_DUKPT_Set_PSK(const unsigned char *psk, unsigned int length);
/* Reads the settings file described above (a real path: the caller maps unit
 * paths). Refuses a link, anything but a regular file (a FIFO does not make
 * it wait), a file of another user and a file that group or others may read
 * or write. Sets each
 * value the file holds; 0 or a settings code. */
ORVA_DUKPT_API int ORVA_DUKPT_Load_Settings(const char *path);

/* ------------------------------------------------------------------------ */
/* DUKPT registers                                                          */
/* ------------------------------------------------------------------------ */

ORVA_DUKPT_API int ORVA_DUKPT_Load_Initial_Key(const unsigned char *initial_key, unsigned int key_len,
                                               const unsigned char *ksn, unsigned int ksn_len);
/* record: 98 bytes; on entry bytes 7..9 hold the previous transaction's
 * counter (pass the previous record or a cleared one). */
ORVA_DUKPT_API int ORVA_DUKPT_Request_Pin_Entry(const char *pin, unsigned int pin_len, const char *pan,
                                                unsigned int pan_len, int flags, unsigned char *record);
ORVA_DUKPT_API int ORVA_DUKPT_Power_On_Reset(void);
ORVA_DUKPT_API int ORVA_DUKPT_Export_Future_Key_Info(char *info /* 542 bytes */);
/* On a failure the registers keep their previous contents. */
ORVA_DUKPT_API int ORVA_DUKPT_Import_Future_Key_Info(const char *info /* 542 bytes */);
/* One transaction: import info, take the next data request key, encrypt the
 * input (AES-128-CBC with PKCS#7 padding, at most 255 bytes, the crypto
 * library's built-in IV), export the advanced state back into info. output
 * needs room for the input length rounded up to the next multiple of 16
 * (plus 16 when it already is one). */
ORVA_DUKPT_API int ORVA_DUKPT_AES_Encrypt(unsigned char *output, unsigned int *output_len, unsigned char *ksn,
                                          unsigned int *ksn_len, const unsigned char *input, unsigned int input_len,
                                          char *info, unsigned char *data_key);
ORVA_DUKPT_API int ORVA_DUKPT_Gen_Non_Reversible_Key(const unsigned char *key, const unsigned char *data,
                                                     unsigned char *output);
ORVA_DUKPT_API int ORVA_DUKPT_Derive_PEK(const unsigned char *key, unsigned char *record);
ORVA_DUKPT_API int ORVA_DUKPT_Derive_MAK(const unsigned char *key, unsigned char *record);
ORVA_DUKPT_API int ORVA_DUKPT_Derive_DEK(const unsigned char *key, unsigned char *record);
ORVA_DUKPT_API int Print_Future_Key_Register(void);
ORVA_DUKPT_API int ORVA_DUKPT_HexToByte(unsigned char *output, unsigned int *output_len, const char *hex,
                                        unsigned int hex_len);
/* output needs 2 * byte count + 1 bytes. */
ORVA_DUKPT_API int ORVA_DUKPT_ByteToHex(char *output, unsigned int *output_len, const unsigned char *bytes,
                                        unsigned int count);

/* ------------------------------------------------------------------------ */
/* Public-key key exchange                                                  */
/* ------------------------------------------------------------------------ */

/* Hex texts are NUL-terminated. request_hex needs at least 513 bytes.
 * The library remembers (as a digest) the R of the last good first step; the
 * second step accepts only that R, and a second step that returns a key uses
 * it up. A first step always forgets the earlier R. */
ORVA_DUKPT_API int ORVA_DUKPT_Client_PK_Auth_Start(const char *host_public_key_path, const char *unused_hex,
                                                   const char *b_hex, const char *signature_hex,
                                                   unsigned char *r /* 16 */, char *request_hex);
ORVA_DUKPT_API int ORVA_DUKPT_Client_PK_Auth_End(const char *host_public_key_path, const char *answer_hex,
                                                 const unsigned char *expected_ksn /* 10 */,
                                                 const unsigned char *r /* 16 */,
                                                 unsigned char *initial_key /* 16 */);

/* ------------------------------------------------------------------------ */
/* Symmetric scheme (client C, server S, pre-shared key, 7-byte ID)         */
/* ------------------------------------------------------------------------ */

ORVA_DUKPT_API int ORVA_DUKPT_Get_Temp_Key(const unsigned char *id, unsigned int id_len, unsigned char *r1,
                                           unsigned int r1_size, unsigned char *t, unsigned int *t_size);
ORVA_DUKPT_API int ORVA_DUKPT_Make_Challenge(const unsigned char *id, unsigned int id_len, const unsigned char *r1,
                                             unsigned int r1_len, const unsigned char *t, unsigned int t_len,
                                             unsigned char *challenge, unsigned int challenge_size);
ORVA_DUKPT_API int ORVA_DUKPT_Verify_Challenge(const unsigned char *challenge, unsigned int challenge_len,
                                               unsigned char *id, unsigned int id_size, unsigned char *r1,
                                               unsigned int r1_size, unsigned char *t, unsigned int *t_size);
ORVA_DUKPT_API int ORVA_DUKPT_Make_Response(const unsigned char *x, unsigned int x_len, const unsigned char *y,
                                            unsigned int y_len, const unsigned char *k, unsigned int k_len,
                                            unsigned char *response, unsigned int response_size);
ORVA_DUKPT_API int ORVA_DUKPT_Verify_Response(const unsigned char *response, unsigned int response_len,
                                              const unsigned char *x, unsigned int x_len, const unsigned char *k,
                                              unsigned int k_len, unsigned char *y, unsigned int y_size);
/* token_size: in the capacity, out the token length (A length + 71). */
ORVA_DUKPT_API int ORVA_DUKPT_Make_TokenCS(const unsigned char *a, unsigned int a_len, const unsigned char *id,
                                           unsigned int id_len, const unsigned char *r1, unsigned int r1_len,
                                           const unsigned char *t, unsigned int t_len, unsigned char *token,
                                           unsigned int *token_size);
ORVA_DUKPT_API int ORVA_DUKPT_Verify_TokenCS(int window_seconds, const unsigned char *token, unsigned int token_len,
                                             const unsigned char *a, unsigned int a_len, unsigned char *id,
                                             unsigned int id_size, unsigned char *t, unsigned int *t_size);
/* token_size: in the capacity, out the token length (A length + 41). */
ORVA_DUKPT_API int ORVA_DUKPT_Make_TokenSC(const unsigned char *a, unsigned int a_len, const unsigned char *b,
                                           unsigned int b_len, const unsigned char *key, unsigned int key_len,
                                           unsigned char *token, unsigned int *token_size);
ORVA_DUKPT_API int ORVA_DUKPT_Verify_TokenSC(int window_seconds, const unsigned char *token, unsigned int token_len,
                                             const unsigned char *a, unsigned int a_len, const unsigned char *key,
                                             unsigned int key_len, unsigned char *b, unsigned int b_size);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_DUKPT_CLI_H */
