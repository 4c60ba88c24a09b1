// The signature screen (see sign_window.h).
#include "screens/sign_window.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "frame_codec.h"
#include "pos_reply.h"
#include "screens/entry_title.h"
#include "screens/pos_entry_reader.h"
#include "serial.h"
#include "sign_codec.h"
#include "sound.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

constexpr int kScreen = 310;
constexpr int kPenDown = 1, kPenMove = 2, kPenUp = 3, kPenNone = 255;
constexpr int kGuideTextSize = 26, kNormalTextSize = 22;

// The flow's stroke recorder (SIGN_SetStrokeRecorder); read on the UI thread
// and the capture's thread, set before a capture starts.
std::atomic<const SIGN_StrokeRecorder*> g_recorder{nullptr};

void RecordPen(int event, int column, int row) {
    const SIGN_StrokeRecorder* r = g_recorder.load();
    if (r != nullptr && r->add != nullptr) r->add(event, column, row);
}

bool RecorderInStroke() {
    const SIGN_StrokeRecorder* r = g_recorder.load();
    return r != nullptr && r->inStroke != nullptr && r->inStroke() != 0;
}

// Signature screen record. The capture state is written by the UI thread's
// handlers and the idle timer and read by the capture loop; the words that
// cross threads are atomic.
struct SignScreen {
    UI_Window* window = nullptr;
    SDL_Surface* background = nullptr;
    UI_Button* ok = nullptr;                  // 310/210
    UI_Button* clear = nullptr;               // 310/220
    UI_Rect area{0, 0, 0, 0};                 // signing area, 310/110
    UI_Color lineColour = UI_RGB(255, 255, 255);

    uint8_t bitmap[5120];                     // the first 1024 bytes are the dot bitmap
    std::atomic<int> dotCount{0};             // dots set in the bitmap
    char lines[SIGN_LINE_COUNT][SIGN_LINE_SIZE + 1];
    std::atomic<int> result{0};
    std::atomic<int> done{0};
    std::atomic<int> capturing{0};
    // UI thread only.
    int firstStroke = 0;                      // the first pen contact redraws the clean background
    int clearRedraw = 0;                      // after Clear: the next drawn point redraws first
    int lastPenEvent = kPenNone;
    int penState = kPenDown;                  // current pen state of the motion handler
    int penUpSent = 0;
    int lastX = 0, lastY = 0;                 // previous point of the stroke, (0, 0) = none
    int lastColumn = 0, lastRow = 0;          // last dot set
    std::atomic<int> idleTimer{0};
};

SignScreen g_sign;
PosEntryReader g_signReader;

bool AnyDot() { return g_sign.dotCount.load() > 0; }

void StopIdleTimer() {
    const int t = g_sign.idleTimer.exchange(0);
    if (t > 0) UI_Timer__Remove(t);
}

void IdleTimerFired(void*) {
    g_sign.idleTimer = 0;
    g_sign.result = SIGN_RESULT_IDLE;
    g_sign.done = 1;
}

void StartIdleTimerIfSigned() {
    StopIdleTimer();
    const int ms = SIGN_IdleTimeMs(g_Config.signWait);
    if (AnyDot() && ms > 0) g_sign.idleTimer = UI_Timer__Add(static_cast<uint32_t>(ms), 0, IdleTimerFired, nullptr);
}

void SendPoint(int column, int row) {
    uint8_t frame[KEY_FRAME_SIZE];
    const int n = BuildKeyFrame(static_cast<uint8_t>(column), static_cast<uint8_t>(row), frame);
    PortSendRaw(n, frame);
}

void DrawBackgroundAndButtons() {
    if (g_sign.background) UI_Window__DrawImage(g_sign.window, g_sign.background, nullptr);
    if (g_sign.ok) UI_Button__SetState(g_sign.ok, 0);
    if (g_sign.clear) UI_Button__SetState(g_sign.clear, 0);
}

