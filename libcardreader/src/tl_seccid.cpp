// Serial CCID framing of libcardreader (TLSeCCID_): wraps a CCID message as
// SYNC 0x03, ACK 0x06, message, LRC; reads the reader's answer, dropping
// notifications (0x50 and a slot-state byte) and bytes with the top bit set,
// asks for a repeat with a NAK frame after a damaged answer, resends after
// the reader's NAK and follows time-extension requests. Called by
// TLCCIDGeneric_SendReceive (prel_ccid.cpp) on the caller's thread; owns
// `ucDeviceConnection`, the echo flag and the frame buffers
// `rgucProtocolBuffer` / `rgucResponse`.
//
// Everything the reader announces is checked against the 291-byte buffers
// before a byte is stored. Each wait for data uses the port time-out; the
// search for the echo or the start of an answer gives up after a bounded
// number of skipped bytes when the reader keeps sending notifications or noise.
#include <cstring>

#include "cr_internal.h"

namespace cr {
uint8_t ucDeviceConnection = CR_CONNECTION_SERIAL_CCID;
}

namespace {

constexpr uint8_t kSync = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kNotification = 0x50;

uint8_t ucCommandEcho = 0;                  // 1: the reader echoes every command
uint8_t rgucProtocolBuffer[TL_FRAME_SIZE];  // outgoing frame
uint8_t rgucResponse[TL_FRAME_SIZE];        // incoming frame

bool IsSlotState(uint8_t b) { return b == 0x02 || b == 0x03; }

// Bytes the reader may send before its echo or its answer that are not part
// of them (notifications, bytes with the top bit set). Every wait for data
// uses the port time-out on its own, so a slow line is fine; this bound ends
// a line that never stops sending such bytes.
constexpr unsigned kMaxSkipped = 2 * TL_FRAME_SIZE;

// Reads exactly n bytes into buf; each wait for data uses the time-out.
uint16_t ReadExact(uint8_t* buf, uint16_t n, uint32_t timeoutMs) {
    uint16_t count = n;
    switch (cr::ReceiveUntil(&count, buf, nullptr, timeoutMs, -1)) {
        case 0: return TL_OK;
        case 2: return TL_ERR_TIMEOUT;
        default: return TL_ERR_EOF;
    }
}

// Too many bytes skipped: the line is flooded and no answer is coming. The
// rest of the flood is dropped; the exchange ends as if nothing had come.
uint16_t Flooded() {
    cr::Drain(200);
    return TL_ERR_TIMEOUT;
}

// Skips the reader's echo of the frame of frameLen bytes we just sent.
uint16_t SkipEcho(uint16_t frameLen, uint32_t timeoutMs) {
    uint8_t two[2];
    for (unsigned skipped = 0;; skipped += 2) {
        if (skipped >= kMaxSkipped) return Flooded();
        uint16_t rc = ReadExact(two, 2, timeoutMs);
        if (rc != TL_OK) return rc;
        if (!(two[0] == kNotification && IsSlotState(two[1]))) break;
    }
    uint8_t sink[TL_FRAME_SIZE];
    return frameLen > 2 ? ReadExact(sink, static_cast<uint16_t>(frameLen - 2), timeoutMs) : TL_OK;
}

// Reads one frame into rgucResponse. TL_OK with *frameLen set, or a code.
uint16_t ReceiveFrame(uint16_t* frameLen, uint32_t timeoutMs) {
    // Hunt for SYNC; notifications and high bytes may come first, each within
    // the time-out, but not without end.
    for (unsigned skipped = 0;;) {
        if (skipped >= kMaxSkipped) return Flooded();
        uint8_t b = 0;
        uint16_t rc = ReadExact(&b, 1, timeoutMs);
        if (rc != TL_OK) return rc;
        ++skipped;
        if (b == kSync) break;
        if (b == kNotification) {
            rc = ReadExact(&b, 1, timeoutMs);
            if (rc != TL_OK) return rc;
            ++skipped;
            continue;
        }
        if (b & 0x80) continue;
        cr::Drain(200);
        return TL_ERR_SYNC;
    }
    rgucResponse[0] = kSync;
    uint16_t rc = ReadExact(rgucResponse + 1, 1, timeoutMs);
    if (rc != TL_OK) return rc;
    uint16_t total;
    if (rgucResponse[1] == kAck) {
        rc = ReadExact(rgucResponse + 2, CCID_HEADER_SIZE, timeoutMs);
        if (rc != TL_OK) return rc;
        const uint8_t* len = rgucResponse + 3;
        if (len[2] != 0 || len[3] != 0) return TL_ERR_PROTOCOL;
        uint32_t dataLen = len[0] | (static_cast<uint32_t>(len[1]) << 8);
        if (13u + dataLen > TL_FRAME_SIZE) {
            cr::Drain(200);
            return TL_ERR_PROTOCOL;
        }
        total = static_cast<uint16_t>(13u + dataLen);
        rc = ReadExact(rgucResponse + 12, static_cast<uint16_t>(dataLen + 1), timeoutMs);
        if (rc != TL_OK) return rc;
    } else if (rgucResponse[1] == kNak) {
        total = 3;
        rc = ReadExact(rgucResponse + 2, 1, timeoutMs);
        if (rc != TL_OK) return rc;
    } else {
        return TL_ERR_PROTOCOL;
    }
    if (VTB_TestLRCs(VTB_ComputeLRC(rgucResponse, static_cast<uint16_t>(total - 1)), VTB_GetLRC(rgucResponse, total - 1)) !=
        TL_OK)
        return TL_ERR_LRC;
    if (rgucResponse[1] == kNak) return TL_ERR_NAK;
    if (total <= 12) return TL_ERR_PROTOCOL;
    *frameLen = total;
    return TL_OK;
}

}  // namespace

