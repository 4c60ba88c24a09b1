// The message screen "MSG_Window" (see msg_window.h).
//
// One process-wide record, created by MSG_CreateWindow on the main thread.
// Flows call the show operations from their own threads; a lock keeps one
// show from interleaving with another. The button handler runs on the UI
// thread and touches only the atomic result and shown flag, so it never
// waits for a flow.
//
// The skin may put buttons of different sets on the same spot (the single
// OK, cancel and close buttons usually share one place). The UI routes a
// touch to the first button under the finger, enabled or not, so a button
// outside the current set is also moved out of reach; applying a set puts
// the set's buttons back on their layout rectangles.
#include "screens/msg_window.h"

#include <atomic>
#include <mutex>

#include "screens/screen_util.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

constexpr int kScreen = 410;
constexpr int kLines = 6;
constexpr int kButtons = 7;
// Buttons of the screen in creation order.
constexpr int kButtonItems[kButtons] = {101, 102, 103, 221, 222, 211, 212};
constexpr int kCancelItem = 223;
constexpr int kBandItem = 120;  // our skin's band behind line 3
constexpr int kLineItems[kLines] = {111, 112, 113, 114, 115, 116};
const UI_Color kWhite = UI_RGB(255, 255, 255);
const UI_Color kHighlight = UI_RGB(0, 32, 39);
// Where a button outside the current set waits: no touch reaches it.
constexpr UI_Rect kOutOfReach = {-1000, -1000, 0, 0};

// Message screen state.
struct MsgState {
    UI_Window* window = nullptr;              // "MSG_Window"
    SDL_Surface* background = nullptr;        // item 410/0's first picture
    SDL_Surface* band = nullptr;              // item 410/120: behind line 3 when it has text
    UI_Rect bandRect = {};
    UI_Rect lines[kLines] = {};               // line 1..6 rectangles
    UI_Button* buttons[kButtons] = {};        // the seven buttons (null when absent)
    UI_Button* cancel = nullptr;              // 410/223, made by MSG_ShowLinesWithCancel
    int buttonSet = 0;                        // set code of the current show
    std::atomic<int> shown{0};                // 1 while the screen is current
    std::atomic<int> result{-1};              // -1 waiting, else the pressed button's code
    std::recursive_mutex lock;                // one show at a time
};

MsgState g_Msg;

// Buttons of a set code, as indexes into kButtonItems.
int SetMembers(int set, int out[2]) {
    switch (set) {
        case MSG_BUTTONS_OK: out[0] = 0; return 1;
        case MSG_BUTTONS_CANCEL: out[0] = 1; return 1;
        case MSG_BUTTONS_CLOSE: out[0] = 2; return 1;
        case MSG_BUTTONS_YES_NO: out[0] = 3; out[1] = 4; return 2;
        case MSG_BUTTONS_OK_CANCEL: out[0] = 5; out[1] = 6; return 2;
        default: return 0;
    }
}

void Disable(UI_Button* b) {
    if (!b) return;
    UI_Button__SetEnabled(b, 0);
    b->area = kOutOfReach;
}

void Enable(UI_Button* b, int item) {
    if (!b) return;
    b->area = SCR_ItemRect(RES_GetItem(kScreen, item));
    UI_Button__SetEnabled(b, 1);
    UI_Button__SetState(b, 0);
}

// All seven disabled, the set's buttons enabled and drawn in state 0.
void ApplyButtonSet(int set) {
    for (UI_Button* b : g_Msg.buttons) Disable(b);
    int members[2];
    const int n = SetMembers(set, members);
    for (int i = 0; i < n; ++i) Enable(g_Msg.buttons[members[i]], kButtonItems[members[i]]);
}

void DrawBackground() { UI_Window__DrawImage(g_Msg.window, g_Msg.background, nullptr); }

// True when an EUC-KR line shows anything but blanks.
bool HasText(const char* euc) {
    for (; euc && *euc; ++euc)
        if (*euc != ' ' && *euc != '\t') return true;
    return false;
}

void DrawLine(int i, const char* euc, UI_Color colour) {
    if (!euc) return;
    // The skin's band for the main line (line 3), when it has one.
    if (i == 2 && g_Msg.band && HasText(euc)) UI_Window__DrawImage(g_Msg.window, g_Msg.band, &g_Msg.bandRect);
    char utf8[512];
    SCR_ToUtf8(euc, -1, utf8, sizeof utf8);
    UI_Window__DrawText(g_Msg.window, &g_Msg.lines[i], utf8, colour, UI_ALIGN_CENTER);
}

void DrawLines(const char* const lines[kLines], int highlight) {
    for (int i = 0; i < kLines; ++i) DrawLine(i, lines[i], i == highlight ? kHighlight : kWhite);
}

// The window's surface onto the screen when it is current.
void Flush() { UI_Window__Update(g_Msg.window, nullptr); }

// Common part of MSG_ShowLines and MSG_ShowLinesWithCancel.
void ShowLines(const char* const lines[kLines]) {
    g_Msg.result = 0;
    UI_System__SetFontSize(20);
    DrawBackground();
    DrawLines(lines, -1);
    if (g_Msg.shown == 1) {
        ApplyButtonSet(g_Msg.buttonSet);
        Flush();
        return;
    }
    g_Msg.buttonSet = 0;
    g_Msg.result = -1;
    for (UI_Button* b : g_Msg.buttons) Disable(b);
    g_Msg.shown = 1;
    UI_Window__Show(g_Msg.window, 1);
}

}  // namespace

