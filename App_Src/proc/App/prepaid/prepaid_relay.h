// Prepaid card relay: POS commands 0xD0 (0xD1, 0xD2) and 0xD6 carried to
// the card module, which holds the contactless reader and the prepaid SAM.
// The unit does not read these transactions: it shows a prompt, hands the
// POS request to the module, waits for the module's answer, stamps the
// current date and time into it where the sub-command calls for that
// (recomputing the frame's CRC) and passes the module's frame to the POS.
// When the POS speaks first the transaction is abandoned: error -4010
// through the card error reporter and the module stop handshake.
//
// Runs on "SerialThread" (hooks crcPrepaid and crcPrepaidBalance); module
// frames come out of the MX link's ring. Owns the two relay contexts. The
// wait loop, the display step and the stop handshake here serve the Hi-Pass,
// NFC and cash IC flows as well.
#pragma once

#include <cstdint>

enum {
    RELAY_REQUEST_SIZE = 1024,
    RELAY_FRAME_SIZE = 1024,
    RELAY_STAMP_DIGITS = 14,
    RELAY_DISPLAY_LINE = 40,
    RELAY_ABANDON_ERROR = -4010,
};

// Relay context: one for 0xD0..0xD2, one for 0xD6 (one transaction at a time).
struct PrepaidRelay_Context {
    uint8_t posCommand;                    // 0xD0..0xD2 or 0xD6, as received
    uint8_t subCommand;                    // first data byte of the request
    uint8_t request[RELAY_REQUEST_SIZE];   // the POS request data, sub-command first
    int requestLength;                     // bytes in request
    uint8_t moduleFrame[RELAY_FRAME_SIZE]; // last frame taken from the module link
    int moduleFrameLength;                 // bytes in moduleFrame
    char timeStamp[RELAY_STAMP_DIGITS + 1];  // YYYYMMDDhhmmss of the last stamp
    uint8_t lastTransactionType;           // 0xD0 only: 1, 3 or 5 after those sub-commands
};

extern PrepaidRelay_Context g_PrepaidRelay;  // 0xD0, 0xD1, 0xD2
extern PrepaidRelay_Context g_PrepaidQuery;  // 0xD6

// What ends a module wait: a frame with one of the command bytes, or one
// whose data byte 0 is one of the status values (-1 = not used).
struct PrepaidRelay_End {
    int command1, command2;
    int status1, status2;
    bool displayFrames;  // 0xDF frames run the display step meanwhile
};

// POS command handlers (data: the n data bytes, sub-command first).
void PrepaidRelay_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
void PrepaidRelay_Query(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// Takes module frames into frame (size bytes) until one meets `end` (1,
// *len set) or the POS has sent data (-2; the bytes stay for the dispatcher).
// Other frames are dropped.
int PrepaidRelay_WaitAnswer(const PrepaidRelay_End& end, uint8_t* frame, int size, int* len);

// The POS spoke before the module's answer: error -4010 through the card
// error reporter (error reply with result 0xDA under the command).
void PrepaidRelay_ReportAbandon(uint8_t command, uint8_t subCommand);

// Drops module frames until the POS sends data.
void PrepaidRelay_DropUntilPos();

// Display step: the six 40-byte lines of a 0xDF module frame on the message
// screen, and sound 1.
void PrepaidRelay_DisplayStep(const uint8_t* frame, int len);

// Module stop handshake: module command 0x31 until the module answers 0xB3,
// then the key-event queue and the module ring are emptied. Gives up after
// about ten seconds without 0xB3 (a silent module must not hold the POS
// line for ever). 1 when 0xB3 came.
int PrepaidRelay_StopModule();

// Writes the current date and time, packed two digits per byte, over data
// bytes 2..8 of a module frame and recomputes its CRC. 0, or -1 when the
// frame has fewer than 9 data bytes or the clock cannot be read (the frame
// is then left as it is).
int PrepaidRelay_StampFrame(uint8_t* frame, int len, char* stampOut);

// Data length of a module frame (LEN field) and its data byte k (-1 when
// the frame has no such byte).
int PrepaidRelay_FrameDataLength(const uint8_t* frame, int len);
int PrepaidRelay_FrameDataByte(const uint8_t* frame, int len, int k);
