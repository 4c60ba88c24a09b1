// The MX link: the second serial line of the unit, to the card module
// (/dev/ttymxc1, 115200 bit/s), which owns the chip, stripe and contactless
// readers and a few keys.
//
// The unit speaks the CRC frame of the POS link to the module, in the POS's
// role: its frames carry the addresses 0B 01 0E 01, the module's 0E 01 0B 01.
// "MXSerialThread" reads the line into a ring buffer; on the way it takes the
// module's key packets (FF FE k) into a key ring and, while notifications are
// not suspended, hands unsolicited card notices (0xAD, 0xAE, 0xAF) to the
// card-data handlers and starts the five-second card-data hold timer. Every
// other byte stays in the ring for the handler that waits for an answer
// (MX_RecvFrame, MX_Transact). At start the unit introduces itself with the
// raw marker "@@@INFO@@@" (MX_Introduce).
//
// Owns the MX link state g_MxLink and the card-data hold timer, whose id is
// guarded by the link mutex of the start sequence (g_pLinkMutex); the POS
// dispatcher cancels it with MX_CancelHoldTimer. Sends come from several threads (the POS receive
// thread, the main processing thread, UI callbacks); each frame is built and
// written under a send lock. Frames are taken out of the ring by the handler
// threads; the ring is shared with the receive thread under a short lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "serial.h"
#include "sys_thread.h"

enum {
    MX_PORT_NUMBER = 1,        // /dev/ttymxc1
    MX_PORT_SPEED = 115200,
    MX_RECV_SIZE = 5120,       // one read of the receive thread
    MX_RING_SIZE = 5120,       // ring of received bytes
    MX_KEY_RING_SIZE = 10,     // key codes
    MX_SEND_SIZE = 2048,       // one frame to the module
    MX_SCAN_LIMIT = 2048,      // bytes MX_RecvFrame scans per call; longest frame
    MX_INFO_SIZE = 22,         // module information, first part
    MX_INFO_EXT_SIZE = 32,     // module information, second part
    MX_CARD_DATA_SIZE = 557,   // card data of a 0xAF notice (status first)
    MX_HOLD_TIMER_MS = 5000,   // card-data hold after a notice
    MX_KEY_CANCEL = 12,        // key code of the module's cancel key
};

// MX link state (one instance). The ring indexes run 0..MX_RING_SIZE-1; the
// ring is empty when they are equal.
struct MX_Link {
    Serial_Port port;                     // /dev/ttymxc1 at 115200
    SYS_Thread* thread;                   // "MXSerialThread", while the link is open
    std::atomic<int> readingOn;           // 1 while the thread reads the line
    uint8_t recvBuf[MX_RECV_SIZE];        // one read; receive thread only, wiped after use
    uint8_t ring[MX_RING_SIZE];           // received bytes (ring lock)
    int ringWrite;                        // next byte to write (receive thread, ring lock)
    int ringRead;                         // next byte to take (frame readers, ring lock)
    uint8_t keyRing[MX_KEY_RING_SIZE];    // key codes from key packets (ring lock)
    int keyWrite;                         // next key slot to write (ring lock)
    int keyRead;                          // next key to take (ring lock)
    std::atomic<int> notificationsSuspended;  // 1 = card notices go into the ring
    uint8_t frameId;                      // id byte of frames sent to the module (0)
    uint8_t sendBuf[MX_SEND_SIZE];        // the frame being sent (send lock), wiped after use
    std::atomic<int> waiting;             // 1 while a handler waits for the module's answer
    char moduleInfo[MX_INFO_SIZE + 1];    // first 22 bytes of the "@@@INFO@@@" answer + NUL
    uint8_t moduleInfoExt[MX_INFO_EXT_SIZE];  // the 32 bytes that follow
    std::atomic<int> holdTimerId;         // card-data hold timer, 0 = none (set under the link mutex)
};

extern MX_Link g_MxLink;

