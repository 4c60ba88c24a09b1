// Byte, text and buffer helpers shared by the card-payment, PIN pad,
// download, prepaid-card, clock and key-store code: hex and BCD conversions,
// checksums, the process-wide byte cursor that builds and reads protocol
// messages, the wait for one card-module frame, the RANMAR random generator
// behind the PIN pad's random bytes, and the wipe for secret buffers.
//
// Stateless except the byte cursor (one per process, used on "SerialThread"
// by one command handler at a time) and the generator (guarded by a lock).
#pragma once

#include <cstddef>
#include <cstdint>

// Two uppercase hex characters per byte into out (2 * length bytes; no
// terminator is written).
void UTIL_BytesToHex(const uint8_t* bytes, int length, char* out);

// One byte per two characters of text ('0'-'9', 'A'-'F', 'a'-'f'); an odd
// length leaves the last byte's low half 0. out holds (length + 1) / 2 bytes.
// Returns the number of bytes written, or -1 (out partly written) when a
// character is not a hex digit.
int UTIL_HexToBytes(const char* text, int length, uint8_t* out);

// Each byte read as two decimal digits (high half first), accumulated.
long UTIL_BcdToInt(const uint8_t* bytes, int length);

// out (out_length bytes) := 0xFF, then the digits' low four bits packed two
// per byte, first digit in the high half; digits beyond the output are
// dropped. "123" into 4 bytes gives 12 3F FF FF.
void UTIL_DigitsToNibbles(const char* digits, int count, int out_length, uint8_t* out);

// out[i] = a[i] ^ b[i] for 8 bytes (out may be a or b).
void UTIL_Xor8(const uint8_t* a, const uint8_t* b, uint8_t* out);

// Exclusive-or of all bytes (the check byte of the raw answer frames).
uint8_t UTIL_XorChecksum(const uint8_t* bytes, int length);

// The decimal number formed by the digits within the first n characters of
// text, leading non-digits skipped; 0 when there is no digit.
long UTIL_NumberInText(int n, const char* text);

// Copies text (length bytes) without its trailing spaces into out
// (length + 1 bytes) and terminates it. Returns the new length.
int UTIL_TrimRight(const char* text, int length, char* out);

// Waits up to 3000 ms for one frame from the card module and discards it.
// Returns 1 when a frame came, 0 otherwise (also while no module link exists).
int UTIL_WaitModuleFrame();

// The card-module link registers its frame receiver here: it waits up to
// timeoutMs for one frame and returns 1 when one came, else 0.
void UTIL_SetModuleFrameWaiter(int (*waitFrame)(int timeoutMs));

// Trace with a level and a text: no output in this system; the calls mark
// the points of interest.
void UTIL_Trace(int level, const char* text, const void* data = nullptr, int length = 0);

// Overwrites a buffer that held card data or keys with 0x00, then 0xFF, then
// 0x00, in a way the compiler cannot drop.
void UTIL_Wipe(void* buffer, size_t length);

// ---- byte cursor (one per process) -----------------------------------------

void CUR_Set(uint8_t* base);                       // base := buffer, index := 0
void CUR_PutByte(uint8_t b);                       // base[index++] = b
void CUR_PutBytes(const uint8_t* src, int n);      // nothing for a null source or n <= 0
void CUR_PutRepeat(uint8_t b, int n);              // n copies of b
uint8_t CUR_GetByte();                             // base[index++]
// Copies n bytes from base + index to out; the base pointer (not the index)
// advances by n, so after single-byte reads each block read takes the next n
// bytes.
void CUR_GetBytes(uint8_t* out, int n);
int CUR_Length();                                  // the index

// ---- RANMAR random generator -----------------------------------------------

// Seeds the generator once at program start from the tick counter and a
// value from the caller (its start tick). Sleeps between 0 and 1990 ms
// between its two tick readings.
void RANMAR_Init(uint32_t callerValue);

// Seeds with the two published seeds directly (ij 0..31328, kl 0..30079);
// -1 for seeds out of range.
int RANMAR_Seed(int ij, int kl);

// The next uniform value in [0, 1); 0 before seeding.
float RANMAR_Uniform();

// Next output byte: the low 8 bits of the integer part of u * 2^24 (0 before
// seeding).
uint8_t RANMAR_Byte();

// Fills n bytes with output bytes.
void RANMAR_Fill(uint8_t* out, int n);
