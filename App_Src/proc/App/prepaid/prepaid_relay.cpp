// Prepaid card relay (POS commands 0xD0..0xD2 and 0xD6) and the pieces of
// the module relays that the Hi-Pass, NFC and cash IC flows share: the wait
// for the module's answer that gives way to the POS, the display step and
// the module stop handshake.
//
// Everything runs on "SerialThread". A relay has no time limit of its own:
// it ends with the module's answer or with the POS's next bytes, which are
// left in the port for the dispatcher. While it waits it sleeps on the
// module line (10 ms at a time) and looks at the POS port between.
#include "prepaid/prepaid_relay.h"

#include <cstdio>
#include <cstring>

#include "frame_codec.h"
#include "mx_link.h"
#include "pos_reply.h"
#include "card/flow_util.h"
#include "card/main_proc.h"
#include "screens/msg_window.h"
#include "sound.h"
#include "sys_util.h"
#include "util.h"

PrepaidRelay_Context g_PrepaidRelay;
PrepaidRelay_Context g_PrepaidQuery;

namespace {

constexpr int kStopHandshakeLimitMs = 10000;
const char kBlank16[] = "                ";
const char kBlank22[] = "                      ";

enum class Answer { Stamped, Unchanged };

int FrameCommand(const uint8_t* frame) { return frame[6]; }

bool MeetsEnd(const PrepaidRelay_End& end, const uint8_t* frame, int len) {
    const int cmd = FrameCommand(frame);
    if (cmd == end.command1 || cmd == end.command2) return true;
    const int d0 = PrepaidRelay_FrameDataByte(frame, len, 0);
    return d0 >= 0 && (d0 == end.status1 || d0 == end.status2);
}

void StoreRequest(PrepaidRelay_Context& c, uint8_t code, int n, const uint8_t* data) {
    c.posCommand = code;
    c.subCommand = n > 0 ? data[0] : 0;
    c.requestLength = n;
    std::memset(c.request, 0, sizeof c.request);
    if (n > 0) std::memcpy(c.request, data, static_cast<size_t>(n));
}

// Forwards the module's answer (stamped or not) to the POS.
void Forward(PrepaidRelay_Context& c, Answer kind) {
    MX_ResetKeys(0);
    if (kind == Answer::Stamped) PrepaidRelay_StampFrame(c.moduleFrame, c.moduleFrameLength, c.timeStamp);
    PortSend(c.moduleFrameLength, c.moduleFrame);
}

// Sound 3, the key queue emptied, the request to the module.
void SendToModule(PrepaidRelay_Context& c) {
    Sound_Request(SND_START);
    MX_ResetKeys(0);
    MX_PortSend(c.posCommand, c.requestLength, c.request);
}

void Abandon(const PrepaidRelay_Context& c) {
    PrepaidRelay_ReportAbandon(c.posCommand, c.subCommand);
    PrepaidRelay_StopModule();
}

// The module's answer ends the wait: 1; the POS first: -2 after the error
// reply and the stop handshake.
int WaitAndForward(PrepaidRelay_Context& c, const PrepaidRelay_End& end, Answer kind) {
    c.moduleFrameLength = 0;
    if (PrepaidRelay_WaitAnswer(end, c.moduleFrame, sizeof c.moduleFrame, &c.moduleFrameLength) != 1) {
        Abandon(c);
        return -2;
    }
    Forward(c, kind);
    return 1;
}

// Sub-commands whose module answer is never forwarded: the POS ends them.
void WaitForPosThenAbandon(const PrepaidRelay_Context& c) {
    PrepaidRelay_DropUntilPos();
    Abandon(c);
}

}  // namespace

void PrepaidRelay_ReportAbandon(uint8_t command, uint8_t subCommand) {
    // The card error reporter answers under the command being handled.
    g_CardTxn.commandByte = command;
    g_CardTxn.subCommand = subCommand;
    CardErrorReport(RELAY_ABANDON_ERROR);
}

int PrepaidRelay_FrameDataLength(const uint8_t* frame, int len) {
    if (!frame || len < static_cast<int>(CRC_FRAME_OVERHEAD)) return -1;
    const int dataLen = (frame[7] << 8) | frame[8];
    return dataLen + static_cast<int>(CRC_FRAME_OVERHEAD) <= len ? dataLen : -1;
}

int PrepaidRelay_FrameDataByte(const uint8_t* frame, int len, int k) {
    const int dataLen = PrepaidRelay_FrameDataLength(frame, len);
    if (dataLen < 0 || k < 0 || k >= dataLen) return -1;
    return frame[CRC_FRAME_HEADER + static_cast<size_t>(k)];
}