// Card-data handlers of the credit transaction, called by "MXSerialThread"
// for card notices and by the hold timer's expiry on the UI thread. Each may
// be null; the credit transaction installs them.
struct MX_CardHandlers {
    // A notice frame 0xAD, 0xAE or 0xAF arrived (the bytes of the read).
    void (*notice)(uint8_t command, const uint8_t* frame, int len);
    // 0xAF only: the card data from offset 9 (len <= 557; the rest is to be
    // taken as zeros).
    void (*storeCardData)(const uint8_t* data, int len);
    // The hold time ran out: wipe the card-data buffers.
    void (*wipeCardData)();
};
void MX_SetCardHandlers(const MX_CardHandlers* handlers);

// Opens /dev/ttymxc1 at 115200 (-1 when that fails), resets both rings and
// starts "MXSerialThread". 0 on success.
int MX_Open();

// Reading off, the receive thread stopped and waited for, the port closed.
void MX_Close();

// 1 while the link is open.
int MX_IsOpen();

// Forgets the bytes not yet taken from the ring.
void MX_FlushRing();

// Key ring: 1 when a key code waits; the next key code (-1 when none);
// forget the waiting keys and set the waiting flag.
int MX_KeyAvailable();
int MX_TakeKey();
void MX_ResetKeys(int waiting);

// Waiting flag (set while a handler waits for the module's answer).
void MX_SetWaiting(int waiting);

// Card notices: 1 = not intercepted, they go into the ring like any frame.
void MX_SetNotificationsSuspended(int suspended);

// Builds the CRC frame STX, id, 0B 01 0E 01, command, LEN (big-endian), data,
// CRC-16 high byte first, ETX (len + 12 bytes) and writes it to the module.
// Returns what the write returned; -1 when len does not fit the send buffer.
int MX_PortSend(uint8_t command, int len, const uint8_t* data);

// Takes the next whole frame out of the ring into out (outSize bytes):
// 1 and *outLen = LEN + 12 (CRC and ETX included) when one was complete,
// 0 otherwise. Scans at most MX_SCAN_LIMIT bytes per call. A frame longer
// than outSize or than the scan limit is never copied: it is dropped.
int MX_RecvFrame(uint8_t* out, int outSize, int* outLen);

// Send and wait: forgets waiting keys, sends the command and waits up to
// timeoutMs for a frame; its bytes from offset 9 on (data, CRC, ETX) go to
// out. 1 with *outLen set; -1 when the module's cancel key (12) came first
// (the module is then sent 0x31); 0 after the time-out.
int MX_Transact(uint8_t command, const uint8_t* data, int len, uint8_t* out, int outSize,
                int* outLen, int timeoutMs);

// Waits until bytes or keys arrive from the module, or timeoutMs passes.
// 1 when something arrived, 0 on time-out. For wait loops that would
// otherwise sleep and poll MX_RecvFrame.
int MX_WaitData(int timeoutMs);

// Waits up to timeoutMs for one whole frame and discards it: 1 when one
// came, 0 otherwise (the wait for a module frame of the utility code). It
// takes whatever frame comes first; a wait for one exchange's answer uses
// MX_TakeFrameOf or MX_WaitAnswer.
int MX_WaitFrame(int timeoutMs);

// Waits up to timeoutMs for the first whole frame whose command is one of
// the `count` commands and takes it out of the ring into out (outSize
// bytes); frames of other commands stay in the ring, in their order, for
// the waiter they belong to. Bytes that arrive while it waits wake it at
// once, whole or in pieces. 1 with *outLen = LEN + 12, 0 after the time-out
// (or when the frame does not fit out: it is dropped).
int MX_TakeFrameOf(const uint8_t* commands, int count, uint8_t* out, int outSize, int* outLen, int timeoutMs);

// Waits up to timeoutMs for a frame with the given command (the answer to
// a command the caller sent) and discards it; other frames stay. 1 when it
// came, 0 otherwise.
int MX_WaitAnswer(uint8_t command, int timeoutMs);

// Contactless reading of the module on (0xC4 "E") or off (0xC4 "F").
int MX_SetContactless(int on);

// The introduction at start: "@@@INFO@@@" until the module answers (resent
// about every second), the module information kept, the unit's clock set
// from the module's 0x43 answer, then 0x95 "0" and 0x45 with the product
// number. 0, or -1 when the link is not open or the program is stopping.
int MX_Introduce();

// Cancels the card-data hold timer (the card data stays): takes and clears
// its id under the link mutex and removes the timer. Any thread.
void MX_CancelHoldTimer();
