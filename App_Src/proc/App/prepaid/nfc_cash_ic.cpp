// NFC app card read (0xD4) and cash IC card service (0xE2).
//
// The PIN of a cash IC payment travels from the POS as a DES block under the
// transaction's challenge, masked with the PIN field mask; the unit opens it
// only to hand the digits to the module and wipes every buffer that held
// them (request, clear block, module request) at once.
#include "prepaid/nfc_cash_ic.h"

#include <cstdio>
#include <cstring>

#include "mx_link.h"
#include "pos_reply.h"
#include "card/flow_util.h"
#include "card/main_proc.h"
#include "screens/msg_window.h"
#include "prim_crypto.h"
#include "secrets.h"
#include "sound.h"
#include "sys_util.h"
#include "util.h"

PrepaidRelay_Context g_NfcRelay;
CashIc_Context g_CashIc;

namespace {

const char kBlank[] = "                      ";  // 22 spaces
constexpr uint8_t kFs = 0x1C;
constexpr int kIdentityMax = 64;

// ------------------------------------------------------------ replies ----

// Builds and sends the cash IC reply: sub-command, "%04d" length of the part
// from offset 5 to the end of the variable part, result, card result code,
// variable part, device identity block.
void SendCashReply(uint8_t result, uint32_t code, const uint8_t* variable, int varLen) {
    CashIc_Context& c = g_CashIc;
    uint8_t* r = c.reply;
    const int maxVar = CASHIC_REPLY_SIZE - 13 - kIdentityMax;
    if (varLen > maxVar) varLen = maxVar;
    std::memset(r, 0, sizeof c.reply);
    r[0] = c.subCommand;
    char len[16];  // room for any int; the four digits are what goes out
    std::snprintf(len, sizeof len, "%04d", 8 + varLen);
    std::memcpy(r + 1, len, 4);
    r[5] = kFs;
    r[6] = result;
    r[7] = kFs;
    r[8] = static_cast<uint8_t>(code >> 24);
    r[9] = static_cast<uint8_t>(code >> 16);
    r[10] = static_cast<uint8_t>(code >> 8);
    r[11] = static_cast<uint8_t>(code);
    r[12] = kFs;
    if (varLen > 0) std::memcpy(r + 13, variable, static_cast<size_t>(varLen));
    int total = 13 + varLen;
    total += BuildDeviceIdentity(r + total, true);
    c.replyLength = total;
    SendData(c.replyCommand, total, r);
    UTIL_Wipe(r, sizeof c.reply);
}

void SendShortError(uint8_t result) { SendCashReply(result, CardResultCode(), nullptr, 0); }

void ShowCashIcProgress() {
    const EucText l1("  <현금 IC 카드 거래>  "), l5("처리 중입니다");
    MSG_ShowLines(l1, kBlank, kBlank, kBlank, l5, kBlank);
}

void ShowPinCheck() {
    const EucText l1("현금IC"), l2("비밀번호 검증"), l3("확인중");
    MSG_ShowLines(l1, l2, l3, kBlank, kBlank, kBlank);
}

// Waits for a 0xE2 or 0x31 answer of the module. 1 with the frame in the
// context, -2 when the POS spoke first. onE2 runs for every 0xE2 frame.
int WaitCashAnswer(bool withRefusal) {
    CashIc_Context& c = g_CashIc;
    const PrepaidRelay_End end = {0xE2, withRefusal ? 0x31 : -1, -1, -1, false};
    c.moduleFrameLength = 0;
    return PrepaidRelay_WaitAnswer(end, c.moduleFrame, sizeof c.moduleFrame, &c.moduleFrameLength);
}

bool TwoDigits(const uint8_t* f, int len, int k, int* value) {
    const int a = PrepaidRelay_FrameDataByte(f, len, k);
    const int b = PrepaidRelay_FrameDataByte(f, len, k + 1);
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    *value = (a - '0') * 10 + (b - '0');
    return true;
}

// ------------------------------------------------------------- steps ----

// 0x1A: card read; the module's challenge goes back encrypted.
int CardRead(int n, const uint8_t* data) {
    CashIc_Context& c = g_CashIc;
    MSG_ShowText(0);
    std::memcpy(c.request, data, static_cast<size_t>(n));
    c.requestLength = n;
    MX_ResetKeys(0);
    MX_PortSend(0xE2, c.requestLength, c.request);
    Sound_Request(SND_START);
    {
        const EucText l1("현금IC"), l2("카드를 삽입하여"), l3("거래해 주세요");
        MSG_ShowLines(l1, l2, l3, kBlank, kBlank, kBlank);
    }
    if (WaitCashAnswer(false) != 1) {
        SendShortError(CASHIC_RESULT_ABANDONED);
        PrepaidRelay_StopModule();
        return -2;
    }
    const uint8_t* f = c.moduleFrame;
    const int len = c.moduleFrameLength;
    if (PrepaidRelay_FrameDataByte(f, len, 0) == 0x1A) ShowCashIcProgress();
    MX_ResetKeys(0);
    const int dataLen = PrepaidRelay_FrameDataLength(f, len);
    int count = 0;
    const bool countOk = TwoDigits(f, len, 1, &count);
    c.count = countOk ? count : 0;
    // A one-byte answer or a count of 0 is the module's refusal; an answer
    // too short to hold the challenge is refused the same way.
    if (dataLen >= 11) std::memcpy(c.challenge, f + 9 + 3, 8);
    if (countOk && count != 0 && dataLen != 1 && dataLen >= 11) {
        SecretBuffer<40> master("PINPAD_MASTER_KEY");
        if (master.ok() && master.length >= 8) {
            uint8_t enc[8];
            DES_Encrypt(reinterpret_cast<const uint8_t*>(master.value), c.challenge, enc);
            uint8_t var[20];
            UTIL_BytesToHex(enc, 8, reinterpret_cast<char*>(var));
            var[16] = kFs;
            var[17] = static_cast<uint8_t>('0' + count / 10);
            var[18] = static_cast<uint8_t>('0' + count % 10);
            var[19] = kFs;
            SendCashReply(CASHIC_RESULT_OK, 0, var, sizeof var);
            const EucText l1("<현금 IC 거래>"), l5("잠시만 기다려 주세요!");
            MSG_ShowLines(l1, kBlank, nullptr, kBlank, l5, kBlank);
            return 1;
        }
        std::printf("cash IC: PIN pad master key is not set\n");
    }
    SendShortError(CASHIC_RESULT_REFUSED);
    MSG_Hide();
    return 1;
}

// Opens the POS's PIN block: DES-decrypt under the challenge, then the PIN
// field mask. Returns the PIN length L (1..14; out of range -> 14) with the
// digits as ASCII in digits, or -1 when the block or the mask is unusable.
int OpenPinBlock(int n, const uint8_t* data, char digits[16]) {
    char hex[17] = {};
    int k = 0;
    for (int i = 6; i < n && k < 16 && data[i] != kFs; ++i) hex[k++] = static_cast<char>(data[i]);
    while (k < 16) hex[k++] = '0';  // a short field is taken as zero-filled
    uint8_t e[8], p[8], mask[8];
    int rc = -1;
    SecretBuffer<40> maskText("CASHIC_PIN_MASK");
    if (!maskText.ok() || maskText.length != 16 || UTIL_HexToBytes(maskText.value, 16, mask) != 8) {
        std::printf("cash IC: PIN field mask is not set\n");
    } else if (UTIL_HexToBytes(hex, 16, e) == 8) {
        DES_Decrypt(g_CashIc.challenge, e, p);
        for (int i = 0; i < 8; ++i) p[i] ^= mask[i];
        int l = p[0];
        if (l < 1 || l > 14) l = 14;
        char all[16];
        UTIL_BytesToHex(p + 1, 7, all);
        std::memcpy(digits, all, static_cast<size_t>(l));
        UTIL_Wipe(all, sizeof all);
        rc = l;
    }
    UTIL_Wipe(hex, sizeof hex);
    UTIL_Wipe(e, sizeof e);
    UTIL_Wipe(p, sizeof p);
    UTIL_Wipe(mask, sizeof mask);
    return rc;
}

// "*": the PIN check by the module.
int PinCheck(int n, const uint8_t* data) {
    CashIc_Context& c = g_CashIc;
    char digits[16] = {};
    const int l = OpenPinBlock(n, data, digits);
    const uint8_t zeroVar[3] = {'0', kFs, kFs};
    if (l < 0) {
        SendCashReply(CASHIC_RESULT_PIN_REFUSED, 0, zeroVar, sizeof zeroVar);
        MSG_Hide();
        return 1;
    }
    std::memset(c.request, 0, sizeof c.request);
    c.request[0] = '*';
    c.request[1] = static_cast<uint8_t>(l);
    std::memcpy(c.request + 2, digits, static_cast<size_t>(l));
    c.requestLength = l + 2;
    UTIL_Wipe(digits, sizeof digits);
    MX_PortSend(0xE2, c.requestLength, c.request);
    UTIL_Wipe(c.request, sizeof c.request);
    Sound_Request(SND_START);
    ShowPinCheck();

    int rc = 1;
    if (WaitCashAnswer(true) != 1) {
        SendCashReply(CASHIC_RESULT_ABANDONED, 0, zeroVar, sizeof zeroVar);
        PrepaidRelay_StopModule();
        rc = -2;
    } else {
        const uint8_t* f = c.moduleFrame;
        const int len = c.moduleFrameLength;
        if (f[6] == 0x31) {
            int number = -1;
            const bool ok = TwoDigits(f, len, 0, &number);
            const uint8_t result = number == 99 ? CASHIC_RESULT_PIN_99
                                   : number == 88 ? CASHIC_RESULT_PIN_88
                                                  : CASHIC_RESULT_PIN_REFUSED;
            const uint8_t var[3] = {static_cast<uint8_t>(ok ? '0' + number / 10 : '0'), kFs, kFs};
            SendCashReply(result, 0, var, sizeof var);
        } else {
            if (PrepaidRelay_FrameDataByte(f, len, 0) == '*') ShowCashIcProgress();
            // "0", FS, data bytes 4 .. LEN-1 of the module's answer, FS.
            const int dataLen = PrepaidRelay_FrameDataLength(f, len);
            const int mid = dataLen > 4 ? dataLen - 4 : 0;
            uint8_t var[CASHIC_FRAME_SIZE];
            var[0] = '0';
            var[1] = kFs;
            if (mid > 0) std::memcpy(var + 2, f + 9 + 4, static_cast<size_t>(mid));
            var[2 + mid] = kFs;
            SendCashReply(CASHIC_RESULT_OK, 0, var, mid + 3);
        }
    }
    MSG_Hide();
    return rc;
}

// ":": a further step carried through; the module's frame from data byte 0
// to its end goes back with the identity block.
int FurtherStep(int n, const uint8_t* data) {
    CashIc_Context& c = g_CashIc;
    MSG_ShowText(0);
    std::memcpy(c.request, data, static_cast<size_t>(n));
    c.requestLength = n;
    MX_PortSend(0xE2, c.requestLength, c.request);
    Sound_Request(SND_START);
    ShowPinCheck();
    if (WaitCashAnswer(true) != 1) {
        SendShortError(CASHIC_RESULT_ABANDONED);
        PrepaidRelay_StopModule();
        return -2;
    }
    const uint8_t* f = c.moduleFrame;
    const int len = c.moduleFrameLength;
    if (f[6] == 0x31) {
        SendShortError(CASHIC_RESULT_REFUSED);
        return 1;
    }
    ShowCashIcProgress();
    static uint8_t reply[CASHIC_FRAME_SIZE + kIdentityMax];
    const int body = len - 9;  // data, CRC, ETX
    std::memcpy(reply, f + 9, static_cast<size_t>(body));
    const int total = body + BuildDeviceIdentity(reply + body, true);
    SendData(c.replyCommand, total, reply);
    UTIL_Wipe(reply, sizeof reply);
    return 1;
}

}  // namespace

