// Card API of libcardreader: opens and initialises the reader, powers a card
// on (ATR analysis by ISO/IEC 7816-3, protocol and parameter selection, PPS),
// exchanges APDUs and escape commands, reads the slot status, runs PIN entry
// on the reader, shows texts on its display and switches SAM sockets.
// Called by the application on its own thread (one thread at a time); builds
// every command with the PreLCCID_ layer and owns only the SAM switch handle.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cr_internal.h"

namespace {

int iSamIoHandle = -1;  // descriptor of the SAM switch device, -1 none

// SAM switch requests of the reader board for SAM sockets 4, 5 and 6.
constexpr unsigned long kSamSwitch[3] = {0x4004F10DUL, 0x4004F10EUL, 0x4004F10FUL};

bool Connected() { return cr::ucDeviceConnection == CR_CONNECTION_SERIAL_CCID && cr::ioport.fd >= 0; }

struct Answer {
    uint8_t status = 0;
    uint8_t error = 0;
    uint8_t specific = 0;  // header byte 9: chain parameter or protocol
};

// Sends the request a builder just filled and takes the answer apart:
// the data (at most capacity bytes) go to out, its length to *outLen.
uint8_t RoundTrip(CCID_REQUEST& req, uint8_t expectedType, uint8_t* out, uint16_t* outLen, uint16_t capacity,
                  Answer* info = nullptr) {
    struct WipeOnExit {
        CCID_REQUEST& r;
        ~WipeOnExit() {
            if (r.pucResponse) cr::Wipe(r.pucResponse, CCID_RESPONSE_CAPACITY);
        }
    } wipe{req};
    req.ucConnectionType = cr::ucDeviceConnection;
    uint16_t rc = TLCCIDGeneric_SendReceive(&req);
    if (rc == TL_ERR_TIMEOUT) return CR_TIMEOUT;
    if (rc != TL_OK) return CR_TRANSPORT;
    uint8_t status = 0, error = 0;
    uint16_t dataLen = 0;
    if (PreLCCID_RDR_to_PC_CheckIntegrity(&req, &status, &error, &dataLen) != CCID_OK) return CR_INTEGRITY;
    const uint8_t* msg = req.pucResponse;
    if (msg[0] != expectedType) return CR_UNEXPECTED_TYPE;
    if (dataLen > capacity) return CR_TOO_LARGE;
    if (dataLen) std::memcpy(out, msg + CCID_HEADER_SIZE, dataLen);
    if (outLen) *outLen = dataLen;
    if (info) *info = Answer{status, error, msg[9]};
    return CR_OK;
}

uint8_t Escape(const uint8_t* cmd, uint16_t len, uint8_t* out, uint16_t* outLen, uint16_t capacity) {
    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_Escape(&req, len, cmd) != CCID_OK) return CR_BUILD_FAILED;
    return RoundTrip(req, cr::kEscapeAnswer, out, outLen, capacity);
}

// Power off and slot status share their answer: a SlotStatus without data.
uint8_t SlotStatusCommand(char which, uint8_t* status) {
    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_IccPowerOff_GetSlotStatus(which, &req) != CCID_OK) return CR_BUILD_FAILED;
    Answer a;
    uint16_t n = 0;
    uint8_t rc = RoundTrip(req, cr::kSlotStatus, nullptr, &n, 0, &a);
    if (rc == CR_OK && status) *status = a.status;
    return rc;
}

// Reader mode 1 (before power on / PPS) and 2 (card exchanges).
uint8_t ModeOrFail(uint8_t mode) { return SetGetReaderMode(mode, nullptr) == CR_OK ? CR_OK : CR_MODE_FAILED; }

