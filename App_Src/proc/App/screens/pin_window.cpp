// The password keypad (see pin_window.h).
#include "screens/pin_window.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "prim_crypto.h"
#include "screens/entry_title.h"
#include "screens/idle_window.h"
#include "screens/pos_entry_reader.h"
#include "sound.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

// Layout screen of the password keypad; NUM_Window also takes its hidden digit pictures from this
// screen.
constexpr int kScreen = 210;
// Items 210..223, one per keyed position; they only show how many digits are in.
constexpr int kIndicators = 14;
// Buttons are made for items 310..322, so the cancel key is on screen but enabled only with
// cancelEnabled.
constexpr int kKeys = 13;             // 310..318 digits 1..9, 319 digit 0, 320 Enter, 321 backspace, 322 cancel
constexpr int kEnter = 320, kBackspace = 321, kCancel = 322;

// Password keypad record: the window, its settings and the running entry.
struct PinKeypad {
    UI_Window* window = nullptr;
    SDL_Surface* background = nullptr;
    UI_Button* indicators[kIndicators] = {};
    UI_Button* keys[kKeys] = {};
    EntryTitles titles;

    // Settings (persist between runs).
    int timeoutSeconds = 30;          // 0 or less: no time limit
    // PIN_SetLengths accepts only 1 and up, so 0 comes only from the default and
    // PIN_GetServicePassword.
    int minLength = 0;
    int maxLength = 6;
    // Both entry points below set it to 0 before showing the keypad.
    int cancelEnabled = 0;

    // Running entry. The digits are changed by the key handlers (UI thread)
    // and read by the run loop; the mutex keeps them whole.
    std::mutex digitsMutex;
    char digits[PIN_MAX_DIGITS];
    int length = 0;
    std::atomic<int> endFlag{0};      // 0 running, 1 done, 2 cancel key
    std::atomic<int> running{0};
    std::atomic<int> timer{0};        // time-limit timer
};

PinKeypad g_pin;
PosEntryReader g_pinReader;

// Null when the item is missing or not present in the skin.
SDL_Surface* LoadItemImage(int screen, int item, int which) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    if (!it || !RES_IsPresent(it)) return nullptr;
    return UI_Image__Load(which == 1 ? it->image1 : it->image2);
}

// Expiry ends as Enter would, but even under minLength the digits keyed so far are returned.
void TimeLimitExpired(void*) {
    g_pin.timer = 0;
    g_pin.endFlag = 1;
}

void RestartTimeLimit() {
    const int old = g_pin.timer.exchange(0);
    if (old > 0) UI_Timer__Remove(old);
    // Seconds to milliseconds: 30 arms a 30000 ms timer; 0 or less arms none.
    if (g_pin.timeoutSeconds > 0 && g_pin.endFlag == 0)
        g_pin.timer = UI_Timer__Add(static_cast<uint32_t>(g_pin.timeoutSeconds) * 1000, 0, TimeLimitExpired, nullptr);
}

void KeyPressed(UI_Button*) { Sound_Request(SND_DING); }

// Release of a key (UI thread).
void KeyReleased(UI_Button* b) {
    if (g_pin.running == 0 || g_pin.endFlag != 0) return;
    RestartTimeLimit();
    const int id = b->id;
    std::lock_guard<std::mutex> lock(g_pin.digitsMutex);
    if (id >= 310 && id <= 319) {
        // Digits beyond maxLength are ignored.
        if (g_pin.length >= g_pin.maxLength) return;
        // Key id to digit: 315 gives '6', 319 gives '0'.
        const char digit = id == 319 ? '0' : static_cast<char>('1' + (id - 310));
        g_pin.digits[g_pin.length] = digit;
        // Lights the indicator of the position just filled; backspace turns it off again.
        UI_Button__SetState(g_pin.indicators[g_pin.length], 1);
        ++g_pin.length;
    } else if (id == kBackspace) {
        if (g_pin.length == 0) return;
        --g_pin.length;
        g_pin.digits[g_pin.length] = 0;
        UI_Button__SetState(g_pin.indicators[g_pin.length], 0);
    } else if (id == kEnter) {
        // Enter below the minimum is ignored: with minLength 4 and three digits the entry keeps
        // running.
        if (g_pin.length >= g_pin.minLength) g_pin.endFlag = 1;
    } else if (id == kCancel) {
        if (g_pin.cancelEnabled == 1) g_pin.endFlag = 2;
    }
}

