// The download screen and its two transfer threads (see dnl_window.h).
#include "update/dnl_window.h"

#include "update/download_file.h"
#include "update/update_install.h"
#include "update/update_window.h"
#include "update/xmodem.h"
#include "config.h"
#include "platform.h"
#include "screens/screen_util.h"
#include "serial.h"
#include "sound.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Layout numbers used to look up items through RES_GetItem and SCR_CreateItemButton; the back mark
// comes from screen 550, while every other item comes from screen 570.
constexpr int kScreen = 570;
constexpr int kPort1Item = 111, kPort2Item = 112, kRestartItem = 113;
constexpr int kBackScreen = 550, kBackItem = 911;  // the small back mark
constexpr uint8_t kStx = 0x02, kEtx = 0x03, kSnRequest = 0xA1;

enum class Mode { Program, SerialNumber };

// State shared by the UI-thread handlers and the transfer threads. cancel is atomic because Back
// and DNL_DestroyWindow set it while a worker reads it inside XMODEM_Receive or
// DNL_RequestSerialNumber.
struct DnlState {
    UI_Window* window = nullptr;
    SDL_Surface* background[2] = {nullptr, nullptr};  // program, serial number
    UI_Button* port[2] = {nullptr, nullptr};
    UI_Button* back = nullptr;
    UI_Button* restart = nullptr;
    Mode mode = Mode::Program;
    std::atomic<int> cancel{0};
    SYS_Thread* worker = nullptr;  // the last transfer thread
    // Set by StartWorker before the thread starts, and read by the thread when it opens its line.
    int workerPort = 0;
};
DnlState g_Dnl;

const UI_Color kText = UI_RGB(255, 255, 255);

// Status texts (UTF-8) in the band between the restart button and the hint line.
void ShowStatus(const char* line1, const char* line2 = nullptr) {
    UI_Window* w = g_Dnl.window;
    if (!w) return;
    const UI_Rect r1{20, 188, 440, 28}, r2{20, 216, 440, 28}, band{20, 188, 440, 56};
    // Redrawing the whole background of the current mode wipes the previous status text, so each
    // button is set back to state 0 on top of it.
    SDL_Surface* bg = g_Dnl.background[g_Dnl.mode == Mode::Program ? 0 : 1];
    if (bg) {
        // The background again under the texts.
        UI_Window__DrawImage(w, bg, nullptr);
        for (UI_Button* b : {g_Dnl.port[0], g_Dnl.port[1], g_Dnl.back, g_Dnl.restart})
            if (b) UI_Button__SetState(b, 0);
    } else {
        // Without a background, only the 440 x 56 band is cleared: rows y 188 to 244, which hold
        // both text lines.
        UI_Window__FillRect(w, &band, UI_RGB(0, 0, 0));
    }
    UI_System__SetFontSize(20);
    if (line1) UI_Window__DrawText(w, &r1, line1, kText, UI_ALIGN_CENTER);
    if (line2) UI_Window__DrawText(w, &r2, line2, kText, UI_ALIGN_CENTER);
    // Nothing reaches the screen before this update; ShowStatus runs on the worker threads as well
    // as on the UI thread.
    UI_Window__Update(w, nullptr);
}

void EnablePorts(int on) {
    for (UI_Button* b : g_Dnl.port)
        if (b) UI_Button__SetEnabled(b, on);
}

// Reopens the POS port, which both transfer threads close before they take the line.
void PosPortBack() {
    PortOpen();
}

void OpenLineMessage() {
    std::printf("Set Comport: %s\n", g_Config.usbType == 1 ? "U2S" : "SERIAL");
}

// "PgmDownThread": the program download on line g_Dnl.workerPort.
// Marks the thread object running for the whole body.
struct Running {
    // Marks the thread running in the constructor and clears the mark in the destructor, so
    // SYS_ThreadIsRunning stays true until the thread returns by any path; StartWorker and
    // DNL_IsBusy rely on this.
    explicit Running(void* self) : thread(static_cast<SYS_Thread*>(self)) { SYS_ThreadMarkRunning(thread); }
    ~Running() { SYS_ThreadClearRunning(thread); }
    SYS_Thread* thread;
};

