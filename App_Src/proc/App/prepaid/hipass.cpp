// Hi-Pass card service (0xD7, 0xD8, 0xDF and the balance inquiry).
//
// "Wait for the POS" below means: the receive loop paused, sleep on the POS
// port until it has data or the time is up, the loop resumed; the bytes are
// left for the dispatcher. The screen-open flag links a run of 0xDF
// commands: 0xE0 opens the status screen, 0xE1..0xE3 draw over it, and a
// 0xD7 closing step, a display time limit or a text display closes it.
#include "prepaid/hipass.h"

#include <cstdio>
#include <cstring>

#include "mx_link.h"
#include "pos_reply.h"
#include "card/flow_util.h"
#include "card/main_proc.h"
#include "screens/msg_window.h"
#include "prepaid/prepaid_relay.h"
#include "serial_recv.h"
#include "sound.h"
#include "sys_util.h"
#include "ui_system.h"
#include "util.h"

HiPass_Context g_HiPass = {0, {}, 0, 0, 0, 20, 0, {}, 0};

namespace {

const char kBlank[] = "                      ";  // 22 spaces
constexpr int kFieldCount = 4;
constexpr int kFieldWidth = 30;

int WaitForPos(int ms) {
    SerialRecv_Pause();
    const int got = FLOW_WaitPos(ms);
    SerialRecv_Resume();
    return got;
}

void ShowErrorScreen() {
    const EucText l1("Hi-Pass RF 처리 에러"), l5("확인 후 다시 시도해 주세요");
    MSG_ShowLines(l1, kBlank, kBlank, kBlank, l5, kBlank);
    // The error screen is closed like the status screen.
    g_HiPass.screenOpen = HIPASS_SCREEN_OPEN;
}

bool RfError() { return (g_HiPass.subStatus & 0xF0) == 0xD0; }

void Store(uint8_t code, int n, const uint8_t* data) {
    g_HiPass.command = code;
    if (n > 1) {
        const int take = n < HIPASS_REQUEST_SIZE ? n : HIPASS_REQUEST_SIZE;
        std::memset(g_HiPass.request, 0, sizeof g_HiPass.request);
        std::memcpy(g_HiPass.request, data, static_cast<size_t>(take));
        g_HiPass.requestLength = take;
    }
}

int D7(int n, const uint8_t* data) {
    const int d0 = n > 0 ? data[0] : -1;
    const int d1 = n > 1 ? data[1] : 0;
    if (d0 == 1) g_HiPass.waitTime = d1 ? d1 : 20;
    if (d0 == 2) g_HiPass.waitTime = d1 ? d1 : 60;

    MX_PortSend(0xD7, n, data);
    const PrepaidRelay_End end = {0xD7, -1, -1, -1, false};
    g_HiPass.moduleFrameLength = 0;
    if (PrepaidRelay_WaitAnswer(end, g_HiPass.moduleFrame, sizeof g_HiPass.moduleFrame,
                                &g_HiPass.moduleFrameLength) != 1) {
        const uint8_t interrupted[4] = {0x00, 0x0A, 0x00, 0x01};
        SendReply(0xD7, 0xFF, sizeof interrupted, interrupted);
        ShowErrorScreen();
        FLOW_WaitPos(1000);
        PrepaidRelay_StopModule();
        MSG_Hide();
        g_HiPass.screenOpen = 0;
        return -2;
    }
    const uint8_t* f = g_HiPass.moduleFrame;
    const int len = g_HiPass.moduleFrameLength;
    const int status = PrepaidRelay_FrameDataByte(f, len, 0);
    const int error = PrepaidRelay_FrameDataByte(f, len, 1);
    const int sub = PrepaidRelay_FrameDataByte(f, len, 2);
    g_HiPass.subStatus = static_cast<uint8_t>(sub < 0 ? 0 : sub);
    const int dataLen = PrepaidRelay_FrameDataLength(f, len);
    const int payloadLen = dataLen > 3 ? dataLen - 3 : 0;
    const uint8_t* payload = f + 9 + 3;

    int waitMs = -1;  // -1: no wait
    if (status == 0x00) {
        SendStatus(0xD7, 0x00);
        if (d0 == 3) {
            g_HiPass.waitTime = 1;
            waitMs = 1000;
        } else {
            waitMs = g_HiPass.waitTime * 1000;
        }
    } else if (status == 0x01) {
        SendReply(0xD7, 0x01, payloadLen, payload);
        waitMs = g_HiPass.waitTime * 1000;
    } else if (status == 0xFF && (error == 0xF8 || error == 0xF1 || error == 0x7D)) {
        SendStatus(0xD7, 0xFF);
        if (RfError()) ShowErrorScreen();
    } else if (status == 0xFF && error == 0x7E) {
        SendReply(0xD7, 0xFF, payloadLen, payload);
        ShowErrorScreen();
        waitMs = g_HiPass.waitTime * 1000;
    } else if (status == 0xFF) {
        // Any other module error: nothing to the POS, no wait.
    } else {
        return 1;  // unknown status: no reply and no closing step
    }

    int rc = 1;
    if (waitMs >= 0 && !WaitForPos(waitMs)) {
        MX_PortSend(0x30, 0, nullptr);  // the POS went quiet: end the module's transaction
        rc = -3;
    }
    if (g_HiPass.screenOpen == HIPASS_SCREEN_OPEN) MSG_Hide();
    g_HiPass.subStatus = 0;
    g_HiPass.screenOpen = 0;
    return rc;
}

int D8(int n, const uint8_t* data) {
    const int d0 = n > 0 ? data[0] : -1;
    const int d1 = n > 1 ? data[1] : -1;
    if (d0 == 1 && (d1 == 0 || d1 == 1)) {
        if (d1 == 0) Sound_Request(SND_START);
        SendStatus(0xD8, 0x00);
        return 1;
    }
    if (d0 == 3) {
        SendStatus(0xD8, 0x00);
        return WaitForPos(1000) ? 1 : -3;
    }
    SendStatus(0xD8, 0xF8);
    if (RfError()) ShowErrorScreen();
    FLOW_WaitPos(1000);
    return 0;
}

// Opens the status screen unless it is up already.
void OpenStatusScreen() {
    if (g_HiPass.screenOpen != HIPASS_SCREEN_OPEN) {
        MSG_ShowText(0);
        g_HiPass.screenOpen = HIPASS_SCREEN_OPEN;
    }
}

// Reply, then 3 s for the POS; when it stays quiet the screen closes.
void ReplyAndWait3s() {
    SendReply(0xDF, 0x00, 0, nullptr);
    if (!WaitForPos(3000)) {
        MSG_Hide();
        g_HiPass.screenOpen = 0;
        LED_Select(1);
    }
}

// Data bytes 1.. split at 0x1C into up to four fields of at most 30 bytes.
void ShowTextFields(int n, const uint8_t* data) {
    if (n <= 2) return;
    char fields[kFieldCount][kFieldWidth + 1] = {};
    int field = 0, at = 0, length = 0;
    // An over-long field is cut, with a console line for the register's
    // developer.
    auto noteCut = [&] {
        if (length > kFieldWidth)
            std::printf("0xDF: text field %d has %d bytes; the screen shows its first %d\n", field + 1, length,
                        kFieldWidth);
    };
    for (int i = 1; i < n && field < kFieldCount; ++i) {
        if (data[i] == 0x1C) {
            noteCut();
            ++field;
            at = 0;
            length = 0;
        } else {
            ++length;
            if (at < kFieldWidth) fields[field][at++] = static_cast<char>(data[i]);
        }
    }
    if (field < kFieldCount) noteCut();
    MSG_ShowText(0);
    MSG_ShowLines(fields[0], kBlank, fields[1], kBlank, fields[2], fields[3]);
}

}  // namespace