int NfcAppCard_Read(uint8_t command, int n, const uint8_t* data) {
    PrepaidRelay_Context& c = g_NfcRelay;
    if (n < 0 || n > RELAY_REQUEST_SIZE || (n > 0 && !data)) {
        std::printf("NFC request of %d bytes not relayed\n", n);
        return 0;
    }
    c.posCommand = command;
    c.subCommand = n > 0 ? data[0] : 0;
    c.requestLength = n;
    std::memset(c.request, 0, sizeof c.request);
    if (n > 0) std::memcpy(c.request, data, static_cast<size_t>(n));
    Sound_Request(SND_START);
    MX_ResetKeys(0);
    MX_PortSend(0xD4, c.requestLength, c.request);
    const EucText l1("< NFC App 카드읽기> ");
    {
        const EucText l5("App카드를 대주세요");
        MSG_ShowLines(l1, kBlank, kBlank, kBlank, l5, kBlank);
    }
    Sound_Request(SND_DING);

    const PrepaidRelay_End end = {0xD4, -1, 0xFF, 0xE0, true};
    c.moduleFrameLength = 0;
    if (PrepaidRelay_WaitAnswer(end, c.moduleFrame, sizeof c.moduleFrame, &c.moduleFrameLength) != 1) {
        std::printf("=========  READ_FAIL1  ======== \n");
        PrepaidRelay_ReportAbandon(command, c.subCommand);
        PrepaidRelay_StopModule();
        return 0;
    }
    MX_ResetKeys(0);
    PortSend(c.moduleFrameLength, c.moduleFrame);
    const int d0 = PrepaidRelay_FrameDataByte(c.moduleFrame, c.moduleFrameLength, 0);
    if (d0 != 0xE0 && d0 != 0xFF) {
        const EucText l6("처리가 완료 되었습니다");
        MSG_ShowLines(l1, kBlank, kBlank, kBlank, kBlank, l6);
        Sound_Request(SND_START);
    }
    SYS_Sleep(2000);
    LED_Select(4);
    return 1;
}

int CashIc_Command(uint8_t command, int n, const uint8_t* data) {
    if (n < 1 || !data) return 0;
    if (n > CASHIC_REQUEST_SIZE) {
        std::printf("cash IC request of %d bytes not relayed\n", n);
        return 0;
    }
    CashIc_Context& c = g_CashIc;
    c.replyCommand = command;
    switch (data[0]) {
        case 0x1A:
            c.subCommand = data[0];
            return CardRead(n, data);
        case '*':
            c.subCommand = data[0];
            return PinCheck(n, data);
        case ':':
            c.subCommand = data[0];
            return FurtherStep(n, data);
        default:
            return 0;  // any other sub-command: nothing
    }
}

void NfcAppCard_Hook(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    NfcAppCard_Read(code, n, data);
}

void CashIc_Hook(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    CashIc_Command(code, n, data);
}
