// Key-block key derivation for liborva_crypt-3.0: from a two-key triple-DES
// key-block protection key (KBPK), the key-block encryption key (KBEK) and MAC
// key (KBMK) of the TR-31 version "B" binding method, each 16 bytes, by CMAC
// (SP 800-38B) over the standard derivation data. Called by the DUKPT
// library's key exchange; reentrant.
//
// The peer derives the same keys with the subkey R64 always applied (the force
// flag of ORVA_X9TR31_GetSubKey, which ORVA_X9TR31_Get_Enc_Mac_Key sets); with
// the flag 0 the subkeys are exactly those of SP 800-38B.
#include <cstring>

#include "internal.h"
#include "orva_crypt.h"

namespace {

constexpr unsigned char kR64[8] = {0, 0, 0, 0, 0, 0, 0, 0x1B};

constexpr unsigned char kKbek1[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
constexpr unsigned char kKbek2[8] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
constexpr unsigned char kKbmk1[8] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80};
constexpr unsigned char kKbmk2[8] = {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80};

// Two CMAC halves over one-block messages: TDES-CBC with IV = K1 computes
// E(K1 XOR block); the triple-DES CBC leaves the IV as it was, so both halves
// start from the same K1.
void derive(const unsigned char kbpk[16], const unsigned char k1[8], const unsigned char *block1,
            const unsigned char *block2, unsigned char out[16]) {
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, kbpk);
    ORVA_CRYPT_DES3_CBC(&ctx, ORVA_CRYPT_ENCRYPT, k1, block1, 8, out);
    ORVA_CRYPT_DES3_CBC(&ctx, ORVA_CRYPT_ENCRYPT, k1, block2, 8, out + 8);
    orva::wipe_object(ctx);
}

}  // namespace

extern "C" {

void ORVA_X9TR31_XOR(const unsigned char *input, size_t length, unsigned char *inout) {
    for (size_t i = 0; i < length; ++i) inout[i] ^= input[i];
}

void ORVA_X9TR31_leftBitShift(const unsigned char *input, size_t length, unsigned char *output) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char next = (i + 1 < length) ? static_cast<unsigned char>(input[i + 1] >> 7) : 0;
        output[i] = static_cast<unsigned char>((input[i] << 1) | next);
    }
}

void ORVA_X9TR31_GetSubKey(const unsigned char kbpk[16], unsigned char k1[8], unsigned char k2[8], int force) {
    static constexpr unsigned char kZero[8] = {0};
    unsigned char L[8];
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, kbpk);
    ORVA_CRYPT_DES3_CBC(&ctx, ORVA_CRYPT_ENCRYPT, kZero, kZero, 8, L);
    orva::wipe_object(ctx);

    // The conditional XOR is done with a mask, not a branch on the key bits.
    unsigned char mask = static_cast<unsigned char>(0u - ((force != 0) | (L[0] >> 7)));
    ORVA_X9TR31_leftBitShift(L, 8, k1);
    k1[7] ^= static_cast<unsigned char>(kR64[7] & mask);

    mask = static_cast<unsigned char>(0u - ((force != 0) | (k1[0] >> 7)));
    ORVA_X9TR31_leftBitShift(k1, 8, k2);
    k2[7] ^= static_cast<unsigned char>(kR64[7] & mask);
    orva::wipe(L, sizeof L);
}

void ORVA_X9TR31_GetKeyBlockEncryptionKey(const unsigned char kbpk[16], const unsigned char k1[8],
                                          unsigned char kbek[16]) {
    derive(kbpk, k1, kKbek1, kKbek2, kbek);
}

void ORVA_X9TR31_GetKeyBlockMACKey(const unsigned char kbpk[16], const unsigned char k1[8], unsigned char kbmk[16]) {
    derive(kbpk, k1, kKbmk1, kKbmk2, kbmk);
}

void ORVA_X9TR31_Get_Enc_Mac_Key(const unsigned char kbpk[16], unsigned char kbek[16], unsigned char kbmk[16]) {
    unsigned char k1[8];
    unsigned char k2[8];
    ORVA_X9TR31_GetSubKey(kbpk, k1, k2, 1);
    ORVA_X9TR31_GetKeyBlockEncryptionKey(kbpk, k1, kbek);
    ORVA_X9TR31_GetKeyBlockMACKey(kbpk, k1, kbmk);
    orva::wipe(k1, sizeof k1);
    orva::wipe(k2, sizeof k2);
}

}  // extern "C"
