// PIN pad commands (0xF1, 0xF2, 0xF6, 0xF7, 0xF8 of the second command set).
//
// Runs on "SerialThread", one command at a time. The entry screens (password
// keypad, number keypad) run on this thread and watch the POS line
// themselves; their results drive the answer: digits -> the PIN block under
// code 0xF7, -3 -> ACK, -4 -> nothing, an empty entry -> 0xFB for the DES
// commands, NAK otherwise. The master key is read from the protected
// settings for each PIN block and wiped with the working key right after.
#include "card/pin_pad.h"

#include <cstdio>
#include <cstring>

#include "card/pin_block.h"
#include "config.h"
#include "pos_reply.h"
#include "card/flow_util.h"
#include "screens/msg_window.h"
#include "screens/num_window.h"
#include "screens/pin_window.h"
#include "prim_crypto.h"
#include "secrets.h"
#include "util.h"

PinPad_State g_PinPad = {0, 0, PINPAD_DEFAULT_MAX_PIN, {}, {}, 0, {}, {}, {}, {}};

namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kFieldSeparator = 0x1C;
constexpr uint8_t kEtx = 0x03;
constexpr int kEchoLimit = 40;           // 0xF1 0x01 answers at most 40 bytes
constexpr int kMessageWaitMs = 30000;    // 0xF8 message stays until POS data or 30 s

enum class BlockKind { Plain, Des, DesAccount, Seed };

// Copies up to len bytes of a wire field into a display line (at most 16
// bytes, never half a two-byte character).
void StoreLine(int line, const uint8_t* text, int len) {
    char tmp[PINPAD_LINE_SIZE] = {};
    const int take = len < PINPAD_LINE_SIZE - 1 ? len : PINPAD_LINE_SIZE - 1;
    // The POS still gets its ACK; the console tells its developer.
    if (len > take)
        std::printf("PIN pad message: a text of %d bytes is cut to the %d bytes a display line holds\n", len,
                    PINPAD_LINE_SIZE - 1);
    if (take > 0) std::memcpy(tmp, text, static_cast<size_t>(take));
    std::memset(g_PinPad.lines[line], 0, PINPAD_LINE_SIZE);
    SYS_CopyEucKr(g_PinPad.lines[line], tmp, PINPAD_LINE_SIZE - 1);
}

void ClearLines() { std::memset(g_PinPad.lines, 0, sizeof g_PinPad.lines); }

int LineLength(int line) { return static_cast<int>(std::strlen(g_PinPad.lines[line])); }

// Copies up to `size` bytes of a key field (missing bytes are zero).
void StoreBytes(uint8_t* dst, int size, const uint8_t* src, int available) {
    std::memset(dst, 0, static_cast<size_t>(size));
    if (available > 0) std::memcpy(dst, src, static_cast<size_t>(available < size ? available : size));
}

// The customer's entry on the screen that the entry type selects. Returns the
// digit count (> 0), 0 for an empty entry, or the screens' negative codes.
int RunEntry(uint8_t type) {
    UTIL_Wipe(g_PinPad.pinDigits, sizeof g_PinPad.pinDigits);
    NUM_SetMask(0);
    PIN_SetTimeout(30);
    NUM_SetMask(2);
    if (g_Config.numType == 0 || g_Config.numType == 1) NUM_SetShortcutKey(g_Config.numType);

    const EucText pinTitle0("비밀번호를 입력해주세요");
    const EucText pinTitle("비밀번호를 입력해 주세요");
    const EucText numberTitle("번호를 입력해 주세요");
    char out[32] = {};
    int r;
    do {
        UTIL_Wipe(out, sizeof out);
        if (type == 0) {
            PIN_SetLengths(1, g_PinPad.maxPinLength);
            r = PIN_GetPassword(pinTitle0, out);
        } else if (type == 3 || type == 0xA3) {
            PIN_SetLengths(4, 14);
            r = PIN_GetPassword(pinTitle, out);
        } else if (type == 0xA0) {
            PIN_SetLengths(4, 20);  // 20 is beyond the keypad's 14: its maximum stays
            r = PIN_GetPassword(pinTitle, out);
        } else if (type == 1 || type == 2 || type == 4 || type == 5 || type == 0xA1 || type == 0xA2 ||
                   type == 0xA4 || type == 0xA5) {
            NUM_SetMaxLength(16);
            NUM_SetMask(1);
            r = NUM_GetInput(numberTitle, out);
        } else {
            PIN_SetLengths(1, g_PinPad.maxPinLength);
            NUM_SetMask(1);
            r = NUM_GetInput(pinTitle, out);
        }
    } while (r == -2);
    if (r > 0) {
        // The keypads never give more than 16 digits; anything else is a failure.
        if (r > PINB_MAX_FIELD_DIGITS || static_cast<int>(strnlen(out, sizeof out)) < r) {
            r = -1;
        } else {
            std::memcpy(g_PinPad.pinDigits, out, static_cast<size_t>(r));
        }
    }
    UTIL_Wipe(out, sizeof out);
    return r;
}

