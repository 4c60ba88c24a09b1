// Transaction controller: "MainProcThread", the service-code menu, the card
// command handler of POS command 0xE1 and the shared card reply pieces.
#include "card/main_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_keys.h"
#include "card/card_screen.h"
#include "config.h"
#include "mx_link.h"
#include "platform.h"
#include "pos_reply.h"
#include "secrets.h"
#include "serial_recv.h"
#include "sound.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_system.h"
#include "util.h"

// Runs the card-payment side of the POS link and the unit's service menu. CardCommandHandler
// copies each 0xE1 request into the shared record g_CardTxn, resets its result code and dispatches
// on the sub-command to key management, module status or the credit hooks. Every answer is built
// in the record's reply buffer and sent by CardSendReply, which then wipes it. Separately,
// MainProc_PostRequest stores a value in an atomic slot and signals an eventfd that MainProcThread
// waits on, and request 164 runs the service-code menu.
CardTxnRecord g_CardTxn;
CardCreditHooks g_CardCreditHooks;
MainProcHooks g_MainProcHooks;

namespace {

// Holds one request at a time: a new post overwrites one not yet taken, and the thread resets it
// to MAIN_REQUEST_NONE before acting.
std::atomic<int> g_mainRequest{MAIN_REQUEST_NONE};
std::atomic<int> g_transactionIdle{1};
std::atomic<int> g_factoryMode{0};
SYS_Thread* g_mainProcThread = nullptr;

constexpr int kMainPollMs = 100;
constexpr int kMainBackstopMs = SYS_WAKE_BACKSTOP_MS;
// Upper bound of the whole wait for the 0xC4 answer; the remaining time is recomputed each round
// so the total stays within it.
constexpr int kModuleStatusWaitMs = 5000;
constexpr const char kSelectDialogBox[] = "Select Dialog Box";  // 17 characters
constexpr const char kSoftwareVersion[] = "221117";

// EUC-KR texts of the screens.
constexpr const char kTextVersion[] = "S/W \xB9\xF6\xC0\xFC : %s";
constexpr const char kTextPasswordPrompt[] =
    "\xBA\xF1\xB9\xD0\xB9\xF8\xC8\xA3\xB8\xA6 \xC0\xD4\xB7\xC2\xC7\xD8 \xC1\xD6\xBC\xBC\xBF\xE4";
constexpr const char kTextRfError[] = "RF \xBD\xC5\xBF\xEB \xC3\xB3\xB8\xAE \xBF\xA1\xB7\xAF";
constexpr const char kTextIcError[] = "IC \xBD\xC5\xBF\xEB \xC3\xB3\xB8\xAE \xBF\xA1\xB7\xAF";
constexpr const char kTextMsError[] = "MS \xBD\xC5\xBF\xEB \xC3\xB3\xB8\xAE \xBF\xA1\xB7\xAF";
constexpr const char kTextTerminalNo[] = " \xB4\xDC\xB8\xBB\xB1\xE2\xB9\xF8\xC8\xA3 \xBF\xC0\xB7\xF9 ";
constexpr const char kTextTryAgain[] = "\xB4\xD9\xBD\xC3 \xB0\xC5\xB7\xA1\xC7\xD8 \xC1\xD6\xBC\xBC\xBF\xE4";
constexpr const char k22Spaces[] = "                      ";

// Most significant byte first, as the reply fields are: 378 (0x17A) is written as 01 7A.
void PutBE16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Waits ms milliseconds or until the program is asked to quit.
void WaitOrQuit(int ms) {
    pollfd fd{SYS_QuitWakeFd(), POLLIN, 0};
    // Without the quit wake-up fd the wait falls back to one plain sleep that a quit cannot cut
    // short.
    if (fd.fd < 0) {
        SYS_Sleep(static_cast<unsigned>(ms));
        return;
    }
    const uint32_t start = SYS_GetTicks();
    for (;;) {
        const uint32_t passed = SYS_GetTicks() - start;
        // Checked again after each poll, since poll can return early on a signal or a readable
        // quit fd; the next poll waits only the time left.
        if (passed >= static_cast<uint32_t>(ms) || SYS_IsQuit()) return;
        ::poll(&fd, 1, static_cast<int>(static_cast<uint32_t>(ms) - passed));
    }
}

// Reply: sub-command, result, code, short identity block (46 bytes).
void ReplyResultAndCode(uint8_t result) {
    CardTxnRecord& T = g_CardTxn;
    std::memset(T.reply, 0, sizeof T.reply);
    T.reply[0] = T.subCommand;
    T.reply[1] = result;
    PutBE32(T.reply + 2, T.resultCode);
    T.replyLength = 6 + BuildDeviceIdentity(T.reply + 6, false);
    CardSendReply();
}

}  // namespace

