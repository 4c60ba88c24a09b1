// Block protocol of libcardreader (TL_): frames NAD, PCB, LEN, data, LRC
// with alternating I-block sequence numbers, R-blocks to ask for a repeat and
// an S-block (0xC0, answered 0xE0) to resynchronise. Called by the caller's
// thread directly; owns the process-wide `ucNAD` and `ucPCB`.
//
// Lengths of 256 and more: the sender sets bit 0 of an I-block's PCB and
// sends the low byte in LEN, so such a block carries 256 + LEN data bytes.
// Both directions use that rule; a frame never exceeds the 291-byte buffer,
// which bounds the data to 287 bytes.
#include <algorithm>
#include <cstring>

#include "cr_internal.h"

namespace {

uint8_t ucNAD = 0x42;  // node address put in every block we send
uint8_t ucPCB = 0x00;  // next block to send: I(0) 0x00, I(1) 0x40, R 0x81/0x91

constexpr uint16_t kMaxData = TL_FRAME_SIZE - 4;

uint8_t rgucBlock[TL_FRAME_SIZE];   // outgoing block
uint8_t rgucAnswer[TL_FRAME_SIZE];  // incoming block

bool IsIBlock(uint8_t pcb) { return (pcb & 0x80) == 0; }

// Data length a block announces with its PCB and LEN.
uint16_t DataLength(uint8_t pcb, uint8_t len) {
    return static_cast<uint16_t>(len + (IsIBlock(pcb) && (pcb & 0x01) ? 256 : 0));
}

// Complete when header, data and LRC are in; also "complete" (and later
// rejected) as soon as the header announces more than the buffer holds.
int BlockComplete(const uint8_t* b, uint16_t n) {
    if (n < 3) return 0;
    uint32_t total = 3u + DataLength(b[1], b[2]) + 1u;
    return total > TL_FRAME_SIZE || n >= total;
}

uint16_t SendBlock(uint8_t pcb, uint16_t length, const uint8_t* data) {
    rgucBlock[0] = ucNAD;
    rgucBlock[1] = static_cast<uint8_t>(pcb | (length >= 256 ? 0x01 : 0x00));
    rgucBlock[2] = static_cast<uint8_t>(length & 0xFF);
    if (length) std::memcpy(rgucBlock + 3, data, length);
    rgucBlock[3 + length] = VTB_ComputeLRC(rgucBlock, static_cast<uint16_t>(3 + length));
    return VP_Send(static_cast<uint16_t>(4 + length), rgucBlock);
}

// Receives one block into rgucAnswer. TL_OK with *dataLen set, or the
// transport error; TL_ERR_PROTOCOL for a block that does not fit the buffer
// or ends early; TL_ERR_LRC for a bad check byte.
uint16_t ReceiveBlock(uint16_t* dataLen) {
    uint16_t n = TL_FRAME_SIZE;
    uint16_t rc = VP_Receive(&n, rgucAnswer, BlockComplete);
    if (rc != TL_OK) return rc;
    if (n < 4) return TL_ERR_PROTOCOL;
    uint32_t total = 3u + DataLength(rgucAnswer[1], rgucAnswer[2]) + 1u;
    if (total > TL_FRAME_SIZE || n != total) return TL_ERR_PROTOCOL;
    if (VTB_TestLRCs(VTB_ComputeLRC(rgucAnswer, static_cast<uint16_t>(n - 1)), VTB_GetLRC(rgucAnswer, n - 1)) != TL_OK)
        return TL_ERR_LRC;
    *dataLen = static_cast<uint16_t>(total - 4);
    return TL_OK;
}

}  // namespace

