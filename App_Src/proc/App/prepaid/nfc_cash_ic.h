// NFC app card read (POS command 0xD4) and the cash IC card service (0xE2).
//
// The NFC read is a plain relay to the card module. A cash IC payment is a
// run of POS commands 0x1A (card read: the module's challenge goes to the
// POS encrypted under the challenge key), "*" (PIN check: the POS's PIN
// block is opened with the challenge and the PIN field mask and the digits
// go to the module) and ":" (further steps carried through). Replies use
// the card-payment layout: sub-command, "%04d" length, result byte, card
// result code, variable part, device identity block.
//
// Runs on "SerialThread" (hooks crcNfcAppCard and crcCashIcCard). Owns the
// NFC relay context and the cash IC context. Keys come from the protected
// settings: the challenge key is the first 8 characters of
// PINPAD_MASTER_KEY, the PIN field mask CASHIC_PIN_MASK (16 hex digits).
#pragma once

#include <cstdint>

#include "prepaid/prepaid_relay.h"

enum {
    CASHIC_REQUEST_SIZE = 1024,
    CASHIC_FRAME_SIZE = 1024,
    CASHIC_REPLY_SIZE = 512,
    CASHIC_RESULT_OK = 0x00,
    CASHIC_RESULT_REFUSED = 0xE0,
    CASHIC_RESULT_ABANDONED = 0xDA,
    CASHIC_RESULT_PIN_REFUSED = 0xC3,
    CASHIC_RESULT_PIN_99 = 0xC4,
    CASHIC_RESULT_PIN_88 = 0xC6,
};

// Cash IC context (process-wide).
struct CashIc_Context {
    uint8_t subCommand;                      // 0x1A, ':' or '*'
    uint8_t replyCommand;                    // 0xE2
    uint8_t request[CASHIC_REQUEST_SIZE];    // what goes to the module
    int requestLength;
    uint8_t moduleFrame[CASHIC_FRAME_SIZE];  // last frame from the module
    int moduleFrameLength;
    uint8_t challenge[8];                    // data bytes 3..10 of the 0x1A answer
    int count;                               // two-digit number of the 0x1A answer
    uint8_t reply[CASHIC_REPLY_SIZE];        // reply under construction
    int replyLength;
};

extern PrepaidRelay_Context g_NfcRelay;
extern CashIc_Context g_CashIc;

// Handlers (data: the n data bytes, sub-command first). Results: 1 done,
// 0 / -2 abandoned by the POS or nothing to do.
int NfcAppCard_Read(uint8_t command, int n, const uint8_t* data);
int CashIc_Command(uint8_t command, int n, const uint8_t* data);

// Hook adapters (code, subcode, n, data).
void NfcAppCard_Hook(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
void CashIc_Hook(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