int HiPass_Command(uint8_t code, int n, const uint8_t* data) {
    if (n > 0 && !data) n = 0;
    Store(code, n, data);
    return code == 0xD7 ? D7(n, data) : D8(n, data);
}

void HiPass_Display(uint8_t code, int n, const uint8_t* data) {
    g_HiPass.command = code;
    if (n < 2 || !data) {
        SendStatus(0xDF, 0xF8);
        if (RfError()) ShowErrorScreen();
        FLOW_WaitPos(1000);
        return;
    }
    Store(code, n, data);
    UI_System__SetFontSize(30);
    g_HiPass.replyLength = 0;
    const uint8_t d0 = data[0];
    const bool sound = data[1] == 'S';
    switch (d0) {
        case 0xE0: {
            LED_Select(1);
            MSG_ShowText(0);
            g_HiPass.screenOpen = HIPASS_SCREEN_OPEN;
            const EucText l3("카드 조회 중 입니다");
            MSG_ShowLines(kBlank, kBlank, l3, kBlank, kBlank, kBlank);
            if (sound) Sound_Request(SND_FINDCARD);
            ReplyAndWait3s();
            break;
        }
        case 0xE1: {
            OpenStatusScreen();
            const EucText l3("카드 처리 중 입니다"), l5("잠시만 기다려 주세요");
            MSG_ShowLines(kBlank, kBlank, l3, kBlank, l5, kBlank);
            if (sound) Sound_Request(SND_PROCCARD);
            LED_Select(2);
            ReplyAndWait3s();
            break;
        }
        case 0xE2: {
            OpenStatusScreen();
            const EucText l3("처리가 완료되었습니다");
            MSG_ShowLines(kBlank, kBlank, l3, kBlank, kBlank, kBlank);
            if (sound) Sound_Request(SND_ENDCARD);
            LED_Select(4);
            ReplyAndWait3s();
            LED_Select(1);
            break;
        }
        case 0xE3: {
            OpenStatusScreen();
            const EucText l3("처리 중 입니다"), l4("카드를 절대 떼지 마십시오");
            MSG_ShowLines(kBlank, kBlank, l3, l4, kBlank, kBlank);
            if (sound) Sound_Request(SND_NOREJECT);
            LED_Select(2);
            ReplyAndWait3s();
            break;
        }
        case 0xEE:
            LED_Select(8);
            ShowTextFields(n, data);
            SendReply(0xDF, 0x00, 0, nullptr);
            WaitForPos(3000);
            LED_Select(1);
            MSG_Hide();
            g_HiPass.screenOpen = 0;
            break;
        default:
            ShowTextFields(n, data);
            SendReply(0xDF, 0x00, 0, nullptr);
            WaitForPos((d0 ? d0 : 20) * 1000);
            MSG_Hide();
            g_HiPass.screenOpen = 0;
            break;
    }
    UI_System__SetFontSize(22);
}

