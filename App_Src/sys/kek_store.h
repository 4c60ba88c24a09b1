// Key-encryption-key store: keeps one device-specific 16-byte key (the KEK)
// and uses it to keep key files encrypted at rest.
//
//   /kvlpro/ORva/KeyEncryptKey_RandomPool   the KEK, hidden in a scrambled block
//   /kvlpro/ORva/KeyEncryptKey.dat          encrypted SHA-256 digest of the KEK
//   name.txt                                the file encrypted with the KEK
//   name.dat                                encrypted SHA-256 digest of the plain file
//   name                                    the plain file, only between open and protect
//
// Encryption is SEED form B (byte-order flag 2) in ECB mode over the whole
// 16-byte blocks of a file; the last length mod 16 bytes are stored as they
// are. Files of up to 4096 bytes.
//
// Every file of the store is written under a temporary name, flushed and
// renamed into place; name.dat is written before name.txt, and the digest of
// the plain content is kept so that after a power loss at any moment the
// pair (name.txt, name.dat) holds either the old or the new content with its
// matching digest (KEK_RecoverFile settles a pair that a crash left between
// the two renames and removes a plain file left behind).
//
// The KEK, its key schedule and the work buffer are process-wide and
// unlocked: callers serialise key-file work with the key lock (g_pKeyMutex).
// Each operation below loads the KEK from the pool and wipes it, its
// schedule and the work buffer when it ends: the key is in memory only for
// one operation.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* KEK_POOL_PATH = "/kvlpro/ORva/KeyEncryptKey_RandomPool";
constexpr const char* KEK_PLAIN_PATH = "/kvlpro/ORva/KeyEncryptKey";
constexpr const char* KEK_DIGEST_PATH = "/kvlpro/ORva/KeyEncryptKey.dat";

enum {
    KEK_KEY_SIZE = 16,
    KEK_POOL_BLOCK = 1024,      // scrambled block of the random-pool file
    KEK_POOL_FILE_SIZE = 1029,  // "1024", NUL, block
    KEK_MAX_FILE = 4096,        // largest file the store handles
};

// Makes a new KEK (mode 1 only; length 16): 16 random bytes XOR the product
// number, written to the random-pool file and read back; its check digest to
// KeyEncryptKey.dat. The KEK in memory is wiped afterwards. 1, or 0 when a
// file cannot be written or the random generator fails; -1 for another mode.
int KEK_Generate(int length, int mode);

// Reads the random-pool file; when it yields a key, the KEK in memory takes
// its 16 bytes (otherwise it stays as it was). Returns 1.
int KEK_Load();

// Protect: writes name.dat (encrypted digest of the plain file) and name.txt
// (the plain file encrypted), then overwrites the plain file with zeros and
// deletes it. 1; 0 when name.txt or name.dat cannot be written (the plain
// file is then kept); -1 when the plain file does not exist (or is longer
// than 4096 bytes).
int KEK_ProtectFile(const char* path);

// Open: decrypts name.txt into the plain file and returns IntegrityCheck.
// -1 when name.txt does not exist or cannot be read.
int KEK_OpenFile(const char* path);

// 1 when the SHA-256 digest of the plain file equals the decryption of
// name.dat, 0 otherwise (a missing file is created empty first).
int IntegrityCheck(const char* path);

// Writes name.dat: SHA-256 of the file, encrypted with the KEK / with the
// given key schedule. 1 or 0.
int KEK_WriteDigest(const char* path);
int KEK_WriteDigestWithSchedule(const char* path, const uint32_t roundKey[32]);

// Discards the plain file of an open that failed its check: overwritten
// with zeros, deleted. name.txt and name.dat stay as they were.
void KEK_DiscardPlain(const char* path);

// Start-up repair of one protected file after a crash: settles a pair left
// between its two renames and removes a plain file whose protected copy is
// whole (or protects it when the protected copy is missing). Also removes
// stale temporary files. Returns 1 when the protected pair opens (or there is
// none), 0 when it does not.
int KEK_RecoverFile(const char* path);

// Wipes the KEK, its schedule and the work buffer (0x00, 0xFF, 0x00).
void KEK_Wipe();

// ---- protected content in memory (the plain form never touches storage) ----

// Seals n plain bytes (at most 4096) as protect would store them: txtOut
// gets the content of name.txt (n bytes), datOut that of name.dat. 1, or 0
// when n is too large.
int KEK_SealData(const void* plain, size_t n, uint8_t* txtOut, uint8_t datOut[32]);
// 1 when txt (n bytes, as stored in name.txt) decrypts to content whose
// digest is the decryption of dat; the plain content goes to plainOut (n
// bytes, may be null) either way. 0 otherwise.
int KEK_UnsealData(const uint8_t* txt, size_t n, const uint8_t dat[32], uint8_t* plainOut);
// Open into memory: reads name.txt and name.dat of path and unseals them
// into out (size bytes room; the content length goes to *n). 1 when whole,
// 0 when the check fails or the content does not fit (out is wiped then),
// -1 when name.txt or name.dat is missing.
int KEK_OpenData(const char* path, void* out, size_t size, size_t* n);

// ---- crash-safe file writes, shared with the other key-file writers ----------

// Writes n bytes to the unit path through path + ".tmp": write, flush to
// storage, rename over path, flush the folder. A crash leaves either the old
// or the new content. 0, or -1 (the old file is then untouched).
int KEK_WriteFileAtomic(const char* path, const void* data, size_t n);
// The same for a transient plain copy whose protected pair exists: renamed
// into place whole, but not flushed (a crash leaves the protected pair, and
// the start-up repair removes the plain copy).
int KEK_WritePlainFile(const char* path, const void* data, size_t n);

// Rewrites the unit path in place with n bytes (created when missing,
// cut to n bytes), without a flush: only for files whose content a flushed
// journal can bring back after a power loss. 0 or -1.
int KEK_WriteInPlace(const char* path, const void* data, size_t n);

// Reads at most size bytes of the unit path into out. The count read, or -1
// when the file cannot be opened.
long KEK_ReadFile(const char* path, void* out, size_t size);

// Test access: the KEK currently in memory (16 bytes).
void KEK_CopyKeyForTest(uint8_t out[KEK_KEY_SIZE]);