// Mode 1 initialisation, chosen by the firmware generation.
uint8_t InitialiseReader() {
    char fw[32];
    uint16_t n = 0;
    if (GetFirmwareVersion(fw, &n, sizeof fw) != CR_OK) return CR_INIT_FAILED;
    const bool newer = n >= 19 && std::memcmp(fw, "GemTwRC2-V2.00", 14) == 0 && fw[17] == '0' && fw[18] >= '0' &&
                       fw[18] <= '3';
    uint8_t answer[CCID_RESPONSE_CAPACITY];
    uint16_t len = 0;
    if (newer) {
        static const uint8_t kFirst[] = {0xFF, 0x01, 0x01};
        static const uint8_t kSecond[] = {0x01, 0x01};
        if (Escape(kFirst, sizeof kFirst, answer, &len, sizeof answer) != CR_OK) return CR_INIT_FAILED;
        if (Escape(kSecond, sizeof kSecond, answer, &len, sizeof answer) != CR_OK) return CR_INIT_FAILED;
    } else {
        static const uint8_t kOnly[] = {0x01, 0x01, 0x01};
        if (Escape(kOnly, sizeof kOnly, answer, &len, sizeof answer) != CR_OK) return CR_INIT_FAILED;
    }
    return len == 1 ? CR_OK : CR_INIT_FAILED;
}

// What the ATR asks for.
struct AtrChoice {
    uint8_t protocol = 0;
    bool pps = false;
    uint8_t t0[5] = {};
    uint8_t t1[7] = {};
};

// ISO/IEC 7816-3 ATR analysis. False when the ATR is malformed or names a
// protocol other than T=0, T=1 and T=15; nothing past atr[n-1] is read.
bool AnalyseAtr(const uint8_t* atr, uint8_t n, uint8_t negotiate, uint8_t nad, AtrChoice* out) {
    if (n < 2) return false;
    uint8_t convention;
    if (atr[0] == 0x3B) convention = 0x00;
    else if (atr[0] == 0x3F) convention = 0x02;
    else return false;

    uint8_t fidi = 0x11, guard = 0, wi = 10, bwicwi = 0x4D, ifsc = 0x20, clockStop = 0;
    bool crc = false;
    bool specific = false;
    uint8_t specificProtocol = 0;
    int firstOffered = -1;     // protocol of TD1 (T=0 when absent)
    bool t1Later = false;      // T=1 offered after another protocol
    uint8_t lastProtocol = 0;  // TDs must not go down
    bool seenTA = false, seenTB = false, seenTC = false, seenClock = false;

    uint8_t y = atr[1] >> 4;
    uint16_t pos = 2;
    int group = 1;
    int groupProtocol = 0;  // protocol that governs the current group
    for (;;) {
        uint8_t ta = 0, tb = 0, tc = 0;
        const bool hasA = y & 0x1, hasB = y & 0x2, hasC = y & 0x4, hasD = y & 0x8;
        if (hasA) { if (pos >= n) return false; ta = atr[pos++]; }
        if (hasB) { if (pos >= n) return false; tb = atr[pos++]; }
        if (hasC) { if (pos >= n) return false; tc = atr[pos++]; }
        if (group == 1) {
            if (hasA) fidi = ta;
            if (hasC) guard = tc;
        } else if (group == 2) {
            if (hasA) {
                specificProtocol = ta & 0x0F;
                if (specificProtocol > 1) return false;
                specific = true;
            }
            if (hasC) wi = tc;
        } else if (groupProtocol == 15) {
            if (hasA && !seenClock) { clockStop = static_cast<uint8_t>(ta >> 6); seenClock = true; }
        } else {
            if (hasA && !seenTA) { ifsc = ta; seenTA = true; }
            if (hasB && !seenTB) { bwicwi = tb; seenTB = true; }
            if (hasC && !seenTC) { crc = tc & 0x01; seenTC = true; }
        }
        if (!hasD) break;
        if (pos >= n) return false;
        const uint8_t td = atr[pos++];
        const uint8_t p = td & 0x0F;
        if (p != 0 && p != 1 && p != 15) return false;
        if (p < lastProtocol) return false;
        if (p != 15) {
            if (firstOffered < 0) firstOffered = p;
            else if (p == 1 && firstOffered != 1) t1Later = true;
        }
        lastProtocol = p;
        groupProtocol = p;
        y = td >> 4;
        ++group;
    }
    if (firstOffered < 0) firstOffered = 0;
    (void)clockStop;  // read for completeness; the reader always gets 0

    if (specific) {
        out->protocol = specificProtocol;
        out->pps = false;
    } else if (!negotiate) {
        out->protocol = firstOffered == 1 ? 1 : 0;
        out->pps = false;
        fidi = 0x11;
    } else {
        out->protocol = static_cast<uint8_t>(firstOffered);
        out->pps = false;
        if (t1Later) {
            out->protocol = 1;
            out->pps = true;
        }
        if (fidi != 0x11) out->pps = true;
    }
    const uint8_t t0[5] = {fidi, convention, guard, wi, 0};
    const uint8_t t1[7] = {fidi, static_cast<uint8_t>(0x10 | convention | (crc ? 0x01 : 0x00)), guard, bwicwi, 0, ifsc,
                           nad};
    std::memcpy(out->t0, t0, sizeof t0);
    std::memcpy(out->t1, t1, sizeof t1);
    return true;
}

