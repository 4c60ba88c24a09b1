// Frame codec of the POS link and the card-module link.
//
// The unit and the POS register exchange two kinds of frames on one serial
// line: the CRC frame (main command set) and the LRC frame (second command
// set), plus runs of single control bytes and the "@@@8050@@@" key-file
// marker. The card module speaks the CRC frame with the address bytes
// swapped. This unit knows the byte layout of all of them, the check
// algorithms (CRC-16/UMTS, CRC-16/XMODEM for downloads, the XOR LRC), the
// frame builders and the parser that cuts items out of a receive buffer.
//
// It has no process-wide state and does no I/O: the program (receive loop,
// reply builders, module link) and every tool (nuva-pos, nuva-mx) link the
// same code. Where the parser finds something the caller must answer (a bad
// LRC, a CRC frame with a wrong end byte) it reports it in FrameParseInfo and
// the caller sends the answer.
#pragma once

#include <cstddef>
#include <cstdint>

// Control bytes of the line.
constexpr uint8_t FRAME_STX = 0x02;
constexpr uint8_t FRAME_ETX = 0x03;
constexpr uint8_t FRAME_EOT = 0x04;
constexpr uint8_t FRAME_ENQ = 0x05;
constexpr uint8_t FRAME_ACK = 0x06;
constexpr uint8_t FRAME_NAK = 0x15;

// Address bytes at offsets 2..5 of a CRC frame.
constexpr uint8_t FRAME_ADDR_POS_TO_UNIT[4] = {0x0B, 0x01, 0x0E, 0x01};
constexpr uint8_t FRAME_ADDR_UNIT_TO_POS[4] = {0x0E, 0x01, 0x0B, 0x01};

// CRC frame: STX id addr[4] cmd LEN(2) data[LEN] CRC(2) ETX.
constexpr size_t CRC_FRAME_OVERHEAD = 12;
constexpr size_t CRC_FRAME_HEADER = 9;   // bytes before the data
// LRC frame: STX LEN(2) code data[LEN-2] ETX LRC; LEN at most 254.
constexpr size_t LRC_FRAME_OVERHEAD = 6;
constexpr unsigned LRC_FRAME_MAX_LEN = 254;
constexpr size_t LRC_CODE_FRAME_SIZE = 6;
constexpr size_t KEY_FRAME_SIZE = 6;

// Size of the receive buffer of the POS line; a CRC frame that cannot fit
// in it can never be received whole.
constexpr size_t FRAME_RECV_BUFFER_SIZE = 5120;

// Key-file marker: ten marker characters, ten decimal digits L, L bytes.
constexpr char FRAME_KEY_MARKER[] = "@@@8050@@@";
constexpr size_t FRAME_MARKER_HEADER = 20;
constexpr size_t FRAME_MARKER_MAX_CONTENT = 1024;

// CRC-16/UMTS: polynomial 0x8005, MSB first, init 0, no reflection, no final
// XOR. `crc` continues a running value (0 to start).
uint16_t Crc16Umts(const uint8_t* data, size_t len, uint16_t crc = 0);
// CRC-16/XMODEM: polynomial 0x1021, MSB first, init 0 (program downloads).
uint16_t Crc16Xmodem(const uint8_t* data, size_t len, uint16_t crc = 0);
// XOR of the bytes.
uint8_t Lrc(const uint8_t* data, size_t len);

// Builds a CRC frame into out (capacity cap): STX, id, the four address
// bytes, cmd, LEN = len big-endian, data, CRC-16/UMTS over id..data (high
// byte first), ETX. Returns len + 12, or 0 when out is too small or len
// does not fit in 16 bits.
size_t BuildCrcFrame(uint8_t* out, size_t cap, uint8_t id, const uint8_t addr[4],
                     uint8_t cmd, const uint8_t* data, size_t len);

// Completes a CRC frame whose len data bytes the caller has already placed
// at out + CRC_FRAME_HEADER: writes STX, id, address, cmd, LEN, CRC and ETX
// around them. Same result and limits as BuildCrcFrame; the data bytes are
// left where they are.
size_t SealCrcFrame(uint8_t* out, size_t cap, uint8_t id, const uint8_t addr[4], uint8_t cmd,
                    size_t len);

