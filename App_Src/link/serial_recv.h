// Receive loop and command dispatch of the POS link.
//
// "SerialThread" runs Serial_RecvHandler: it waits for bytes on the POS
// port, collects them in the 5120-byte receive buffer, lets ParseFrame cut
// out items and hands each CRC frame to DispatchCrcCommand (main command
// set) and each LRC frame to DispatchLrcCommand (second command set). The
// handlers run on this thread, one command at a time, and answer through
// pos_reply. The loop also watches a program download for a stalled line,
// stores the key-file marker frame, and lets a handler take the line over
// (SerialRecv_Pause / Resume).
//
// Owns the receive state record g_SerialRecv. The card-data hold timer that
// some commands cancel is kept by the module link (MX_CancelHoldTimer), which
// starts it. Commands whose handlers live in other parts of
// the program (screens, card flows, module link) are reached through
// g_SerialRecvHooks, which those parts fill in at start; an empty hook leaves
// its command unanswered.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame_codec.h"

struct SYS_Thread;

// Receive state (one process-wide instance). Flags that other threads read
// or write are atomic words.
struct SerialRecv_State {
    SYS_Thread* thread;                 // "SerialThread" (set by PortOpen)
    std::atomic<int> receiveEnabled;    // 1 = the loop reads the line; 0 = paused
    int pending;                        // bytes behind the frame being handled
    std::atomic<uint32_t> partialTime;  // tick of the last frame start seen, 0 = none
    std::atomic<int> dataSeen;          // set whenever data was found ready
    uint8_t buffer[FRAME_RECV_BUFFER_SIZE];  // received, not yet consumed
    int count;                          // bytes in buffer
    std::atomic<int> deferredAction;    // 2 = Hi-Pass balance inquiry when quiet
    uint8_t frame[FRAME_RECV_BUFFER_SIZE];   // parser output
    int consumed;                       // bytes consumed by the last parse
    std::atomic<int> linkIdle;          // 0 while received bytes are processed
    uint8_t lastCommand, lastSubcode;   // last CRC frame (0xE2 ":" resets a screen)
    uint8_t currentCommand;             // code of the frame being handled
    uint8_t currentSubcode;             // its first data byte (CRC frames)
    uint8_t addressByte;                // byte at offset 3 (CRC frames)
    std::atomic<int> parsingSuspended;  // 1 = bytes are read but not parsed
    std::atomic<int> downloadWatch;     // 1 while a program download runs
    std::atomic<uint32_t> downloadTick; // tick of the download's last data
    uint8_t command[FRAME_RECV_BUFFER_SIZE];  // copy of the frame for the handlers
    std::atomic<int> dispatching;       // 1 while the loop parses and runs handlers
    std::atomic<int> parseOwed;         // bytes read while paused wait to be parsed
};

extern SerialRecv_State g_SerialRecv;

// A command handler of another part: code, subcode (first data byte, 0 when
// there is none), the n data bytes.
typedef void (*PosCommandHandler)(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// What the receive loop and the dispatchers call outside the POS link. Each
// entry is filled in by its owner at start; a null entry is skipped (and a
// command whose handler is null gets no answer).
struct SerialRecv_Hooks {
    // Message screen: show it with no texts / close it / show the failed
    // download message ("프로그램 업데이트", "프로그램 다운로드가 실패하였습니다",
    // "데이터 수신 타임아웃").
    void (*msgShowEmpty)();
    void (*msgHide)();
    void (*msgShowDownloadFailed)();
    void (*idleShow)();                 // IDLE_ShowWindow(1)
    void (*stopAdvertisement)();        // stop a running advertisement
    void (*hipassBalanceInquiry)();     // deferred Hi-Pass balance inquiry
    void (*setTransactionIdle)(int idle);        // transaction-idle flag
    void (*wipeCardData)();                      // wipe the card-data buffers
    void (*setPublicKeyPresent)();               // public key flag := present

    // Handlers of the main command set (CRC frames).
    PosCommandHandler crcPrepaid;         // 0xD0, 0xD1, 0xD2
    PosCommandHandler crcNfcAppCard;      // 0xD4
    PosCommandHandler crcPrepaidBalance;  // 0xD6 (subcode first)
    PosCommandHandler crcHipass;          // 0xD7, 0xD8
    PosCommandHandler crcHipassDisplay;   // 0xDF
    PosCommandHandler crcCardCommand;     // 0xE1
    PosCommandHandler crcCashIcCard;      // 0xE2
    PosCommandHandler crcCardError;       // 0xE3 0x12 (card error 245)
    PosCommandHandler crcTerminalMgmt;    // 0xE3 "A", "C", "D", "E", "F", "G"
    PosCommandHandler crcCreditRead;      // 0xE3 0x11, 0x13
    PosCommandHandler crcDialogSelect;    // 0xFD
    // Handlers of the second command set (LRC frames).
    PosCommandHandler lrcSignRequest;     // 0xA1
    PosCommandHandler lrcSignSend;        // 0xA2
    PosCommandHandler lrcSelection;       // 0xAB, 0xAF
    PosCommandHandler lrcFlowMessage;     // 0xCA
    PosCommandHandler lrcDeviceInfo;      // 0xD0, 0xD2
    PosCommandHandler lrcPinPad;          // 0xF1, 0xF2, 0xF6, 0xF8 (listed subcodes)
    PosCommandHandler lrcPinPadEntry;     // 0xF7 subcodes 0..5
};

extern SerialRecv_Hooks g_SerialRecvHooks;

// Thread body of "SerialThread"; the argument is the POS port object.
void* Serial_RecvHandler(void* port);

// Dispatchers: frame as cut out by ParseFrame (CRC frame without CRC and
// ETX; LRC frame with its LRC) and its length.
void DispatchCrcCommand(const uint8_t* frame, int length);
void DispatchLrcCommand(const uint8_t* frame, int length);

// Wakes the receive loop from its quiet-line wait (the setters below do it
// themselves; PortClose does it after asking the thread to stop).
void SerialRecv_Wake();
void SerialRecv_Pause();
void SerialRecv_Resume();
// Pauses the loop and returns once no command is being handled; commands
// that arrive stay in the line until SerialRecv_Resume. (A handler that
// resumed the loop itself is paused again.)
void SerialRecv_Hold();
int SerialRecv_IsActive();
void SerialRecv_SetDeferred(int value);
// Copies the bytes that arrived behind the current frame (at most size) to
// destination and counts them as consumed; the loop goes on with the first
// byte not taken. Returns their number.
int SerialRecv_TakePending(uint8_t* destination, int size = static_cast<int>(FRAME_RECV_BUFFER_SIZE));

// Parsing suspended (idle, update and touch screens while they own the line).
void SerialRecv_SuspendParsing(int suspend);
// Download watch: on with the tick of the latest data, or off.
void SerialRecv_SetDownloadWatch(int on);

// Used by the POS port: data was found ready / the thread object.
void SerialRecv_NoteDataSeen();
void SerialRecv_SetThread(SYS_Thread* thread);
void SerialRecv_SetAddressByte(uint8_t value);
// Link idle flag (read by the transaction controller; set by the idle
// screen, cleared when it hands the unit to a settings or Hi-Pass flow).
int SerialRecv_IsLinkIdle();
void SerialRecv_SetLinkIdle(int idle);