extern "C" {

uint16_t TLSeCCID_SetCommandEcho(uint8_t echo) {
    ucCommandEcho = echo == 1 ? 1 : 0;
    return TL_OK;
}

uint16_t TLSeCCID_GetCommandEcho(uint8_t* echo) {
    if (!echo) return TL_ERR_PROTOCOL;
    *echo = ucCommandEcho;
    return TL_OK;
}

uint16_t TLSeCCID_SendReceive(CCID_REQUEST* request) {
    if (!request || !request->pucCommand || !request->pucResponse || !request->pusResponseLength ||
        request->usCommandLength < CCID_HEADER_SIZE || request->usCommandLength > TL_FRAME_SIZE - 3)
        return TL_ERR_PROTOCOL;
    struct WipeOnExit {
        ~WipeOnExit() {
            cr::Wipe(rgucProtocolBuffer, sizeof rgucProtocolBuffer);
            cr::Wipe(rgucResponse, sizeof rgucResponse);
        }
    } wipe;

    const uint16_t cmdLen = request->usCommandLength;
    rgucProtocolBuffer[0] = kSync;
    rgucProtocolBuffer[1] = kAck;
    std::memcpy(rgucProtocolBuffer + 2, request->pucCommand, cmdLen);
    rgucProtocolBuffer[2 + cmdLen] = VTB_ComputeLRC(rgucProtocolBuffer, static_cast<uint16_t>(2 + cmdLen));
    const uint16_t frameLen = static_cast<uint16_t>(cmdLen + 3);
    static const uint8_t kNakFrame[3] = {kSync, kNak, kSync ^ kNak};

    const uint32_t baseTimeout = cr::ioport.timeoutMs;
    uint32_t rxTimeout = baseTimeout;
    int failures = 0;
    bool send = true;
    bool sendNak = false;
    for (;;) {
        if (send) {
            const uint8_t* out = sendNak ? kNakFrame : rgucProtocolBuffer;
            const uint16_t outLen = sendNak ? 3 : frameLen;
            uint16_t rc = VP_Send(outLen, out);
            if (rc != TL_OK) return rc;
            if (ucCommandEcho) {
                rc = SkipEcho(outLen, baseTimeout);
                if (rc == TL_ERR_TIMEOUT || rc == TL_ERR_EOF) return rc;
            }
        }
        uint16_t len = 0;
        uint16_t rc = ReceiveFrame(&len, rxTimeout);
        rxTimeout = baseTimeout;  // a longer wait holds for one reception only
        if (rc == TL_ERR_TIMEOUT || rc == TL_ERR_EOF) return rc;
        if (rc != TL_OK) {
            if (++failures >= 2) return TL_ERR_PROTOCOL;
            // After the reader's NAK send the command again, else ask the
            // reader to repeat its answer.
            sendNak = rc != TL_ERR_NAK;
            send = true;
            continue;
        }
        const uint8_t* msg = rgucResponse + 2;
        const uint16_t msgLen = static_cast<uint16_t>(len - 3);
        if (msg[7] & 0x80) {
            // Time extension: the real answer follows without a new command.
            const uint8_t m = msg[8];
            if (m >= 2) {
                uint64_t t = static_cast<uint64_t>(baseTimeout) * m;
                rxTimeout = t > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(t);
            }
            failures = 0;
            send = false;
            continue;
        }
        if (msgLen > *request->pusResponseLength) return TL_ERR_PROTOCOL;
        std::memcpy(request->pucResponse, msg, msgLen);
        *request->pusResponseLength = msgLen;
        return TL_OK;
    }
}

}  // extern "C"