int MSG_ResultOfButton(int id) {
    // By the items' ids as the skin gives them.
    static const struct {
        int item, result;
    } kMap[] = {{101, 1}, {211, 1}, {102, 2}, {212, 2}, {103, 3}, {221, 4}, {222, 5}, {223, 7}};
    for (const auto& m : kMap) {
        const UI_LayoutItem* it = RES_GetItem(kScreen, m.item);
        if (it && RES_IsPresent(it) && it->id == id) return m.result;
    }
    return 0;
}

void __MSG_Button_OnPressed(UI_Button* button) {
    if (!button) return;
    g_Msg.result = MSG_ResultOfButton(button->id);
    int expected = 1;
    if (g_Msg.shown.compare_exchange_strong(expected, 0)) UI_Window__Show(g_Msg.window, 0);
}

void MSG_CreateWindow() {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (g_Msg.window) return;
    g_Msg.window = UI_Window__Create("MSG_Window");
    if (const UI_LayoutItem* bg = RES_GetItem(kScreen, 0)) g_Msg.background = UI_Image__Load(bg->image1);
    if (const UI_LayoutItem* band = RES_GetItem(kScreen, kBandItem); band && RES_IsPresent(band) && band->image1[0]) {
        g_Msg.band = UI_Image__Load(band->image1);
        g_Msg.bandRect = SCR_ItemRect(band);
    }
    DrawBackground();
    for (int i = 0; i < kLines; ++i) g_Msg.lines[i] = SCR_ItemRect(RES_GetItem(kScreen, kLineItems[i]));
    for (int i = 0; i < kButtons; ++i) {
        g_Msg.buttons[i] = SCR_CreateItemButton(g_Msg.window, kScreen, kButtonItems[i], __MSG_Button_OnPressed, 2);
        Disable(g_Msg.buttons[i]);
    }
    g_Msg.result = -1;
    g_Msg.buttonSet = 0;
}

void MSG_DestroyWindow() {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    for (UI_Button*& b : g_Msg.buttons) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Button__Destroy(g_Msg.cancel);
    g_Msg.cancel = nullptr;
    UI_Image__Free(g_Msg.background);
    g_Msg.background = nullptr;
    UI_Image__Free(g_Msg.band);
    g_Msg.band = nullptr;
    UI_Window__Destroy(g_Msg.window);
    g_Msg.window = nullptr;
    g_Msg.shown = 0;
}

void MSG_ShowText(int buttons, const char* line1, const char* line2, const char* line3, const char* line4,
                  const char* line5, const char* line6) {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    const char* const lines[kLines] = {line1, line2, line3, line4, line5, line6};
    g_Msg.buttonSet = buttons;
    g_Msg.result = -1;
    DrawBackground();
    ApplyButtonSet(buttons);
    DrawLines(lines, -1);
    g_Msg.shown = 1;
    UI_Window__Show(g_Msg.window, 1);
}

void MSG_ShowOneLine(int buttons, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    g_Msg.buttonSet = buttons;
    g_Msg.result = -1;
    DrawBackground();
    ApplyButtonSet(buttons);
    DrawLine(2, text, kWhite);
    UI_Window__Show(g_Msg.window, 1);
}

void MSG_ShowLines(const char* line1, const char* line2, const char* line3, const char* line4,
                   const char* line5, const char* line6) {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    const char* const lines[kLines] = {line1, line2, line3, line4, line5, line6};
    ShowLines(lines);
}

void MSG_ShowLinesWithCancel(const char* line1, const char* line2, const char* line3, const char* line4,
                             const char* line5, const char* line6) {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    const char* const lines[kLines] = {line1, line2, line3, line4, line5, line6};
    ShowLines(lines);
    UI_Button__Destroy(g_Msg.cancel);
    g_Msg.cancel = SCR_CreateItemButton(g_Msg.window, kScreen, kCancelItem, __MSG_Button_OnPressed, 0);
    Flush();
}

void MSG_ShowLinesHighlight(const char* line1, const char* line2, const char* line3, const char* line4,
                            const char* line5, const char* line6) {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    const char* const lines[kLines] = {line1, line2, line3, line4, line5, line6};
    DrawBackground();
    DrawLines(lines, 2);
    ApplyButtonSet(g_Msg.buttonSet);
    Flush();
}

void MSG_Refresh() {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    if (!g_Msg.window) return;
    DrawBackground();
    ApplyButtonSet(g_Msg.buttonSet);
    Flush();
}

void MSG_Hide() {
    std::lock_guard<std::recursive_mutex> lock(g_Msg.lock);
    int expected = 1;
    if (g_Msg.window && g_Msg.shown.compare_exchange_strong(expected, 0)) UI_Window__Show(g_Msg.window, 0);
}

int MSG_WaitResult() {
    while (g_Msg.result == -1 && !UI_System__IsQuit()) SYS_Sleep(100);
    return g_Msg.result;
}

int MSG_GetResult() { return g_Msg.result; }
int MSG_IsShown() { return g_Msg.shown; }
