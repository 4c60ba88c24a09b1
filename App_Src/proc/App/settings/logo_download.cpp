// Upgrade menu and logo download (see logo_download.h).
#include "settings/logo_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <SDL/SDL.h>

#include "platform.h"
#include "sound.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_window.h"

namespace {

// A unit path: it goes through PLAT_MapPath before use, and the copy writes beside it with ".new"
// added, then renames the new file onto it.
constexpr const char* kLogoPath = "/kvlpro/SKIN/VNQ/IDLE/BGR_DOWN.BMP";
constexpr const char* kStickDevice = "/dev/sda1";
constexpr const char* kStickMount = "/mnt/udisk";
// The stick file is tried before the card file, and both are looked for only while the stick
// device exists.
constexpr const char* kStickLogo = "/mnt/udisk/logo.bmp";
constexpr const char* kCardLogo = "/mnt/sdcard/logo.bmp";
// The menu closes after 30 s without a press and a finished copy closes after 10 s. The search
// polls every 100 ms for at most 10 s, which is 100 polls.
constexpr int kMenuTimeoutMs = 30000, kDoneTimeoutMs = 10000, kSearchMs = 10000;
// The state decides what the left and right buttons do in OnButton. It is written by the UI thread
// and by the copy thread, so it is atomic.
enum { STATE_MENU = 0, STATE_PROGRAM = 1, STATE_LOGO = 2, STATE_COPIED = 3 };
enum { BTN_LEFT = 26001, BTN_RIGHT = 26002, BTN_CLOSE = 26003 };

const UI_Color kWhite = UI_RGB(255, 255, 255), kGrey = UI_RGB(128, 128, 128);

// One record is shared by the button handlers, the timeout, and the check and copy threads. The
// threads draw into the same window and buttons, so the threads are stopped before those are
// freed.
struct LogoDown {
    UI_Window* window = nullptr;
    SDL_Surface* background = nullptr;
    UI_Button* left = nullptr;
    UI_Button* right = nullptr;
    UI_Button* close = nullptr;
    std::atomic<int> state{STATE_MENU};
    // Set only when this code did the mount, so closing unmounts only its own mount.
    std::atomic<int> mounted{0};
    // Set after a whole copy. It is read, or read and cleared, by LogoDown_LogoReplaced and
    // LogoDown_TakeLogoReplaced.
    std::atomic<int> replaced{0};
    // The id of the pending timeout; 0 means none.
    std::atomic<int> timer{0};
    SYS_Thread* checkThread = nullptr;
    SYS_Thread* copyThread = nullptr;
    // The last file the check thread found, cut to 63 characters by snprintf.
    char found[64] = {};
    void (*showProgramDownload)() = nullptr;
} g_logo;

// Little-endian. The top byte is widened to uint32_t before its 24-bit shift so that it cannot
// reach an int's sign bit. Example: bytes E0 01 00 00 give 480.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
// Example: bytes 18 00 give 24.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The text goes through "%s", so a '%' in it is never read as a format. It is cut to size - 1
// bytes and always ends in a NUL.
void SetMsg(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

// Reads exactly n bytes (a short file or a read error is false).
bool ReadFull(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    // EINTR retries; a return of 0 means the file ended before n bytes, which counts as a failure.
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A regular file opened without waiting on special files.
int OpenRegular(const char* path, struct stat* st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO or device. The later F_SETFL 0 drops it
    // again, so reads of the regular file block as usual.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // A failed fstat and a non-regular file both close the descriptor and report EINVAL.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// ---- window drawing ---------------------------------------------------------

void DrawLine(int index, const char* text) {
    // Called from both worker threads as well as the UI thread.
    if (!g_logo.window) return;
    // The text may run wider than its 390 pixels (the search dots): the
    // background is restored across the whole row.
    UI_Rect row{0, index * 50, 480, 46};
    // Rows are 50 pixels apart (row 2 starts at y = 100). The text box is inset 48 pixels and is
    // 390 wide.
    UI_Rect r{48, index * 50, 390, 46};
    // A fresh slice of the background is cut for each draw and freed after it. Without a
    // background the row is filled black.
    SDL_Surface* under = g_logo.background ? UI_Image__Crop(g_logo.background, row.x, row.y, row.w, row.h) : nullptr;
    if (under) UI_Window__DrawImage(g_logo.window, under, &row);
    else UI_Window__FillRect(g_logo.window, &row, UI_RGB(0, 0, 0));
    UI_Image__Free(under);
    if (text && *text) UI_Window__DrawText(g_logo.window, &r, text, kWhite, UI_ALIGN_CENTER);
    // Restoring row 0 paints over the close button, so its present state is set again to redraw
    // it.
    if (index == 0 && g_logo.close) UI_Button__SetState(g_logo.close, g_logo.close->state);  // it sits in row 0
    UI_Window__Update(g_logo.window, &row);
}

// A label is drawn onto the button's pictures: fresh pictures first, so a
// new label never lands on the old one.
void Label(UI_Button* b, const char* text) {
    if (!b) return;
    // Screen 430, item 210 is the item the left and right buttons were made from. Picture 2 reuses
    // image1, and reloading it drops any cropped background HideButton put there.
    const UI_LayoutItem* it = RES_GetItem(430, 210);
    if (it && RES_IsPresent(it)) {
        if (it->image1[0]) UI_Button__LoadImage(b, 0, it->image1);
        if (it->image2[0]) UI_Button__LoadImage(b, 1, it->image2);
        if (it->image1[0]) UI_Button__LoadImage(b, 2, it->image1);
    }
    // Pictures 0 and 1 get white text; picture 2, shown while disabled, gets grey.
    UI_Button__DrawText(b, 0, text, kWhite, UI_ALIGN_CENTER);
    UI_Button__DrawText(b, 1, text, kWhite, UI_ALIGN_CENTER);
    UI_Button__DrawText(b, 2, text, kGrey, UI_ALIGN_CENTER);
}

void ShowButton(UI_Button* b, const char* label, int enabled) {
    if (!b) return;
    if (label) Label(b, label);
    UI_Button__SetEnabled(b, enabled);
    // A disabled button is put in state 2, the one whose picture Label drew grey.
    UI_Button__SetState(b, enabled ? 0 : 2);
}

// A hidden button shows the background under it (its third picture).
void HideButton(UI_Button* b) {
    if (!b) return;
    Label(b, "");
    if (g_logo.background) {
        // The button's own area of the background becomes picture 2. The next Label reloads it
        // when the layout item is present.
        SDL_Surface* under = UI_Image__Crop(g_logo.background, b->area.x, b->area.y, b->area.w, b->area.h);
        if (under) {
            SDL_Surface* old = b->images[2];
            b->images[2] = under;
            UI_Image__Free(old);
        }
    }
    UI_Button__SetEnabled(b, 0);
    UI_Button__SetState(b, 2);
}

void StopTimer() {
    // The exchange hands the id out once, so a second StopTimer finds 0 and removes nothing.
    int id = g_logo.timer.exchange(0);
    if (id) UI_Timer__Remove(id);
}

void OnTimeout(UI_Window*, SDL_Event*) {
    // The id is cleared first, so the StopTimer inside LogoDown_ShowWindow(0) does not remove the
    // timer now running.
    g_logo.timer = 0;
    LogoDown_ShowWindow(0);
}

void StartTimer(int ms) {
    StopTimer();
    // Any earlier timeout is stopped first, so only one is pending. Its callback runs on the UI
    // thread.
    g_logo.timer = UI_Timer__AddOnUI(static_cast<uint32_t>(ms), 0, OnTimeout, nullptr);
}

bool EnsureMounted(char* message, size_t size) {
    if (g_logo.mounted) return true;
    // 0 is success; on failure errno tells the cases apart.
    if (PLAT_Mount(kStickDevice, kStickMount, "vfat", 4) == 0) {
        g_logo.mounted = 1;
        return true;
    }
    // The mount is used, but mounted stays 0, so closing leaves it mounted.
    if (errno == EBUSY) return true;  // mounted by someone else
    SetMsg(message, size, "USB 메모리 마운트 실패");
    return false;
}

bool Exists(const char* unitPath) {
    // Any stat failure, not only a missing file, counts as absent.
    struct stat st;
    return ::stat(PLAT_MapPath(unitPath).c_str(), &st) == 0;
}

// ---- threads ------------------------------------------------------------------

void* CheckThread(void* arg) {
    // The thread's argument is its own SYS_Thread (set in StartThread).
    auto* self = static_cast<SYS_Thread*>(arg);
    SYS_ThreadMarkRunning(self);
    HideButton(g_logo.left);
    HideButton(g_logo.right);
    if (g_logo.close) UI_Button__SetEnabled(g_logo.close, 0);
    char message[96] = {};
    std::string file;
    // Elapsed time counts 100 ms steps rather than the clock, so time spent mounting lengthens the
    // real wait.
    for (int elapsed = 0; elapsed < kSearchMs && file.empty(); elapsed += 100) {
        if (SYS_ThreadShouldStop(self)) break;
        char dots[64] = {};
        // count cycles 0..50. Example: at 5000 ms there are 50 dots, and at 5100 ms (51 % 51 = 0)
        // the row is empty again.
        int count = (elapsed / 100) % 51;
        for (int i = 0; i < count && i < 50; ++i) dots[i] = '.';
        DrawLine(2, dots);
        if (PLAT_DeviceExists(kStickDevice)) {
            message[0] = 0;
            // A mount failure is shown on row 1, but the search goes on and the files are still
            // checked.
            if (!EnsureMounted(message, sizeof message)) DrawLine(1, message);
            if (Exists(kStickLogo)) file = kStickLogo;
            else if (Exists(kCardLogo)) file = kCardLogo;
        }
        if (file.empty()) SYS_Sleep(100);
    }
    // When a stop is asked for (the window closing), nothing more is drawn.
    if (!SYS_ThreadShouldStop(self)) {
        if (file.empty()) {
            Sound_Request(1);
            DrawLine(1, "로고 이미지 파일 검색 실패");
        } else {
            std::snprintf(g_logo.found, sizeof g_logo.found, "%s", file.c_str());
            DrawLine(1, "로고 이미지 파일 확인");
            int w = 0, h = 0, bits = 0;
            // On success the message holds the size line for row 2 and Download is enabled. On
            // failure the reason goes to row 1.
            if (LogoDown_CheckFile(PLAT_MapPath(file).c_str(), message, sizeof message, &w, &h, &bits) == 0) {
                DrawLine(2, message);
                ShowButton(g_logo.left, "다운로드", 1);
            } else {
                DrawLine(1, message);
                DrawLine(2, "");
            }
        }
        // The close button first: once "취소" shows, every way out is open.
        if (g_logo.close) UI_Button__SetEnabled(g_logo.close, 1);
        ShowButton(g_logo.right, "취소", 1);
    }
    SYS_ThreadClearRunning(self);
    return nullptr;
}

void* CopyThread(void* arg) {
    auto* self = static_cast<SYS_Thread*>(arg);
    SYS_ThreadMarkRunning(self);
    // Cleared first, so a failed copy leaves 0.
    g_logo.replaced = 0;
    DrawLine(0, "Logo 다운로드");
    DrawLine(1, "로고 이미지를 복사합니다");
    DrawLine(2, "잠시만 기다리세요");
    if (g_logo.close) UI_Button__SetEnabled(g_logo.close, 0);
    HideButton(g_logo.left);
    HideButton(g_logo.right);
    // No timeout runs during the copy; a 10 s one starts once it ends.
    StopTimer();
    char message[96] = {};
    const char* source = nullptr;
    // The source is searched again rather than taken from found, and only while the stick device
    // exists.
    if (PLAT_DeviceExists(kStickDevice) && EnsureMounted(message, sizeof message)) {
        if (Exists(kStickLogo)) source = kStickLogo;
        else if (Exists(kCardLogo)) source = kCardLogo;
    }
    bool ok = false;
    if (!source) {
        // message holds the mount failure if there was one; otherwise a fixed text is shown.
        DrawLine(1, message[0] ? message : "로고 파일 아님");
    } else {
        DrawLine(2, "복사 중...");
        ok = LogoDown_CopyFile(PLAT_MapPath(source).c_str(), message, sizeof message) == 0;
        if (!ok) DrawLine(1, message);
    }
    // The state and the close button before the buttons show: a tap on
    // "확인" the moment it appears must close the window, not copy again.
    if (ok) {
        // Set before the buttons show: OnButton then treats a left press in STATE_COPIED as close.
        g_logo.state = STATE_COPIED;
        g_logo.replaced = 1;
    }
    StartTimer(kDoneTimeoutMs);
    if (g_logo.close) UI_Button__SetEnabled(g_logo.close, 1);
    if (ok) {
        Sound_Request(1);
        DrawLine(1, "로고 파일 복사 완료");
        DrawLine(2, "");
        ShowButton(g_logo.left, "확인", 1);
    } else {
        // On failure the state stays STATE_LOGO, so this right button closes the window, while the
        // left button stays hidden and disabled.
        ShowButton(g_logo.right, "종료", 1);
    }
    SYS_ThreadClearRunning(self);
    return nullptr;
}

void StartThread(SYS_Thread** slot, const char* name, SYS_ThreadFunc fn) {
    // Any earlier thread in the slot is destroyed before the new one is made.
    SYS_ThreadDestroy(slot);
    *slot = SYS_ThreadCreate(name, fn, nullptr);
    if (!*slot) return;
    (*slot)->argument = *slot;
    if (SYS_ThreadStart(*slot) != 0) SYS_ThreadDestroy(slot);
}

void ShowMenuPage() {
    DrawLine(0, "업그레이드");
    DrawLine(1, "업그레이드 항목을 선택하세요");
    DrawLine(2, "");
    ShowButton(g_logo.left, "프로그램", 1);
    ShowButton(g_logo.right, "로고이미지", 1);
    if (g_logo.close) UI_Button__SetEnabled(g_logo.close, 1);
    // Only the menu and a finished copy start a timeout; the logo page runs without one.
    StartTimer(kMenuTimeoutMs);
}

void ShowLogoPage() {
    DrawLine(0, "Logo 다운로드");
    DrawLine(1, "로고 이미지 파일 검색 중...");
    DrawLine(2, "");
    // Download stays disabled until the check thread finds a valid file.
    ShowButton(g_logo.left, "다운로드", 0);
    ShowButton(g_logo.right, "취소", 1);
    StartThread(&g_logo.checkThread, "Logo Check File Thread", CheckThread);
}

void OnButton(UI_Button* b) {
    // Every press beeps and cancels the pending timeout.
    Sound_Request(1);
    StopTimer();
    const int state = g_logo.state;
    // Example: right in STATE_COPIED closes the window. Left in STATE_PROGRAM matches no branch
    // and does nothing.
    if (b->id == BTN_LEFT && state == STATE_MENU) {
        g_logo.state = STATE_PROGRAM;
        if (g_logo.showProgramDownload) g_logo.showProgramDownload();
    } else if (b->id == BTN_RIGHT && state == STATE_MENU) {
        g_logo.state = STATE_LOGO;
        ShowLogoPage();
    } else if (b->id == BTN_LEFT && state == STATE_LOGO) {
        StartThread(&g_logo.copyThread, "Logo Copy Thread", CopyThread);
    } else if ((b->id == BTN_LEFT && state == STATE_COPIED) || (b->id == BTN_RIGHT && state != STATE_MENU) ||
               b->id == BTN_CLOSE) {
        LogoDown_ShowWindow(0);
    }
}

// The state is not set here; the page functions set it when they show the button.
UI_Button* MakeButton(int id, UI_Rect r, int screen, int item) {
    UI_Button* b = UI_Button__Create(g_logo.window, id, 0, &r);
    if (!b) return nullptr;
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    if (it && RES_IsPresent(it)) {
        if (it->image1[0]) UI_Button__LoadImage(b, 0, it->image1);
        if (it->image2[0]) UI_Button__LoadImage(b, 1, it->image2);
        if (it->image1[0]) UI_Button__LoadImage(b, 2, it->image1);
    }
    UI_Button__SetReleaseHandler(b, OnButton);
    return b;
}

}  // namespace

int LogoDown_CheckFile(const char* path, char* message, size_t size, int* width, int* height, int* bits) {
    *width = *height = *bits = 0;
    struct stat st;
    int fd = OpenRegular(path, &st);
    if (fd < 0) {
        SetMsg(message, size, "로고 이미지 파일 열기 실패");
        return -1;
    }
    // 54 bytes hold the BMP file header (14) and the info header (40).
    uint8_t header[54];
    bool read = ReadFull(fd, header, sizeof header);
    ::close(fd);
    if (!read) {
        SetMsg(message, size, "로고 이미지 파일 읽기 실패");
        return -1;
    }
    if (header[0] != 'B' || header[1] != 'M') {
        SetMsg(message, size, "BMP 파일 아님");
        return -1;
    }
    *width = static_cast<int32_t>(Le32(header + 18));
    *height = static_cast<int32_t>(Le32(header + 22));
    *bits = Le16(header + 28);
    // The sizes must match exactly, so a negative (top-down) height is refused too.
    if (*width != 480) {
        std::snprintf(message, size, "이미지 넓이가 다름(%d)", *width);
        return -1;
    }
    if (*height != 272) {
        std::snprintf(message, size, "이미지 높이가 다름(%d)", *height);
        return -1;
    }
    if (*bits != 24) {
        std::snprintf(message, size, "이미지 색 깊이가 다름(%d)", *bits);
        return -1;
    }
    // The header may promise pixels the file does not hold (a cut copy): a
    // logo like that would never load, so it is refused as unreadable.
    const uint64_t offset = Le32(header + 10), pixels = 480ull * 3 * 272;  // rows of 1440 bytes need no padding
    // The compression field must be 0. The pixel data (480 x 3 x 272 = 391680 bytes) must lie
    // after the header and inside the file. Example: with offset 54 the file needs at least 391734
    // bytes.
    if (Le32(header + 30) != 0 || offset < sizeof header || offset + pixels > static_cast<uint64_t>(st.st_size)) {
        SetMsg(message, size, "로고 이미지 파일 읽기 실패");
        return -1;
    }
    std::snprintf(message, size, "이미지 정보 : %d x %d, %d Bit", *width, *height, *bits);
    return 0;
}

int LogoDown_CopyFile(const char* source, char* message, size_t size) {
    struct stat st;
    // OpenRegular fills st again from the open descriptor, and that size is the one copied.
    if (::stat(source, &st) != 0) {
        SetMsg(message, size, "이미지 파일 정보 가져오기 실패");
        return -1;
    }
    int in = OpenRegular(source, &st);
    if (in < 0) {
        SetMsg(message, size, "복사할 이미지 파일 열기 실패");
        return -1;
    }
    const std::string target = PLAT_MapPath(kLogoPath), temp = target + ".new";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        SetMsg(message, size, "저장할 이미지 파일 열기 실패");
        return -1;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    // The whole file goes into one buffer. Length 0 still allocates one byte, and nothrow turns a
    // failed allocation into a message rather than an exception.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[length ? length : 1]);
    int rc = 0;
    if (!block) {
        SetMsg(message, size, "파일 복사 오류");
        rc = -1;
    } else if (!ReadFull(in, block.get(), length)) {
        SetMsg(message, size, "파일 읽기 실패");
        rc = -1;
    } else {
        size_t done = 0;
        while (done < length) {
            ssize_t w = ::write(out, block.get() + done, length - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        // A short write or a failed fsync fails the copy, so the rename only ever puts fully
        // written data in place.
        if (done != length || ::fsync(out) != 0) {
            SetMsg(message, size, "파일 복사 실패");
            rc = -1;
        }
    }
    ::close(in);
    // A close failure also counts, but only if nothing failed earlier, so the first message is
    // kept.
    if (::close(out) != 0 && rc == 0) {
        SetMsg(message, size, "파일 복사 실패");
        rc = -1;
    }
    // Only a whole copy replaces the logo; anything else keeps the old one.
    if (rc == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        SetMsg(message, size, "파일 복사 실패");
        rc = -1;
    }
    // On failure the temporary file is removed; after success the whole system is synced.
    if (rc != 0) ::unlink(temp.c_str());
    else PLAT_Sync();
    return rc;
}

void LogoDown_CreateWindow() {
    if (g_logo.window) return;
    g_logo.window = UI_Window__Create("LogoDown_Window");
    if (!g_logo.window) return;
    const UI_LayoutItem* bg = RES_GetItem(430, 0);
    if (bg && RES_IsPresent(bg) && bg->image1[0]) {
        g_logo.background = UI_Image__Load(bg->image1);
        if (g_logo.background) UI_Window__DrawImage(g_logo.window, g_logo.background, nullptr);
    }
    g_logo.left = MakeButton(BTN_LEFT, UI_Rect{40, 140, 190, 90}, 430, 210);
    g_logo.right = MakeButton(BTN_RIGHT, UI_Rect{250, 140, 190, 90}, 430, 210);
    g_logo.close = MakeButton(BTN_CLOSE, UI_Rect{446, 7, 29, 27}, 550, 911);
    // The menu is drawn, but its timer is stopped: the window is not shown yet, and
    // LogoDown_ShowWindow(1) draws the menu again and starts the timer.
    ShowMenuPage();
    StopTimer();
}

void LogoDown_DestroyWindow() {
    // The timer and both threads go before the buttons and window they draw into are freed.
    StopTimer();
    SYS_ThreadDestroy(&g_logo.checkThread);
    SYS_ThreadDestroy(&g_logo.copyThread);
    for (UI_Button** b : {&g_logo.left, &g_logo.right, &g_logo.close}) {
        UI_Button__Destroy(*b);
        *b = nullptr;
    }
    UI_Window__Destroy(g_logo.window);
    g_logo.window = nullptr;
    UI_Image__Free(g_logo.background);
    g_logo.background = nullptr;
}

void LogoDown_ShowWindow(int show) {
    // The window is made on first use.
    if (!g_logo.window) LogoDown_CreateWindow();
    if (!g_logo.window) return;
    // Any value other than 1 closes the window.
    if (show == 1) {
        // Closing always resets the state to STATE_MENU. So a later show goes to the logo page
        // only if the state is STATE_LOGO then, and the search is run again.
        if (g_logo.state == STATE_LOGO) ShowLogoPage();
        else {
            g_logo.state = STATE_MENU;
            ShowMenuPage();
        }
        UI_Window__Show(g_logo.window, 1);
        return;
    }
    // Close: buttons back on, timer off, the stick unmounted if we mounted
    // it, the threads stopped, back to the menu and the previous window.
    if (g_logo.left) UI_Button__SetEnabled(g_logo.left, 1);
    if (g_logo.right) UI_Button__SetEnabled(g_logo.right, 1);
    StopTimer();
    // The exchange clears the flag, so a second close does not unmount.
    if (g_logo.mounted.exchange(0)) PLAT_Unmount(kStickMount);
    SYS_ThreadDestroy(&g_logo.checkThread);
    SYS_ThreadDestroy(&g_logo.copyThread);
    g_logo.state = STATE_MENU;
    UI_Window__Show(g_logo.window, 0);
}

int LogoDown_LogoReplaced() { return g_logo.replaced.load(); }

// Reads and clears, so a replacement is reported once.
int LogoDown_TakeLogoReplaced() { return g_logo.replaced.exchange(0); }

// With no callback, a menu left press only sets STATE_PROGRAM.
void LogoDown_SetProgramDownload(void (*show)()) { g_logo.showProgramDownload = show; }
