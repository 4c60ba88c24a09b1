// Receive loop and command dispatch of the POS link (see serial_recv.h).
// Runs on "SerialThread"; owns g_SerialRecv and the hooks record through
// which the dispatchers reach the handlers of other parts.
//
// Kept cross-call: every command counts as activity for the screen saver and
// the advertisement show, and the dispatcher sets the text size before some
// commands (ui_system.h). Flows and screens are reached only through
// g_SerialRecvHooks, filled in at start.
//
// While the line is quiet the loop sleeps in poll() on the port, its own
// wake-up and the quit wake-up, until data comes or the next deadline (a
// partial frame or a stalled download) falls due; the setters that other
// threads call (deferred action, pause/resume, download watch, stop) wake it,
// so each is taken as soon as the 10 ms step would have taken it.
#include "serial_recv.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "pos_reply.h"
#include "serial.h"
#include "sound.h"
#include "mx_link.h"
#include "config.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_system.h"
#include "kek_store.h"

SerialRecv_State g_SerialRecv;
SerialRecv_Hooks g_SerialRecvHooks;

namespace {

constexpr uint32_t kPartialFrameMs = 5000;
constexpr uint32_t kDownloadStallMs = 5000;
constexpr int kIdleStepMs = 10;
constexpr int kPausedStepMs = 25;
constexpr int kReadRetryMs = 50;
// Longest quiet-line wait: everything the loop watches wakes it, this only
// bounds a wake-up that was missed.
constexpr int kQuietBackstopMs = SYS_WAKE_BACKSTOP_MS;

// Public key of the key-injection host: the transient plain file that the
// marker frame writes, and its protected form whose presence means a key is
// installed.
constexpr const char* kPublicKeyPath = "/kvlpro/ORva/Vnq_pk";
constexpr const char* kProtectedPublicKeyPath = "/kvlpro/ORva/Vnq_pk.txt";

SerialRecv_State& R = g_SerialRecv;
SerialRecv_Hooks& H = g_SerialRecvHooks;

// Wake-up of the receive loop (eventfd, made once for the process).
std::atomic<int> g_wakeFd{-1};

int WakeFd() {
    static const int fd = [] {
        const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        g_wakeFd.store(made);
        return made;
    }();
    return fd;
}

// Milliseconds until tick start + ms (0 when due).
int MsUntil(uint32_t start, uint32_t ms) {
    const uint32_t passed = SYS_GetTicks() - start;
    return passed >= ms ? 0 : static_cast<int>(ms - passed);
}

// The idle wait of a quiet line: until data, a wake-up, quit, or the next
// deadline the loop watches (at most kQuietBackstopMs). Returns -1 when the
// port cannot be polled.
int WaitQuietLine(Serial_Port* port) {
    int timeout = kQuietBackstopMs;
    const uint32_t partial = R.partialTime;
    if (partial != 0) timeout = std::min(timeout, MsUntil(partial, kPartialFrameMs));
    if (R.downloadWatch == 1) timeout = std::min(timeout, MsUntil(R.downloadTick, kDownloadStallMs));
    const int wake = WakeFd();
    if (wake < 0) timeout = std::min(timeout, kIdleStepMs);
    pollfd fds[3] = {{port->descriptor.load(), POLLIN, 0}, {wake, POLLIN, 0}, {SYS_QuitWakeFd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, timeout);
    if (r < 0) return -1;
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (::read(wake, &count, sizeof count) < 0) { /* emptied already */ }
    }
    return 0;
}

// A tick that is never 0 (0 means "no partial frame").
uint32_t NonZeroTick() {
    const uint32_t t = SYS_GetTicks();
    return t ? t : 1;
}

int AdWait() { return g_Config.adWait; }

void MsgHide() {
    if (H.msgHide) H.msgHide();
}

// "Clear the message screen": show it with no texts, close it again.
void MsgClear() {
    if (H.msgShowEmpty) H.msgShowEmpty();
    MsgHide();
}

void IdleShowIfAdvertising() {
    if (AdWait() != 0 && H.idleShow) H.idleShow();
}

// Module reader switch around a handler: contactless reading of the module
// off before, on again afterwards when the module reader is in use.
struct ModuleReaderSwitch {
    ModuleReaderSwitch() {
        if (H.setTransactionIdle) H.setTransactionIdle(0);
        MX_SetContactless(0);
    }
    ~ModuleReaderSwitch() {
        if (g_nUseModuleRF == 1) MX_SetContactless(1);
        if (H.setTransactionIdle) H.setTransactionIdle(1);
    }
    ModuleReaderSwitch(const ModuleReaderSwitch&) = delete;
    ModuleReaderSwitch& operator=(const ModuleReaderSwitch&) = delete;
};

// Runs a handler of another part; false when it does not exist yet.
bool Run(PosCommandHandler h, uint8_t code, uint8_t sub, int n, const uint8_t* data) {
    if (!h) return false;
    h(code, sub, n, data);
    return true;
}

// Key-file marker "@@@8050@@@": stores the public key of the key-injection
// host and restarts the unit. Accepted only while no public key is
// installed, so that a key already in place cannot be replaced from the
// line. A key that cannot be stored is reported on the console and the
// link goes on (returns true).
bool HandleKeyFileMarker(const uint8_t* item, int length) {
    if (length < static_cast<int>(FRAME_MARKER_HEADER)) return true;
    const long l = FrameMarkerLength(item);
    if (l < 0 || l > static_cast<long>(FRAME_MARKER_MAX_CONTENT) ||
        static_cast<long>(length) < l + static_cast<long>(FRAME_MARKER_HEADER))
        return true;
    if (l == 0) {
        // An empty key would leave the unit unable to take any key.
        std::printf("Key file download refused: empty key\n");
        return true;
    }
    if (SYS_FileExists(kProtectedPublicKeyPath) == 1) {
        std::printf("Key file download refused: a public key is already installed\n");
        return true;
    }
    uint8_t content[FRAME_MARKER_MAX_CONTENT] = {};
    std::memcpy(content, item + FRAME_MARKER_HEADER, static_cast<size_t>(l));

    // Written under a temporary name, flushed and renamed into place: a
    // power loss leaves either no key or the whole key, never a torn one.
    const bool written = KEK_WriteFileAtomic(kPublicKeyPath, content, static_cast<size_t>(l)) == 0;
    volatile uint8_t* v = content;
    for (size_t i = 0; i < sizeof content; ++i) v[i] = 0;
    if (!written) {
        // Not stored: the unit keeps running without the key.
        std::printf("Key file download: writing %s failed\n", kPublicKeyPath);
        return true;
    }
    SYS_Sleep(100);
    if (H.setPublicKeyPresent) H.setPublicKeyPresent();
    Sound_Request(SND_START);
    SYS_Sleep(2500);
    PLAT_Reboot();
}

// Reads new bytes behind those in the buffer. While parsing is suspended a
// full buffer drops its oldest bytes for the new ones. Returns the number of
// bytes read (0 or less: nothing).
int ReadIntoBuffer(Serial_Port* port) {
    int space = static_cast<int>(FRAME_RECV_BUFFER_SIZE) - R.count;
    if (space > 0) return Serial_Recv(port, R.buffer + R.count, space);
    uint8_t fresh[1024];
    const int n = Serial_Recv(port, fresh, static_cast<int>(sizeof fresh));
    if (n <= 0) return n;
    std::memmove(R.buffer, R.buffer + n, static_cast<size_t>(R.count - n));
    std::memcpy(R.buffer + R.count - n, fresh, static_cast<size_t>(n));
    R.count -= n;  // the caller adds n again
    return n;
}

// Answers the CRC frame in R.frame with its own code and data under status
// 0x9C, under its id, and drops it.
void AnswerUnknown(int frameLen) {
    const int n = frameLen - static_cast<int>(CRC_FRAME_HEADER);
    SetReplyId(R.frame[1]);
    SendReply(R.frame[6], POS_STATUS_UNKNOWN, n, R.frame + CRC_FRAME_HEADER);
}

// A CRC frame whose CRC field does not match its bytes: a console line for
// the register's developer, then carried out (CRCCHECK 0, the factory value:
// registers in the field rely on it) or refused (CRCCHECK 1).
bool AcceptCrcMismatch(const FrameParseInfo& info, int frameLen) {
    const uint16_t got = info.crcReceived, want = info.crcComputed;
    const bool swapped = got == static_cast<uint16_t>((want << 8) | (want >> 8));
    const bool accept = g_Config.crcCheck != 1;
    std::printf("POS frame id=%02X cmd=%02X len=%d: CRC %04X received, %04X computed%s; %s\n", R.frame[1],
                R.frame[6], frameLen - static_cast<int>(CRC_FRAME_HEADER), got, want,
                swapped ? " (its bytes swapped: send the high byte first)" : "",
                accept ? "carried out (CRCCHECK 0)" : "refused with status 9C (CRCCHECK 1)");
    return accept;
}

// Parses and dispatches everything complete in the buffer. Returns false
// when the loop must end (the key file could not be written).
bool ParseBuffer() {
    for (;;) {
        std::memset(R.frame, 0, sizeof R.frame);
        int frameLen = 0;
        FrameParseInfo info;
        R.consumed = ParseFrame(R.count, R.buffer, &frameLen, R.frame, &info);
        if (info.startSeen) R.partialTime = NonZeroTick();
        if (frameLen == 0) {
            R.count -= R.consumed;
            break;
        }
        R.partialTime = 0;
        switch (info.kind) {
            case FRAME_KIND_CRC:
                if (info.crcReceived != info.crcComputed && !AcceptCrcMismatch(info, frameLen)) {
                    AnswerUnknown(frameLen);
                    break;
                }
                R.pending = R.count - R.consumed;
                DispatchCrcCommand(R.frame, frameLen);
                R.pending = 0;
                break;
            case FRAME_KIND_LRC:
                R.pending = R.count - R.consumed;
                DispatchLrcCommand(R.frame, frameLen);
                R.pending = 0;
                break;
            case FRAME_KIND_BAD_LRC:
                SendLrcCode(FRAME_NAK);
                break;
            case FRAME_KIND_BAD_END:
                AnswerUnknown(frameLen);
                break;
            case FRAME_KIND_MARKER:
                if (std::memcmp(R.frame, FRAME_KEY_MARKER, 10) == 0 &&
                    !HandleKeyFileMarker(R.frame, frameLen)) {
                    R.count = 0;
                    return false;
                }
                break;
            default:  // control runs and other markers are dropped
                break;
        }
        R.count -= R.consumed;
        if (R.count <= 0) {
            R.count = 0;
            break;
        }
    }
    return true;
}

inline bool IsTerminalMgmtSubcode(uint8_t sub) {
    return sub == 'A' || sub == 'C' || sub == 'D' || sub == 'E' || sub == 'F' || sub == 'G';
}

}  // namespace