// Checks a PPS answer against the request (both complete, PCK included).
uint8_t CheckPpsAnswer(const uint8_t* req, const uint8_t* ans, uint16_t len) {
    if (len < 3) return CR_PPS_SHORT;
    uint16_t expected = 3;
    for (uint8_t bit = 0x10; bit <= 0x40; bit <<= 1)
        if (ans[1] & bit) ++expected;
    if (len < expected) return CR_PPS_SHORT;
    if (VTB_ComputeLRC(ans, expected) != 0) return CR_PPS_PCK;
    if (ans[0] != req[0]) return CR_PPS_PPSS;
    if ((ans[1] & 0x0F) != (req[1] & 0x0F)) return CR_PPS_PROTOCOL;
    if ((ans[1] & 0xE0) != (req[1] & 0xE0)) return CR_PPS_PPS0;
    if ((ans[1] & 0x10) && !(req[1] & 0x10)) return CR_PPS_UNREQUESTED_PPS1;
    if ((ans[1] & 0x10) && ans[2] != req[2]) return CR_PPS_PPS1;
    return CR_OK;
}

}  // namespace

extern "C" {

// ---- reader -------------------------------------------------------------

uint8_t OpenAndInit(uint8_t port, uint8_t speedCode, uint32_t timeoutMs, uint8_t slot) {
    static const uint32_t kSpeeds[5] = {9600, 19200, 38400, 57600, 115200};
    if (port > 16 || speedCode < 1 || speedCode > 5 || timeoutMs <= 9 || slot > 4) return CR_BAD_ARGUMENT;
    if (TL_Open(port, kSpeeds[speedCode - 1], 8, 'N') != TL_OK) return CR_OPEN_FAILED;
    if (TL_SetTimeOut(timeoutMs) != 1) {
        TL_Close();
        return CR_SET_TIMEOUT_FAILED;
    }
    PreLCCID_InitializeSequenceNb();
    PreLCCID_SetSlotNb(slot);
    cr::ucDeviceConnection = CR_CONNECTION_SERIAL_CCID;
    if (InitialiseReader() != CR_OK) {
        cr::ucDeviceConnection = CR_CONNECTION_NONE;
        TL_Close();  // nothing could close it later once not connected
        return CR_INIT_FAILED;
    }
    return CR_OK;
}

uint8_t OpenReaderComm(uint8_t type, const uint32_t* parameters, uint32_t timeoutMs) {
    if (type == CR_CONNECTION_OTHER) return CR_CONNECTION_UNSUPPORTED;
    if (type != CR_CONNECTION_SERIAL_CCID || !parameters || timeoutMs <= 9) return CR_BAD_ARGUMENT;
    if (parameters[0] > 16 || parameters[1] > 255) return CR_BAD_ARGUMENT;
    return OpenAndInit(static_cast<uint8_t>(parameters[0]), static_cast<uint8_t>(parameters[1]), timeoutMs, 0);
}

uint8_t Close(void) {
    const int rc = TL_Close();
    cr::ucDeviceConnection = CR_CONNECTION_NONE;
    return rc == 1 ? CR_OK : CR_CLOSE_FAILED;
}

uint8_t CloseReaderComm(void) {
    if (!Connected()) return CR_NOT_CONNECTED;
    return Close();
}

uint8_t GetFirmwareVersion(char* text, uint16_t* length, uint16_t capacity) {
    if (!text || !length || capacity < 32) return CR_BAD_ARGUMENT;
    static const uint8_t kCmd[] = {0x02};
    uint8_t buf[CCID_RESPONSE_CAPACITY];
    uint16_t n = 0;
    uint8_t rc = Escape(kCmd, sizeof kCmd, buf, &n, capacity < sizeof buf ? capacity : sizeof buf);
    if (rc != CR_OK) return rc;
    std::memcpy(text, buf, n);
    if (n < capacity) text[n] = '\0';
    *length = n;
    return CR_OK;
}

uint8_t SetGetReaderMode(uint8_t mode, uint8_t* current) {
    if (mode > 2 || (mode == 0 && !current)) return CR_BAD_ARGUMENT;
    const uint8_t cmd[2] = {0x1F, mode};
    uint8_t answer[CCID_RESPONSE_CAPACITY];
    uint16_t n = 0;
    uint8_t rc = Escape(cmd, sizeof cmd, answer, &n, sizeof answer);
    if (rc != CR_OK) return rc;
    if (n != 1 || (mode != 0 && answer[0] != mode)) return CR_MODE_FAILED;
    if (current) *current = answer[0];
    return CR_OK;
}

uint8_t SecureMessageSelectList(uint8_t list) {
    if (list > 1) return CR_BAD_ARGUMENT;
    const uint8_t cmd[5] = {0xB2, 0xA0, 0x00, static_cast<uint8_t>(list ? 0x4D : 0x00),
                            static_cast<uint8_t>(list ? 0x4C : 0x00)};
    uint8_t answer[CCID_RESPONSE_CAPACITY];
    uint16_t n = 0;
    return Escape(cmd, sizeof cmd, answer, &n, sizeof answer) == CR_OK ? CR_OK : CR_DISPLAY_FAILED;
}

uint8_t SecureMessageUpdate(uint8_t line, const char* text) {
    if (line > 9 || !text) return CR_BAD_ARGUMENT;
    uint8_t cmd[19] = {0xB2, 0xA0, static_cast<uint8_t>(line * 16 + 2)};
    size_t len = strnlen(text, 16);
    std::memset(cmd + 3, ' ', 16);
    std::memcpy(cmd + 3, text, len);
    uint8_t answer[CCID_RESPONSE_CAPACITY];
    uint16_t n = 0;
    return Escape(cmd, sizeof cmd, answer, &n, sizeof answer) == CR_OK ? CR_OK : CR_DISPLAY_FAILED;
}

// ---- card ---------------------------------------------------------------

uint8_t ExchangeDATA(uint8_t type, const uint8_t* command, uint16_t length, uint8_t* answer, uint16_t* answerLength,
                     uint16_t capacity) {
    if (!command || !answer || !answerLength) return CR_BAD_ARGUMENT;
    CCID_REQUEST req{};
    uint8_t expected;
    if (type == cr::kXfrBlock) {
        if (PreLCCID_PC_to_RDR_XfrBlock(&req, length, command, 0) != CCID_OK) return CR_BUILD_FAILED;
        expected = cr::kDataBlock;
    } else if (type == cr::kEscape) {
        if (PreLCCID_PC_to_RDR_Escape(&req, length, command) != CCID_OK) return CR_BUILD_FAILED;
        expected = cr::kEscapeAnswer;
    } else {
        return CR_BAD_ARGUMENT;
    }
    return RoundTrip(req, expected, answer, answerLength, capacity);
}

uint8_t ExchangeAPDU(const uint8_t* command, uint16_t length, uint8_t* answer, uint16_t* answerLength,
                     uint16_t capacity) {
    if (length <= 2 || capacity <= 1) return CR_BAD_ARGUMENT;
    return ExchangeDATA(cr::kXfrBlock, command, length, answer, answerLength, capacity);
}

uint8_t ExchangeESCAPE(const uint8_t* command, uint16_t length, uint8_t* answer, uint16_t* answerLength,
                       uint16_t capacity) {
    if (length == 0 || capacity == 0) return CR_BAD_ARGUMENT;
    return ExchangeDATA(cr::kEscape, command, length, answer, answerLength, capacity);
}

// SetParameters and GetParameters share the answer: a Parameters message
// whose protocol byte and data length must agree.
static uint8_t ParametersRoundTrip(CCID_REQUEST& req, uint8_t* protocol, uint8_t* structure, uint8_t capacity) {
    uint8_t data[CCID_RESPONSE_CAPACITY];
    uint16_t n = 0;
    Answer a;
    uint8_t rc = RoundTrip(req, cr::kParameters, data, &n, sizeof data, &a);
    if (rc != CR_OK) return rc;
    if (a.specific > 1) return CR_UNKNOWN_PROTOCOL;
    if (n != (a.specific == 0 ? 5 : 7)) return CR_PARAM_LENGTH;
    if (n > capacity) return CR_TOO_LARGE;
    std::memcpy(structure, data, n);
    if (protocol) *protocol = a.specific;
    return CR_OK;
}

uint8_t SetParameters(uint8_t protocol, uint8_t* structure, uint8_t capacity) {
    if (protocol > 1 || !structure || capacity < (protocol == 0 ? 5 : 7)) return CR_BAD_ARGUMENT;
    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_SetParameters(&req, protocol, structure) != CCID_OK) return CR_BUILD_FAILED;
    return ParametersRoundTrip(req, nullptr, structure, capacity);
}

