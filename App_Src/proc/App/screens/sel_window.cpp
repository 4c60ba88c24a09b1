// The selection screen "SEL_Window" (see sel_window.h).
//
// Created once at start; a run (SEL_RunLrc for LRC code 0xAB, SEL_RunCrc
// for CRC command 0xFD) takes the POS receive thread until a button is
// pressed, the time limit runs out (a one-shot timer sets the result 0) or
// the POS sends data. The buttons' release handler runs on the UI thread and
// only stores the result; the first of press and timer wins.
//
// Payloads are parsed completely before anything is drawn; a payload that
// does not hold what it announces (separators, count, answers) is refused
// so that the handler can answer with a negative acknowledge.
#include "screens/sel_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "screens/screen_util.h"
#include "sound.h"
#include "sys_util.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

constexpr uint8_t kFS = 0x1C;
constexpr uint8_t kETX = 0x03;
constexpr int kScreen = 440;
constexpr int kFirstButtonItem = 210;
constexpr int kLrcStepMs = 100;
constexpr int kCrcStepMs = 20;
const UI_Color kWhite = UI_RGB(255, 255, 255);

// Selection screen state.
struct SelState {
    UI_Window* window = nullptr;                  // "SEL_Window"
    SDL_Surface* background = nullptr;            // item 440/0
    UI_Button* buttons[SEL_MAX_ANSWERS] = {};     // 440/210..215 (null when absent)
    int count = 0;                                // answers of the current question
    std::atomic<int> result{-1};                  // -1 waiting, 1..6 button, 0 time limit
};

SelState g_Sel;

// Reads one field of data[*pos, length) up to the next FS (or, when
// etxEnds, ETX), keeping at most keep bytes without cutting a double-byte
// character. Moves *pos past the separator. Returns false when the data
// ends before a separator and the end is not allowed to close the field.
bool ReadField(const uint8_t* data, int length, int* pos, bool etxEnds, bool endCloses, char* out,
               int keep) {
    int i = *pos;
    while (i < length && data[i] != kFS && !(etxEnds && data[i] == kETX)) ++i;
    if (i >= length && !endCloses) return false;
    const int n = i - *pos;
    char raw[256];
    const int take = std::min(n, static_cast<int>(sizeof raw) - 1);
    std::memcpy(raw, data + *pos, static_cast<size_t>(take));
    raw[take] = '\0';
    SYS_CopyEucKr(out, raw, std::min(take, keep));
    *pos = i < length ? i + 1 : i;
    return true;
}

// The answers after the count: FS or ETX separated; the data's end closes
// the last one.
bool ReadAnswers(const uint8_t* data, int length, int pos, int count, int keep, SEL_Question* q) {
    for (int a = 0; a < count; ++a) {
        if (pos >= length) return false;  // fewer answers than announced
        ReadField(data, length, &pos, true, true, q->labels[a], keep);
    }
    return true;
}

void TimeUp(void*) {
    int waiting = -1;
    g_Sel.result.compare_exchange_strong(waiting, 0);
}

void OnButton(UI_Button* button) {
    if (!button) return;
    for (int i = 0; i < SEL_MAX_ANSWERS; ++i) {
        const UI_LayoutItem* it = RES_GetItem(kScreen, kFirstButtonItem + i);
        if (it && RES_IsPresent(it) && it->id == button->id) {
            int waiting = -1;
            g_Sel.result.compare_exchange_strong(waiting, i + 1);
            return;
        }
    }
}

