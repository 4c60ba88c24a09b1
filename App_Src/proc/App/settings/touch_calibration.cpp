// Touch calibration screen and safe mode (see touch_calibration.h).
#include "settings/touch_calibration.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "serial_recv.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

// Written through PLAT_MapPath by TSCALI_WritePointercal. Safe mode copies kDefaultPointercal to
// /etc/ instead.
constexpr const char* kPointercal = "/etc/pointercal";
constexpr const char* kDefaultPointercal = "/kvlpro/pointercal";

// Set by SafeMode_Check and cleared by SafeMode_Clear; atomic so any thread may read it.
std::atomic<int> g_safeMode{0};

struct Calibration {
    UI_Window* window = nullptr;
    UI_Button* save = nullptr;
    UI_Button* cancel = nullptr;
    // Filled in order by RunCalibration. OnSave reads them once save is enabled.
    TSCALI_Point points[TSCALI_POINTS] = {};
    std::thread worker;           // the calibration run
    std::atomic<int> stop{0};     // 1 asks the run to end
    // Held while joining and while starting, so a show and a hide on different threads do not both
    // touch worker.
    std::mutex lock;              // guards starting and joining the worker
} g_cal;

const UI_Color kWhite = UI_RGB(255, 255, 255);

// The run draws straight on the screen (the root window's surface) and
// flushes it through the calibration window, which is current.
void DrawCross(UI_Window* w, int x, int y) {
    // Lines go onto the root window's surface, and w's update flushes them. The cross has four
    // arms with a 2-pixel gap at its centre, plus four corner brackets 9 pixels out.
    UI_Window* screen = UI_System__GetRootWindow();
    auto L = [screen](int x1, int y1, int x2, int y2) { UI_Window__DrawLine(screen, x1, y1, x2, y2, 1, kWhite); };
    L(x - 10, y, x - 2, y);
    L(x + 2, y, x + 10, y);
    L(x, y - 10, x, y - 2);
    L(x, y + 2, x, y + 10);
    L(x - 6, y - 9, x - 9, y - 9);
    L(x - 9, y - 8, x - 9, y - 6);
    L(x - 9, y + 6, x - 9, y + 9);
    L(x - 8, y + 9, x - 6, y + 9);
    L(x + 6, y + 9, x + 9, y + 9);
    L(x + 9, y + 8, x + 9, y + 6);
    L(x + 9, y - 6, x + 9, y - 9);
    L(x + 8, y - 9, x + 6, y - 9);
    UI_Window__Update(w, nullptr);
}

// Into the window (at build) or straight onto the screen (during a run).
void DrawBackgroundInto(UI_Window* target) {
    const UI_LayoutItem* bg = RES_GetItem(580, 0);
    if (bg && RES_IsPresent(bg) && bg->image1[0]) UI_Window__DrawImageFromFile(target, bg->image1, nullptr);
    else UI_Window__FillRect(target, nullptr, UI_RGB(0, 0, 0));
}

void DrawBackground(UI_Window* w) {
    // Repainted before each target, so the previous cross disappears.
    DrawBackgroundInto(UI_System__GetRootWindow());
    UI_Window__Update(w, nullptr);
}

// Reads one touch: waits for a sample with pressure, then keeps reading
// while the pressure stays up (at most 128 kept, later ones overwrite the
// last slot). Returns false when the run was asked to stop.
bool ReadTouch(PLAT_Touch* ts, int* x, int* y) {
    // Static buffers keep the samples off the worker's stack; ReadTouch is called only from the
    // run.
    static int xs[TSCALI_MAX_SAMPLES], ys[TSCALI_MAX_SAMPLES];
    int n = 0;
    PLAT_TouchSample s{};
    for (;;) {
        if (g_cal.stop.load() || UI_System__IsQuit()) return false;
        // Each read waits at most 1000 ms or until the quit fd wakes it, so a stop request is seen
        // within about a second.
        int r = PLAT_TouchRead(ts, &s, 1000, SYS_QuitWakeFd());
        // Read errors are logged and retried, not treated as the end of the touch.
        if (r < 0) {
            std::printf("ts_read: %s\n", std::strerror(errno));
            continue;
        }
        if (r == 0) continue;
        if (s.pressure > 0) {
            // Example: 200 pressed samples fill slots 0..126 with the first 127, then keep
            // overwriting slot 127, and n stays 128.
            int slot = n < TSCALI_MAX_SAMPLES ? n++ : TSCALI_MAX_SAMPLES - 1;
            xs[slot] = s.x;
            ys[slot] = s.y;
        } else if (n > 0) {
            break;
        }
    }
    *x = TSCALI_Median(xs, n);
    *y = TSCALI_Median(ys, n);
    return true;
}