// Builds an LRC frame: STX, LEN = len + 2 big-endian, code, data, ETX, LRC
// (XOR from the first LEN byte through ETX). Returns len + 6, or 0 when out
// is too small or LEN would exceed 254.
size_t BuildLrcFrame(uint8_t* out, size_t cap, uint8_t code, const uint8_t* data, size_t len);

// The six-byte code frame STX 0x00 0x02 code ETX LRC. Returns 6.
size_t BuildLrcCodeFrame(uint8_t out[6], uint8_t code);

// The six-byte signature dot frame STX 0xB1 x y ETX LRC with
// LRC = 0xB1 ^ x ^ y ^ ETX. Returns 6.
int BuildKeyFrame(uint8_t x, uint8_t y, uint8_t* out);

// What ParseFrame found.
enum FrameKind : int {
    FRAME_KIND_NONE = 0,     // no complete item (partial kept or all discarded)
    FRAME_KIND_CRC,          // CRC frame without CRC and ETX, length LEN + 9
    FRAME_KIND_LRC,          // whole LRC frame including the LRC, length LEN + 4
    FRAME_KIND_CONTROL,      // run of one repeated control byte
    FRAME_KIND_MARKER,       // "@" item: from the "@" to the end of the buffer
    FRAME_KIND_BAD_LRC,      // LRC frame whose check failed: answer NAK, drop
    FRAME_KIND_BAD_END,      // CRC frame whose end byte is not ETX: frame is
                             // copied out (length LEN + 9) so the caller can
                             // answer status 0x9C with its data; then drop it
    FRAME_KIND_KEY,          // six-byte signature dot frame (DecodeFrame only)
    FRAME_KIND_GARBAGE,      // one byte that starts no item (DecodeFrame only)
};

struct FrameParseInfo {
    FrameKind kind = FRAME_KIND_NONE;
    // A frame start (STX or "@") was seen during the scan: the receive loop
    // notes the partial-frame time.
    bool startSeen = false;
    // CRC and BAD_END: the CRC field of the frame and the CRC-16/UMTS of its
    // id..data. A CRC frame is accepted on its end byte; whether a mismatch
    // matters is the receive loop's choice.
    uint16_t crcReceived = 0;
    uint16_t crcComputed = 0;
};

// Scans buffer[0..count) for the first item, copies it to frame (which must
// hold count bytes; an item is never longer than the buffer), sets
// *frameLen (0 = no complete item) and moves the unconsumed bytes to the
// buffer start. Returns the number of bytes consumed; count - result bytes
// remain at the buffer start. info may be null.
int ParseFrame(int count, uint8_t* buffer, int* frameLen, uint8_t* frame,
               FrameParseInfo* info = nullptr);

// Reads the ten length digits of a marker item (at least 20 bytes). Returns
// the length, or -1 when the ten characters are not all decimal digits.
long FrameMarkerLength(const uint8_t* marker);

// One item at the start of a byte stream in either direction, as a peer
// tool sees it (nuva-pos reads the unit's replies with it).
struct FrameDecoded {
    FrameKind kind = FRAME_KIND_NONE;
    size_t size = 0;          // bytes of the item
    bool checkOk = false;     // CRC or LRC matches and the end byte is ETX
    bool towardsUnit = false; // CRC frame with the addresses 0B 01 0E 01
    uint8_t id = 0;           // CRC frames
    uint8_t code = 0;         // command or code; the control byte of a run
    const uint8_t* data = nullptr;  // data bytes inside the given buffer
    size_t dataLen = 0;
    uint16_t check = 0;       // received CRC, or the LRC byte
};

// Decodes the item at buf[0]: a CRC frame (either address order), an LRC
// frame (LEN 2..4094), a key frame (STX B1 x y ETX LRC), a control run, a
// marker (needs its whole content) or one garbage byte. Returns the item's
// size, or 0 when more bytes are needed to know it.
size_t DecodeFrame(const uint8_t* buf, size_t n, FrameDecoded* out);