void* Serial_RecvHandler(void* arg) {
    Serial_Port* port = static_cast<Serial_Port*>(arg);
    SYS_Thread* self = R.thread;
    SYS_ThreadMarkRunning(self);
    // Receive enabled was set to 1 by the port's opening, before this thread
    // was started: a hold made in between (the start-up holds commands until
    // the idle screen is up) must not be undone by this thread's first step.
    std::printf("Serial_RecvHandler Thread - Start\n");
    R.pending = 0;
    R.count = 0;

    while (!SYS_ThreadShouldStop(self)) {
        if (R.receiveEnabled != 1) {
            SYS_Sleep(kPausedStepMs);
            continue;
        }
        if (R.parseOwed == 1 && R.count > 0 && R.parsingSuspended != 1) {
            // Bytes read just as the loop was paused: parsed now.
            R.parseOwed = 0;
            R.dispatching = 1;
            const bool go = R.receiveEnabled == 1 ? ParseBuffer() : (R.parseOwed = 1, true);
            R.dispatching = 0;
            if (!go) {
                std::printf("Serial_RecvHandler Thread - End\n");
                break;
            }
        }
        if (R.downloadWatch == 1 && SYS_Expired(R.downloadTick, kDownloadStallMs)) {
            R.downloadWatch = 0;
            if (H.msgShowDownloadFailed) H.msgShowDownloadFailed();
            SYS_Sleep(1000);
            MsgHide();
        }
        if (R.lastCommand == 0xE2 && R.lastSubcode == ':') {
            MsgHide();
            R.lastCommand = 0;
            R.lastSubcode = 0;
        }
        const uint32_t partial = R.partialTime;
        if (partial != 0 && SYS_Expired(partial, kPartialFrameMs)) {
            R.count = 0;
            R.pending = 0;
            R.partialTime = 0;
            SYS_Sleep(kIdleStepMs);
            continue;
        }
        if (port->descriptor < 0) {  // reopening failed: nothing to read
            SYS_Sleep(kPausedStepMs);
            continue;
        }
        if (Serial_IsDataReady(port) != 1) {
            if (R.deferredAction == 2) {
                R.deferredAction = 0;
                if (H.hipassBalanceInquiry) H.hipassBalanceInquiry();
                UI_System__NoteActivity();
            }
            // Sleeps until data, a wake-up or the next deadline.
            if (WaitQuietLine(port) < 0) SYS_Sleep(kIdleStepMs);
            continue;
        }
        R.dataSeen = 1;
        int n = ReadIntoBuffer(port);
        if (n <= 0) {
            SYS_Sleep(kReadRetryMs);
            n = ReadIntoBuffer(port);
        }
        if (n <= 0 && R.count == 0) continue;
        if (n > 0) R.count += n;
        R.linkIdle = 0;
        std::fflush(stdout);

        // A pause (SerialRecv_Hold) that came after the bytes were read
        // leaves them for after the resume.
        R.dispatching = 1;
        bool go = true;
        if (R.receiveEnabled != 1)
            R.parseOwed = 1;
        else if (R.parsingSuspended != 1)
            go = ParseBuffer();
        R.dispatching = 0;
        if (!go) {
            std::printf("Serial_RecvHandler Thread - End\n");
            break;
        }
        UI_System__NoteActivity();
        R.linkIdle = 1;
    }
    SYS_ThreadClearRunning(self);
    return nullptr;
}