// Computes the PIN block of the digits entered into g_PinPad.pinBlock.
// Returns its length, or -1 (no master key, digits that do not fit).
int MakeBlock(BlockKind kind, int count) {
    if (kind == BlockKind::Plain) {
        return PINB_Plain(g_PinPad.entryType, g_PinPad.pinDigits, count, g_PinPad.pinBlock) == 0 ? 8 : -1;
    }
    SecretBuffer<40> master("PINPAD_MASTER_KEY");
    const int need = kind == BlockKind::Seed ? 16 : 8;
    if (!master.ok() || master.length < need) {
        std::printf("PIN pad master key is not set: no PIN block\n");
        return -1;
    }
    const uint8_t* mk = reinterpret_cast<const uint8_t*>(master.value);
    int rc;
    switch (kind) {
        case BlockKind::Des:
            rc = PINB_DesBlock(mk, g_PinPad.desWorkingKey, g_PinPad.pinDigits, count, g_PinPad.pinBlock);
            break;
        case BlockKind::DesAccount:
            rc = PINB_DesFormat0Block(mk, g_PinPad.desWorkingKey, g_PinPad.pinDigits, count,
                                      g_PinPad.accountBlock, g_PinPad.pinBlock);
            break;
        default:
            rc = PINB_SeedBlock(mk, g_PinPad.seedWorkingKey, g_PinPad.pinDigits, count, g_PinPad.pinBlock);
            break;
    }
    return rc == 0 ? need : -1;
}

// Entry, block and answer of one PIN operation. emptyAnswer: the byte of the
// 0xFB answer to an empty entry, or -1 when an empty entry is a NAK.
void PinOperation(BlockKind kind, int emptyAnswer) {
    const int r = RunEntry(g_PinPad.entryType);
    if (r > 0) {
        const int len = MakeBlock(kind, r);
        if (len > 0) {
            uint8_t reply[1 + 16];
            reply[0] = g_PinPad.subCommand;
            std::memcpy(reply + 1, g_PinPad.pinBlock, static_cast<size_t>(len));
            SendLrcFrame(0xF7, len + 1, reply);
            PRIM_Wipe(reply, sizeof reply);
            PRIM_Wipe(g_ReplyBuffer, static_cast<size_t>(len) + 8);
        } else {
            SendLrcCode(kNak);
        }
        // A plain block is the PIN itself: it is not kept.
        if (kind == BlockKind::Plain) PRIM_Wipe(g_PinPad.pinBlock, sizeof g_PinPad.pinBlock);
    } else if (r == -3) {
        SendLrcCode(kAck);
    } else if (r == -4) {
        // The POS ended the entry with a frame of its own: no answer.
    } else if (r == 0 && emptyAnswer >= 0) {
        std::memset(g_PinPad.pinBlock, 0, sizeof g_PinPad.pinBlock);
        const uint8_t b = static_cast<uint8_t>(emptyAnswer);
        SendLrcFrame(0xFB, 1, &b);
    } else {
        SendLrcCode(kNak);
    }
    UTIL_Wipe(g_PinPad.pinDigits, sizeof g_PinPad.pinDigits);
}

// Shows display lines 0..3 as lines 3..6 of the message screen until the
// POS speaks or 30 s have passed.
void ShowMessageAndWait() {
    SendLrcCode(kAck);
    MSG_ShowText(0, nullptr, nullptr, g_PinPad.lines[0], g_PinPad.lines[1], g_PinPad.lines[2],
                 g_PinPad.lines[3]);
    FLOW_WaitPos(kMessageWaitMs);
    MSG_Hide();
}

// 0xF8 0x00: text 1, 0x1C or 0x03, text 2.
void ShowTwoTexts(int n, const uint8_t* data) {
    ClearLines();
    int sep = 1;
    while (sep < n && data[sep] != kFieldSeparator && data[sep] != kEtx) ++sep;
    StoreLine(0, data + 1, sep - 1);
    if (sep < n) StoreLine(1, data + sep + 1, n - sep - 1);
    PIN_SetTitles(g_PinPad.lines[0], LineLength(0), g_PinPad.lines[1], LineLength(1));
    NUM_SetTitles(g_PinPad.lines[0], LineLength(0), g_PinPad.lines[1], LineLength(1));
    ShowMessageAndWait();
}

// 0xF8 0x01: line number 0..3, text.
void ShowOneLine(int n, const uint8_t* data) {
    if (n < 2 || data[1] > 3) {
        SendLrcCode(kNak);
        return;
    }
    ClearLines();
    StoreLine(data[1], data + 2, n - 2);
    ShowMessageAndWait();
}

