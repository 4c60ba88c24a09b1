// PIN pad commands of the second command set (LRC frames): the POS loads
// working keys, asks the customer for a PIN and receives the PIN block, asks
// for random bytes, device data and shows short texts.
//
// DispatchLrcCommand routes 0xF1, 0xF2, 0xF6 and 0xF8 (listed sub-commands)
// to PinPad_Command and 0xF7 0..5 to PinPad_Entry (with the module reader
// switched off and the text size 22 around it); both run on "SerialThread".
// Answers: SendLrcFrame with the command's answer code, ACK 0x06, NAK 0x15.
//
// Owns the PIN pad state g_PinPad. Working keys are kept only encrypted
// under the master key (the setting PINPAD_MASTER_KEY of the protected
// settings file); they are decrypted just before use and the clear key is
// wiped at once. The entered digits are wiped after each PIN block.
#pragma once

#include <cstdint>

enum {
    PINPAD_DIGITS_SIZE = 20,
    PINPAD_LINE_SIZE = 17,
    PINPAD_LINES = 4,
    PINPAD_DEFAULT_MAX_PIN = 6,
};

// PIN pad state (process-wide, kept between commands; "SerialThread" only).
struct PinPad_State {
    uint8_t subCommand;                          // first data byte of the running command (byte 0 of data replies)
    uint8_t entryType;                           // PIN entry type of the running 0xF7 / 0xF8 command
    uint8_t maxPinLength;                        // default 6; set by 0xF1 0x02
    uint8_t desWorkingKey[8];                    // encrypted under the master key (0xF6 0x00, 0xF7 0x04, 0xF8 0x02)
    uint8_t seedWorkingKey[16];                  // encrypted under the master key (0xF6 0x01, 0xF7 0x05)
    uint8_t keyIndex;                            // index byte sent with the last key; kept, not used
    uint8_t accountBlock[8];                     // format 0 account block (0xF7 0x01, 0x04, 0xF8 0x02)
    char pinDigits[PINPAD_DIGITS_SIZE + 1];      // the digits entered (ASCII); wiped after each entry
    char lines[PINPAD_LINES][PINPAD_LINE_SIZE];  // texts for the entry screens and 0xF8 messages
    uint8_t pinBlock[16];                        // result of the last entry
};

extern PinPad_State g_PinPad;

// Handler of 0xF1, 0xF2, 0xF6 and 0xF8: data holds the n data bytes, the
// sub-command first.
void PinPad_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data);
// Handler of 0xF7 sub-commands 0..5.
void PinPad_Entry(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// Back to the start state (maximum PIN length 6, no keys, empty lines).
void PinPad_Reset();