uint8_t GetParameters(uint8_t* protocol, uint8_t* structure, uint8_t capacity) {
    if (!structure || capacity < 5) return CR_BAD_ARGUMENT;
    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_GetParameters(&req) != CCID_OK) return CR_BUILD_FAILED;
    return ParametersRoundTrip(req, protocol, structure, capacity);
}

uint8_t ExchangePPS(uint8_t protocol, uint8_t* t0, uint8_t* t1) {
    if (protocol > 1) return CR_BAD_ARGUMENT;
    uint8_t* s = protocol == 0 ? t0 : t1;
    if (!s) return CR_BAD_ARGUMENT;
    const uint8_t size = protocol == 0 ? 5 : 7;

    // An extra guard time must be in force while the PPS itself travels.
    const uint8_t guard = s[2];
    if (guard != 0 && guard != 255) {
        uint8_t p0[5] = {0x11, static_cast<uint8_t>(protocol == 0 ? s[1] : (s[1] & 0x02)), guard, 10, 0};
        uint8_t rc = SetParameters(0, p0, sizeof p0);
        if (rc != CR_OK) return rc;
    }

    uint8_t req[4];
    uint16_t reqLen = 0;
    req[reqLen++] = 0xFF;
    req[reqLen++] = static_cast<uint8_t>(protocol | (s[0] != 0x11 ? 0x10 : 0x00));
    if (s[0] != 0x11) req[reqLen++] = s[0];
    req[reqLen] = VTB_ComputeLRC(req, reqLen);
    ++reqLen;

    if (ModeOrFail(2) != CR_OK) return CR_MODE_FAILED;
    uint8_t ans[4];
    uint16_t ansLen = 0;
    const uint8_t xrc = ExchangeAPDU(req, reqLen, ans, &ansLen, sizeof ans);
    if (ModeOrFail(1) != CR_OK) return CR_MODE_FAILED;
    if (xrc != CR_OK) return xrc;

    uint8_t rc = CheckPpsAnswer(req, ans, ansLen);
    if (rc != CR_OK) return rc;
    if (ans[1] & 0x10) s[0] = ans[2];
    return SetParameters(protocol, s, size);
}

