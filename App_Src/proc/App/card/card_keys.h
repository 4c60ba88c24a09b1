// Card-data keys and key files: the public key of the key-injection host,
// remote key injection (0xE1 0x12 / 0x13 through the DUKPT client library),
// the stored DUKPT state, the download-information record, the integrity
// check of the key files (at start and 0xE1 0x51), key download status
// (0xE1 0x11) and the protected card-data block of the credit answers.
//
// Key files under /kvlpro/ORva are kept encrypted at rest (kek_store.h); the
// DUKPT state is in the clear only in a locked memory page for one
// operation, never on storage. Every operation on them runs
// under the key lock (g_pKeyMutex). The advanced DUKPT state is written back
// and protected before any answer that used its key leaves the unit.
//
// A step 2 runs only on the state of a step 1 that succeeded on the same
// opening of the POS port within KEYS_INJECTION_LIMIT_MS; that state is used
// once and wiped on any outcome, and a refused step 2 changes no key file,
// record or DUKPT state.
//
// Owns the download-information record g_KeyDnInfo, the public-key flag and
// the key-injection work area. Runs on "SerialThread" (the start-up checks on
// the main thread, before the receive loop handles commands).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* KEYS_PUBLIC_KEY = "/kvlpro/ORva/Vnq_pk";
constexpr const char* KEYS_PUBLIC_KEY_TXT = "/kvlpro/ORva/Vnq_pk.txt";
constexpr const char* KEYS_FUTURE_KEY = "/kvlpro/ORva/Vnq_fkt";
constexpr const char* KEYS_FUTURE_KEY_TXT = "/kvlpro/ORva/Vnq_fkt.txt";
constexpr const char* KEYS_DNINFO = "/kvlpro/ORva/Vnq_fkt_DnInfo.txt";
constexpr const char* KEYS_INTEGRITY = "/kvlpro/ORva/integrity";

enum {
    KEYS_DNINFO_SIZE = 36,
    KEYS_INTEGRITY_SIZE = 15,
    KEYS_FKI_SIZE = 542,
    KEYS_BLOCK_AREA = 1024,   // area of the protected card-data block
    KEYS_TRACK_MAX = 128,     // track-2 store
};

// Download-information record (36 bytes, written back whole).
struct KeyDnInfo {
    uint8_t bytes[KEYS_DNINFO_SIZE];
};
extern KeyDnInfo g_KeyDnInfo;

// Key index as two ASCII characters ("00" before any injection).
void KEYS_KeyIndex(char out[2]);
// Card-data encryption counter (little-endian at offset 13).
uint32_t KEYS_Counter();

// ---- start-up ------------------------------------------------------------------

// Repairs the key files after a crash (kek_store KEK_RecoverFile for every
// protected file; stale plain KEK file removed). Main thread, before the
// checks below.
void KEYS_RecoverAtStart();
// Public-key check: 1 at once when Vnq_pk.txt exists; otherwise the waiting
// screen with blinking lamps until the marker frame delivered the key, then
// a new KEK and the key protected.
int KEYS_PublicKeyCheck();
// Integrity check under the key lock (start and 0xE1 0x51).
int KEYS_IntegrityCheckLocked();
// Download-information record from its file (created empty when missing).
void KEYS_DnInfoLoad();
// True once the record was loaded. Until then the key commands answer with
// the error form, no card-data block is built and the record is never
// written (start-up loads it before the POS port opens).
bool KEYS_KeyStateLoaded();
// Writes the record crash-safe. 0, or -1 (also before it was loaded).
int KEYS_DnInfoStore();

// The receive loop's marker frame: the key was stored, the flag set.
void KEYS_SetPublicKeyPresent();
int KEYS_PublicKeyPresent();

// The integrity check (without taking the lock). 1 passed, 0 failed, -1 the
// record cannot be written.
int KEYS_IntegrityCheck();
// True while the last integrity check failed (credit answers carry no card
// data then).
bool KEYS_IntegrityFailed();

// ---- 0xE1 sub-commands (request in g_CardTxn) ---------------------------------

void KEYS_DownloadStatus();   // 0x11
void KEYS_InjectStep1();      // 0x12
void KEYS_InjectStep2();      // 0x13

// How long the state of a step 1 stays usable for a step 2 (tests shorten it).
constexpr uint32_t KEYS_INJECTION_LIMIT_MS = 5u * 60u * 1000u;
void KEYS_SetInjectionTimeLimit(uint32_t ms);
void KEYS_IntegrityQuery();   // 0x51

// ---- protected card-data block -----------------------------------------------

// Input of the block builder: the credit read's stores.
struct CardDataInput {
    char* track2;               // track-2 store (wiped by the builder)
    int track2Length;           // its length (at most KEYS_TRACK_MAX - 1)
    char cardSource;            // 'C', 'S', 'R', 'B' or 'K'
    char fallbackIndicator;     // ' ' normally
    char* cardNumberField;      // 16-character field, filled when fallback
};

// Builds the protected card-data block into out (KEYS_BLOCK_AREA bytes,
// zeroed by the caller) and sets *outLength. Opens the DUKPT state in
// memory, encrypts the track with the next data key, advances the counter,
// and stores the advanced state and the download-information record
// together (one flushed journal record, see card_keys.cpp) before returning. Returns 1; 0 when the key
// state cannot be opened (integrity), the encryption fails or the advanced
// state cannot be stored: the block must then not be sent (answer with the
// error reply).
int KEYS_BuildCardDataBlock(const CardDataInput& in, uint8_t* out, int* outLength);

// The masking and clear-part rules (also used by tests and tools).
// Masked track into out (at most 41 characters + NUL); returns its length.
int KEYS_MaskTrack(const char* track, int length, char* out);
// Clear part of the track into out (length bytes room); returns its length.
int KEYS_ClearPart(const char* track, int length, char* out);
