// The two-button screen "BtnSel_Window" (see btnsel_window.h).
//
// Created once at start; BtnSel_Run (LRC code 0xAF) takes the POS receive
// thread until a button is chosen, the time limit passes or the POS sends
// data. A press marks its button (only the first press of a show counts)
// and the release anywhere on the screen decides; the buttons' own release
// handlers decide as well. Handlers run on the UI thread and only write the
// atomic marks. The labels are drawn onto the buttons' pictures (reloaded
// for every show), so they stay on the button in both states.
#include "screens/btnsel_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "screens/screen_util.h"
#include "sound.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

constexpr uint8_t kFS = 0x1C;
constexpr int kScreen = 430;
constexpr int kButtonItems[2] = {210, 211};
constexpr int kLineItems[3] = {111, 112, 113};
constexpr int kBlankItems[4] = {114, 115, 116, 117};
constexpr int kStepMs = 20;
const UI_Color kWhite = UI_RGB(255, 255, 255);

// Two-button screen state.
struct BtnSelState {
    UI_Window* window = nullptr;          // "BtnSel_Window"
    SDL_Surface* background = nullptr;    // item 430/0
    UI_Button* buttons[2] = {};           // 430/210 and 430/211
    std::atomic<int> pressed{0};          // 0 none, 1 first, 2 second
    std::atomic<int> result{-1};          // -1 waiting, 0 first button, 1 second
};

BtnSelState g_BtnSel;

int IndexOf(const UI_Button* b) {
    for (int i = 0; i < 2; ++i)
        if (b && g_BtnSel.buttons[i] == b) return i;
    return -1;
}

void Decide(int result) {
    int waiting = -1;
    g_BtnSel.result.compare_exchange_strong(waiting, result);
}

void OnPress(UI_Button* b) {
    const int i = IndexOf(b);
    int none = 0;
    if (i >= 0) g_BtnSel.pressed.compare_exchange_strong(none, i + 1);
}

void OnWindowRelease(int, int) {
    const int p = g_BtnSel.pressed;
    if (p > 0) Decide(p - 1);
}

void OnButtonRelease(UI_Button* b) {
    const int i = IndexOf(b);
    if (i < 0) return;
    Decide(i);
    Sound_Request(SND_DING);
}

// A segment of at most 30 bytes as UTF-8.
void Segment(const uint8_t* from, int n, char* out) {
    char raw[BTNSEL_SEGMENT_MAX + 1];
    char cut[BTNSEL_SEGMENT_MAX + 1];
    const int take = std::min(n, static_cast<int>(BTNSEL_SEGMENT_MAX));
    std::memcpy(raw, from, static_cast<size_t>(take));
    raw[take] = '\0';
    SYS_CopyEucKr(cut, raw, take);
    SCR_ToUtf8(cut, -1, out, BTNSEL_TEXT_SIZE);
}

}  // namespace

bool BtnSel_Parse(int length, const uint8_t* data, BtnSel_Question* q) {
    if (!q) return false;
    std::memset(q, 0, sizeof *q);
    if (!data || length < 2) return false;
    q->type = data[0];
    q->timeLimit = data[1] ? data[1] : static_cast<int>(BTNSEL_DEFAULT_SECONDS);
    char segments[6][BTNSEL_TEXT_SIZE] = {};
    int seg = 0, from = 2;
    for (int i = 2; i <= length && seg < 6; ++i) {
        if (i == length || data[i] == kFS) {
            Segment(data + from, i - from, segments[seg++]);
            from = i + 1;
        }
    }
    for (int i = 0; i < 3; ++i) std::memcpy(q->lines[i], segments[i], BTNSEL_TEXT_SIZE);
    if (q->type == 0xF1) {
        // "동의" / "동의안함" in UTF-8.
        std::strcpy(q->labels[0], "\xEB\x8F\x99\xEC\x9D\x98");
        std::strcpy(q->labels[1], "\xEB\x8F\x99\xEC\x9D\x98\xEC\x95\x88\xED\x95\xA8");
    } else {
        std::memcpy(q->labels[0], segments[3], BTNSEL_TEXT_SIZE);
        std::memcpy(q->labels[1], segments[4], BTNSEL_TEXT_SIZE);
    }
    return true;
}