void DrawGuideLines() {
    UI_System__SetFontSize(kGuideTextSize);
    for (int i = 0; i < SIGN_LINE_COUNT; ++i) {
        if (g_sign.lines[i][0] == 0) continue;
        const UI_Rect r{g_sign.area.x, g_sign.area.y + 27 * (i + 1), g_sign.area.w, 32};
        EntryTitle_DrawEucKr(g_sign.window, &r, g_sign.lines[i], UI_RGB(255, 255, 255), UI_ALIGN_CENTER);
    }
    UI_System__SetFontSize(kNormalTextSize);
}

// Every pixel of a drawn line (UI thread).
void PointHandler(int x, int y) {
    if (g_sign.capturing == 0) return;
    if (g_sign.clearRedraw) {
        g_sign.clearRedraw = 0;
        DrawBackgroundAndButtons();
    }
    if (g_sign.result == SIGN_RESULT_NONE) g_sign.result = SIGN_RESULT_IDLE;
    int c, r;
    if (!SIGN_ScaleToDot(x, y, g_sign.area.x, g_sign.area.y, &c, &r)) return;
    if (SignBitmap_Get(g_sign.bitmap, c, r)) return;
    SignBitmap_Set(g_sign.bitmap, c, r);
    g_sign.dotCount.fetch_add(1);
    SendPoint(c, r);
    int event = g_sign.penState;
    if (g_sign.lastPenEvent == kPenNone || (g_sign.lastPenEvent == kPenUp && g_sign.penState == kPenMove))
        event = kPenDown;
    g_sign.lastPenEvent = event;
    RecordPen(event, c, r);
    g_sign.lastColumn = c;
    g_sign.lastRow = r;
}

bool InArea(int x, int y) {
    const UI_Rect& a = g_sign.area;
    return x >= a.x && y >= a.y && x < a.x + a.w && y < a.y + a.h;
}

// Pointer motion (UI thread): state 1 = the button is held.
void MotionHandler(int state, int x, int y) {
    if (g_sign.capturing == 0) return;
    if (state == 1) {
        if (!InArea(x, y)) {
            g_sign.lastX = g_sign.lastY = 0;
            return;
        }
        if (g_sign.firstStroke) {
            g_sign.firstStroke = 0;
            DrawBackgroundAndButtons();
        }
        g_sign.penState = kPenMove;
        const int fromX = (g_sign.lastX || g_sign.lastY) ? g_sign.lastX : x;
        const int fromY = (g_sign.lastX || g_sign.lastY) ? g_sign.lastY : y;
        // Drawn on the screen itself; its point handler is ours during a capture.
        UI_Window* screen = UI_System__GetRootWindow();
        UI_Window__DrawLine(screen, fromX, fromY, x, y, 3, g_sign.lineColour);
        // The signature stays on the window too, so a redraw of the screen keeps it.
        UI_Window__DrawLine(g_sign.window, fromX, fromY, x, y, 3, g_sign.lineColour);
        UI_Rect box{std::min(fromX, x), std::min(fromY, y), std::abs(x - fromX) + 3, std::abs(y - fromY) + 3};
        UI_Window__Update(screen, &box);
        g_sign.lastX = x;
        g_sign.lastY = y;
        // The idle time counts from the latest move too: a slow stroke is
        // not cut off by the time that started when the pen came down.
        StartIdleTimerIfSigned();
        return;
    }
    if (state == 0) g_sign.penState = kPenDown;
    int c, r;
    if (SIGN_ScaleToDot(x, y, g_sign.area.x, g_sign.area.y, &c, &r)) {
        int event = g_sign.penState;
        if (g_sign.lastPenEvent == kPenNone) event = kPenDown;
        g_sign.lastPenEvent = event;
        RecordPen(event, c, r);
    }
    // The stroke starts where the pen came down: the first move draws from
    // here, so its first segment is not lost. Outside the area: no point.
    if (InArea(x, y)) {
        g_sign.lastX = x;
        g_sign.lastY = y;
    } else {
        g_sign.lastX = g_sign.lastY = 0;
    }
    StartIdleTimerIfSigned();
}