void HiPass_BalanceInquiry() {
    MSG_ShowText(0);
    UI_System__SetFontSize(30);
    {
        const EucText l1("*Hi-Pass 잔액 조회*"), l3("동글에 카드를 "), l5("접근 시켜 주세요!");
        MSG_ShowLines(l1, kBlank, l3, kBlank, l5, kBlank);
    }
    Sound_Request(SND_DING);
    MX_PortSend(0x20, 0, nullptr);

    // The module answers when a card comes near; 0x21 frames set the lamps
    // meanwhile. The POS's next command or a minute without a card ends the
    // wait, so that the POS line is never held for ever.
    uint8_t* f = g_HiPass.moduleFrame;
    int len = 0;
    bool answered = false;
    const uint32_t start = SYS_GetTicks();
    while (!answered) {
        while (!answered && MX_RecvFrame(f, HIPASS_FRAME_SIZE, &len) == 1) {
            if (f[6] == 0x20) {
                answered = true;
            } else if (f[6] == 0x21) {
                const int lamps = PrepaidRelay_FrameDataByte(f, len, 0);
                if (lamps >= 0) LED_Select(lamps);
            }
        }
        if (answered || FLOW_PosDataWaiting() || SYS_IsQuit() || SYS_Expired(start, HIPASS_BALANCE_LIMIT_MS))
            break;
        MX_WaitData(10);
    }
    if (answered) {
        const int dataLen = PrepaidRelay_FrameDataLength(f, len);
        char lines[3][41] = {};
        for (int i = 0; i < 3; ++i) {
            const int from = 1 + 40 * i;
            const int take = dataLen - from < 40 ? dataLen - from : 40;
            if (take > 0) UTIL_TrimRight(reinterpret_cast<const char*>(f) + 9 + from, take, lines[i]);
        }
        MSG_ShowLinesHighlight(lines[0], kBlank, lines[1], kBlank, lines[2], kBlank);
        WaitForPos(3000);
    } else {
        std::printf("Hi-Pass balance inquiry: no answer from the module\n");
    }
    UI_System__SetFontSize(22);
    MSG_Hide();
    SerialRecv_SetDeferred(0);
    LED_Select(1);
}

void HiPass_CommandHook(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    HiPass_Command(code, n, data);
}

void HiPass_DisplayHook(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    HiPass_Display(code, n, data);
}