// Steps 1..6 of showing the keypad.
void ShowKeypad(const char* title) {
    Sound_Request(SND_START);
    if (g_pin.background) UI_Window__DrawImage(g_pin.window, g_pin.background, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_pin.digitsMutex);
        std::memset(g_pin.digits, 0, sizeof g_pin.digits);
        g_pin.length = 0;
    }
    g_pin.endFlag = 0;
    EntryTitle_Start(&g_pin.titles, title);
    for (UI_Button* ind : g_pin.indicators) UI_Button__SetState(ind, 0);
    for (UI_Button* key : g_pin.keys) {
        if (!key) continue;
        // The cancel key is disabled unless cancel is enabled; all other keys are enabled and
        // reset to state 0.
        const bool shown = key->id != kCancel || g_pin.cancelEnabled == 1;
        UI_Button__SetEnabled(key, shown ? 1 : 0);
        if (shown) UI_Button__SetState(key, 0);
    }
    // Running is set last, after the digits and end flag are reset, so a key arriving early is
    // dropped rather than applied to old state.
    g_pin.running = 1;
    RestartTimeLimit();
    UI_Window__Show(g_pin.window, 1);
}

// Copies the digits, ends the run and goes back to the previous window.
int EndEntry(char* out, int code) {
    g_pin.running = 0;
    EntryTitle_Stop(&g_pin.titles);
    const int t = g_pin.timer.exchange(0);
    if (t > 0) UI_Timer__Remove(t);
    UI_Window__Show(g_pin.window, 0);
    std::lock_guard<std::mutex> lock(g_pin.digitsMutex);
    int n = 0;
    // Digits are copied only when no code ended the entry; otherwise out is an empty string.
    if (code == 0 && out) {
        n = g_pin.length;
        std::memcpy(out, g_pin.digits, static_cast<size_t>(n));
        out[n] = 0;
    } else if (out) {
        out[0] = 0;
    }
    // The digits are a PIN: not kept beyond the entry.
    PRIM_Wipe(g_pin.digits, sizeof g_pin.digits);
    g_pin.length = 0;
    return code == 0 ? n : code;
}

// What a POS item does to a running password entry: 0 = nothing, 1 = end
// now with the digits, or a negative result.
int PosItemResult(const PosEntryItem& it) {
    // Only LRC frames matter; an F7 6 frame taken from the pending frames counts as cancel, one
    // read during the entry as abort.
    if (it.kind != POS_ENTRY_LRC) return 0;  // CRC frames (0x31 too) are ignored
    if (it.code == 0xA0) return ENTRY_POS_CANCEL;
    if (it.code == 0xF1 && it.sub == 3) return ENTRY_POS_CANCEL;
    if (it.code == 0xF7 && it.sub == 6) return it.fromPending ? ENTRY_POS_CANCEL : ENTRY_POS_ABORT;
    if (it.code == 0xF7 && it.sub == 11) return ENTRY_POS_STOP;
    if (it.code == 0xF7 && it.sub == 12) return 1;
    return 0;
}

}  // namespace

void PIN_CreateWindow() {
    // Created only once; a second call keeps the existing window.
    if (g_pin.window) return;
    g_pin.window = UI_Window__Create("PIN_Window");
    if (!g_pin.window) return;
    g_pin.background = LoadItemImage(kScreen, 0, 1);
    if (g_pin.background) UI_Window__DrawImage(g_pin.window, g_pin.background, nullptr);
    g_pin.titles.window = g_pin.window;
    g_pin.titles.bar = LoadItemImage(kScreen, 323, 1);
    if (const UI_LayoutItem* r = RES_GetItem(kScreen, 110)) g_pin.titles.rect = UI_Rect{r->x, r->y, r->w, r->h};
    EntryTitle_DrawEucKr(g_pin.window, &g_pin.titles.rect, kEntryDefaultTitle, UI_RGB(255, 255, 255),
                         UI_ALIGN_CENTER);
    for (int i = 0; i < kIndicators; ++i) {
        const UI_LayoutItem* it = RES_GetItem(kScreen, 210 + i);
        if (!it || !RES_IsPresent(it)) continue;
        const UI_Rect area{it->x, it->y, it->w, it->h};
        UI_Button* b = UI_Button__Create(g_pin.window, it->id, 0, &area);
        if (!b) continue;
        UI_Button__LoadImage(b, 0, it->image1);
        UI_Button__LoadImage(b, 1, it->image2);
        // Indicators are disabled so touches pass them by; KeyReleased changes only their drawn
        // state.
        UI_Button__SetEnabled(b, 0);
        UI_Button__SetState(b, 0);
        g_pin.indicators[i] = b;
    }
    for (int i = 0; i < kKeys; ++i) {
        const UI_LayoutItem* it = RES_GetItem(kScreen, 310 + i);
        if (!it || !RES_IsPresent(it)) continue;
        const UI_Rect area{it->x, it->y, it->w, it->h};
        // The button id is the item number, which KeyReleased decodes.
        UI_Button* b = UI_Button__Create(g_pin.window, 310 + i, 0, &area);
        if (!b) continue;
        UI_Button__LoadImage(b, 0, it->image1);
        UI_Button__LoadImage(b, 1, it->image2);
        UI_Button__SetReleaseHandler(b, KeyReleased);
        UI_Button__SetPressHandler(b, KeyPressed);
        UI_Button__SetState(b, 0);
        g_pin.keys[i] = b;
    }
}