void RunCalibration() {
    UI_Window* w = g_cal.window;
    // Falls back to UI_SCREEN_W and UI_SCREEN_H when the system reports no size.
    const int width = UI_System__GetWidth() > 0 ? UI_System__GetWidth() : UI_SCREEN_W;
    const int height = UI_System__GetHeight() > 0 ? UI_System__GetHeight() : UI_SCREEN_H;
    // The four corners 50 pixels in, then the centre. For 480 x 272: (50,50), (430,50), (430,222),
    // (50,222), (240,136).
    const int targets[TSCALI_POINTS][2] = {
        {50, 50}, {width - 50, 50}, {width - 50, height - 50}, {50, height - 50}, {width / 2, height / 2}};
    PLAT_Touch* ts = PLAT_TouchOpen(false);
    if (!ts) std::printf("ts_open: cannot open the touch device\n");
    for (int i = 0; ts && i < TSCALI_POINTS; ++i) {
        DrawBackground(w);
        PLAT_TouchSample junk;
        // Drains queued samples without waiting, so a touch left over from before is not taken for
        // this target.
        while (PLAT_TouchRead(ts, &junk, 0, -1) == 1) {
        }
        DrawCross(w, targets[i][0], targets[i][1]);
        int rx = 0, ry = 0;
        // A stop or quit ends the run with the buttons still hidden, and the points partly
        // overwritten.
        if (!ReadTouch(ts, &rx, &ry)) {
            PLAT_TouchClose(ts);
            return;
        }
        g_cal.points[i] = TSCALI_Point{rx, ry, targets[i][0], targets[i][1]};
    }
    PLAT_TouchClose(ts);
    // Save and cancel become usable only here, after the loop; until then HideButtons keeps them
    // disabled.
    for (UI_Button* b : {g_cal.save, g_cal.cancel}) {
        if (!b) continue;
        UI_Button__SetEnabled(b, 1);
        UI_Button__SetState(b, 0);
    }
}

void HideButtons() {
    for (UI_Button* b : {g_cal.save, g_cal.cancel}) {
        if (!b) continue;
        // State 2 plus disabled keeps the buttons from being pressed during a run.
        UI_Button__SetState(b, 2);
        UI_Button__SetEnabled(b, 0);
    }
}

void JoinWorker() {
    std::lock_guard<std::mutex> guard(g_cal.lock);
    if (g_cal.worker.joinable()) {
        // Stop is set before joining so ReadTouch leaves its loop.
        g_cal.stop = 1;
        g_cal.worker.join();
    }
}

// Save and cancel run on the UI thread; the failure message waits for its
// button on a thread of its own so the UI thread keeps dispatching.
void OnSave(UI_Button*) {
    int a[7];
    // Compute fails on near-singular points or out-of-range coefficients, and write fails on file
    // errors. On failure the points are kept and the window comes back after OK.
    if (TSCALI_Compute(g_cal.points, a) != 0 || TSCALI_WritePointercal(a) != 0) {
        std::thread([] {
            MSG_ShowOneLine(MSG_BUTTONS_OK, "re-calibration plz.");
            MSG_WaitResult();
            MSG_Hide();
            UI_Window__Show(g_cal.window, 1);
        }).detach();
        return;
    }
    // On success the run has already finished; its thread is joined at the next show or hide.
    HideButtons();
    IDLE_ShowWindow(1);
}

