// CCID message layer of libcardreader (PreLCCID_, TLCCIDGeneric_): builds the
// PC_to_RDR messages of USB CCID 1.1 into the process-wide command buffer,
// checks the RDR_to_PC answer against the command (sequence, slot, length,
// status) and hands a request to the transport of its connection type.
// Called by the card API (card_api.cpp) on the caller's thread; owns the
// command and response buffers, the current slot and the sequence counter.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cr_internal.h"

namespace {

uint8_t rgucCommand[CCID_HEADER_SIZE + CCID_MAX_DATA];  // message being built
uint8_t rgucAnswer[CCID_RESPONSE_CAPACITY];             // message received
uint16_t usAnswerLength = 0;
uint8_t ucSlot = 0;         // CCID slot of every command (0..4)
uint8_t ucSequence = 0;     // sequence number of the next command
bool bSequenceSeeded = false;

// Points the descriptor at the library's buffers and writes the header.
void Header(CCID_REQUEST* r, uint8_t type, uint16_t dataLen, uint8_t b7, uint8_t b8, uint8_t b9) {
    rgucCommand[0] = type;
    rgucCommand[1] = static_cast<uint8_t>(dataLen & 0xFF);
    rgucCommand[2] = static_cast<uint8_t>(dataLen >> 8);
    rgucCommand[3] = 0;
    rgucCommand[4] = 0;
    rgucCommand[5] = ucSlot;
    rgucCommand[6] = ucSequence++;
    rgucCommand[7] = b7;
    rgucCommand[8] = b8;
    rgucCommand[9] = b9;
    r->pucCommand = rgucCommand;
    r->usCommandLength = static_cast<uint16_t>(CCID_HEADER_SIZE + dataLen);
    r->pucResponse = rgucAnswer;
    usAnswerLength = CCID_RESPONSE_CAPACITY;
    r->pusResponseLength = &usAnswerLength;
}

uint8_t WithData(CCID_REQUEST* r, uint8_t type, uint16_t length, const uint8_t* data, uint8_t b7) {
    if (!r || length > CCID_MAX_DATA || (length && !data)) return CCID_BAD_ARGUMENT;
    if (length) std::memmove(rgucCommand + CCID_HEADER_SIZE, data, length);
    Header(r, type, length, b7, 0, 0);
    return CCID_OK;
}

// Serialises the CCID PIN verification / modification structure.
uint16_t PinStructure(const CCID_PIN_OPERATION* p, uint8_t* out) {
    uint16_t n = 0;
    out[n++] = p->bPINOperation;
    out[n++] = p->bTimerOut;
    out[n++] = p->bmFormatString;
    out[n++] = p->bmPINBlockString;
    out[n++] = p->bmPINLengthFormat;
    if (p->bPINOperation == 1) {
        out[n++] = p->bInsertionOffsetOld;
        out[n++] = p->bInsertionOffsetNew;
    }
    out[n++] = static_cast<uint8_t>(p->wPINMaxExtraDigit & 0xFF);
    out[n++] = static_cast<uint8_t>(p->wPINMaxExtraDigit >> 8);
    if (p->bPINOperation == 1) out[n++] = p->bConfirmPIN;
    out[n++] = p->bEntryValidationCondition;
    out[n++] = p->bNumberMessage;
    out[n++] = static_cast<uint8_t>(p->wLangId & 0xFF);
    out[n++] = static_cast<uint8_t>(p->wLangId >> 8);
    out[n++] = p->bMsgIndex1;
    if (p->bPINOperation == 1 && !(p->bNumberMessage >= 4 && p->bNumberMessage <= 254)) {
        out[n++] = p->bMsgIndex2;
        out[n++] = p->bMsgIndex3;
    }
    out[n++] = p->bTeoPrologue[0];
    out[n++] = p->bTeoPrologue[1];
    out[n++] = p->bTeoPrologue[2];
    return n;
}

}  // namespace