void CardModuleStatusQuery() {
    CardTxnRecord& T = g_CardTxn;
    // Drops frames already in the ring so an older module frame is not taken for the answer to
    // this 0xC4.
    MX_FlushRing();
    if (MX_IsOpen()) {
        MX_PortSend(0xC4, 0, nullptr);
        const uint32_t start = SYS_GetTicks();
        // Static, so the frame buffer is not on the thread's stack; it is wiped once the query
        // ends.
        static uint8_t frame[MX_SCAN_LIMIT];
        for (;;) {
            int len = 0;
            if (MX_RecvFrame(frame, static_cast<int>(sizeof frame), &len) == 1) {
                // Command byte at offset 6, data from offset 9.
                if (len >= 11 && frame[6] == 0xC4 && frame[10] != '0') T.resultCode = CARD_RC_MODULE;
                // Any complete frame ends the wait, even one with another command byte; only a
                // 0xC4 answer of at least 11 bytes whose byte 10, the second data byte, is not '0'
                // sets CARD_RC_MODULE.
                break;
            }
            const uint32_t passed = SYS_GetTicks() - start;
            if (passed >= static_cast<uint32_t>(kModuleStatusWaitMs) || SYS_IsQuit()) break;
            // Sleeps until module data arrives or the remaining time passes; on timeout or quit
            // the result code keeps its previous value.
            MX_WaitData(static_cast<int>(kModuleStatusWaitMs - passed));
        }
        UTIL_Wipe(frame, sizeof frame);
    }
    // Checked last, even when the module port is closed, so a failed key-file check overrides
    // CARD_RC_MODULE.
    if (T.integrityFlag == 'Y') T.resultCode = CARD_RC_INTEGRITY;
}

namespace {

// 0x41: ask the card module for its status (0xC4) and report it.
void ModuleStatus() {
    CardModuleStatusQuery();
    ReplyResultAndCode(CARD_RESULT_OK);
}

// Constant-time comparison of the first length characters.
bool SameLeading(const char* entry, const char* code, size_t length) {
    // ORs every byte difference instead of stopping at the first mismatch, so the time taken
    // depends only on length, not on where the strings differ.
    uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i)
        diff |= static_cast<uint8_t>(static_cast<uint8_t>(entry[i]) ^ static_cast<uint8_t>(code[i]));
    return diff == 0;
}

// True when the entry starts with the service code NAME (a missing or empty
// setting matches nothing).
bool EntryIsCode(const char* entry, size_t entryLength, const char* name) {
    SecretBuffer<16> code(name);
    // A missing or empty code is rejected here; an empty code would otherwise match every entry.
    if (!code.ok() || code.length == 0) return false;
    const size_t n = static_cast<size_t>(code.length);
    // An entry shorter than the code cannot match, and this keeps SameLeading from reading past
    // the entry's characters.
    if (entryLength < n) return false;
    return SameLeading(entry, code.value, n);
}

void ShowVersion() {
    char text[32];
    std::snprintf(text, sizeof text, kTextVersion, kSoftwareVersion);
    CARD_MsgRefresh();
    CARD_ShowLines(nullptr, nullptr, text, nullptr, nullptr, nullptr);
    UI_System__SetFontSize(22);
    WaitOrQuit(5000);
    CARD_MsgHide();
    CARD_IdleShow();
    CARD_IdleShow();
}

// Erase: the key files (everything named *.* in the key folder except the
// unit's two settings files) and SN.TXT, then a restart.
void EraseKeysAndRestart() {
    const std::string dir = PLAT_MapPath("/kvlpro/ORva");
    std::vector<std::string> victims;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            // Skips names without a dot and names starting with one, which covers the '.' and '..'
            // entries.
            if (!std::strchr(name, '.') || name[0] == '.') continue;
            if (std::strcmp(name, "dukpt.conf") == 0 || std::strcmp(name, "program.conf") == 0) continue;
            // Names are collected and removed only after closedir, so the folder is not changed
            // while readdir walks it.
            victims.emplace_back(std::string("/kvlpro/ORva/") + name);
        }
        ::closedir(d);
    }
    for (const auto& v : victims) PLAT_RemoveFile(v);
    PLAT_RemoveFile(CONFIG_SN_PATH);
    PLAT_Sync();
    SYS_Sleep(1000);
    PLAT_Reboot();
}