// 0xF8 0x02: one byte (unused), text, separator, key index, DES key, account
// block; without a usable separator the fields sit at fixed offsets.
void EntryWithText(int n, const uint8_t* data) {
    ClearLines();
    int sep = 2;
    while (sep < n && data[sep] != kFieldSeparator && data[sep] != kEtx) ++sep;
    int keyAt;
    if (sep < n && sep > 2) {
        StoreLine(0, data + 2, sep - 2);
        keyAt = sep + 1;
    } else {
        const EucText dflt("비밀번호 입력 요망");
        StoreLine(0, reinterpret_cast<const uint8_t*>(dflt.c_str()), dflt.length());
        keyAt = 18;
    }
    if (n < keyAt + 17) {  // key index, 8 key bytes, 8 account bytes
        SendLrcCode(kNak);
        return;
    }
    g_PinPad.keyIndex = data[keyAt];
    StoreBytes(g_PinPad.desWorkingKey, 8, data + keyAt + 1, 8);
    StoreBytes(g_PinPad.accountBlock, 8, data + keyAt + 9, 8);
    g_PinPad.entryType = 0;
    // The text stands beside the prompt on the entry screen.
    const EucText prompt("비밀번호를 입력해주세요");
    PIN_SetTitles(g_PinPad.lines[0], LineLength(0), prompt, prompt.length());
    PinOperation(BlockKind::DesAccount, 0x04);
}

}  // namespace

void PinPad_Reset() {
    g_PinPad.maxPinLength = PINPAD_DEFAULT_MAX_PIN;
    std::memset(g_PinPad.desWorkingKey, 0, sizeof g_PinPad.desWorkingKey);
    std::memset(g_PinPad.seedWorkingKey, 0, sizeof g_PinPad.seedWorkingKey);
    g_PinPad.keyIndex = 0;
    ClearLines();
}

void PinPad_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    if (n < 1 || !data) {
        SendLrcCode(kNak);
        return;
    }
    g_PinPad.subCommand = subcode;
    switch ((code << 8) | subcode) {
        case 0xF100: {
            uint8_t reply[9];
            reply[0] = subcode;
            RANMAR_Fill(reply + 1, 8);  // zeros until the generator is seeded
            SendLrcFrame(0xF1, 9, reply);
            break;
        }
        case 0xF101:
            SendLrcFrame(0xF1, n < kEchoLimit ? n : kEchoLimit, data);
            break;
        case 0xF102:
            if (n < 2) {
                SendLrcCode(kNak);
                break;
            }
            g_PinPad.maxPinLength = data[1];
            SendLrcCode(kAck);
            break;
        case 0xF103:
            PinPad_Reset();
            SendLrcCode(kAck);
            break;
        case 0xF200: {
            const int limit = static_cast<int>(POS_REPLY_BUFFER_SIZE) - 6;
            SendLrcFrame(0xF2, n < limit ? n : limit, data);
            break;
        }
        case 0xF201: {
            uint8_t reply[11] = {subcode};
            std::memcpy(reply + 1, g_Config.productNumber,
                        strnlen(g_Config.productNumber, 10));
            SendLrcFrame(0xF2, 11, reply);
            break;
        }
        case 0xF202: {
            const uint8_t reply[9] = {subcode, 'V', 'A', 'R', 'A', '5', '0', '0', '1'};
            SendLrcFrame(0xF2, 9, reply);
            break;
        }
        case 0xF600:
        case 0xF601:
            if (n < 2) {
                SendLrcCode(kNak);
                break;
            }
            g_PinPad.keyIndex = data[1];
            if (subcode == 0)
                StoreBytes(g_PinPad.desWorkingKey, 8, data + 2, n - 2);
            else
                StoreBytes(g_PinPad.seedWorkingKey, 16, data + 2, n - 2);
            SendLrcCode(kAck);
            break;
        case 0xF800:
            ShowTwoTexts(n, data);
            break;
        case 0xF801:
            ShowOneLine(n, data);
            break;
        case 0xF802:
            EntryWithText(n, data);
            break;
        default:
            SendLrcCode(kNak);
            break;
    }
}

void PinPad_Entry(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)code;
    // Every PIN operation names its entry type; 0x04 and 0x05 bring the key
    // (and 0x04 the account block) in fixed fields.
    const int need = subcode == 4 || subcode == 5 ? 19 : 2;
    if (n < need || !data || subcode > 5) {
        SendLrcCode(kNak);
        return;
    }
    g_PinPad.subCommand = subcode;
    g_PinPad.entryType = data[1];
    switch (subcode) {
        case 0:
            PinOperation(BlockKind::Plain, -1);
            break;
        case 1:
            StoreBytes(g_PinPad.accountBlock, 8, data + 2, n - 2);
            PinOperation(BlockKind::DesAccount, subcode);
            break;
        case 2:
            PinOperation(BlockKind::Des, subcode);
            break;
        case 3:
            PinOperation(BlockKind::Seed, -1);
            break;
        case 4:
            g_PinPad.keyIndex = data[2];
            StoreBytes(g_PinPad.desWorkingKey, 8, data + 3, 8);
            StoreBytes(g_PinPad.accountBlock, 8, data + 11, 8);
            PinOperation(BlockKind::DesAccount, subcode);
            break;
        case 5:
            g_PinPad.keyIndex = data[2];
            StoreBytes(g_PinPad.seedWorkingKey, 16, data + 3, 16);
            PinOperation(BlockKind::Seed, -1);
            break;
    }
}