// Pen lifted (UI thread).
void ReleaseHandler(int x, int y) {
    if (g_sign.capturing == 0) return;
    int c, r;
    if (SIGN_ScaleToDot(x, y, g_sign.area.x, g_sign.area.y, &c, &r)) {
        g_sign.lastPenEvent = kPenUp;
        RecordPen(kPenUp, c, r);
        g_sign.penUpSent = 1;
    }
    g_sign.lastX = g_sign.lastY = 0;
    StartIdleTimerIfSigned();
}

// Clear: the marker point to the POS, an empty bitmap and a clean area.
void ClearSignature() {
    SendPoint(SIGN_CLEAR_MARK, SIGN_CLEAR_MARK);
    std::memset(g_sign.bitmap, 0, sizeof g_sign.bitmap);
    g_sign.dotCount = 0;
    g_sign.lastX = g_sign.lastY = 0;
    g_sign.clearRedraw = 1;
    DrawBackgroundAndButtons();
    DrawGuideLines();
    UI_Window__Update(g_sign.window, nullptr);
}

// Clear asked for by the POS: done on the UI thread, the only writer of the picture.
void ClearOnUi(UI_Window*, SDL_Event*) {
    if (g_sign.capturing) ClearSignature();
}

void OkReleased(UI_Button*) {
    if (g_sign.capturing == 0) return;
    g_sign.result = SIGN_RESULT_OK;
    g_sign.done = 1;
}

void ClearReleased(UI_Button*) {
    if (g_sign.capturing) ClearSignature();
}

void DrawScreen() {
    DrawBackgroundAndButtons();
    DrawGuideLines();
    UI_Window__SetMotionHandler(g_sign.window, MotionHandler);
    UI_Window__SetReleaseHandler(g_sign.window, ReleaseHandler);
    UI_Window__SetPointHandler(UI_System__GetRootWindow(), PointHandler);
    UI_Window__SetPointHandler(g_sign.window, nullptr);
    g_sign.lastPenEvent = kPenNone;
}

UI_Button* MakeButton(int item, UI_ButtonHandler release) {
    const UI_LayoutItem* it = RES_GetItem(kScreen, item);
    if (!it || !RES_IsPresent(it)) return nullptr;
    const UI_Rect area{it->x, it->y, it->w, it->h};
    UI_Button* b = UI_Button__Create(g_sign.window, it->id ? it->id : item, 0, &area);
    if (!b) return nullptr;
    UI_Button__LoadImage(b, 0, it->image1);
    UI_Button__LoadImage(b, 1, it->image2);
    UI_Button__SetReleaseHandler(b, release);
    UI_Button__SetState(b, 0);
    return b;
}

}  // namespace

int SIGN_IdleTimeMs(int signWait) {
    static const int kMs[5] = {300, 500, 1000, 2000, 3000};
    return signWait >= 1 && signWait <= 5 ? kMs[signWait - 1] : 0;
}

bool SIGN_ScaleToDot(int x, int y, int x0, int y0, int* column, int* row) {
    const int dx = x - x0, dy = y - y0;
    if (dx < 0 || dy < 0) return false;
    const int c = dx / 3, r = dy / 3;
    if (c >= SIGN_COLUMNS || r >= SIGN_ROWS) return false;
    *column = c;
    *row = r;
    return true;
}

void SIGN_CreateWindow() {
    if (g_sign.window) return;
    g_sign.window = UI_Window__Create("SIGN_Window");
    if (!g_sign.window) return;
    if (const UI_LayoutItem* bg = RES_GetItem(kScreen, 0)) g_sign.background = UI_Image__Load(bg->image1);
    if (g_sign.background) UI_Window__DrawImage(g_sign.window, g_sign.background, nullptr);
    g_sign.ok = MakeButton(210, OkReleased);
    g_sign.clear = MakeButton(220, ClearReleased);
    if (const UI_LayoutItem* a = RES_GetItem(kScreen, 110)) g_sign.area = UI_Rect{a->x, a->y, a->w, a->h};
    g_sign.lineColour = UI_RGB(255, 255, 255);
}

void SIGN_DestroyWindow() {
    if (!g_sign.window) return;
    UI_Button__Destroy(g_sign.ok);
    UI_Button__Destroy(g_sign.clear);
    g_sign.ok = g_sign.clear = nullptr;
    UI_Image__Free(g_sign.background);
    g_sign.background = nullptr;
    UI_Window__Destroy(g_sign.window);
    g_sign.window = nullptr;
}