uint8_t IccPowerOn(uint8_t powerSelect, uint8_t nad, uint8_t negotiate, uint8_t* atr, uint8_t* atrLength,
                   uint8_t capacity) {
    if (powerSelect > 3 || nad >= 16 || negotiate > 1 || !atr || !atrLength || capacity < 2) return CR_BAD_ARGUMENT;
    if (ModeOrFail(1) != CR_OK) return CR_MODE_FAILED;

    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_IccPowerOn(&req, powerSelect) != CCID_OK) return CR_BUILD_FAILED;
    uint16_t n = 0;
    uint8_t rc = RoundTrip(req, cr::kDataBlock, atr, &n, capacity);
    if (rc != CR_OK) return rc;
    *atrLength = static_cast<uint8_t>(n);

    AtrChoice choice;
    if (!AnalyseAtr(atr, static_cast<uint8_t>(n), negotiate, nad, &choice)) return CR_ATR_FAILED;
    if (choice.pps) rc = ExchangePPS(choice.protocol, choice.t0, choice.t1);
    else if (choice.protocol == 1) rc = SetParameters(1, choice.t1, sizeof choice.t1);
    else rc = SetParameters(0, choice.t0, sizeof choice.t0);

    if (ModeOrFail(2) != CR_OK) return CR_MODE_FAILED;
    return rc;
}