extern "C" {

uint8_t PreLCCID_PC_to_RDR_IccPowerOn(CCID_REQUEST* request, uint8_t powerSelect) {
    if (!request || powerSelect > 3) return CCID_BAD_ARGUMENT;
    Header(request, cr::kPowerOn, 0, powerSelect, 0, 0);
    return CCID_OK;
}

uint8_t PreLCCID_PC_to_RDR_IccPowerOff_GetSlotStatus(char which, CCID_REQUEST* request) {
    if (!request) return CCID_BAD_ARGUMENT;
    if (which == 'c') Header(request, cr::kPowerOff, 0, 0, 0, 0);
    else if (which == 'e') Header(request, cr::kGetSlotStatus, 0, 0, 0, 0);
    else return CCID_BAD_ARGUMENT;
    return CCID_OK;
}

uint8_t PreLCCID_PC_to_RDR_GetParameters(CCID_REQUEST* request) {
    if (!request) return CCID_BAD_ARGUMENT;
    Header(request, cr::kGetParameters, 0, 0, 0, 0);
    return CCID_OK;
}

uint8_t PreLCCID_PC_to_RDR_SetParameters(CCID_REQUEST* request, uint8_t protocol, const uint8_t* structure) {
    if (!request || !structure || protocol > 1) return CCID_BAD_ARGUMENT;
    const uint16_t n = protocol == 0 ? 5 : 7;
    std::memmove(rgucCommand + CCID_HEADER_SIZE, structure, n);
    Header(request, cr::kSetParameters, n, protocol, 0, 0);
    return CCID_OK;
}

uint8_t PreLCCID_PC_to_RDR_XfrBlock(CCID_REQUEST* request, uint16_t length, const uint8_t* data,
                                    uint8_t blockWaitingExtension) {
    return WithData(request, cr::kXfrBlock, length, data, blockWaitingExtension);
}

uint8_t PreLCCID_PC_to_RDR_Escape(CCID_REQUEST* request, uint16_t length, const uint8_t* data) {
    return WithData(request, cr::kEscape, length, data, 0);
}

uint8_t PreLCCID_PC_to_RDR_Secure(CCID_REQUEST* request, uint8_t blockWaitingExtension, const CCID_PIN_OPERATION* pin,
                                  uint16_t apduLength, const uint8_t* apdu) {
    if (!request || !pin || pin->bPINOperation > 1 || (apduLength && !apdu)) return CCID_BAD_ARGUMENT;
    uint8_t structure[24];
    const uint16_t n = PinStructure(pin, structure);
    if (n + apduLength > CCID_MAX_DATA) {
        cr::Wipe(structure, sizeof structure);
        return CCID_BAD_ARGUMENT;
    }
    std::memcpy(rgucCommand + CCID_HEADER_SIZE, structure, n);
    if (apduLength) std::memmove(rgucCommand + CCID_HEADER_SIZE + n, apdu, apduLength);
    cr::Wipe(structure, sizeof structure);
    Header(request, cr::kSecure, static_cast<uint16_t>(n + apduLength), blockWaitingExtension, 0, 0);
    return CCID_OK;
}

uint8_t PreLCCID_SetupCommand(CCID_REQUEST* request, const uint8_t raw[8]) {
    if (!request || !raw || raw[1] || raw[2] || raw[3] || raw[4]) return CCID_BAD_ARGUMENT;
    Header(request, raw[0], 0, raw[5], raw[6], raw[7]);
    return CCID_OK;
}

uint8_t PreLCCID_RDR_to_PC_CheckIntegrity(const CCID_REQUEST* request, uint8_t* status, uint8_t* error,
                                          uint16_t* dataLength) {
    if (!request || !request->pucCommand || !request->pucResponse || !request->pusResponseLength ||
        request->usCommandLength < CCID_HEADER_SIZE || !status || !error || !dataLength)
        return CCID_BAD_ARGUMENT;
    const uint8_t* a = request->pucResponse;
    const uint16_t n = *request->pusResponseLength;
    if (n < CCID_HEADER_SIZE) return CCID_ANSWER_SHORT;
    if (a[6] != request->pucCommand[6]) return CCID_ANSWER_SEQUENCE;
    if (a[5] != request->pucCommand[5]) return CCID_ANSWER_SLOT;
    if (a[3] || a[4]) return CCID_ANSWER_LENGTH;
    const uint16_t len = static_cast<uint16_t>(a[1] | (a[2] << 8));
    // The data must really be there before anyone copies it.
    if (CCID_HEADER_SIZE + len > n) return CCID_ANSWER_SHORT;
    if ((a[7] & 0xC0) == 0x40) return CCID_ANSWER_FAILED;
    *status = a[7];
    *error = a[8];
    *dataLength = len;
    return CCID_OK;
}

uint8_t PreLCCID_SetSlotNb(uint8_t slot) {
    if (slot > 4) return CCID_BAD_ARGUMENT;
    ucSlot = slot;
    return CCID_OK;
}

uint8_t PreLCCID_GetSlotNb(void) { return ucSlot; }

uint8_t PreLCCID_SetSequenceNb(uint8_t sequence) {
    ucSequence = sequence;
    bSequenceSeeded = true;
    return CCID_OK;
}

uint8_t PreLCCID_GetSequenceNb(void) { return ucSequence; }

uint8_t PreLCCID_InitializeSequenceNb(void) {
    // Once per process: a random start makes answers to an earlier process's
    // commands recognisable as stale.
    if (bSequenceSeeded) return CCID_OK;
    uint8_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &seed, 1) != 1) seed = static_cast<uint8_t>(time(nullptr) ^ getpid());
    if (fd >= 0) close(fd);
    ucSequence = seed;
    bSequenceSeeded = true;
    return CCID_OK;
}

uint16_t TLCCIDGeneric_SendReceive(CCID_REQUEST* request) {
    if (!request) return CCID_BAD_ARGUMENT;
    if (request->ucConnectionType != CR_CONNECTION_SERIAL_CCID) return CCID_CONNECTION_UNSUPPORTED;
    return TLSeCCID_SendReceive(request);
}

uint8_t TLCCIDGeneric_SetupCommand(CCID_REQUEST*, const uint8_t*) { return CCID_NOT_BUILT; }

}  // extern "C"
