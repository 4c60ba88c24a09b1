// Signature codec: the byte-level pieces of the signature transfer that the
// program and the POS simulator share, so that both sides use one copy.
//
// - The stroke encoder builds the stroke record (compression method 2) from
//   pen events: the byte 'a', per stroke its first dot, a count byte and
//   move bytes (a step of -7..7 in each axis), jumps for steps that do not
//   fit, and an exclusive-or check byte. The decoder redraws a record into a
//   dot bitmap.
// - Method 1 codes the 1024-byte dot bitmap as zero runs, then run lengths,
//   behind the zero-run length as four packed decimal digits.
// - PKCS#5 padding and the escaped payload coding ('#' and bytes below 0x20
//   become '#' and the byte exclusive-or 0x40).
// - The 0xB2 signature frame's fields, as a peer reads them.
//
// No process-wide state: every function works on the caller's buffers and
// checks every length it is given, because the decoders read peer data.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SIGN_CODEC_COLUMNS = 128,
    SIGN_CODEC_ROWS = 64,
    SIGN_CODEC_BITMAP_SIZE = 1024,
    SIGN_STROKE_RECORD_SIZE = 1024,
    SIGN_STROKE_MAX_POSITION = 1000,   // a write position above it fails the encoder
};

// Stroke encoder phases and error codes.
enum {
    SIGN_STROKE_BETWEEN = 1,   // between strokes: only a pen-down is taken
    SIGN_STROKE_IN = 2,        // inside a stroke
    SIGN_STROKE_FAILED = 4,    // failed: nothing more is taken
    SIGN_STROKE_OK = 1,
    SIGN_STROKE_ERR_FULL = -1,
    SIGN_STROKE_ERR_ORDER = -2,
    SIGN_STROKE_ERR_RANGE = -3,
};

struct SignStrokeEncoder {
    uint8_t record[SIGN_STROKE_RECORD_SIZE];  // 'a', strokes, (check byte at finish)
    int position;        // next write position (starts at 1)
    int phase;           // SIGN_STROKE_BETWEEN / _IN / _FAILED
    int error;           // error code returned by every add (starts at 1)
    int lastColumn, lastRow;   // last accepted dot (-1, -1 at start)
    int stepX, stepY;    // last step written (0, 0 at a stroke start)
    int countPosition;   // open count byte, 0 = none
    int previousCount;   // count byte that a jump closed (reopened when the jump is taken back)
    int lastWasJump;     // 1 when the last step was written as a jump
};

void SignStroke_ResetEncoder(SignStrokeEncoder* e);
// event 1 pen down, 2 move, 3 pen up; column 0..127, row 0..63.
int SignStroke_AddEvent(SignStrokeEncoder* e, int event, int column, int row);
// Closes the record: an unfinished stroke is closed as if the pen was lifted
// at its last dot; a failed encoder gives -1. Writes the record with its
// check byte to out and returns its length, or -1 when out is too small.
int SignStroke_FinishRecord(SignStrokeEncoder* e, uint8_t* out, size_t cap);

// Redraws a stroke record into a 1024-byte bitmap (cleared first): the dots
// of every step and the lines between them. Returns 0, or -1 for a record
// that is malformed (too short, wrong first byte, counts beyond the data,
// bad check byte, dots out of range).
int SignStroke_DecodeRecord(const uint8_t* record, size_t len, uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE]);

// Dot bitmap helpers: byte = column + (row / 8) x 128, bit = row mod 8.
inline bool SignBitmap_Get(const uint8_t* bitmap, int column, int row) {
    return (bitmap[column + (row / 8) * 128] >> (row % 8)) & 1;
}
inline void SignBitmap_Set(uint8_t* bitmap, int column, int row) {
    bitmap[column + (row / 8) * 128] |= static_cast<uint8_t>(1u << (row % 8));
}

// Zero-run coding: every run of z zero bytes becomes k pairs 00 FF, then 00
// and z - 255k (k = (z - 1) / 255); other bytes are copied. Returns the
// coded length, or -1 when out is too small.
int SignZeroRun_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// Reverse; -1 when the data is malformed (00 at the end) or out is too small.
int SignZeroRun_Decode(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

// Run-length groups: header 2..127 = the next byte n times; header -1..-127
// (signed) = the next -n bytes as they are. Returns the coded length or -1.
int SignRunLength_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// Decodes until `want` bytes are produced; -1 when the data is malformed or
// ends early, or out is too small.
int SignRunLength_Decode(const uint8_t* in, size_t len, size_t want, uint8_t* out, size_t cap);

// Method 1 ("10"): two packed-decimal bytes of the zero-run length, then the
// run-length coded zero runs. Returns the length or -1.
int SignMethod1_Compress(const uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE], uint8_t* out, size_t cap);
// Back to the 1024-byte bitmap; -1 when malformed.
int SignMethod1_Decompress(const uint8_t* in, size_t len, uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE]);

// PKCS#5: 1..8 bytes each holding the pad length. Returns the padded length
// (a multiple of 8) or -1 when out is too small (in and out may overlap only
// when equal).
int SignPad_Pkcs5(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// Length without the padding, -1 when the padding is not valid.
int SignPad_Pkcs5Length(const uint8_t* in, size_t len);

// Escaped coding: bytes below 0x20 and '#' become '#', byte ^ 0x40.
int SignEscape_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// Reverse; -1 for a '#' at the end or out too small.
int SignEscape_Decode(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

// Fields of a signature frame (code 0xB2) as sent on the line:
// STX, count (2), B2, header (16), payload length (2), payload, 1C,
// digest (32), ETX, LRC.
struct SignFrameFields {
    const uint8_t* header;     // 16 bytes: G SP K31 17 type(2) spaces
    char compressType[3];      // "10" or "11", NUL-terminated
    const uint8_t* payload;
    size_t payloadLen;
    const uint8_t* digest;     // 32 bytes
    bool lrcOk;
};
enum { SIGN_FRAME_HEADER_SIZE = 16, SIGN_FRAME_DIGEST_SIZE = 32, SIGN_FRAME_OVERHEAD = 57 };
// Returns 0 and fills f (pointers into frame), or -1 when the bytes are not a
// whole, consistent signature frame.
int SignFrame_Parse(const uint8_t* frame, size_t len, SignFrameFields* f);