void OnCancel(UI_Button*) {
    HideButtons();
    IDLE_ShowWindow(1);
}

void Build() {
    g_cal.window = UI_Window__Create("TSCALI_Window");
    if (!g_cal.window) return;
    DrawBackgroundInto(g_cal.window);
    struct {
        int item;
        UI_Button** slot;
        UI_ButtonHandler fn;
    } buttons[] = {{111, &g_cal.save, OnSave}, {112, &g_cal.cancel, OnCancel}};
    for (auto& b : buttons) {
        const UI_LayoutItem* it = RES_GetItem(580, b.item);
        if (!it || !RES_IsPresent(it)) continue;
        // Buttons sit 50 pixels lower than their layout rect.
        UI_Rect r{it->x, it->y + 50, it->w, it->h};
        // Uses the item's own id when nonzero, else the item number.
        UI_Button* btn = UI_Button__Create(g_cal.window, it->id ? it->id : b.item, 0, &r);
        if (!btn) continue;
        if (it->image1[0]) UI_Button__LoadImage(btn, 0, it->image1);
        if (it->image2[0]) UI_Button__LoadImage(btn, 1, it->image2);
        UI_Button__SetReleaseHandler(btn, b.fn);
        *b.slot = btn;
    }
    // Hidden until a run completes.
    HideButtons();
}

}  // namespace

int TSCALI_Median(int* v, int n) {
    // Sorts v in place; an empty set gives 0.
    if (n <= 0) return 0;
    std::sort(v, v + n);
    if (n % 2) return v[n / 2];
    // An even count averages the two middle values in 64 bits. Example: {3,9,5,7} sorts to 3,5,7,9
    // and gives (5+7)/2 = 6.
    return static_cast<int>((static_cast<long long>(v[n / 2 - 1]) + v[n / 2]) / 2);
}

int TSCALI_Compute(const TSCALI_Point p[TSCALI_POINTS], int a[7]) {
    // Normal equations of the two least-squares fits, in single precision.
    float n = TSCALI_POINTS, x = 0, y = 0, x2 = 0, y2 = 0, xy = 0;
    float sx = 0, sxx = 0, sxy = 0, sy = 0, syx = 0, syy = 0;
    for (int i = 0; i < TSCALI_POINTS; ++i) {
        float X = static_cast<float>(p[i].rawX), Y = static_cast<float>(p[i].rawY);
        float SX = static_cast<float>(p[i].screenX), SY = static_cast<float>(p[i].screenY);
        x += X;
        y += Y;
        x2 += X * X;
        y2 += Y * Y;
        xy += X * Y;
        sx += SX;
        sxx += SX * X;
        sxy += SX * Y;
        sy += SY;
        syx += SY * X;
        syy += SY * Y;
    }
    // Determinant of [[n,x,y],[x,x2,xy],[y,xy,y2]]. A value within 0.1 of zero rejects points that
    // are repeated or lie nearly on one line.
    float det = n * (x2 * y2 - xy * xy) + x * (xy * y - x * y2) + y * (x * xy - y * x2);
    if (det < 0.1f && det > -0.1f) {
        std::printf("ts_calibrate: determinant is too small -- %f\n", static_cast<double>(det));
        return -1;
    }
    // Inverse of the symmetric matrix by cofactors.
    float a11 = (x2 * y2 - xy * xy) / det, a12 = (xy * y - x * y2) / det, a13 = (x * xy - x2 * y) / det;
    float a22 = (n * y2 - y * y) / det, a23 = (x * y - n * xy) / det, a33 = (n * x2 - x * x) / det;
    float r[6];
    r[0] = a11 * sx + a12 * sxx + a13 * sxy;
    r[1] = a12 * sx + a22 * sxx + a23 * sxy;
    r[2] = a13 * sx + a23 * sxx + a33 * sxy;
    r[3] = a11 * sy + a12 * syx + a13 * syy;
    r[4] = a12 * sy + a22 * syx + a23 * syy;
    r[5] = a13 * sy + a23 * syx + a33 * syy;
    std::printf("%f %f %f\n", static_cast<double>(r[0]), static_cast<double>(r[1]), static_cast<double>(r[2]));
    std::printf("%f %f %f\n", static_cast<double>(r[3]), static_cast<double>(r[4]), static_cast<double>(r[5]));
    for (int i = 0; i < 6; ++i) {
        // Fixed point with 16 fraction bits, with a[6] = 65536 as the divisor. Example: r = 0.25
        // becomes 16384.
        float scaled = r[i] * 65536.0f;
        if (!(scaled > -2147483648.0f && scaled < 2147483647.0f)) {  // NaN or out of range
            std::printf("ts_calibrate: coefficient out of range\n");
            return -1;
        }
        a[i] = static_cast<int>(scaled);
    }
    a[6] = 65536;
    return 0;
}