// Draws the question, starts the time-limit timer and shows the window.
// Returns the timer id (0 = none).
int ShowQuestion(const SEL_Question& q, bool crcForm) {
    Sound_Request(SND_START);
    UI_Window__DrawImage(g_Sel.window, g_Sel.background, nullptr);
    g_Sel.result = -1;
    g_Sel.count = std::min(q.count, static_cast<int>(SEL_MAX_ANSWERS));
    for (int i = 0; i < SEL_MAX_ANSWERS; ++i) {
        UI_Button* b = g_Sel.buttons[i];
        const UI_LayoutItem* it = RES_GetItem(kScreen, kFirstButtonItem + i);
        if (!b || !it) continue;
        UI_Button__LoadImage(b, 0, it->image1);
        UI_Button__LoadImage(b, 1, it->image2);
        UI_Button__SetEnabled(b, 0);
    }

    for (int a = 1; a <= g_Sel.count; ++a) {
        const int button = crcForm ? SEL_CrcButtonOfAnswer(g_Sel.count, a) : a;
        UI_Button* b = button >= 1 ? g_Sel.buttons[button - 1] : nullptr;
        if (!b) continue;
        char utf8[128];
        SCR_ToUtf8(q.labels[a - 1], -1, utf8, sizeof utf8);
        UI_Button__DrawText(b, 0, utf8, kWhite, UI_ALIGN_CENTER);
        UI_Button__DrawText(b, 1, utf8, kWhite, UI_ALIGN_CENTER);
        UI_Button__SetEnabled(b, 1);
        UI_Button__SetState(b, 0);
    }

    const UI_LayoutItem* first = RES_GetItem(kScreen, 110);
    for (int i = 0; i < q.titleLines; ++i) {
        UI_Rect r{};
        if (crcForm) {
            r = first ? UI_Rect{first->x, first->y + 30 * i, first->w, 30} : UI_Rect{0, 30 * i, 480, 30};
        } else {
            const UI_LayoutItem* it = RES_GetItem(kScreen, 110 + i);
            if (!it || !RES_IsPresent(it)) continue;
            r = UI_Rect{it->x, it->y, it->w, 30};
        }
        char utf8[256];
        SCR_ToUtf8(q.title[i], -1, utf8, sizeof utf8);
        UI_Window__DrawText(g_Sel.window, &r, utf8, kWhite, UI_ALIGN_CENTER);
    }
    // Shown only when complete: the UI thread never draws a button whose
    // picture is being written here.
    const int timer = q.timeLimit > 0 ? UI_Timer__Add(static_cast<uint32_t>(q.timeLimit) * 1000u, 0, TimeUp, nullptr) : 0;
    UI_Window__Show(g_Sel.window, 1);
    return timer;
}

// Waits for a choice, the time limit or POS data. True when POS data ended
// the wait with no choice.
bool WaitChoice(int stepMs) {
    while (g_Sel.result == -1) {
        if (UI_System__IsQuit()) {
            TimeUp(nullptr);
            break;
        }
        if (SCR_WaitPosData(stepMs) == 1) return g_Sel.result == -1;
    }
    return false;
}

}  // namespace

bool SEL_ParseLrc(int length, const uint8_t* data, SEL_Question* q) {
    if (!q) return false;
    std::memset(q, 0, sizeof *q);
    if (!data || length < 2) return false;
    q->timeLimit = data[1];
    int pos = 2;
    for (int i = 0; i < 3; ++i)
        if (!ReadField(data, length, &pos, false, false, q->title[i], SEL_LRC_TITLE_MAX)) return false;
    q->titleLines = 3;
    if (pos >= length || data[pos] < '1' || data[pos] > '9') return false;
    q->count = std::min(data[pos] - '0', static_cast<int>(SEL_MAX_ANSWERS));
    ++pos;
    if (pos >= length || data[pos] != kFS) return false;
    return ReadAnswers(data, length, pos + 1, q->count, SEL_LRC_LABEL_MAX, q);
}