// Factory mode: a background process waits 5 s, sets the card-module line
// to 115200 8N1, writes the factory marker line and starts the factory test
// program (argument vector, no shell). The program then ends.
void StartFactoryMode() {
    UTIL_Trace(0, "Run FactoryMode.\n");
    SecretBuffer<16> code("SERVICE_CODE_FACTORY");
    char marker[32] = {};
    // With the code unavailable the marker is just the two @@@ runs.
    std::snprintf(marker, sizeof marker, "@@@%s@@@", code.ok() ? code.value : "");
    const size_t markerLen = std::strlen(marker);
    // Paths and marker are prepared before fork, because the child may call only async-signal-safe
    // functions and must not allocate.
    const std::string tty = PLAT_MapPath("/dev/ttymxc1");
    const std::string factory = PLAT_MapPath("/kvlpro/Factory");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        struct timespec ts{5, 0};
        // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes rather
        // than restarting the full 5 s.
        while (::nanosleep(&ts, &ts) != 0) {}
        const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            termios tio{};
            if (::tcgetattr(fd, &tio) == 0) {
                ::cfmakeraw(&tio);
                ::cfsetispeed(&tio, B115200);
                ::cfsetospeed(&tio, B115200);
                // After cfmakeraw, clearing size, two-stop-bit and parity and setting CS8 gives
                // 8N1; CLOCAL ignores modem control lines and CREAD enables the receiver.
                tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB);
                tio.c_cflag |= CS8 | CLOCAL | CREAD;
                ::tcsetattr(fd, TCSANOW, &tio);
            }
            // A failed write is ignored; the factory program is started either way.
            if (::write(fd, marker, markerLen) < 0) {}
            ::close(fd);
        }
        char arg0[] = "Factory";
        char arg1[] = "-p";
        // execv takes a null-terminated vector of writable strings, hence the local arrays; with
        // no shell, no argument is interpreted.
        char* const argv[] = {arg0, arg1, nullptr};
        ::execv(factory.c_str(), argv);
        ::_exit(127);
    }
    // The parent wipes its copy of the marker; the child has its own from the fork.
    Secrets_Wipe(marker, sizeof marker);
    g_factoryMode = 1;
    UI_System__Quit();
}

}  // namespace

// ---- MainProcThread -------------------------------------------------------------

