// The flowing message screen "FlowMsg_Window" (see flowmsg_window.h).
//
// FlowMsg_Run builds the window afresh for each run and frees it on the
// way out, so nothing of it lives between runs. It runs on the POS receive
// thread (the 0xCA handler); the two button handlers run on the UI thread
// and only store the screen result. Between passes the run sleeps on the
// POS port until data comes or the next line step or the time limit is due
// (at most 20 ms, so a press is taken at once) instead of spinning.
#include "screens/flowmsg_window.h"

#include <SDL/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "screens/screen_util.h"
#include "serial.h"
#include "sound.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

constexpr int kMinScrollLength = FLOWMSG_VISIBLE + 1;  // shorter lines stand still
constexpr int kLabelUtf8 = 50;
constexpr int kStepMs = 20;
const UI_Color kWhite = UI_RGB(255, 255, 255);
const UI_Color kGrey = UI_RGB(128, 128, 128);

std::atomic<int> g_FlowResult{0};

void OnButton(UI_Button* button) {
    Sound_Request(SND_DING);
    if (!button) return;
    if (button->id == FLOWMSG_BUTTON_1) g_FlowResult = 1;
    else if (button->id == FLOWMSG_BUTTON_2) g_FlowResult = 2;
}

// Bytes of the character at text[i] (1, or 2 for a lead byte).
inline int CharBytes(const char* text, int i) { return (static_cast<uint8_t>(text[i]) & 0x80) ? 2 : 1; }

// Copies whole characters from text[from, end) into out until `room` bytes
// are used; returns the bytes copied.
int CopyWhole(const char* text, int from, int end, int room, char* out) {
    int n = 0;
    for (int i = from; i < end;) {
        const int w = CharBytes(text, i);
        if (n + w > room || i + w > end) break;  // a lead byte whose trail would not fit
        std::memcpy(out + n, text + i, static_cast<size_t>(w));
        n += w;
        i += w;
    }
    return n;
}

UI_Rect LineRect(int mode, int i) {
    return mode == 1 ? UI_Rect{35, 40 + 32 * i, 400, 35} : UI_Rect{35, 43 + 35 * i, 400, 35};
}

// One run's window, buttons and saved line backgrounds; freed on scope exit.
struct FlowScreen {
    UI_Window* window = nullptr;
    SDL_Surface* background = nullptr;
    SDL_Surface* lineGround[FLOWMSG_LINES] = {};
    UI_Button* buttons[2] = {};
    bool shown = false;

    ~FlowScreen() {
        if (shown) UI_Window__Show(window, 0);
        for (UI_Button* b : buttons) UI_Button__Destroy(b);
        for (SDL_Surface* s : lineGround) UI_Image__Free(s);
        UI_Image__Free(background);
        UI_Window__Destroy(window);
    }
};

void DrawFlowLine(FlowScreen& s, const FlowMsg_Request& r, int i, int offset, int length) {
    const UI_Rect rect = LineRect(r.mode, i);
    char visible[FLOWMSG_VISIBLE + 1];
    FlowMsg_VisibleText(r.lineText[i], length, offset, visible);
    char utf8[256];
    SCR_ToUtf8(visible, -1, utf8, sizeof utf8);
    if (s.lineGround[i]) UI_Window__DrawImage(s.window, s.lineGround[i], &rect);
    UI_Window__DrawText(s.window, &rect, utf8, kWhite, UI_ALIGN_LEFT);
}

UI_Button* MakeButton(FlowScreen& s, int id, const UI_Rect& area, const char* label) {
    UI_Button* b = UI_Button__Create(s.window, id, 0, &area);
    if (!b) return nullptr;
    UI_Button__SetReleaseHandler(b, OnButton);
    if (const UI_LayoutItem* it = RES_GetItem(440, 210)) {
        UI_Button__LoadImage(b, 0, it->image1);
        UI_Button__LoadImage(b, 1, it->image2);
    }
    char text[FLOWMSG_LABEL_SIZE + 1] = {};
    std::memcpy(text, label, FLOWMSG_LABEL_SIZE);  // a label may fill all 20 bytes
    char utf8[kLabelUtf8 + 1];
    SCR_ToUtf8(text, -1, utf8, sizeof utf8);
    UI_Button__DrawText(b, 0, utf8, kWhite, UI_ALIGN_CENTER);
    UI_Button__DrawText(b, 1, utf8, kWhite, UI_ALIGN_CENTER);
    UI_Button__DrawText(b, 2, utf8, kGrey, UI_ALIGN_CENTER);
    UI_Button__SetState(b, 0);
    UI_Window__DrawText(s.window, &area, utf8, kWhite, UI_ALIGN_CENTER);
    return b;
}

}  // namespace