void PIN_DestroyWindow() {
    if (!g_pin.window) return;
    for (UI_Button*& b : g_pin.indicators) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    for (UI_Button*& b : g_pin.keys) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Image__Free(g_pin.background);
    UI_Image__Free(g_pin.titles.bar);
    g_pin.background = g_pin.titles.bar = nullptr;
    UI_Window__Destroy(g_pin.window);
    g_pin.window = nullptr;
}

UI_Window* PIN_GetWindow() { return g_pin.window; }

void PIN_SetLengths(int minLength, int maxLength) {
    // Each bound is checked alone; a value out of range keeps the previous one.
    if (minLength >= 1 && minLength <= PIN_MAX_DIGITS) g_pin.minLength = minLength;
    if (maxLength >= 1 && maxLength <= PIN_MAX_DIGITS) g_pin.maxLength = maxLength;
}

// Taken as is; 0 or less turns the time limit off for the next runs.
void PIN_SetTimeout(int seconds) { g_pin.timeoutSeconds = seconds; }

void PIN_SetTitles(const char* title1, int len1, const char* title2, int len2) {
    EntryTitle_Set(&g_pin.titles, title1, len1, title2, len2);
}

int PIN_GetPassword(const char* title, char* out) {
    if (!g_pin.window) return 0;
    g_pin.cancelEnabled = 0;
    // Reset before showing so earlier frames are not taken for this entry's commands.
    PosEntry_Reset(&g_pinReader, false);
    ShowKeypad(title);
    // Frames that came behind the request are looked at first.
    PosEntry_TakePending(&g_pinReader);
    int code = 0;
    while (g_pin.endFlag == 0 && code == 0) {
        PosEntryItem it = PosEntry_Next(&g_pinReader);
        if (it.kind == POS_ENTRY_NONE) {
            if (UI_System__IsQuit()) break;
            // Wakes at once when the POS sends; otherwise looks at the end flag every 10 ms.
            PosEntry_ReadPort(&g_pinReader, 10);
            continue;
        }
        const int r = PosItemResult(it);
        if (r == 1) break;  // F7 12: the digits keyed so far
        code = r;
    }
    const int flag = g_pin.endFlag;
    // The cancel key's flag 2 becomes the result 2; flag 1 keeps code 0 and returns the digits.
    if (code == 0 && flag == 2) code = 2;
    return EndEntry(out, code);
}

// Reads no POS frames: waits on keys, the time limit or UI quit, then returns the digit count and
// shows the idle screen. It sets the lengths to 0..6, and they stay so for later PIN_GetPassword
// runs.
int PIN_GetServicePassword(const char* title, char* out) {
    if (!g_pin.window) return 0;
    g_pin.cancelEnabled = 0;
    g_pin.minLength = 0;
    g_pin.maxLength = 6;
    ShowKeypad(title);
    while (g_pin.endFlag == 0 && !UI_System__IsQuit()) SYS_Sleep(10);
    const int n = EndEntry(out, 0);
    IDLE_ShowWindow(1);
    return n;
}

// Read under the mutex so the count matches the digits being edited.
int PIN_GetKeyedCount() {
    std::lock_guard<std::mutex> lock(g_pin.digitsMutex);
    return g_pin.length;
}

int PIN_IsRunning() { return g_pin.running.load(); }
