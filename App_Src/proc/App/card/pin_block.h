// PIN blocks of the PIN pad: the PIN field, the plain block, ISO 9564
// format 0 and the SEED block, and the working-key step in front of the
// ciphers (a working key arrives encrypted under the master key and is
// decrypted just before use; the clear key lives on the stack of one call and
// is wiped before the call returns).
//
// Stateless; called by the PIN pad commands on "SerialThread" and by the POS
// simulator's `nuva-pos pinblock`, so that an integrator computes exactly what
// the unit sends. Uses only the program's own DES and SEED.
#pragma once

#include <cstdint>

enum {
    PINB_FIELD_SIZE = 8,     // PIN field, DES blocks
    PINB_SEED_SIZE = 16,     // SEED block and keys
    PINB_MAX_FIELD_DIGITS = 16,
    PINB_MAX_FORMAT0_DIGITS = 14,
};

// PIN field: 8 bytes 0xFF with the digits packed as half-bytes, first digit in
// the high half of byte 0. -1 when count is outside 0..16 or a character is
// not a decimal digit (out is then all 0xFF).
int PINB_PinField(const char* digits, int count, uint8_t out[8]);

// Plain PIN block: a 16-character text of F; for the entry types 0, 3, 0xA0
// and 0xA3 the PIN length as two decimal digits at its start; then the
// digits; read as hexadecimal. -1 when the digits do not fit the 16 characters.
int PINB_Plain(uint8_t entryType, const char* digits, int count, uint8_t out[8]);

// ISO 9564 format 0 in the clear: byte 0 = PIN length, bytes 1..7 the digits
// as half-bytes with F fill, exclusive-or 00 00 followed by bytes 2..7 of the
// account block. -1 for more than 14 digits or a non-digit.
int PINB_Format0(const char* digits, int count, const uint8_t accountBlock[8], uint8_t out[8]);

// The account block of format 0 from a card number: two zero bytes, then the
// twelve rightmost digits without the check digit as BCD. -1 when the number
// has fewer than 13 digits or a non-digit.
int PINB_AccountBlockFromPan(const char* pan, uint8_t out[8]);

// DES PIN block without account: DES-encrypt(PIN field) under the working key
// that DES-decrypt(master key, encrypted working key) gives.
int PINB_DesBlock(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const char* digits, int count,
                  uint8_t out[8]);

// DES PIN block with account: format 0 encrypted under the decrypted working key.
int PINB_DesFormat0Block(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const char* digits,
                         int count, const uint8_t accountBlock[8], uint8_t out[8]);

// SEED PIN block: the PIN field followed by eight 0xFF bytes, one SEED block
// under the working key that SEED-decrypt(master key, encrypted key) gives.
int PINB_SeedBlock(const uint8_t masterKey[16], const uint8_t encWorkingKey[16], const char* digits, int count,
                   uint8_t out[16]);

// The reverse ways, for checking what a unit sent: the clear block under the
// encrypted working key (DES: 8 bytes, SEED: 16 bytes).
void PINB_DesOpen(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const uint8_t block[8],
                  uint8_t clear[8]);
void PINB_SeedOpen(const uint8_t masterKey[16], const uint8_t encWorkingKey[16], const uint8_t block[16],
                   uint8_t clear[16]);

// Reads the digits out of a PIN field (up to the first F half-byte) or of a
// clear format 0 block (with its account block). Returns the digit count
// (digits NUL-terminated, at least 17 bytes), -1 when the block is malformed.
int PINB_DigitsFromField(const uint8_t field[8], char* digits);
int PINB_DigitsFromFormat0(const uint8_t clear[8], const uint8_t accountBlock[8], char* digits);