void DispatchCrcCommand(const uint8_t* frame, int length) {
    if (!frame || length < static_cast<int>(CRC_FRAME_HEADER)) return;
    std::memset(R.command, 0, sizeof R.command);
    std::memcpy(R.command, frame, static_cast<size_t>(length));
    const uint8_t code = R.command[6];
    const int n = length - static_cast<int>(CRC_FRAME_HEADER);
    const uint8_t* data = R.command + CRC_FRAME_HEADER;
    const uint8_t sub = n > 0 ? data[0] : 0;

    SetReplyId(R.command[1]);
    if (AdWait() == 0) {
        UI_System__NoteActivity();
    } else if (code != 0x44 && code != 0xDE) {
        if (H.stopAdvertisement) H.stopAdvertisement();
    }
    if (R.lastCommand == 0xE2 && R.lastSubcode == ':') MsgHide();
    R.lastCommand = code;
    R.lastSubcode = sub;
    R.currentCommand = code;
    R.currentSubcode = sub;
    R.addressByte = R.command[3];

    bool lamps = true;
    switch (code) {
        case 0x31:
            MX_CancelHoldTimer();
            IdleShowIfAdvertising();
            break;
        case 0x40:
            SendStatus(0x40, POS_STATUS_OK);
            break;
        case 0x43:
            POS_ReadClockCommand();
            break;
        case 0x44:
            POS_SetClockCommand(n, data);
            break;
        case 0x6A:
            lamps = false;
            if (n > 0 && (sub == 'R' || sub == 'C')) {
                SendLrcCode(FRAME_ACK);
                MsgClear();
            }
            break;
        case 0xD0:
        case 0xD1:
        case 0xD2:
            Run(H.crcPrepaid, code, sub, n, data);
            break;
        case 0xD4:
            if (H.crcNfcAppCard) {
                if (H.msgShowEmpty) H.msgShowEmpty();
                {
                    ModuleReaderSwitch rs;
                    Run(H.crcNfcAppCard, code, sub, n, data);
                }
                MsgHide();
            }
            break;
        case 0xD5:
        case 0xDC:
            MsgClear();
            break;
        case 0xD6:
            Run(H.crcPrepaidBalance, code, sub, n, data);
            break;
        case 0xD7:
        case 0xD8:
            lamps = false;
            Run(H.crcHipass, code, sub, n, data);
            break;
        case 0xDA: {
            uint8_t product[10] = {};
            std::memcpy(product, g_Config.productNumber,
                        std::min(sizeof product, std::strlen(g_Config.productNumber)));
            SendReply(0xDA, POS_STATUS_OK, static_cast<int>(sizeof product), product);
            break;
        }
        case 0xDE:
            lamps = false;
            SendReply(0xDE, POS_STATUS_OK, n, data);
            break;
        case 0xDF:
            lamps = false;
            Run(H.crcHipassDisplay, code, sub, n, data);
            break;
        case 0xE1:
            Run(H.crcCardCommand, code, sub, n, data);
            break;
        case 0xE2:
            if (Run(H.crcCashIcCard, code, sub, n, data)) MsgHide();
            break;
        case 0xE3:
            if (n > 0 && sub == 0x12) {
                if (H.crcCardError) {
                    MX_SetNotificationsSuspended(1);
                    Run(H.crcCardError, code, sub, n, data);
                    MX_SetNotificationsSuspended(0);
                }
            } else if (n > 0 && IsTerminalMgmtSubcode(sub)) {
                Run(H.crcTerminalMgmt, code, sub, n, data);
            } else if (n > 0 && (sub == 0x11 || sub == 0x13)) {
                if (H.crcCreditRead) {
                    MX_SetNotificationsSuspended(1);
                    MX_CancelHoldTimer();
                    Run(H.crcCreditRead, code, sub, n, data);
                    if (H.wipeCardData) H.wipeCardData();
                    MX_SetNotificationsSuspended(0);
                }
            }
            // Other subcodes have no handler.
            if (R.downloadWatch != 1) MsgHide();
            break;
        case 0xFD:
            lamps = false;
            if (H.crcDialogSelect) {
                ModuleReaderSwitch rs;
                Run(H.crcDialogSelect, code, sub, n, data);
            }
            break;
        default:
            SendReply(code, POS_STATUS_UNKNOWN, n, data);
            break;
    }
    if (lamps) LED_Select(1);
}