int TSCALI_WritePointercal(const int a[7]) {
    const std::string path = PLAT_MapPath(kPointercal);
    // Only picks the word "update" or "create" for the log.
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    const std::string tmp = path + ".new";
    // Written to a ".new" file, synced and renamed over the original, so a failed write keeps the
    // old calibration.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("pointercal: cannot create %s: %s\n", kPointercal, std::strerror(errno));
        return -1;
    }
    char line[160];
    // Field order is each axis's two raw gains before its offset, then the divisor and the screen
    // size.
    int len = std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %d", a[1], a[2], a[0], a[4], a[5], a[3], a[6],
                            UI_SCREEN_W, UI_SCREEN_H);
    bool ok = len > 0 && ::write(fd, line, static_cast<size_t>(len)) == len;
    // fsync and close run even after a failed write, so fd is always closed and ok keeps any
    // failure.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::printf("pointercal: cannot write %s: %s\n", kPointercal, std::strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    PLAT_Sync();
    std::printf("%s file : %s\n", exists ? "update" : "create", kPointercal);
    return 0;
}

void SafeMode_Check() {
    // Polls up to 20 times, 1 ms apart, without waiting for samples. A sample with pressure 255
    // turns safe mode on, pauses serial parsing and restores the default calibration.
    PLAT_Touch* ts = PLAT_TouchOpen(true);
    if (!ts) return;
    for (int i = 0; i < 20; ++i) {
        PLAT_TouchSample s{};
        if (PLAT_TouchRead(ts, &s, 0, -1) == 1 && s.pressure == 255) {
            g_safeMode = 1;
            SerialRecv_SuspendParsing(1);
            if (PLAT_CopyFile(kDefaultPointercal, "/etc/") != 0)
                std::printf("safe mode: cannot restore %s\n", kDefaultPointercal);
            std::printf("safe mode\n");
            break;
        }
        SYS_Sleep(1);
    }
    PLAT_TouchClose(ts);
}

int SafeMode_IsOn() { return g_safeMode.load(); }

void SafeMode_Clear() {
    g_safeMode = 0;
    // Serial parsing resumes together with leaving safe mode.
    SerialRecv_SuspendParsing(0);
}

void TSCALI_ShowWindow(int show) {
    if (show != 1) {
        // Hiding stops and joins any run before the window goes away.
        JoinWorker();
        if (g_cal.window) UI_Window__Show(g_cal.window, 0);
        return;
    }
    if (!g_cal.window) Build();
    if (!g_cal.window) return;
    // Any previous run is stopped before a new one starts, and the buttons stay hidden until it
    // finishes.
    JoinWorker();
    HideButtons();
    UI_Window__Show(g_cal.window, 1);
    // The lock covers the start, so a concurrent JoinWorker waits until worker is assigned.
    std::lock_guard<std::mutex> guard(g_cal.lock);
    g_cal.stop = 0;
    g_cal.worker = std::thread(RunCalibration);
}

void TSCALI_DestroyWindow() {
    // Joined first, so the run no longer draws through the window being destroyed.
    JoinWorker();
    UI_Button__Destroy(g_cal.save);
    UI_Button__Destroy(g_cal.cancel);
    UI_Window__Destroy(g_cal.window);
    g_cal.window = nullptr;
    g_cal.save = g_cal.cancel = nullptr;
}
