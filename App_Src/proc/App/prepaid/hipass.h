// Hi-Pass card service: the motorway toll cards read and charged by the
// card module's contactless reader. The POS drives a transaction with 0xD7
// (a step carried to the module and its answer brought back), 0xD8 (a local
// control step) and 0xDF (what the customer sees meanwhile); the idle
// screen's Hi-Pass button starts the balance inquiry without the POS.
//
// All entry points run on "SerialThread": 0xD7/0xD8 through the hook
// crcHipass, 0xDF through crcHipassDisplay, the balance inquiry through
// hipassBalanceInquiry when the receive loop finds the deferred action 2.
// Owns the Hi-Pass context g_HiPass.
#pragma once

#include <cstdint>

enum {
    HIPASS_REQUEST_SIZE = 512,
    HIPASS_FRAME_SIZE = 1024,
    HIPASS_SCREEN_OPEN = 'O',
    HIPASS_BALANCE_LIMIT_MS = 60000,
};

// Hi-Pass context (process-wide, one transaction at a time).
struct HiPass_Context {
    uint8_t command;                          // 0xD7, 0xD8 or 0xDF being handled
    uint8_t request[HIPASS_REQUEST_SIZE];     // POS request; refreshed only when longer than one byte
    int requestLength;                        // length of the stored copy
    int replyLength;                          // display-reply data: always 0
    uint8_t subStatus;                        // data byte 2 of the last module answer; 0xD_ = RF error
    int waitTime;                             // seconds the unit waits for the POS after an answer
    uint8_t screenOpen;                       // 'O' while the Hi-Pass status screen is up
    uint8_t moduleFrame[HIPASS_FRAME_SIZE];   // last frame from the module
    int moduleFrameLength;
};

extern HiPass_Context g_HiPass;

// 0xD7 and 0xD8. Results (for tests): 1 done, -2 abandoned by the POS, -3
// time limit after the answer, 0 unknown 0xD8 case.
int HiPass_Command(uint8_t code, int n, const uint8_t* data);
// 0xDF.
void HiPass_Display(uint8_t code, int n, const uint8_t* data);
// Balance inquiry from the idle screen's Hi-Pass button.
void HiPass_BalanceInquiry();

// Hook adapters (code, subcode, n, data).
void HiPass_CommandHook(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
void HiPass_DisplayHook(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