void DispatchLrcCommand(const uint8_t* frame, int length) {
    if (!frame || length < static_cast<int>(LRC_FRAME_OVERHEAD)) return;
    std::memset(R.command, 0, sizeof R.command);
    // The LRC byte stays behind.
    std::memcpy(R.command, frame, static_cast<size_t>(length - 1));
    const uint8_t code = R.command[3];
    const int n = length - static_cast<int>(LRC_FRAME_OVERHEAD);
    const uint8_t* data = R.command + 4;
    // Without data there is no subcode (the byte there is the ETX).
    const int sub = n > 0 ? data[0] : -1;
    const uint8_t subByte = n > 0 ? data[0] : 0;

    if (code == 0xA0) {
        SetProtocolFlag(n, data);
        SendLrcCode(FRAME_ACK);
        MX_CancelHoldTimer();
    }
    if (AdWait() == 0) {
        UI_System__NoteActivity();
    } else {
        if (H.stopAdvertisement) H.stopAdvertisement();
    }
    R.currentCommand = code;

    auto inRange = [sub](int lo, int hi) { return sub >= lo && sub <= hi; };
    switch (code) {
        case 0x04:
            IdleShowIfAdvertising();
            break;
        case 0xA0:
            if (H.wipeCardData) H.wipeCardData();
            break;
        case 0xA1:
            if (H.lrcSignRequest) {
                ModuleReaderSwitch rs;
                Run(H.lrcSignRequest, code, subByte, n, data);
            }
            break;
        case 0xA2:
            if (Run(H.lrcSignSend, code, subByte, n, data)) IdleShowIfAdvertising();
            break;
        case 0xAB:
        case 0xAF:
            if (H.lrcSelection) {
                ModuleReaderSwitch rs;
                Run(H.lrcSelection, code, subByte, n, data);
            }
            break;
        case 0xAC:
            SendLrcCode(0xBC);
            break;
        case 0xCA:
            Run(H.lrcFlowMessage, code, subByte, n, data);
            break;
        case 0xD0:
        case 0xD2:
            if (Run(H.lrcDeviceInfo, code, subByte, n, data)) IdleShowIfAdvertising();
            break;
        case 0xF1:
        case 0xF2:
        case 0xF6:
        case 0xF8: {
            const int top = code == 0xF1 ? 3 : code == 0xF6 ? 1 : 2;
            if (inRange(0, top))
                Run(H.lrcPinPad, code, subByte, n, data);
            else
                SendLrcCode(FRAME_NAK);
            break;
        }
        case 0xF7:
            if (inRange(0, 5)) {
                if (H.lrcPinPadEntry) {
                    ModuleReaderSwitch rs;
                    UI_System__SetFontSize(22);
                    Run(H.lrcPinPadEntry, code, subByte, n, data);
                }
            } else if (sub == 6) {
                SendLrcCode(FRAME_ACK);
            } else {
                SendLrcCode(FRAME_NAK);
            }
            break;
        default:  // 0xF0 and every unlisted code
            SendLrcCode(FRAME_NAK);
            break;
    }
    LED_Select(1);
}

