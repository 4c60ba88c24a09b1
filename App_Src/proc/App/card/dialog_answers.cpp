// Device and version information, selection, dialog and flow message
// answers to the POS (see dialog_answers.h).
//
// Runs on "SerialThread". The selection answers are whole LRC frames built
// here and written with PortSend; the others go out through the reply
// builders. A screen that reports a failure (a payload that does not hold
// what it announces) gets a negative acknowledge (0xBC for 0xAF); no choice
// and an interrupted screen send nothing.
#include "card/dialog_answers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "frame_codec.h"
#include "pos_reply.h"
#include "screens/btnsel_window.h"
#include "screens/flowmsg_window.h"
#include "screens/sel_window.h"
#include "serial.h"

namespace {

constexpr uint8_t kFS = 0x1C;
constexpr uint8_t kETX = 0x03;
constexpr int kFlowLabelMax = 16;
constexpr int kFlowDefaultSeconds = 30;

// Appends text (len bytes) at out[*pos].
void Put(uint8_t* out, int* pos, const void* text, int len) {
    std::memcpy(out + *pos, text, static_cast<size_t>(len));
    *pos += len;
}

}  // namespace

void DLG_BuildDeviceInfo(uint8_t out[DEVICE_INFO_SIZE]) {
    int p = 0;
    Put(out, &p, "K31", 3);
    out[p++] = kFS;
    // The serial number: the product number's first ten characters, filled
    // with spaces when it is shorter.
    char serial[10];
    std::memset(serial, ' ', sizeof serial);
    std::memcpy(serial, g_Config.productNumber, std::min(sizeof serial, std::strlen(g_Config.productNumber)));
    Put(out, &p, serial, 10);
    out[p++] = kFS;
    Put(out, &p, "E52001", 6);
    out[p++] = kFS;
    Put(out, &p, "221117", 6);
    out[p++] = kFS;
    for (int i = 1; i <= 8; ++i) {
        char entry[20];
        std::snprintf(entry, sizeof entry, "%03d                ", i);
        Put(out, &p, entry, 19);
    }
}

void DLG_BuildVersionInfo(uint8_t out[VERSION_INFO_SIZE]) {
    DLG_BuildDeviceInfo(out);
    int p = DEVICE_INFO_SIZE;
    out[p++] = kFS;
    Put(out, &p, "#####XR-K31T1101", 16);
    out[p++] = kFS;
    Put(out, &p, "P0", 2);
    out[p++] = kFS;
    Put(out, &p, "11110011100000000000", 20);
}

void DLG_BuildSelectionAnswer(uint8_t out[SELECTION_ANSWER_SIZE], uint8_t code, uint8_t sub, uint8_t item) {
    out[0] = FRAME_STX;
    out[1] = 0x00;
    out[2] = 0x04;
    out[3] = code;
    out[4] = sub;
    out[5] = item;
    out[6] = FRAME_ETX;
    out[7] = Lrc(out + 1, 6);
}

void DLG_BuildDialogAnswer(uint8_t out[DIALOG_ANSWER_SIZE], uint8_t item) {
    static const uint8_t kTail[] = {kFS, 0x00, kFS, 0x00, 0x0B, 0x00, 0x00, kFS};
    int p = 0;
    Put(out, &p, "Select Dialog Box", 17);
    Put(out, &p, kTail, sizeof kTail);
    out[p++] = item;
    out[p++] = kFS;
}

void DLG_DeviceInfoCommand(uint8_t code, uint8_t, int, const uint8_t*) {
    if (code == 0xD0) {
        uint8_t info[DEVICE_INFO_SIZE];
        DLG_BuildDeviceInfo(info);
        SendLrcFrame(0xD1, DEVICE_INFO_SIZE, info);
    } else if (code == 0xD2) {
        uint8_t info[VERSION_INFO_SIZE];
        DLG_BuildVersionInfo(info);
        SendLrcFrame(0xD3, VERSION_INFO_SIZE, info);
    }
}