void* PgmDownThread(void* self) {
    Running running(self);
    ShowStatus("다운로드 중...", "잠시만 기다리세요");
    EnablePorts(0);
    // The POS port is closed first, then a one-second pause, before the chosen line is opened at
    // 115200 bps.
    PortClose();
    SYS_Sleep(1000);

    Serial_Port line{};
    line.descriptor = -1;
    OpenLineMessage();
    // When the line cannot be opened, no file is touched; the POS port and the buttons come back
    // and the failure text is shown.
    if (Serial_Open(&line, g_Dnl.workerPort, 115200) != 0) {
        std::printf("OnXmodemDL: Serial Open Error!\n");
        PosPortBack();
        EnablePorts(1);
        ShowStatus("수신 장애");
        return nullptr;
    }
    // The received file, opened in the checked download folder (never
    // through a link); the only partial download there is: a half-loaded
    // terminal-management download goes.
    const int down = DL_OpenFolder(DL_DOWN_FOLDER);
    const char* received = DL_XMODEM_NAME;
    // Only the last path component is kept, because the rename works relative to the down folder
    // descriptor.
    const char* package = std::strrchr(DNL_PACKAGE_FILE, '/') + 1;
    // The terminal-management folder is emptied (keep is null), so this download is the only
    // partial one.
    if (const int tms = DL_OpenFolder(DL_TMS_FOLDER); tms >= 0) {
        DL_RemoveOthers(tms, nullptr);
        ::close(tms);
    }
    // Starting from a write error sends an unusable folder or file down the failure path.
    int result = XMODEM_ERR_WRITE;
    int out = -1;
    if (down >= 0) {
        ::unlinkat(down, received, 0);
        out = ::openat(down, received, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (out >= 0) {
        // The cap is clamped to 0x7FFFFFFF because XMODEM_Receive takes a long. The factory value
        // of 64 MiB (67108864) passes unchanged when there is enough free space.
        const uint64_t cap = DL_Cap(down, 0);
        result = XMODEM_Receive(line.descriptor.load(), out, &g_Dnl.cancel, XMODEM_Timing{},
                                static_cast<long>(cap < 0x7FFFFFFFull ? cap : 0x7FFFFFFFull));
        if (result == XMODEM_ERR_TOO_LARGE)
            std::printf("PgmDownThread: more than %llu bytes, refused\n", static_cast<unsigned long long>(cap));
        // A positive result counts as success. A failed fsync, signature check or close turns it
        // into XMODEM_ERR_WRITE, so the file is deleted instead of renamed for the installer.
        if (::fsync(out) != 0 && result > 0) result = XMODEM_ERR_WRITE;
        // The vendor's signature, checked on the bytes just written.
        unsigned long long archive = 0;
        std::string why;
        if (result > 0 && !UPDATE_CheckSignature(out, &archive, why)) {
            std::printf("PgmDownThread: package refused: %s\n", why.c_str());
            result = XMODEM_ERR_WRITE;
        }
        if (::close(out) != 0 && result > 0) result = XMODEM_ERR_WRITE;
    }
    std::printf("PgmDownThread: XMODEM result %d\n", result);
    // The received file is renamed to the package name only after every check has passed; the unit
    // then syncs and reboots.
    if (result > 0) {
        // The installer takes a name that ends in ".tar.gz".
        if (::renameat(down, received, down, package) == 0) {
            ::close(down);
            PLAT_Sync();
            Serial_Close(&line);
            ShowStatus("수신 완료");
            Sound_Request(SND_START);
            SYS_Sleep(2000);
            PLAT_Reboot();
        }
    }
    // Failure path: the received file is removed and the folder synced; the POS port returns after
    // one second and the buttons after another.
    if (down >= 0) {
        ::unlinkat(down, received, 0);
        ::fsync(down);
        ::close(down);
    }
    Serial_Close(&line);
    ShowStatus("수신 장애");
    Sound_Request(SND_DING);
    SYS_Sleep(1000);
    PosPortBack();
    SYS_Sleep(1000);
    EnablePorts(1);
    return nullptr;
}

bool SerialNumberText(const uint8_t* p, int n, int size) {
    if (n < 1 || n > size - 1) return false;
    for (int i = 0; i < n; ++i)
        if (p[i] <= 0x20 || p[i] >= 0x7F || p[i] == '=') return false;
    return true;
}

void SendFrame(int fd, uint8_t code) {
    // The last byte is the XOR of STX, code and ETX. For code 0xA1 that is 0x02 ^ 0xA1 ^ 0x03 =
    // 0xA0.
    const uint8_t f[4] = {kStx, code, kEtx, static_cast<uint8_t>(kStx ^ code ^ kEtx)};
    for (uint8_t b : f) {
        // Each byte is written on its own. A write interrupted by a signal is repeated; any other
        // failure moves on to the next byte.
        while (::write(fd, &b, 1) < 0 && errno == EINTR) {
        }
    }
}

// "SerailDownThread": the serial-number request on line g_Dnl.workerPort.
void* SerailDownThread(void* self) {
    Running running(self);
    EnablePorts(0);
    PortClose();
    SYS_Sleep(1000);
    Serial_Port line{};
    line.descriptor = -1;
    OpenLineMessage();
    if (Serial_Open(&line, g_Dnl.workerPort, 115200) != 0) {
        std::printf("SerailDownThread: Serial Open Error!\n");
        PosPortBack();
        EnablePorts(1);
        return nullptr;
    }
    ShowStatus("시리얼 번호 요청 중...");
    // The buffer has the size of productNumber, so the snprintf below copies the number whole.
    char number[sizeof g_Config.productNumber];
    // Uses the defaults of 10 s per request and up to 1000000 requests, so in practice this runs
    // until an answer arrives or cancel is set.
    const int rc = DNL_RequestSerialNumber(line.descriptor.load(), number, static_cast<int>(sizeof number), &g_Dnl.cancel);
    // Only rc 1 stores the number; 0 (cancelled) and -1 both close the line and bring the POS port
    // back.
    if (rc == 1) {
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", number);
        Config_StoreFile(CONFIG_SN_PATH);
        Sound_Request(SND_DING);
        ShowStatus("시리얼 번호 수신 완료", number);
        SendFrame(line.descriptor.load(), DNL_SN_ACK_CODE);
        // tcdrain waits until the acknowledgement frame has left the port before the line closes
        // and the unit reboots.
        tcdrain(line.descriptor.load());
        SYS_Sleep(1000);  // the number stays readable, the host takes the acknowledgement
        Serial_Close(&line);
        PLAT_Reboot();
    }
    Serial_Close(&line);
    PosPortBack();
    EnablePorts(1);
    return nullptr;
}

void StartWorker(int button) {
    // A finished thread object is destroyed before a new one is made.
    if (g_Dnl.worker && SYS_ThreadIsRunning(g_Dnl.worker)) return;  // one transfer at a time
    SYS_ThreadDestroy(&g_Dnl.worker);
    g_Dnl.cancel = 0;
    g_Dnl.workerPort = DNL_PortOfButton(button);
    const bool program = g_Dnl.mode == Mode::Program;
    g_Dnl.worker = SYS_ThreadCreate(program ? "PgmDownThread" : "SerailDownThread", nullptr, nullptr);
    if (!g_Dnl.worker) return;
    g_Dnl.worker->function = program ? PgmDownThread : SerailDownThread;
    // The thread gets its own object as its argument, so Running can mark and clear it.
    g_Dnl.worker->argument = g_Dnl.worker;
    // If the start fails, the object is freed so the next press starts clean.
    if (SYS_ThreadStart(g_Dnl.worker) != 0) SYS_ThreadDestroy(&g_Dnl.worker);
}

void OnPort1(UI_Button*) { StartWorker(1); }
void OnPort2(UI_Button*) { StartWorker(2); }

void GoBack(UI_Window*, SDL_Event*) {
    if (g_Dnl.mode == Mode::Program) DNL_ShowWindow(0);
    else DNL_ShowSerialWindow(0);
}
void OnBack(UI_Button*) {
    // cancel is set at once so a running transfer stops; the window leaves after a 1000 ms timer
    // run on the UI thread.
    g_Dnl.cancel = 1;
    // Back after a second, without holding up the UI thread.
    UI_Timer__AddOnUI(1000, 0, GoBack, nullptr);
}
void OnRestart(UI_Button*) { PLAT_Reboot(); }

void Show(Mode mode, int show) {
    if (show) {
        // Mode and cancel are set even before the window exists.
        g_Dnl.mode = mode;
        g_Dnl.cancel = 0;
    }
    if (!g_Dnl.window) return;
    if (show) {
        SDL_Surface* bg = g_Dnl.background[mode == Mode::Program ? 0 : 1];
        if (bg) UI_Window__DrawImage(g_Dnl.window, bg, nullptr);
        // Every button is enabled and reset, undoing the disabled state a transfer may have left.
        for (UI_Button* b : {g_Dnl.port[0], g_Dnl.port[1], g_Dnl.back, g_Dnl.restart})
            if (b) {
                UI_Button__SetEnabled(b, 1);
                UI_Button__SetState(b, 0);
            }
        UI_Window__Show(g_Dnl.window, 1);
        // The last install result (installed, refused, rolled back).
        if (mode == Mode::Program)
            if (const char* status = UPDATE_StatusText()) ShowStatus(status);
        Sound_Request(SND_START);
    } else {
        UI_Window__Show(g_Dnl.window, 0);
        Sound_Request(SND_DING);
    }
}

}  // namespace

int DNL_PortOfButton(int button) { return button == 1 ? 3 : 2; }

void DNL_StartTransfer(int button) { StartWorker(button); }

int DNL_IsBusy() { return g_Dnl.worker && SYS_ThreadIsRunning(g_Dnl.worker) ? 1 : 0; }

// Built only once; a second call returns at once. image1 is the program background, image2 the
// serial-number one.
void DNL_CreateWindow() {
    if (g_Dnl.window) return;
    g_Dnl.window = UI_Window__Create("DNL_Window");
    if (!g_Dnl.window) return;
    if (const UI_LayoutItem* bg = RES_GetItem(kScreen, 0)) {
        g_Dnl.background[0] = UI_Image__Load(bg->image1);
        g_Dnl.background[1] = UI_Image__Load(bg->image2);
    }
    g_Dnl.port[0] = SCR_CreateItemButton(g_Dnl.window, kScreen, kPort1Item, OnPort1, 0);
    g_Dnl.port[1] = SCR_CreateItemButton(g_Dnl.window, kScreen, kPort2Item, OnPort2, 0);
    g_Dnl.restart = SCR_CreateItemButton(g_Dnl.window, kScreen, kRestartItem, OnRestart, 0);
    g_Dnl.back = SCR_CreateItemButton(g_Dnl.window, kBackScreen, kBackItem, OnBack, 0);
}

void DNL_DestroyWindow() {
    // cancel is set first, so a worker inside a transfer loop can see it.
    g_Dnl.cancel = 1;
    SYS_ThreadDestroy(&g_Dnl.worker);
    for (UI_Button*& b : g_Dnl.port) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Button__Destroy(g_Dnl.back);
    UI_Button__Destroy(g_Dnl.restart);
    g_Dnl.back = g_Dnl.restart = nullptr;
    for (SDL_Surface*& s : g_Dnl.background) {
        UI_Image__Free(s);
        s = nullptr;
    }
    UI_Window__Destroy(g_Dnl.window);
    g_Dnl.window = nullptr;
}

void DNL_ShowWindow(int show) { Show(Mode::Program, show); }
void DNL_ShowSerialWindow(int show) { Show(Mode::SerialNumber, show); }

int DNL_RequestSerialNumber(int fd, char* number, int size, const std::atomic<int>* cancel, int waitMs,
                            int requests) {
    if (fd < 0 || !number || size < 2) return -1;
    // Each pass sends one request. No answer, a bad frame or bad text moves on to the next
    // request; cancel is checked before each send.
    for (int sent = 0; sent < requests; ++sent) {
        if (cancel && cancel->load()) return 0;
        SendFrame(fd, kSnRequest);
        // Up to waitMs for the first byte, then the rest in up to 20 reads
        // 50 ms apart (at most 32 bytes).
        pollfd p{fd, POLLIN, 0};
        // A timeout (r 0) or an interrupted poll counts as no answer and leads to a new request.
        int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        uint8_t buf[32];
        int got = 0;
        // Up to 20 reads into the rest of the 32-byte buffer, with up to 50 ms between them; the
        // loop stops early once a whole frame is in.
        for (int attempt = 0; attempt < 20 && got < static_cast<int>(sizeof buf); ++attempt) {
            ssize_t n = ::read(fd, buf + got, sizeof buf - static_cast<size_t>(got));
            if (n > 0) got += static_cast<int>(n);
            // A whole frame is there: no need to wait for more.
            const uint8_t* stx = static_cast<const uint8_t*>(std::memchr(buf, kStx, static_cast<size_t>(got)));
            if (stx) {
                const uint8_t* etx = static_cast<const uint8_t*>(
                    std::memchr(stx + 1, kEtx, static_cast<size_t>(buf + got - (stx + 1))));
                // etx + 1 < buf + got means the LRC byte after ETX has arrived too.
                if (etx && etx + 1 < buf + got) break;
            }
            pollfd q{fd, POLLIN, 0};
            ::poll(&q, 1, 50);
        }
        const uint8_t* stx = static_cast<const uint8_t*>(std::memchr(buf, kStx, static_cast<size_t>(got)));
        if (!stx) continue;
        const uint8_t* etx = static_cast<const uint8_t*>(std::memchr(stx + 1, kEtx, static_cast<size_t>(buf + got - (stx + 1))));
        if (!etx || etx + 1 >= buf + got) continue;
        uint8_t lrc = 0;
        // The LRC is the XOR of code, text and ETX, without STX. For 02 A1 'A' 03 it is 0xA1 ^
        // 0x41 ^ 0x03 = 0xE3. etx - stx < 2 rejects a frame with no code byte.
        for (const uint8_t* q = stx + 1; q <= etx; ++q) lrc ^= *q;
        if (lrc != etx[1] || etx - stx < 2) continue;
        // The text lies between the code byte and ETX; an empty text fails SerialNumberText.
        const uint8_t* text = stx + 2;  // after the code byte
        const int n = static_cast<int>(etx - text);
        if (!SerialNumberText(text, n, size)) continue;
        std::memcpy(number, text, static_cast<size_t>(n));
        number[n] = 0;
        return 1;
    }
    return -1;
}