extern "C" {

const char* Get_TL_Version(void) { return "TL_VERSION-V1.1"; }

uint16_t TL_Open(uint8_t port, uint32_t speed, uint8_t dataBits, char parity) {
    VP_SetTimeOut(2000);
    return VP_Open(port, speed, dataBits, parity);
}

int TL_Close(void) { return VP_Close(); }
int TL_SetTimeOut(uint32_t ms) { return VP_SetTimeOut(ms); }
int TL_GetTimeOut(uint32_t* ms) { return VP_GetTimeOut(ms); }
int TL_SetCommState(const void* state) { return VP_SetCommState(state); }
int TL_GetCommState(void* state) { return VP_GetCommState(state); }
int TL_SetRICommEvent(void* event) { return VP_SetRICommEvent(event); }
int TL_ClearRICommEvent(void* event) { return VP_ClearRICommEvent(event); }

uint16_t TL_GBP_SetNAD(uint8_t nad) {
    ucNAD = nad;
    return TL_OK;
}

uint16_t TL_GBP_GetNAD(uint8_t* nad) {
    if (!nad) return TL_ERR_PROTOCOL;
    *nad = ucNAD;
    return TL_OK;
}

uint16_t TL_GBP_SetSeqNumber(uint8_t pcb) {
    ucPCB = pcb;
    return TL_OK;
}

uint16_t TL_GBP_GetSeqNumber(uint8_t* pcb) {
    if (!pcb) return TL_ERR_PROTOCOL;
    *pcb = ucPCB;
    return TL_OK;
}

uint16_t TL_Reset(void) {
    uint16_t rc = SendBlock(0xC0, 0, nullptr);
    if (rc == TL_OK) {
        uint16_t len = 0;
        rc = ReceiveBlock(&len);
        if (rc == TL_OK && rgucAnswer[1] != 0xE0) rc = TL_ERR_PROTOCOL;
    }
    ucPCB = 0x00;
    return rc;
}

uint16_t TL_SendReceive(uint16_t length, const uint8_t* data, uint16_t* responseLength, uint8_t* response) {
    // The blocks carry APDUs and their answers: clear both buffers on the way out.
    struct WipeOnExit {
        ~WipeOnExit() {
            cr::Wipe(rgucBlock, sizeof rgucBlock);
            cr::Wipe(rgucAnswer, sizeof rgucAnswer);
        }
    } wipe;
    if (!responseLength || !response || (length && !data) || length > kMaxData) return TL_ERR_PROTOCOL;
    uint16_t err = TL_ERR_PROTOCOL;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint8_t sent = ucPCB;
        const bool sendsData = sent == 0x00 || sent == 0x40;
        uint16_t rc = SendBlock(sent, sendsData ? length : 0, data);
        if (rc != TL_OK) return rc;

        uint16_t dataLen = 0;
        rc = ReceiveBlock(&dataLen);
        if (rc == TL_ERR_TIMEOUT) {
            // The reader lost track: resynchronise with a short time-out.
            uint32_t saved = 0;
            VP_GetTimeOut(&saved);
            VP_SetTimeOut(500);
            uint16_t reset = TL_Reset();
            VP_SetTimeOut(saved);
            return reset != TL_OK ? reset : TL_ERR_SYNC;
        }
        if (rc == TL_ERR_LRC) {
            // Ask for the block again.
            ucPCB = (ucPCB == 0x00 || ucPCB == 0x81) ? 0x81 : 0x91;
            err = TL_ERR_LRC;
            continue;
        }
        if (rc != TL_OK) return rc;

        const uint8_t p = rgucAnswer[1];
        if (sent == 0x81) ucPCB = 0x00;
        else if (sent == 0x91) ucPCB = 0x40;
        if (sent == 0xC0 && p != 0xE0) {
            ucPCB = 0x00;
            return TL_ERR_PROTOCOL;
        }
        if (IsIBlock(p)) {
            if ((p & 0x40) != (ucPCB & 0x40)) {
                TL_Reset();
                return TL_ERR_SYNC;
            }
            // A valid I-block was received: the sequence moves on even when
            // its data does not fit the caller's buffer, or the next exchange
            // would repeat the old sequence number.
            ucPCB ^= 0x40;
            if (dataLen > *responseLength) return TL_ERR_PROTOCOL;
            std::memcpy(response, rgucAnswer + 3, dataLen);
            *responseLength = dataLen;
            return TL_OK;
        }
        if (p == 0xE0) {
            if (dataLen > *responseLength) return TL_ERR_PROTOCOL;
            std::memcpy(response, rgucAnswer + 3, dataLen);
            *responseLength = dataLen;
            return TL_OK;
        }
        if ((p & 0xC0) == 0x80) {
            // R-block: the reader wants the I-block again; bit 4 is the
            // sequence number it expects (0x80-0x82 -> I(0), 0x90-0x92 -> I(1)).
            ucPCB = (p & 0x10) ? 0x40 : 0x00;
            err = (p & 0x0F) == 0x01 ? TL_ERR_LRC : TL_ERR_NAK;
            continue;
        }
        return TL_ERR_PROTOCOL;  // an S-block other than the resync answer
    }
    return err;
}

}  // extern "C"
