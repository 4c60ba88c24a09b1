// Replies to the POS: every answer the unit sends on the POS link is built
// here, in the one process-wide 4096-byte reply buffer, and written with
// PortSend. Also owns the reply id (request id + 1 of the command being
// answered), the protocol flag (set by LRC command 0xA0, decides whether
// code 0xB1 may carry data) and the two clock commands 0x43 and 0x44.
//
// No lock: replies are built by the thread that handles the current command
// (normally "SerialThread"); commands are handled one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t POS_REPLY_BUFFER_SIZE = 4096;

// The reply buffer, zero-filled before each frame is built.
extern uint8_t g_ReplyBuffer[POS_REPLY_BUFFER_SIZE];

// CRC replies (addresses 0E 01 0B 01, id = reply id). SendReply puts the
// status byte before the len data bytes (len <= 4083); SendStatus sends the
// status alone; SendData sends the len bytes (<= 4084) without status and
// wipes the frame from the reply buffer afterwards. Return 1 (0 when the
// data does not fit the reply buffer).
int SendReply(uint8_t command, uint8_t status, int len, const uint8_t* data);
int SendStatus(uint8_t command, uint8_t status);
int SendData(uint8_t command, int len, const uint8_t* data);

// LRC replies. Code 0xB1 becomes the bare code frame 0x18 while the
// protocol flag is 0. Return 1 when the port took the frame; when it wrote
// nothing, a NAK code frame is tried instead (at most twice) and 0 returned.
int SendLrcFrame(uint8_t code, int len, const uint8_t* data);
int SendLrcCode(uint8_t code);

// Reply id := requestId + 1 (mod 256).
void SetReplyId(uint8_t requestId);
uint8_t GetReplyId();
// Reply id := 0, current address byte := 1.
void ResetLinkState();
// Protocol flag := 1 when data begins with "12", else 0.
void SetProtocolFlag(int length, const uint8_t* data);
int GetProtocolFlag();

// Main-set clock commands, called by the CRC dispatcher with the frame's
// data (n bytes). 0x43 answers the clock as 7 packed BCD bytes; 0x44 checks
// and sets the clock and answers status 0x00, or 0xF8 for a date that is too
// short, out of range, not BCD, or that the clock driver refuses.
void POS_ReadClockCommand();
void POS_SetClockCommand(int n, const uint8_t* data);

// Status bytes used on the link.
constexpr uint8_t POS_STATUS_OK = 0x00;
constexpr uint8_t POS_STATUS_UNKNOWN = 0x9C;  // unknown command / bad frame end
constexpr uint8_t POS_STATUS_BAD_DATE = 0xF8;