int PrepaidRelay_StampFrame(uint8_t* frame, int len, char* stampOut) {
    const int dataLen = PrepaidRelay_FrameDataLength(frame, len);
    if (dataLen < 9) return -1;
    char text[RELAY_STAMP_DIGITS + 2] = {};
    if (SYS_ReadClock(text) != 0) return -1;
    uint8_t* at = frame + CRC_FRAME_HEADER + 2;
    for (int i = 0; i < 7; ++i)
        at[i] = static_cast<uint8_t>(((text[2 * i] - '0') << 4) | ((text[2 * i + 1] - '0') & 0x0F));
    if (stampOut) std::memcpy(stampOut, text, RELAY_STAMP_DIGITS + 1);
    // CRC over the id up to the last data byte, high byte first before ETX.
    const int end = static_cast<int>(CRC_FRAME_HEADER) + dataLen;
    const uint16_t crc = Crc16Umts(frame + 1, static_cast<size_t>(end - 1));
    frame[end] = static_cast<uint8_t>(crc >> 8);
    frame[end + 1] = static_cast<uint8_t>(crc & 0xFF);
    return 0;
}

int PrepaidRelay_WaitAnswer(const PrepaidRelay_End& end, uint8_t* frame, int size, int* len) {
    for (;;) {
        int got = 0;
        while (MX_RecvFrame(frame, size, &got) == 1) {
            if (MeetsEnd(end, frame, got)) {
                *len = got;
                return 1;
            }
            if (end.displayFrames && FrameCommand(frame) == 0xDF) PrepaidRelay_DisplayStep(frame, got);
        }
        if (FLOW_PosDataWaiting() || SYS_IsQuit()) return -2;
        MX_WaitData(10);
    }
}

void PrepaidRelay_DropUntilPos() {
    uint8_t frame[RELAY_FRAME_SIZE];
    for (;;) {
        int got = 0;
        while (MX_RecvFrame(frame, sizeof frame, &got) == 1) {
        }
        if (FLOW_PosDataWaiting() || SYS_IsQuit()) return;
        MX_WaitData(10);
    }
}

void PrepaidRelay_DisplayStep(const uint8_t* frame, int len) {
    const int dataLen = PrepaidRelay_FrameDataLength(frame, len);
    char lines[6][RELAY_DISPLAY_LINE + 1] = {};
    for (int i = 0; i < 6; ++i) {
        const int from = 1 + i * RELAY_DISPLAY_LINE;
        const int take = dataLen - from < RELAY_DISPLAY_LINE ? dataLen - from : RELAY_DISPLAY_LINE;
        // Fixed 40-byte fields: the padding would push the centred text aside.
        if (take > 0) UTIL_TrimRight(reinterpret_cast<const char*>(frame) + CRC_FRAME_HEADER + from, take, lines[i]);
    }
    MSG_Refresh();
    MSG_ShowLines(lines[0], lines[1], lines[2], lines[3], lines[4], lines[5]);
    Sound_Request(SND_DING);
}

int PrepaidRelay_StopModule() {
    uint8_t frame[RELAY_FRAME_SIZE];
    const uint32_t start = SYS_GetTicks();
    int stopped = 0;
    while (!stopped && !SYS_IsQuit()) {
        MX_PortSend(0x31, 0, nullptr);
        SYS_Sleep(50);
        int got = 0;
        while (!stopped && MX_RecvFrame(frame, sizeof frame, &got) == 1)
            if (FrameCommand(frame) == 0xB3) stopped = 1;
        if (stopped || SYS_Expired(start, kStopHandshakeLimitMs)) break;
        SYS_Sleep(400);
    }
    if (!stopped) std::printf("module stop handshake: no 0xB3 from the module\n");
    MX_ResetKeys(0);
    MX_FlushRing();
    return stopped;
}

// ---------------------------------------------------------------- 0xD0 ----

