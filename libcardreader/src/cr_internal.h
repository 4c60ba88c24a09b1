// Internal declarations shared by the layers of libcardreader. Each
// process-wide record is defined in the file of the layer that owns it and
// only declared here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cardreader.h"

namespace cr {

// The open port (owned by pp_port.cpp).
struct IoPort {
    int fd = -1;               // descriptor, -1 when closed
    uint32_t speed = 0;        // bit/s
    uint8_t dataBits = 8;      // 5..8
    uint8_t stopBits = 2;      // always two
    char parity = 'N';         // 'N', 'O' or 'E'
    uint32_t timeoutMs = 2000; // wait for each byte
};
extern IoPort ioport;

// Milliseconds of a monotonic clock.
int64_t NowMs();

// PP_Receive with an optional overall deadline (NowMs() based, < 0 none) and
// an explicit per-byte time-out. Same results as PP_Receive.
int ReceiveUntil(uint16_t* count, uint8_t* buffer, PP_FrameTest test, uint32_t timeoutMs, int64_t deadline);

// Reads and drops whatever arrives for ms milliseconds at most.
void Drain(uint32_t ms);

// Connection type of the library (owned by tl_seccid.cpp).
extern uint8_t ucDeviceConnection;

// Message types of CCID.
enum : uint8_t {
    kPowerOn = 0x62,
    kPowerOff = 0x63,
    kGetSlotStatus = 0x65,
    kGetParameters = 0x6C,
    kSetParameters = 0x61,
    kXfrBlock = 0x6F,
    kEscape = 0x6B,
    kSecure = 0x69,
    kDataBlock = 0x80,
    kSlotStatus = 0x81,
    kParameters = 0x82,
    kEscapeAnswer = 0x83,
};

// Overwrites a buffer in a way the compiler cannot drop (card data, PINs).
void Wipe(void* p, size_t n);

}  // namespace cr