namespace {
// Wake-up of "MainProcThread" (eventfd, made once): a posted request or a
// stop ends its wait at once, so the idle thread does not poll.
int MainWakeFd() {
    // Created on first use and non-blocking, so a write never stalls a poster; a negative fd makes
    // the thread fall back to timed sleeps.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}
void MainWake() {
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter; several posts before the thread wakes collapse into one
    // wake-up, which is enough since the slot holds one value.
    if (MainWakeFd() >= 0 && ::write(MainWakeFd(), &one, sizeof one) < 0) { /* already pending */ }
}
}  // namespace

void MainProc_PostRequest(int value) {
    g_mainRequest.store(value);
    MainWake();
}
int MainProc_PeekRequest() { return g_mainRequest.load(); }
int MainProc_FactoryMode() { return g_factoryMode.load(); }

void* MainProcThread(void* arg) {
    SYS_Thread* self = static_cast<SYS_Thread*>(arg);
    SYS_ThreadMarkRunning(self);
    // Also watches the program-wide quit fd, so a quit ends the wait without waiting for the
    // backstop.
    pollfd fds[2] = {{MainWakeFd(), POLLIN, 0}, {SYS_QuitWakeFd(), POLLIN, 0}};
    while (!SYS_ThreadShouldStop(self)) {
        const int request = g_mainRequest.load();
        if (request == MAIN_REQUEST_NONE) {
            // Sleeps until a request is posted, a stop or quit is asked (the
            // slot is still looked at now and then, should a wake-up be lost).
            if (fds[0].fd < 0) {
                SYS_Sleep(kMainPollMs);
            } else if (::poll(fds, 2, kMainBackstopMs) > 0 && (fds[0].revents & POLLIN)) {
                // One read resets the counter to zero, so the next poll blocks again until another
                // post.
                uint64_t count;
                if (::read(fds[0].fd, &count, sizeof count) < 0) { /* emptied already */ }
            }
            continue;
        }
        // Cleared before the menu runs, so a request posted during the menu is seen on the next
        // round; values other than 164 are simply dropped.
        g_mainRequest.store(MAIN_REQUEST_NONE);
        if (request == MAIN_REQUEST_SERVICE_MENU) MainProc_ServiceMenu();
    }
    return nullptr;
}

int MainProc_Start() {
    if (g_mainProcThread) return 0;
    g_mainProcThread = SYS_ThreadCreate("MainProcThread", MainProcThread, nullptr);
    if (!g_mainProcThread) return -1;
    // MainProcThread takes its own SYS_Thread from the argument, which exists only after creation,
    // so it is filled in before the start.
    g_mainProcThread->argument = g_mainProcThread;
    if (SYS_ThreadStart(g_mainProcThread) != 0) {
        SYS_ThreadDestroy(&g_mainProcThread);
        return -1;
    }
    return 0;
}

void MainProc_Stop() {
    if (!g_mainProcThread) return;
    // The stop flag is set before the wake-up, so the woken thread sees it at its loop test and
    // leaves.
    g_mainProcThread->stopFlag = 1;
    MainWake();
    SYS_ThreadDestroy(&g_mainProcThread);
}

ServiceAction MainProc_ServiceAction(const char* entry) {
    // At most 10 characters are examined; the menu's entry holds up to 9.
    const size_t length = strnlen(entry, 10);
    static const struct {
        const char* name;
        ServiceAction action;
    } kCodes[] = {
        {"SERVICE_CODE_VERSION", SERVICE_VERSION},   {"SERVICE_CODE_QUIT", SERVICE_QUIT},
        {"SERVICE_CODE_SETTINGS", SERVICE_SETTINGS}, {"SERVICE_CODE_FACTORY", SERVICE_FACTORY},
        {"SERVICE_CODE_SN_DOWNLOAD", SERVICE_SN_DOWNLOAD}, {"SERVICE_CODE_SAM_INIT", SERVICE_SAM_INIT},
        {"SERVICE_CODE_ERASE", SERVICE_ERASE},
    };
    // First match in table order wins: with hypothetical codes 12 and 123, the entry 1234 starts
    // with both and gets the action of whichever is listed first.
    for (const auto& c : kCodes)
        if (EntryIsCode(entry, length, c.name)) return c.action;
    return SERVICE_NONE;
}

void MainProc_RunServiceAction(ServiceAction action) {
    switch (action) {
        case SERVICE_VERSION: ShowVersion(); break;
        case SERVICE_QUIT: UI_System__Quit(); break;
        case SERVICE_SETTINGS:
            g_SerialRecv.linkIdle = 0;
            if (g_MainProcHooks.openDetailSettings) g_MainProcHooks.openDetailSettings();
            break;
        case SERVICE_FACTORY: StartFactoryMode(); break;
        case SERVICE_SN_DOWNLOAD:
            UTIL_Trace(0, "PWD_SN_DOWN\n");
            g_SerialRecv.linkIdle = 0;
            if (g_MainProcHooks.openSerialNumberDownload) g_MainProcHooks.openSerialNumberDownload();
            break;
        case SERVICE_SAM_INIT: UTIL_Trace(0, "PWD_SAM_INIT\n"); break;
        case SERVICE_ERASE: EraseKeysAndRestart(); break;
        case SERVICE_NONE: CARD_IdleShow(); break;
    }
}

void MainProc_ServiceMenu() {
    char entry[10] = {};
    const int count = CARD_GetServicePassword(10, kTextPasswordPrompt, entry);
    if (count == -3) return;
    // Forces a terminator, since the entry may fill all 10 bytes; matching is thus limited to 9
    // characters.
    entry[sizeof entry - 1] = 0;
    const ServiceAction action = MainProc_ServiceAction(entry);
    // Wiped before the action runs, so the typed code is not kept while a screen, the factory
    // start or a reboot follows.
    Secrets_Wipe(entry, sizeof entry);
    MainProc_RunServiceAction(action);
}

void SetTransactionIdle(int idle) { g_transactionIdle.store(idle ? 1 : 0); }
int IsTransactionIdle() { return g_transactionIdle.load(); }

// ---- reply pieces ---------------------------------------------------------------

int BuildDeviceIdentity(uint8_t* at, bool longForm) {
    const int length = longForm ? CARD_IDENTITY_LONG : CARD_IDENTITY_SHORT;
    // The leading length counts the bytes after it: 38 for the short form, 40 for the long.
    PutBE16(at, static_cast<unsigned>(length - 2));
    std::memcpy(at + 2, "12", 2);
    // Fields are space-filled, then the setting is copied over without its terminator; a model of
    // 12 or more characters is cut to 12.
    std::memset(at + 4, ' ', 12);
    std::memcpy(at + 4, g_Config.model, strnlen(g_Config.model, 12));
    std::memcpy(at + 16, "04", 2);
    std::memcpy(at + 18, "1101", 4);
    std::memcpy(at + 22, "10", 2);
    std::memset(at + 24, ' ', 10);
    std::memcpy(at + 24, g_Config.productNumber, strnlen(g_Config.productNumber, 10));
    std::memcpy(at + 34, "SE", 2);
    // Bytes 36..39 carry the key counter big-endian; the long form adds 'T1' at 40..41.
    PutBE32(at + 36, KEYS_Counter());
    if (longForm) std::memcpy(at + 40, "T1", 2);
    return length;
}

void CardSendReply() {
    CardTxnRecord& T = g_CardTxn;
    // Only a length from 1 to 4096 is sent; the buffer is wiped and the length zeroed either way,
    // so nothing of this reply reaches the next.
    if (T.replyLength > 0 && T.replyLength <= static_cast<int>(sizeof T.reply))
        SendData(T.commandByte, T.replyLength, T.reply);
    UTIL_Wipe(T.reply, sizeof T.reply);
    T.replyLength = 0;
}

void SendErrorReply(uint8_t result) {
    CardTxnRecord& T = g_CardTxn;
    std::memset(T.reply, 0, sizeof T.reply);
    uint8_t* p = T.reply;
    // Sub-command 'S' puts the 17 dialog-name characters where the single sub-command byte goes,
    // making the reply 16 bytes longer: 444, or 449 extended.
    if (T.subCommand == 'S') {
        std::memcpy(p, kSelectDialogBox, 17);
        p += 17;
    } else {
        *p++ = T.subCommand;
    }
    const bool extended = T.replyFormat == 0x13;
    *p++ = result;
    PutBE32(p, T.resultCode);
    p += 4;
    // Counts the bytes up to the identity block: 2+24+2+336+2+10+2 = 378, plus the 5 event bytes
    // in format 0x13 = 383.
    PutBE16(p, extended ? 383 : 378);
    p += 2;
    PutBE16(p, CARD_TXN_REFERENCE);
    p += 2;
    std::memcpy(p, T.txnReference, CARD_TXN_REFERENCE);
    p += CARD_TXN_REFERENCE;
    PutBE16(p, 336);
    p += 2;
    std::memset(p, ' ', 336);
    p += 336;
    PutBE16(p, 10);
    p += 2;
    std::memset(p, ' ', 10);
    p += 10;
    // Extended, the event field is 1E A 1E B 1E; otherwise only its zero length is written.
    PutBE16(p, extended ? 5 : 0);
    p += 2;
    if (extended) {
        *p++ = 0x1E;
        *p++ = static_cast<uint8_t>(T.eventA);
        *p++ = 0x1E;
        *p++ = static_cast<uint8_t>(T.eventB);
        *p++ = 0x1E;
    }
    p += BuildDeviceIdentity(p, true);
    // Without 'S': 1+1+4+2+378+42 = 428 bytes, or 433 extended.
    T.replyLength = static_cast<int32_t>(p - T.reply);
    CardSendReply();
}

void SendCancelReply() {
    g_CardTxn.resultCode = CARD_RC_OK;
    SendErrorReply(CARD_RESULT_CANCELLED);
}

void SendShortErrorReply() { ReplyResultAndCode(CARD_RESULT_ERROR); }

uint32_t CardResultCode() { return g_CardTxn.resultCode; }
void SetCardResultCode(uint32_t code) { g_CardTxn.resultCode = code; }

void CardErrorReport(int error) {
    CardTxnRecord& T = g_CardTxn;
    // -4010 sends only the cancel reply, with no LED change, screen or sound.
    if (error == -4010) {
        SendCancelReply();
        return;
    }
    LED_Select(8);
    // 219 and 245 answer with just the sub-command and 0xDB or 0xF5, two bytes, again without a
    // screen.
    if (error == 219 || error == 245) {
        T.resultCode = CARD_RC_OK;
        std::memset(T.reply, 0, sizeof T.reply);
        T.reply[0] = T.subCommand;
        T.reply[1] = error == 219 ? 0xDB : 0xF5;
        T.replyLength = 2;
        CardSendReply();
        return;
    }
    const bool rf = T.cardSource == 'R';
    // Defaults by card source: 'R' gets the contactless credit code and text, every other source
    // the IC/MS code with the IC text; the cases below override them.
    uint32_t code = rf ? CARD_RC_RF_CREDIT : CARD_RC_IC_MS_CREDIT;
    const char* line1 = rf ? kTextRfError : kTextIcError;
    uint8_t result = CARD_RESULT_OTHER;
    const char* line3 = " ";
    // Example: -5004 on a stripe card ('S') gives CARD_RC_RF_MS, result 0xE0 and the MS error
    // text; 7 and 51 keep the default code with 0xF3 and 0xF2, and unlisted numbers send 0xFF.
    switch (error) {
        case 7: result = CARD_RESULT_F3; break;
        case 51: result = CARD_RESULT_F2; break;
        case -300:
        case -301: result = CARD_RESULT_ERROR; break;
        case -202:
            result = CARD_RESULT_ERROR;
            line1 = kTextIcError;
            line3 = "    ";
            break;
        case -4009:
            code = CARD_RC_FALLBACK;
            result = CARD_RESULT_ERROR;
            line1 = kTextIcError;
            line3 = "    ";
            break;
        case -5001:
            code = CARD_RC_TERMINAL_NO;
            result = CARD_RESULT_ERROR;
            line1 = kTextTerminalNo;
            break;
        case -5002:
            code = CARD_RC_MODULE;
            result = CARD_RESULT_ERROR;
            line1 = kTextIcError;
            break;
        case -5003:
            code = CARD_RC_RF_2;
            result = CARD_RESULT_ERROR;
            line1 = kTextRfError;
            break;
        case -5004:
            code = CARD_RC_RF_MS;
            result = CARD_RESULT_ERROR;
            line1 = T.cardSource == 'S' ? kTextMsError : kTextRfError;
            break;
        default: break;
    }
    T.resultCode = code;
    // The reply goes out first, then the error screen and sound, and up to 1000 ms pass in
    // SYS_WaitPosData.
    SendErrorReply(result);
    CARD_ShowLines(line1, k22Spaces, line3, k22Spaces, kTextTryAgain, k22Spaces);
    Sound_Request(SND_BANG);
    SYS_WaitPosData(1000);
}

// ---- card command handler ------------------------------------------------------------

void CardCommandHandler(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    CardTxnRecord& T = g_CardTxn;
    // Cleared and clamped to 4096 so a shorter command never shows bytes of the previous one; a
    // negative n or null data counts as no data.
    std::memset(T.request, 0, sizeof T.request);
    T.commandByte = code;
    T.subCommand = subcode;
    if (n < 0 || !data) n = 0;
    if (n > static_cast<int>(sizeof T.request)) n = static_cast<int>(sizeof T.request);
    if (n > 0) std::memcpy(T.request, data, static_cast<size_t>(n));
    T.requestLength = n;
    T.transactionType[0] = T.transactionType[1] = 0;
    // Called for every 0xE1, even one with no data.
    if (g_CardCreditHooks.startCommand) g_CardCreditHooks.startCommand();
    T.resultCode = CARD_RC_OK;
    // The request is already zeroed here, so returning skips nothing that needs a wipe.
    if (n == 0) return;  // no sub-command: nothing to answer

    switch (subcode) {
        case 0x11: KEYS_DownloadStatus(); break;
        case 0x12: KEYS_InjectStep1(); break;
        case 0x13: KEYS_InjectStep2(); break;
        case 0x21:
            if (g_CardCreditHooks.creditRead) g_CardCreditHooks.creditRead();
            break;
        // 0x22 acknowledges with result 0 and the short identity block.
        case 0x22: ReplyResultAndCode(CARD_RESULT_OK); break;
        case 0x2B:
            if (g_CardCreditHooks.icCheck) g_CardCreditHooks.icCheck();
            break;
        case 0x31:
            if (g_CardCreditHooks.icCompletion) g_CardCreditHooks.icCompletion();
            break;
        case 0x41: ModuleStatus(); break;
        case 0x51: KEYS_IntegrityQuery(); break;
        default: break;  // no reply
    }
    // Wiped only after the sub-command returns, since the handlers read the request from g_CardTxn
    // while they run.
    UTIL_Wipe(T.request, sizeof T.request);
}

void CardE3ErrorHandler(uint8_t code, uint8_t subcode, int, const uint8_t*) {
    // Setting the command byte makes the 0xF5 reply go out under 0xE3 with this subcode echoed.
    g_CardTxn.commandByte = code;
    g_CardTxn.subCommand = subcode;
    CardErrorReport(245);
}