void DLG_SelectionCommand(uint8_t code, uint8_t sub, int n, const uint8_t* data) {
    uint8_t out[2] = {};
    int r = -1;
    uint8_t answerCode = 0;
    if (code == 0xAB) {
        r = SEL_RunLrc(n, data, out);
        answerCode = 0xBB;
    } else if (code == 0xAF) {
        if (n >= 1 && sub == 0xF3) return;  // not asked on this unit
        r = BtnSel_Run(n, data, out);
        answerCode = 0xBF;
    } else {
        return;
    }
    if (r == -1) {
        SendLrcCode(code == 0xAF ? 0xBC : FRAME_NAK);
        return;
    }
    if (r < 1 || out[0] == 0) return;  // no choice, or interrupted
    uint8_t frame[SELECTION_ANSWER_SIZE];
    DLG_BuildSelectionAnswer(frame, answerCode, sub, out[0]);
    PortSend(SELECTION_ANSWER_SIZE, frame);
}

void DLG_DialogSelectCommand(uint8_t, uint8_t, int n, const uint8_t* data) {
    // The screen reads the payload from the frame's length field on.
    static uint8_t payload[FRAME_RECV_BUFFER_SIZE];
    if (n < 0 || !data || n + 2 > static_cast<int>(sizeof payload)) {
        SendLrcCode(FRAME_NAK);
        return;
    }
    payload[0] = static_cast<uint8_t>(n >> 8);
    payload[1] = static_cast<uint8_t>(n & 0xFF);
    std::memcpy(payload + 2, data, static_cast<size_t>(n));
    uint8_t out[1] = {};
    const int r = SEL_RunCrc(n + 2, payload, out);
    if (r == -1) {
        SendLrcCode(FRAME_NAK);
        return;
    }
    if (r != 1 || out[0] == 0) return;
    uint8_t answer[DIALOG_ANSWER_SIZE];
    DLG_BuildDialogAnswer(answer, out[0]);
    SendData(0xFD, DIALOG_ANSWER_SIZE, answer);
}

bool DLG_ParseFlowMessage(int n, const uint8_t* data, FlowMsg_Request* rq) {
    if (!rq) return false;
    std::memset(rq, 0, sizeof *rq);
    if (!data || n < 3) return false;
    const uint8_t sub = data[0];
    rq->mode = sub;
    rq->timeLimit = data[1] ? data[1] : kFlowDefaultSeconds;
    int pos = 2;
    if (data[pos] == kFS) ++pos;  // a separator after the time-out is optional
    // Six fields: two labels, three lines with their type byte, the last line.
    const uint8_t* field[6];
    int len[6];
    for (int f = 0; f < 6; ++f) {
        const int start = pos;
        while (pos < n && data[pos] != kFS && !(f == 5 && data[pos] == kETX)) ++pos;
        if (pos >= n && f < 5) return false;  // a separator is missing
        field[f] = data + start;
        len[f] = pos - start;
        ++pos;
    }
    if (len[0] > kFlowLabelMax || len[1] > kFlowLabelMax) return false;
    std::memcpy(rq->button1, field[0], static_cast<size_t>(len[0]));
    std::memcpy(rq->button2, field[1], static_cast<size_t>(len[1]));
    for (int i = 0; i < 3; ++i) {
        if (len[2 + i] < 1 || len[2 + i] - 1 > FLOWMSG_TEXT_SIZE) return false;
        // The type byte is the line's scroll period in 100 ms (an ASCII digit
        // or its value).
        const uint8_t type = field[2 + i][0];
        rq->scrollPeriod[i] = (type >= '0' && type <= '9') ? type - '0' : type;
        rq->lineLength[i] = len[2 + i] - 1;
        std::memcpy(rq->lineText[i], field[2 + i] + 1, static_cast<size_t>(rq->lineLength[i]));
    }
    if (len[5] > FLOWMSG_TEXT_SIZE) return false;
    rq->lineLength[3] = len[5];
    std::memcpy(rq->lineText[3], field[5], static_cast<size_t>(len[5]));
    return true;
}

void DLG_FlowMessageCommand(uint8_t, uint8_t sub, int n, const uint8_t* data) {
    FlowMsg_Request rq;
    if (!DLG_ParseFlowMessage(n, data, &rq)) {
        SendLrcCode(FRAME_NAK);
        return;
    }
    const int r = FlowMsg_Run(&rq);
    if (r == FLOWMSG_POS_DATA) return;
    const uint8_t answer[2] = {sub, static_cast<uint8_t>(r == FLOWMSG_TIME_LIMIT ? 0 : r)};
    SendLrcFrame(0xDA, 2, answer);
}