void BtnSel_CreateWindow() {
    if (g_BtnSel.window) return;
    g_BtnSel.window = UI_Window__Create("BtnSel_Window");
    if (const UI_LayoutItem* bg = RES_GetItem(kScreen, 0)) g_BtnSel.background = UI_Image__Load(bg->image1);
    UI_Window__DrawImage(g_BtnSel.window, g_BtnSel.background, nullptr);
    for (int i = 0; i < 2; ++i) {
        g_BtnSel.buttons[i] = SCR_CreateItemButton(g_BtnSel.window, kScreen, kButtonItems[i], OnButtonRelease, 2);
        UI_Button__SetPressHandler(g_BtnSel.buttons[i], OnPress);
    }
}

void BtnSel_DestroyWindow() {
    for (UI_Button*& b : g_BtnSel.buttons) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Image__Free(g_BtnSel.background);
    g_BtnSel.background = nullptr;
    UI_Window__Destroy(g_BtnSel.window);
    g_BtnSel.window = nullptr;
}

int BtnSel_Run(int length, const uint8_t* data, uint8_t* out) {
    BtnSel_Question q;
    if (!out || !BtnSel_Parse(length, data, &q) || !g_BtnSel.window) return -1;
    UI_Window* w = g_BtnSel.window;
    UI_Window__DrawImage(w, g_BtnSel.background, nullptr);
    g_BtnSel.result = -1;
    g_BtnSel.pressed = 0;
    UI_System__SetFontSize(22);
    for (int i = 0; i < 3; ++i) {
        const UI_Rect r = SCR_ItemRect(RES_GetItem(kScreen, kLineItems[i]));
        UI_Window__DrawText(w, &r, q.lines[i], kWhite, UI_ALIGN_CENTER);
    }
    for (int i = 0; i < 2; ++i) {
        UI_Button* b = g_BtnSel.buttons[i];
        const UI_LayoutItem* it = RES_GetItem(kScreen, kButtonItems[i]);
        if (!b || !it) continue;
        UI_Button__LoadImage(b, 0, it->image1);
        UI_Button__LoadImage(b, 1, it->image2);
        UI_Button__DrawText(b, 0, q.labels[i], kWhite, UI_ALIGN_CENTER);
        UI_Button__DrawText(b, 1, q.labels[i], kWhite, UI_ALIGN_CENTER);
        UI_Button__SetEnabled(b, 1);
        UI_Button__SetState(b, 0);
    }
    for (int item : kBlankItems) {
        const UI_Rect r = SCR_ItemRect(RES_GetItem(kScreen, item));
        UI_Window__DrawText(w, &r, "", kWhite, UI_ALIGN_CENTER);
    }
    UI_Window__SetReleaseHandler(w, OnWindowRelease);
    UI_Window__Show(w, 1);
    Sound_Request(SND_START);

    const uint32_t start = SYS_GetTicks();
    const uint32_t limitMs = static_cast<uint32_t>(q.timeLimit) * 1000u;
    while (g_BtnSel.result == -1 && !UI_System__IsQuit()) {
        const uint32_t passed = SYS_GetTicks() - start;
        if (passed >= limitMs) break;
        if (SCR_WaitPosData(static_cast<int>(std::min<uint32_t>(limitMs - passed, kStepMs))) == 1) break;
    }
    UI_System__SetFontSize(22);
    UI_Window__Show(w, 0);
    Sound_Request(SND_DING);
    g_BtnSel.pressed = 0;
    const int result = g_BtnSel.result;
    if (result < 0) return 0;
    out[0] = static_cast<uint8_t>(result + 1);
    out[1] = 0;
    return result + 1;
}
