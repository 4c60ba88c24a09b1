// Signature transfer: the handlers of LRC codes 0xA1 (signature request) and
// 0xA2 (signature send), and the process-wide stroke encoder that the
// signature screen feeds while the customer signs.
//
// 0xA1 resets the encoder, keeps the request's flags, key seed and guide
// texts, runs the signature screen (SIGN_Capture) and, when the customer
// pressed OK or the POS finished, sends the signature at once. 0xA2 sends
// it on request. Sending compresses the signature (method 1: zero runs,
// then run lengths over the dot bitmap, type "10"; method 2: the stroke
// record, type "11"; the SIGNCOMPRESS setting chooses, any other value
// keeps the shorter), pads it PKCS#5 and encrypts it with single DES (ECB)
// under the signature key, codes the ciphertext raw, Base64 or escaped,
// adds the MD5 digest on request, and writes the 0xB2 signature frame.
//
// The signature key is derived from the key seed with the signature master
// key, a setting of the protected settings file (SIGN_MASTER_KEY). Without
// it (or with a malformed one) the send answers a negative acknowledge and
// prints a console line; no signature frame goes out. The key is never
// printed.
//
// Both handlers run on "SerialThread", one command at a time; this file owns
// the signature state record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sign_codec.h"

// Signature state (one process-wide instance, "SerialThread" only).
struct Sign_State {
    int ready;                        // 1 after a capture that produced a signature
    char lines[4][16];                // guide texts of the request (EUC-KR)
    uint8_t keySeed[8];               // key seed bytes of the request
    uint8_t digestFlag;               // '1' = the frame carries the MD5 digest
    uint8_t payloadCoding;            // '0' raw, 'B' Base64, 'E' escaped, else none
    uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE];  // dot bitmap filled by the signature screen
    SignStrokeEncoder stroke;         // stroke record (method 2) built while signing
};

extern Sign_State g_SignState;

// Stroke encoder of the running capture (called by the signature screen).
void SignStroke_Reset();
// event 1 pen down, 2 move, 3 pen up; returns the encoder's error code.
int SignStroke_Add(int event, int column, int row);
// Finishes the stroke record into out (capacity cap). Returns its length, or
// -1 when the encoder is not between strokes or out is too small.
int SignStroke_Finish(uint8_t* out, size_t cap);

// Command handlers (PosCommandHandler signature), wired in by the entry point.
void SIGN_RequestCommand(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
void SIGN_SendCommand(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// Builds the signature frame for the current state (used by the send
// command and by tests). signCompress is the SIGNCOMPRESS value; key is the
// 8-byte signature key. Returns the frame length, 0 when out is too small.
size_t SIGN_BuildSignatureFrame(const Sign_State& state, int signCompress, const uint8_t* key,
                                uint8_t* out, size_t cap);

// Derives the 8-byte signature key from the key seed with the master key
// (16 hex characters). Returns false when the master key is malformed.
bool SIGN_DeriveKey(const char* masterKeyHex, size_t masterLen, const uint8_t keySeed[8], uint8_t key[8]);
