// The program's own cipher and hash primitives: single DES for the PIN pad,
// the signature transfer and the NFC/cash-IC cards; MD5 for the signature
// digest; SEED in two word orders (form A for PIN blocks, form B for the
// key-encryption-key store); SHA-256 for the key store and the download file
// digest; Base64 for key injection and the card-data block.
//
// All functions are stateless apart from the caller's contexts and may be
// called from any thread. The names in the extern "C" block are exported from
// the program as dynamic symbols (see exports.dyn beside this file); the
// Base64 pair has exactly the interface of the crypto library's functions of
// the same name, because the dynamic linker binds the library's callers to
// the program's copy.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- DES ----
// One 8-byte block under an 8-byte key (parity bits ignored). in and out may
// be the same buffer.
void DES_Encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);
void DES_Decrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);

// ---------------------------------------------------------------- MD5 ----
struct MD5_CTX {
    uint32_t state[4];   // chaining words A, B, C, D
    uint64_t count;      // bytes hashed so far
    uint8_t buffer[64];  // partial block
};
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const uint8_t* data, size_t len);
// Writes the 16-byte digest and wipes the context.
void MD5Final(uint8_t digest[16], MD5_CTX* ctx);

// ------------------------------------------------------------ SHA-256 ----
struct SHA256_INFO {
    uint32_t state[8];   // chaining words
    uint32_t countLo;    // bytes hashed, low word
    uint32_t countHi;    // bytes hashed, high word
    uint8_t buffer[64];  // partial block
    uint32_t bufLen;     // bytes waiting in buffer
};

// Error code of SHA256_CheckFileDigest for a file that cannot be opened.
constexpr int SHA256_FILE_OPEN_ERROR = -1;

// Download check: SHA-256 over the file at the unit path (read in pieces of
// 1024 bytes) compared with the expected 32-byte digest. 0 when equal, 1 when
// different, SHA256_FILE_OPEN_ERROR when the file cannot be opened.
int SHA256_CheckFileDigest(const char* unitPath, const uint8_t expected[32]);

extern "C" {

// --------------------------------------------------------------- SEED ----
// Form A (RFC 4269): key and block are big-endian 32-bit words. roundKey is
// the table of 32 round-key words.
void SeedEncRoundKey(uint32_t roundKey[32], const uint8_t key[16]);
void SeedEncrypt(uint8_t block[16], const uint32_t roundKey[32]);
void SeedDecrypt(uint8_t block[16], const uint32_t roundKey[32]);

// Form B: the same cipher with the words of key and block taken in
// little-endian byte order. With byteOrder SEED_ORDER_BLOCK_BE (1234) the
// block, but not the key, is read and written big-endian; every other value
// (the key store passes SEED_ORDER_LE, 2) keeps the block little-endian.
enum { SEED_ORDER_LE = 2, SEED_ORDER_BLOCK_BE = 1234 };
void SEED_KeySchedKey(uint32_t roundKey[32], const uint8_t key[16]);
void SEED_Encrypt(int byteOrder, uint8_t block[16], const uint32_t roundKey[32]);
void SEED_Decrypt(int byteOrder, uint8_t block[16], const uint32_t roundKey[32]);

// ------------------------------------------------------------ SHA-256 ----
extern const uint32_t SHA256_K[64];
void SHA256_Init(SHA256_INFO* info);
void SHA256_Process(SHA256_INFO* info, const uint8_t* data, uint32_t len);
// Writes the 32-byte digest and wipes the context; Init again before reuse.
void SHA256_Close(SHA256_INFO* info, uint8_t digest[32]);
// Compresses one 64-byte block into the chaining words of info.
void SHA256_Transform(SHA256_INFO* info, const uint8_t block[64]);

// ------------------------------------------------------------- Base64 ----
// RFC 4648 standard alphabet with the crypto library's size rules and codes.
enum { BASE64_ERR_BUFFER_TOO_SMALL = -50000, BASE64_ERR_INVALID_CHAR = -50001 };
int ORVA_CRYPT_Base64_Encode(unsigned char* dst, size_t* dstSize, const unsigned char* src, size_t srcLen);
int ORVA_CRYPT_Base64_Decode(unsigned char* dst, size_t* dstSize, const unsigned char* src, size_t srcLen);

}  // extern "C"

// Overwrites a buffer that held key material (0x00, 0xFF, 0x00) in a way the
// compiler keeps.
void PRIM_Wipe(void* p, size_t n);