bool SEL_ParseCrc(int length, const uint8_t* frame, SEL_Question* q) {
    if (!q) return false;
    std::memset(q, 0, sizeof *q);
    if (!frame || length < 2) return false;
    q->timeLimit = frame[1];  // the byte just before the data
    const uint8_t* data = frame + 2;
    const int n = length - 2;
    int pos = 0;
    char skip[SEL_TITLE_SIZE + 1];
    for (int i = 0; i < 3; ++i)
        if (!ReadField(data, n, &pos, false, false, skip, 0)) return false;
    // The title: up to the fourth separator; "\r\n" written out starts a line.
    const int start = pos;
    while (pos < n && data[pos] != kFS) ++pos;
    if (pos >= n) return false;
    const int end = pos++;
    int line = 0, from = start;
    for (int i = start; i <= end && line < SEL_MAX_TITLE_LINES; ++i) {
        const bool brk = i + 4 <= end && std::memcmp(data + i, "\\r\\n", 4) == 0;
        if (i == end || brk) {
            char raw[256];
            const int len = std::min(i - from, static_cast<int>(sizeof raw) - 1);
            std::memcpy(raw, data + from, static_cast<size_t>(len));
            raw[len] = '\0';
            SYS_CopyEucKr(q->title[line++], raw, std::min(len, static_cast<int>(SEL_CRC_TITLE_MAX)));
            if (brk) {
                i += 3;
                from = i + 1;
            }
        }
    }
    q->titleLines = line;
    if (pos >= n || data[pos] == 0) return false;
    q->count = std::min(static_cast<int>(data[pos]), static_cast<int>(SEL_MAX_ANSWERS));
    ++pos;
    if (pos >= n || data[pos] != kFS) return false;
    return ReadAnswers(data, n, pos + 1, q->count, SEL_CRC_LABEL_MAX, q);
}

int SEL_CrcButtonOfAnswer(int count, int answer) {
    if (answer < 1 || answer > count) return 0;
    switch (count) {
        case 2: return answer + 4;
        case 3:
        case 4: return answer + 2;
        default: return answer;
    }
}

int SEL_CrcAnswerOfButton(int count, int button) {
    for (int a = 1; a <= count; ++a)
        if (SEL_CrcButtonOfAnswer(count, a) == button) return a;
    return 0;
}

void SEL_CreateWindow() {
    if (g_Sel.window) return;
    g_Sel.window = UI_Window__Create("SEL_Window");
    if (const UI_LayoutItem* bg = RES_GetItem(kScreen, 0)) g_Sel.background = UI_Image__Load(bg->image1);
    UI_Window__DrawImage(g_Sel.window, g_Sel.background, nullptr);
    for (int i = 0; i < SEL_MAX_ANSWERS; ++i) {
        g_Sel.buttons[i] = SCR_CreateItemButton(g_Sel.window, kScreen, kFirstButtonItem + i, OnButton, 2);
        UI_Button__SetEnabled(g_Sel.buttons[i], 0);
    }
    g_Sel.result = -1;
}

void SEL_DestroyWindow() {
    for (UI_Button*& b : g_Sel.buttons) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Image__Free(g_Sel.background);
    g_Sel.background = nullptr;
    UI_Window__Destroy(g_Sel.window);
    g_Sel.window = nullptr;
}

int SEL_RunLrc(int length, const uint8_t* data, uint8_t* out) {
    SEL_Question q;
    if (!out || !SEL_ParseLrc(length, data, &q) || !g_Sel.window) return -1;
    const int timer = ShowQuestion(q, false);
    const bool interrupted = WaitChoice(kLrcStepMs);
    if (timer) UI_Timer__Remove(timer);
    if (interrupted) {
        UI_Window__Show(g_Sel.window, 0);
        return SEL_INTERRUPTED;
    }
    Sound_Request(SND_DING);
    UI_Window__Show(g_Sel.window, 0);
    out[0] = static_cast<uint8_t>(g_Sel.result.load());
    return 1;
}

int SEL_RunCrc(int length, const uint8_t* data, uint8_t* out) {
    SEL_Question q;
    if (!out || !SEL_ParseCrc(length, data, &q) || !g_Sel.window) return -1;
    const int timer = ShowQuestion(q, true);
    const bool interrupted = WaitChoice(kCrcStepMs);
    if (timer) UI_Timer__Remove(timer);
    // POS data before a choice counts as no choice, whatever the count.
    const int button = interrupted ? 0 : g_Sel.result.load();
    Sound_Request(SND_DING);
    UI_Window__Show(g_Sel.window, 0);
    out[0] = static_cast<uint8_t>(SEL_CrcAnswerOfButton(g_Sel.count, button));
    return 1;
}
