// Replies to the POS (see pos_reply.h). Owns the reply buffer, the reply id
// and the protocol flag. Runs on the thread that answers the current
// command, normally "SerialThread".
#include "pos_reply.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frame_codec.h"
#include "serial.h"
#include "serial_recv.h"
#include "sys_util.h"

uint8_t g_ReplyBuffer[POS_REPLY_BUFFER_SIZE];

namespace {

uint8_t g_ReplyId = 0;
int g_ProtocolFlag = 0;

// Overwrites n bytes with 0x00, 0xFF, 0x00 through a volatile pointer so
// that the compiler cannot drop the stores.
void WipeReply(uint8_t* p, size_t n) {
    volatile uint8_t* v = p;
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x00}})
        for (size_t i = 0; i < n; ++i) v[i] = fill;
}

// Builds a CRC reply in the reply buffer: LEN bytes = optional status plus
// len data bytes. Returns the frame size, 0 when it does not fit.
size_t BuildCrcReply(uint8_t command, const uint8_t* status, int len, const uint8_t* data) {
    if (len < 0 || (len > 0 && !data)) return 0;
    const size_t head = status ? 1 : 0;
    const size_t total = static_cast<size_t>(len) + head;
    if (total + CRC_FRAME_OVERHEAD > POS_REPLY_BUFFER_SIZE) return 0;
    std::memset(g_ReplyBuffer, 0, sizeof g_ReplyBuffer);
    uint8_t* payload = g_ReplyBuffer + CRC_FRAME_HEADER;
    if (status) payload[0] = *status;
    if (len > 0) std::memcpy(payload + head, data, static_cast<size_t>(len));
    return SealCrcFrame(g_ReplyBuffer, sizeof g_ReplyBuffer, g_ReplyId, FRAME_ADDR_UNIT_TO_POS,
                        command, total);
}

// Sends an LRC frame from the reply buffer; on a write that took nothing,
// tries the NAK code frame at most twice and reports failure.
int SendLrcBuffer(size_t size) {
    if (PortSend(static_cast<int>(size), g_ReplyBuffer) > 0) return 1;
    uint8_t nak[LRC_CODE_FRAME_SIZE];
    BuildLrcCodeFrame(nak, FRAME_NAK);
    for (int attempt = 0; attempt < 2; ++attempt)
        if (PortSend(static_cast<int>(sizeof nak), nak) > 0) break;
    return 0;
}

inline bool IsBcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
inline int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

int SendReply(uint8_t command, uint8_t status, int len, const uint8_t* data) {
    const size_t size = BuildCrcReply(command, &status, len, data);
    if (size == 0) return 0;
    PortSend(static_cast<int>(size), g_ReplyBuffer);
    return 1;
}

int SendStatus(uint8_t command, uint8_t status) { return SendReply(command, status, 0, nullptr); }

int SendData(uint8_t command, int len, const uint8_t* data) {
    const size_t size = BuildCrcReply(command, nullptr, len, data);
    if (size == 0) return 0;
    PortSend(static_cast<int>(size), g_ReplyBuffer);
    // The replies built this way carry card and key data.
    WipeReply(g_ReplyBuffer, size);
    return 1;
}

int SendLrcFrame(uint8_t code, int len, const uint8_t* data) {
    if (code == 0xB1 && g_ProtocolFlag == 0) return SendLrcCode(code);
    if (len < 0 || static_cast<size_t>(len) + LRC_FRAME_OVERHEAD > POS_REPLY_BUFFER_SIZE ||
        (len > 0 && !data))
        return 0;
    std::memset(g_ReplyBuffer, 0, sizeof g_ReplyBuffer);
    // The two length bytes carry len + 2 in full; the builder of the codec
    // keeps to the 254 limit of received frames, replies may be longer.
    const size_t wireLen = static_cast<size_t>(len) + 2;
    uint8_t* b = g_ReplyBuffer;
    b[0] = FRAME_STX;
    b[1] = static_cast<uint8_t>(wireLen >> 8);
    b[2] = static_cast<uint8_t>(wireLen);
    b[3] = code;
    if (len > 0) std::memcpy(b + 4, data, static_cast<size_t>(len));
    b[4 + len] = FRAME_ETX;
    b[5 + len] = Lrc(b + 1, 4 + static_cast<size_t>(len));
    return SendLrcBuffer(static_cast<size_t>(len) + LRC_FRAME_OVERHEAD);
}

int SendLrcCode(uint8_t code) {
    if (code == 0xB1 && g_ProtocolFlag == 0) code = 0x18;
    std::memset(g_ReplyBuffer, 0, sizeof g_ReplyBuffer);
    BuildLrcCodeFrame(g_ReplyBuffer, code);
    return SendLrcBuffer(LRC_CODE_FRAME_SIZE);
}

void SetReplyId(uint8_t requestId) { g_ReplyId = static_cast<uint8_t>(requestId + 1); }

uint8_t GetReplyId() { return g_ReplyId; }

void ResetLinkState() {
    g_ReplyId = 0;
    SerialRecv_SetAddressByte(1);
}

void SetProtocolFlag(int length, const uint8_t* data) {
    g_ProtocolFlag = (length >= 2 && data && data[0] == '1' && data[1] == '2') ? 1 : 0;
}

int GetProtocolFlag() { return g_ProtocolFlag; }

void POS_ReadClockCommand() {
    char text[16] = {};
    if (SYS_ReadClock(text) != 0 || std::strlen(text) != 14) {
        // No clock text: tell the POS with the date error status instead of
        // sending made-up digits.
        SendStatus(0x43, POS_STATUS_BAD_DATE);
        return;
    }
    uint8_t bcd[7];
    for (int i = 0; i < 7; ++i)
        bcd[i] = static_cast<uint8_t>(((text[2 * i] - '0') << 4) | (text[2 * i + 1] - '0'));
    const size_t size = BuildCrcReply(0x43, nullptr, 7, bcd);
    PortSend(static_cast<int>(size), g_ReplyBuffer);
    std::memset(g_ReplyBuffer, 0xFF, size);
    std::memset(g_ReplyBuffer, 0x00, size);
}

void POS_SetClockCommand(int n, const uint8_t* data) {
    static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool ok = n > 6 && data;
    // Every byte must be packed BCD: a nibble above 9 would turn into a
    // hexadecimal letter in the clock text.
    for (int i = 0; ok && i < 7; ++i) ok = IsBcd(data[i]);
    if (ok) {
        const int year = FromBcd(data[0]) * 100 + FromBcd(data[1]);
        const int month = FromBcd(data[2]);
        const int day = FromBcd(data[3]);
        const int hour = FromBcd(data[4]);
        const int minute = FromBcd(data[5]);
        const int second = FromBcd(data[6]);
        ok = year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
             day <= kMonthDays[month - 1] && hour <= 23 && minute <= 59 && second <= 59;
    }
    if (!ok) {
        SendStatus(0x44, POS_STATUS_BAD_DATE);
        return;
    }
    char text[15];
    for (int i = 0; i < 7; ++i) std::snprintf(text + 2 * i, 3, "%02X", data[i]);
    // A date the clock driver refuses (29 February of a common year) is
    // answered like any other bad date.
    SendStatus(0x44, SYS_SetClock(text) == 0 ? POS_STATUS_OK : POS_STATUS_BAD_DATE);
}