UI_Window* SIGN_GetWindow() { return g_sign.window; }
int SIGN_GetResult() { return g_sign.result.load(); }
int SIGN_IsCapturing() { return g_sign.capturing.load(); }

int SIGN_Capture(const char lines[SIGN_LINE_COUNT][SIGN_LINE_SIZE], uint8_t out[SIGN_BITMAP_SIZE]) {
    if (!g_sign.window) {
        if (out) std::memset(out, 0, SIGN_BITMAP_SIZE);
        g_sign.result = SIGN_RESULT_NONE;
        return 1;
    }
    // 1. A clean capture.
    std::memset(g_sign.bitmap, 0, sizeof g_sign.bitmap);
    g_sign.dotCount = 0;
    g_sign.result = SIGN_RESULT_NONE;
    g_sign.firstStroke = 1;
    g_sign.clearRedraw = 0;
    g_sign.penUpSent = 0;
    g_sign.penState = kPenDown;
    g_sign.lastX = g_sign.lastY = 0;
    g_sign.lastColumn = g_sign.lastRow = 0;
    std::memset(g_sign.lines, 0, sizeof g_sign.lines);
    if (lines)
        for (int i = 0; i < SIGN_LINE_COUNT; ++i) {
            std::memcpy(g_sign.lines[i], lines[i], SIGN_LINE_SIZE);
            g_sign.lines[i][SIGN_LINE_SIZE] = 0;
        }
    // 2. Draw the screen with its handlers in place, then show it: a touch
    // that comes the moment the screen is visible is already taken.
    g_sign.done = 0;
    g_sign.capturing = 1;
    DrawScreen();
    UI_Window__Show(g_sign.window, 1);
    Sound_Request(SND_REQSIGN);
    PosEntry_Reset(&g_signReader, true);

    // 3. Until OK, the idle timer or the POS ends it.
    while (g_sign.done == 0 && !UI_System__IsQuit()) {
        if (g_sign.result == SIGN_RESULT_OK && AnyDot()) break;
        PosEntryItem it = PosEntry_Next(&g_signReader);
        if (it.kind == POS_ENTRY_NONE) {
            PosEntry_ReadPort(&g_signReader, 10);
            continue;
        }
        if (it.kind == POS_ENTRY_CLEAR) {
            UI_RunOnUIThread(ClearOnUi, nullptr);
        } else if (it.kind == POS_ENTRY_LRC && it.code == 0xA0) {
            SendLrcCode(FRAME_ACK);
            g_sign.result = SIGN_RESULT_NONE;
            break;
        } else if (it.kind == POS_ENTRY_LRC && it.code == 0xA2) {
            g_sign.result = SIGN_RESULT_OK;
            g_sign.done = 1;
        } else if (it.kind == POS_ENTRY_LRC && it.code == 0xAC) {
            SendLrcCode(0xBC);
            g_sign.result = SIGN_RESULT_NONE;
            break;
        }
    }

    // 4. The handlers go, and with the UI mutex taken no handler is still
    // running: the bitmap is final.
    g_sign.capturing = 0;
    UI_Window__SetMotionHandler(g_sign.window, nullptr);
    UI_Window__SetReleaseHandler(g_sign.window, nullptr);
    UI_Window__SetPointHandler(UI_System__GetRootWindow(), nullptr);
    {
        UI_MutexGuard quiet(g_UISystem.uiMutex);
    }
    StopIdleTimer();
    // The POS's finish reports the pen-up the customer did not make.
    if (g_sign.result == SIGN_RESULT_OK && !g_sign.penUpSent && RecorderInStroke())
        RecordPen(kPenUp, g_sign.lastColumn, g_sign.lastRow);
    if (out) std::memcpy(out, g_sign.bitmap, SIGN_BITMAP_SIZE);
    UI_Window__Show(g_sign.window, 0);
    return 1;
}

void SIGN_SetStrokeRecorder(const SIGN_StrokeRecorder* recorder) { g_recorder = recorder; }