void PrepaidRelay_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    if (n > RELAY_REQUEST_SIZE || !data) {
        std::printf("prepaid request of %d bytes not relayed\n", n);
        return;
    }
    PrepaidRelay_Context& c = g_PrepaidRelay;
    StoreRequest(c, code, n, data);
    if (code != 0xD0 || n < 1) return;  // 0xD1, 0xD2: stored, nothing else

    const char* title = nullptr;
    enum { CardPrompt, InquiryPrompt, NoPrompt } prompt = CardPrompt;
    enum { Relay, WaitPos, Stop } kind = Relay;
    switch (c.subCommand) {
        case 1: title = "<선불카드충전거래>"; break;
        case 3: title = "<선불카드환불거래>"; break;
        case 5: title = "<선불카드충전취소>"; break;
        case 6: prompt = NoPrompt; break;
        case 7: title = "<선불카드지불거래>"; break;
        case 8: title = "<선불카드지불재거래>"; break;
        case 9: title = "<선불카드직전취소>"; break;
        case 11: title = "<선불카드잔액조회>"; prompt = InquiryPrompt; break;
        case 12: title = "<카드정보조회>"; prompt = InquiryPrompt; kind = WaitPos; break;
        case 13:
        case 14: prompt = NoPrompt; kind = Stop; break;
        case 15: title = "<선불카드조회>"; prompt = InquiryPrompt; kind = WaitPos; break;
        case 17: title = "<Parameter Init>"; prompt = InquiryPrompt; kind = WaitPos; break;
        case 18: title = "<Parameter Update>"; prompt = InquiryPrompt; kind = WaitPos; break;
        case 19: title = "<선불카드반품충전>"; prompt = InquiryPrompt; break;
        case 20: prompt = NoPrompt; break;
        default: return;  // unknown: nothing
    }

    if (kind == Stop) {
        // 13, 14: the module runs until the POS speaks, then is stopped;
        // nothing goes to the POS.
        LED_Select(2);
        SendToModule(c);
        PrepaidRelay_DropUntilPos();
        PrepaidRelay_StopModule();
        LED_Select(4);
        return;
    }

    MSG_ShowText(0);
    if (kind == Relay) {
        LED_Select(2);
        c.moduleFrameLength = 0;
    }
    SendToModule(c);
    if (prompt != NoPrompt) {
        const EucText t(title);
        if (prompt == CardPrompt) {
            const EucText l3("  카드를 대주세요  ");
            MSG_ShowLines(t, kBlank16, l3, kBlank16, kBlank16, kBlank16);
            Sound_Request(SND_DING);
        } else {
            const EucText l3("카드를 대주세요.");
            MSG_ShowLines(t, kBlank16, l3, kBlank16, kBlank16, kBlank16);
        }
    }
    if (kind == WaitPos) {
        WaitForPosThenAbandon(c);
    } else {
        const PrepaidRelay_End end = {0xD0, -1, -1, -1, true};
        if (WaitAndForward(c, end, Answer::Stamped) == 1) {
            if (c.subCommand == 1 || c.subCommand == 3 || c.subCommand == 5) c.lastTransactionType = c.subCommand;
        }
    }
    MSG_Hide();
}

// ---------------------------------------------------------------- 0xD6 ----

void PrepaidRelay_Query(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)subcode;
    std::printf("byCommand : %02X\r\n", code);
    if (n > RELAY_REQUEST_SIZE || !data) {
        std::printf("prepaid request of %d bytes not relayed\n", n);
        return;
    }
    PrepaidRelay_Context& c = g_PrepaidQuery;
    StoreRequest(c, code, n, data);
    if (n < 1) return;

    const char* title = nullptr;       // line 1; nullptr: no screen
    const char* line3 = "카드를 대주세요.";
    Answer kind = Answer::Stamped;
    bool endB = false;
    bool screenCycle = true;           // reset first and hide at the end
    bool dingFirst = false;
    switch (c.subCommand) {
        case 6:
            if (n >= 3 && c.request[2] == '0') {
                title = "<선불카드잔액조회>";
            } else if (n >= 3 && c.request[2] == '1') {
                screenCycle = false;
            } else {
                return;
            }
            break;
        case 7: title = "<선불카드지불거래>"; break;
        case 8: title = "<선불카드재지불거래>"; break;
        case 9: title = "<선불카드직전취소>"; break;
        case 10: title = "<선불카드충전거래>"; break;
        case 16: {
            const uint8_t reserved[10] = {};
            SendReply(0xD6, POS_STATUS_OK, sizeof reserved, reserved);
            return;
        }
        case 17: title = "<선불카드종류조회>"; kind = Answer::Unchanged; break;
        case 18:
            title = (n >= 4 && c.request[2] == '0' && c.request[3] == '0') ? "<선불카드취소거래>"
                                                                             : "<선불카드충전거래>";
            line3 = "  카드를 대주세요\t";
            kind = Answer::Unchanged;
            dingFirst = true;
            break;
        case 19: kind = Answer::Unchanged; break;
        case 22:
            title = "<선불카드충전취소>";
            line3 = "  카드를 대주세요\t";
            break;
        case 23: kind = Answer::Unchanged; endB = true; break;
        default: return;  // unknown: nothing
    }

    if (screenCycle) MSG_ShowText(0);
    if (title) {
        const EucText t(title), l3(line3);
        MSG_ShowLines(t, kBlank22, l3, kBlank22, kBlank22, kBlank22);
    }
    if (dingFirst) Sound_Request(SND_DING);
    LED_Select(2);
    c.moduleFrameLength = 0;
    SendToModule(c);
    const PrepaidRelay_End end = endB ? PrepaidRelay_End{0xD6, -1, 0xE0, -1, true}
                                      : PrepaidRelay_End{0xD6, -1, 0xE0, 0xFF, true};
    if (WaitAndForward(c, end, kind) == 1) LED_Select(4);
    if (screenCycle) MSG_Hide();
}