int FlowMsg_VisibleText(const char* text, int length, int offset, char* out) {
    out[0] = '\0';
    if (!text || length <= 0) return 0;
    length = std::min(length, static_cast<int>(FLOWMSG_TEXT_SIZE));
    if (offset < 0 || offset >= length) offset = 0;
    int n = CopyWhole(text, offset, length, FLOWMSG_VISIBLE, out);
    // A scrolled line goes on from the start of its text. (A line that is
    // not scrolled is drawn once, not repeated.)
    if (offset > 0 && length - offset < FLOWMSG_VISIBLE)
        n += CopyWhole(text, 0, offset, FLOWMSG_VISIBLE - n, out + n);
    out[n] = '\0';
    return n;
}

int FlowMsg_NextOffset(const char* text, int length, int offset) {
    length = std::min(length, static_cast<int>(FLOWMSG_TEXT_SIZE));
    if (!text || length <= 0 || offset < 0 || offset >= length) return 0;
    offset += CharBytes(text, offset);
    return offset >= length ? 0 : offset;
}

int FlowMsg_Run(const FlowMsg_Request* request) {
    if (!request) return FLOWMSG_TIME_LIMIT;
    const FlowMsg_Request& r = *request;
    g_FlowResult = 0;
    Sound_Request(SND_START);

    int length[FLOWMSG_LINES];
    for (int i = 0; i < FLOWMSG_LINES; ++i)
        length[i] = std::clamp(r.lineLength[i], 0, static_cast<int>(FLOWMSG_TEXT_SIZE));

    FlowScreen s;
    s.window = UI_Window__Create("FlowMsg_Window");
    if (const UI_LayoutItem* bg = RES_GetItem(430, 0)) s.background = UI_Image__Load(bg->image1);
    UI_Window__DrawImage(s.window, s.background, nullptr);
    for (int i = 0; i < FLOWMSG_LINES; ++i) {
        const UI_Rect rect = LineRect(r.mode, i);
        if (s.background) s.lineGround[i] = UI_Image__Crop(s.background, rect.x, rect.y, rect.w, rect.h);
    }

    const bool stacked = r.mode == 1;
    const UI_Rect area1 = stacked ? UI_Rect{35, 173, 202, 39} : UI_Rect{35, 192, 202, 39};
    const UI_Rect area2 = stacked ? UI_Rect{35, 212, 202, 39} : UI_Rect{245, 192, 202, 39};
    s.buttons[0] = MakeButton(s, FLOWMSG_BUTTON_1, area1, r.button1);
    s.buttons[1] = MakeButton(s, FLOWMSG_BUTTON_2, area2, r.button2);

    int offset[FLOWMSG_LINES] = {};
    uint32_t lastStep[FLOWMSG_LINES];
    for (int i = 0; i < FLOWMSG_LINES; ++i) DrawFlowLine(s, r, i, 0, length[i]);
    UI_Window__Show(s.window, 1);
    s.shown = true;

    const uint32_t start = SYS_GetTicks();
    for (int i = 0; i < FLOWMSG_LINES; ++i) lastStep[i] = start;
    const uint32_t limitMs = static_cast<uint32_t>(std::max(r.timeLimit, 0)) * 1000u;
    int result = 0;
    while ((result = g_FlowResult) == 0) {
        if (PortIsDataReady() == 1) {
            result = FLOWMSG_POS_DATA;
            break;
        }
        const uint32_t now = SYS_GetTicks();
        if (now - start >= limitMs) {
            result = FLOWMSG_TIME_LIMIT;
            break;
        }
        int wait = static_cast<int>(std::min<uint32_t>(limitMs - (now - start), kStepMs));
        for (int i = 0; i < FLOWMSG_LINES; ++i) {
            if (r.scrollPeriod[i] < 1 || length[i] < kMinScrollLength) continue;
            const uint32_t period = static_cast<uint32_t>(r.scrollPeriod[i]) * 100u;
            if (now - lastStep[i] >= period) {
                offset[i] = FlowMsg_NextOffset(r.lineText[i], length[i], offset[i]);
                DrawFlowLine(s, r, i, offset[i], length[i]);
                lastStep[i] = now;
            } else {
                wait = std::min(wait, static_cast<int>(period - (now - lastStep[i])));
            }
        }
        if (UI_System__IsQuit()) {
            result = FLOWMSG_TIME_LIMIT;
            break;
        }
        SCR_WaitPosData(wait);
    }
    // The window goes back and is freed with s.
    return result;
}
