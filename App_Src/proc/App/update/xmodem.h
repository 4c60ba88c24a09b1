// XMODEM-CRC receiver of the program download: 128-byte (SOH) and 1024-byte
// (STX) blocks, CRC-16/XMODEM, ACK/NAK, a repeated block written once, EOT
// and CAN from the sender, a cancel flag from the screen.
//
// Runs on the caller's thread ("PgmDownThread") on an open serial line; no
// state of its own between calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Results of XMODEM_Receive besides the byte count (> 0) and 0 (the sender
// never started).
enum : int {
    XMODEM_ERR_TIMEOUT = -1,       // no packet after the transfer had started
    XMODEM_ERR_CANCELLED_BY_SENDER = -2,  // CAN
    XMODEM_ERR_BLOCK_NUMBER = -3,  // no block number
    XMODEM_ERR_COMPLEMENT = -4,    // no complement of the block number
    XMODEM_ERR_DATA = -5,          // the data stopped mid-block
    XMODEM_ERR_CRC_HIGH = -6,      // no CRC high byte
    XMODEM_ERR_CRC_LOW = -7,       // no CRC low byte
    XMODEM_ERR_SEQUENCE = -8,      // a good block that is neither the next nor the last one
    XMODEM_ERR_WRITE = -9,         // the file could not take the data (disk full)
    XMODEM_ERR_CANCELLED = -10,    // the cancel flag was set
    XMODEM_ERR_PORT = -11,         // the line failed
    XMODEM_ERR_TOO_LARGE = -12,    // more data than the download may hold
};

// Waits of the receiver: each wait for a byte (1000 ms: 100 looks of 10 ms on
// the unit), the second read attempt after 50 ms, 101 tries of "C" before
// giving up on a sender that never starts.
struct XMODEM_Timing {
    int waitMs = 1000;
    int retryMs = 50;
    int startTries = 101;
};

// Receives a file from the line `port` into the open file `out` (appended).
// Returns the number of data bytes received (the last block's 0x1A padding
// included), 0 when the sender never sent a packet, or an XMODEM_ERR_ code.
// On a cancel, a fatal error, a write failure or a block beyond maxBytes the
// sender is told with CAN CAN. cancel may be null.
int XMODEM_Receive(int port, int out, const std::atomic<int>* cancel, const XMODEM_Timing& timing = XMODEM_Timing{},
                   long maxBytes = 0x7FFFFFFFL);