uint8_t IccPowerOff(void) { return SlotStatusCommand('c', nullptr); }

uint8_t GetStatus(uint8_t* cardPresent, uint8_t* cardPowered) {
    if (!cardPresent || !cardPowered) return CR_BAD_ARGUMENT;
    uint8_t status = 0;
    uint8_t rc = SlotStatusCommand('e', &status);
    if (rc != CR_OK) return rc;
    *cardPresent = (status & 0x02) == 0;
    // A missing card is never reported as powered.
    *cardPowered = *cardPresent && (status & 0x01) == 0;
    return CR_OK;
}

uint8_t SecureCommand(const uint8_t* pinRecord, const uint8_t* apdu, uint16_t apduLength, uint8_t* answer,
                      uint16_t* answerLength, uint16_t capacity) {
    if (!pinRecord || pinRecord[0] > 1 || (apduLength && !apdu) || !answer || !answerLength) return CR_BAD_ARGUMENT;
    const bool modify = pinRecord[0] == 1;
    CCID_PIN_OPERATION pin{};
    pin.bPINOperation = pinRecord[0];
    pin.bTimerOut = pinRecord[1];
    pin.bmFormatString = pinRecord[2];
    pin.bmPINBlockString = pinRecord[3];
    pin.bmPINLengthFormat = pinRecord[4];
    pin.wPINMaxExtraDigit = static_cast<uint16_t>((pinRecord[5] << 8) | pinRecord[6]);
    pin.bEntryValidationCondition = 2;
    pin.bNumberMessage = modify ? 2 : 1;
    pin.wLangId = 0;
    pin.bMsgIndex1 = 0;
    pin.bMsgIndex2 = 1;
    pin.bMsgIndex3 = 2;
    std::memcpy(pin.bTeoPrologue, pinRecord + 7, 3);
    if (modify) {
        pin.bInsertionOffsetOld = pinRecord[10];
        pin.bInsertionOffsetNew = pinRecord[11];
        pin.bConfirmPIN = pinRecord[12];
    }
    CCID_REQUEST req{};
    if (PreLCCID_PC_to_RDR_Secure(&req, 0, &pin, apduLength, apdu) != CCID_OK) return CR_BUILD_FAILED;

    // The customer types on the reader: allow for the time that takes.
    uint32_t saved = 0;
    bool longer = false;
    if (Connected()) {
        uint32_t t = pinRecord[1] < 15 ? 15 : pinRecord[1];
        t += 5u * (pinRecord[6] > 8 ? 8 : pinRecord[6]);
        t *= modify ? 2 : 1;
        TL_GetTimeOut(&saved);
        if (saved < t * 1000u) {
            TL_SetTimeOut(t * 1000u);
            longer = true;
        }
    }
    uint8_t rc = RoundTrip(req, cr::kDataBlock, answer, answerLength, capacity);
    if (longer) TL_SetTimeOut(saved);
    return rc;
}

// ---- SAM sockets --------------------------------------------------------

uint8_t ICCSetSamIoHandle(int fd) {
    iSamIoHandle = fd;
    return CR_OK;
}

uint8_t ICCSetSamSlotNb(uint8_t slot) {
    if (slot >= 4 && slot <= 6 && iSamIoHandle >= 0) {
        int arg = slot;
        if (ioctl(iSamIoHandle, kSamSwitch[slot - 4], &arg) < 0) return CR_TRANSPORT;
        timespec ts{0, 10 * 1000 * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    PreLCCID_SetSlotNb(slot > 3 ? 4 : slot);
    return CR_OK;
}

uint8_t ICCGetSamSlotNb(void) { return PreLCCID_GetSlotNb(); }

}  // extern "C"