void SerialRecv_Wake() {
    const int fd = WakeFd();
    if (fd < 0) return;
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) { /* already readable */ }
}

void SerialRecv_Pause() {
    R.receiveEnabled = 0;
    SerialRecv_Wake();
}
void SerialRecv_Resume() {
    R.receiveEnabled = 1;
    SerialRecv_Wake();
}
int SerialRecv_IsActive() { return R.receiveEnabled.load(); }
void SerialRecv_Hold() {
    do {
        SerialRecv_Pause();
        while (R.dispatching == 1 && !SYS_IsQuit()) SYS_Sleep(10);
    } while (R.receiveEnabled == 1 && !SYS_IsQuit());
}
void SerialRecv_SetDeferred(int value) {
    R.deferredAction = value;
    SerialRecv_Wake();
}

int SerialRecv_TakePending(uint8_t* destination, int size) {
    if (!destination || size <= 0 || R.pending <= 0) return 0;
    // The parser has moved the pending bytes to the buffer start. What the
    // handler leaves moves up behind them, so that the loop goes on with the
    // first untaken byte (and never sees a taken byte again).
    const int n = std::min(R.pending, size);
    std::memcpy(destination, R.buffer, static_cast<size_t>(n));
    std::memmove(R.buffer, R.buffer + n, static_cast<size_t>(R.pending - n));
    R.consumed += n;
    R.pending -= n;
    return n;
}

void SerialRecv_SuspendParsing(int suspend) { R.parsingSuspended = suspend ? 1 : 0; }

void SerialRecv_SetDownloadWatch(int on) {
    if (on) R.downloadTick = SYS_GetTicks();
    R.downloadWatch = on ? 1 : 0;
    SerialRecv_Wake();  // the loop's wait now ends at the new deadline
}

void SerialRecv_NoteDataSeen() { R.dataSeen = 1; }
void SerialRecv_SetThread(SYS_Thread* thread) { R.thread = thread; }
void SerialRecv_SetAddressByte(uint8_t value) { R.addressByte = value; }
int SerialRecv_IsLinkIdle() { return R.linkIdle.load(); }
void SerialRecv_SetLinkIdle(int idle) { R.linkIdle = idle ? 1 : 0; }
