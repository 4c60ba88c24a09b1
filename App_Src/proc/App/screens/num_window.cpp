// The number keypad (see num_window.h).
#include "screens/num_window.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "prim_crypto.h"
#include "screens/entry_title.h"
#include "screens/pin_window.h"
#include "screens/pos_entry_reader.h"
#include "sound.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

// Layout screen of the keypad; every key, box and picture item below is looked up on it, except
// the hidden pictures.
constexpr int kScreen = 220;
// MakeKey is called for items 310..321 only, so cancel (322) gets no on-screen button and can come
// only from keyboard code 12.
constexpr int kKeys = 12;             // 310..318 digits 1..9, 319 digit 0, 320 Enter, 321 backspace
constexpr int kEnter = 320, kBackspace = 321, kCancel = 322, kShortcut = 331;
// Each accepted key re-arms it, so the entry ends 30 s after the last key, not after the start.
constexpr int kTimeLimitMs = 30000;   // fixed

// Number keypad record: the window, its pictures, settings and the running entry.
struct NumKeypad {
    UI_Window* window = nullptr;
    SDL_Surface* background = nullptr;
    SDL_Surface* emptyBox = nullptr;         // item 220/210's first picture
    SDL_Surface* digitPicture[10] = {};      // 220/410..419
    SDL_Surface* hiddenPicture[10] = {};     // 210/210..219, second picture
    UI_Rect boxes[NUM_MAX_DIGITS] = {};      // 220/210..225
    UI_Button* keys[kKeys] = {};
    UI_Button* shortcut = nullptr;           // "010"
    UI_KeyHandler* keyboard = nullptr;       // attached during a run
    EntryTitles titles;

    // The next three settings are kept between runs; NUM_GetInput does not reset them.
    int maxLength = NUM_MAX_DIGITS;
    int mask = 1;
    int shortcutOn = 0;

    std::mutex digitsMutex;
    char digits[NUM_MAX_DIGITS];
    int length = 0;
    // Written by key handlers (UI thread) and the timer callback, polled by NUM_GetInput; a value
    // of 1 returns the digits keyed so far.
    std::atomic<int> endFlag{0};             // 0 running, 1 done, -99 cancel
    std::atomic<int> running{0};
    // Id of the armed time-limit timer, 0 when none is armed.
    std::atomic<int> timer{0};
};

NumKeypad g_num;
PosEntryReader g_numReader;

// A which of 1 takes the item's first picture and any other value takes its second; a missing item
// gives null.
SDL_Surface* LoadItemImage(int screen, int item, int which) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    if (!it) return nullptr;
    return UI_Image__Load(which == 1 ? it->image1 : it->image2);
}

// Expiry acts as Enter: with "123" keyed, NUM_GetInput returns 3 and the digits.
void TimeLimitExpired(void*) {
    g_num.timer = 0;
    g_num.endFlag = 1;
}

void RestartTimeLimit() {
    // The exchange takes the id exactly once, so this path and EndEntry never both remove the same
    // timer.
    const int old = g_num.timer.exchange(0);
    if (old > 0) UI_Timer__Remove(old);
    // No new timer once the entry has ended, so an end flag already set is not followed by a stray
    // expiry.
    if (g_num.endFlag == 0) g_num.timer = UI_Timer__Add(kTimeLimitMs, 0, TimeLimitExpired, nullptr);
}

void DrawBox(int index, SDL_Surface* picture) {
    // Out-of-range boxes and pictures that failed to load are skipped rather than drawn.
    if (index < 0 || index >= NUM_MAX_DIGITS || !picture) return;
    UI_Window__DrawImage(g_num.window, picture, &g_num.boxes[index]);
}

// One key, from a button, the keyboard or the "010" key (UI thread).
void HandleKey(int id) {
    // Keys outside a run, or after Enter, cancel or expiry, are dropped.
    if (g_num.running == 0 || g_num.endFlag != 0) return;
    RestartTimeLimit();
    std::lock_guard<std::mutex> lock(g_num.digitsMutex);
    if (id >= 310 && id <= 319) {
        // Digits beyond maxLength are ignored; with maxLength 0 no digit is taken.
        if (g_num.length >= g_num.maxLength) return;
        // Key id to digit: 315 gives 6, 310 gives 1, 319 gives 0.
        const int d = id == 319 ? 0 : id - 310 + 1;
        g_num.digits[g_num.length] = static_cast<char>('0' + d);
        DrawBox(g_num.length, g_num.digitPicture[d]);
        // In mask mode the newest digit stays readable and the one before it turns to its hidden
        // picture: keying 4 then 7 shows 4 in box 0, then hidden-4 in box 0 and 7 in box 1.
        if (g_num.mask == 1 && g_num.length > 0) {
            const int prev = g_num.digits[g_num.length - 1] - '0';
            DrawBox(g_num.length - 1, g_num.hiddenPicture[prev]);
        }
        ++g_num.length;
    } else if (id == kBackspace) {
        // Backspace on an empty entry does nothing; otherwise the last box goes back to the empty
        // picture.
        if (g_num.length == 0) return;
        --g_num.length;
        g_num.digits[g_num.length] = 0;
        DrawBox(g_num.length, g_num.emptyBox);
    } else if (id == kEnter) {
        // Enter checks no minimum length; zero digits is a valid result.
        g_num.endFlag = 1;
    } else if (id == kCancel) {
        g_num.endFlag = NUM_CANCELLED;
    }
}

void KeyPressed(UI_Button*) { Sound_Request(SND_DING); }
void KeyReleased(UI_Button* b) { HandleKey(b->id); }

// Three separate keys, each bound by maxLength: with one free box only "0" is added.
void ShortcutReleased(UI_Button*) {
    Sound_Request(SND_DING);
    HandleKey(319);  // 0
    HandleKey(310);  // 1
    HandleKey(319);  // 0
}

// Keyboard codes 8, 12 and 13 map to backspace, cancel and Enter; other codes are ignored without
// a sound.
void KeyboardDown(int key) {
    int id = 0;
    if (key == 8) id = kBackspace;
    else if (key == 12) id = kCancel;
    else if (key == 13) id = kEnter;
    else if (key >= '1' && key <= '9') id = 310 + (key - '1');
    else if (key == '0') id = 319;
    if (id == 0) return;
    Sound_Request(SND_DING);
    HandleKey(id);
}

// Digits are cleared and endFlag reset before running is set, so a key arriving meanwhile cannot
// act on the previous entry; the timer is armed after endFlag is 0 because RestartTimeLimit arms
// only then.
void ShowKeypad(const char* title) {
    Sound_Request(SND_START);
    if (g_num.background) UI_Window__DrawImage(g_num.window, g_num.background, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_num.digitsMutex);
        std::memset(g_num.digits, 0, sizeof g_num.digits);
        g_num.length = 0;
    }
    g_num.endFlag = 0;
    EntryTitle_Start(&g_num.titles, title);
    // The "010" key is enabled per run from the NUMTYPE setting, not at creation.
    if (g_num.shortcut) {
        UI_Button__SetEnabled(g_num.shortcut, g_num.shortcutOn == 1 ? 1 : 0);
        if (g_num.shortcutOn == 1) UI_Button__SetState(g_num.shortcut, 0);
    }
    for (UI_Button* key : g_num.keys)
        if (key) UI_Button__SetState(key, 0);
    g_num.running = 1;
    RestartTimeLimit();
    // A keyboard listener exists only during a run; EndEntry destroys it.
    g_num.keyboard = UI_KeyHandler__Create(g_num.window);
    UI_KeyHandler__SetKeyDown(g_num.keyboard, KeyboardDown);
    UI_Window__Show(g_num.window, 1);
}

// Clears running first so late keys are dropped, then stops the timer and listener, hides the
// window and copies the digits under the mutex; out needs room for length plus a NUL
// (NUM_OUT_SIZE).
int EndEntry(char* out, int code) {
    g_num.running = 0;
    EntryTitle_Stop(&g_num.titles);
    const int t = g_num.timer.exchange(0);
    if (t > 0) UI_Timer__Remove(t);
    UI_KeyHandler__Destroy(g_num.keyboard);
    g_num.keyboard = nullptr;
    UI_Window__Show(g_num.window, 0);
    std::lock_guard<std::mutex> lock(g_num.digitsMutex);
    int n = 0;
    if (out) {
        if (code == 0) {
            n = g_num.length;
            std::memcpy(out, g_num.digits, static_cast<size_t>(n));
        }
        // On any non-zero code out becomes an empty string.
        out[n] = 0;
    }
    // The digits are wiped after every run, successful or not.
    PRIM_Wipe(g_num.digits, sizeof g_num.digits);
    g_num.length = 0;
    return code == 0 ? n : code;
}

// Maps a POS item to 0 (keep going), 1 (end with the digits keyed so far) or a negative ENTRY_POS_
// result; a CRC frame ends the entry only with code 0x31.
int PosItemResult(const PosEntryItem& it) {
    if (it.kind == POS_ENTRY_CRC) return it.code == 0x31 ? ENTRY_POS_CANCEL : 0;
    if (it.kind != POS_ENTRY_LRC) return 0;
    if (it.code == 0xA0) return ENTRY_POS_CANCEL;
    if (it.code == 0xF1 && it.sub == 3) return ENTRY_POS_CANCEL;
    if (it.code == 0xF7 && it.sub == 6) return ENTRY_POS_ABORT;
    if (it.code == 0xF7 && it.sub == 11) return ENTRY_POS_STOP;
    if (it.code == 0xF7 && it.sub == 12) return 1;
    return 0;
}

// Null when the item is absent; the button's id is the item number, which HandleKey decodes.
UI_Button* MakeKey(int item, UI_ButtonHandler release) {
    const UI_LayoutItem* it = RES_GetItem(kScreen, item);
    if (!it || !RES_IsPresent(it)) return nullptr;
    const UI_Rect area{it->x, it->y, it->w, it->h};
    UI_Button* b = UI_Button__Create(g_num.window, item, 0, &area);
    if (!b) return nullptr;
    UI_Button__LoadImage(b, 0, it->image1);
    UI_Button__LoadImage(b, 1, it->image2);
    UI_Button__SetReleaseHandler(b, release);
    UI_Button__SetPressHandler(b, KeyPressed);
    UI_Button__SetState(b, 0);
    return b;
}

}  // namespace

void NUM_CreateWindow() {
    // Created only once; a second call keeps the existing window.
    if (g_num.window) return;
    g_num.window = UI_Window__Create("NUM_Window");
    if (!g_num.window) return;
    g_num.background = LoadItemImage(kScreen, 0, 1);
    if (g_num.background) UI_Window__DrawImage(g_num.window, g_num.background, nullptr);
    g_num.titles.window = g_num.window;
    g_num.titles.bar = LoadItemImage(kScreen, 420, 1);
    if (const UI_LayoutItem* r = RES_GetItem(kScreen, 110)) g_num.titles.rect = UI_Rect{r->x, r->y, r->w, r->h};
    EntryTitle_DrawEucKr(g_num.window, &g_num.titles.rect, kEntryDefaultTitle, UI_RGB(0, 0, 0), UI_ALIGN_CENTER);
    g_num.emptyBox = LoadItemImage(kScreen, 210, 1);
    for (int d = 0; d < 10; ++d) {
        g_num.digitPicture[d] = LoadItemImage(kScreen, 410 + d, 1);
        // Hidden digit pictures come from layout screen 210, items 210..219, second picture.
        g_num.hiddenPicture[d] = LoadItemImage(210, 210 + d, 2);
    }
    for (int i = 0; i < NUM_MAX_DIGITS; ++i)
        if (const UI_LayoutItem* it = RES_GetItem(kScreen, 210 + i)) g_num.boxes[i] = UI_Rect{it->x, it->y, it->w, it->h};
    for (int i = 0; i < kKeys; ++i) g_num.keys[i] = MakeKey(310 + i, KeyReleased);
    g_num.shortcut = MakeKey(kShortcut, ShortcutReleased);
    // Starts disabled; ShowKeypad enables it per run.
    if (g_num.shortcut) UI_Button__SetEnabled(g_num.shortcut, 0);
}

void NUM_DestroyWindow() {
    if (!g_num.window) return;
    for (UI_Button*& b : g_num.keys) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Button__Destroy(g_num.shortcut);
    g_num.shortcut = nullptr;
    UI_Image__Free(g_num.background);
    UI_Image__Free(g_num.titles.bar);
    UI_Image__Free(g_num.emptyBox);
    g_num.background = g_num.titles.bar = g_num.emptyBox = nullptr;
    for (int d = 0; d < 10; ++d) {
        UI_Image__Free(g_num.digitPicture[d]);
        UI_Image__Free(g_num.hiddenPicture[d]);
        g_num.digitPicture[d] = g_num.hiddenPicture[d] = nullptr;
    }
    UI_Window__Destroy(g_num.window);
    g_num.window = nullptr;
}

UI_Window* NUM_GetWindow() { return g_num.window; }

void NUM_SetMaxLength(int n) {
    // Values outside 0..16 are ignored and the previous maximum stays.
    if (n >= 0 && n <= NUM_MAX_DIGITS) g_num.maxLength = n;
}
// Only 1 masks; any other value shows all digits.
void NUM_SetMask(int mode) { g_num.mask = mode; }
void NUM_SetShortcutKey(int on) { g_num.shortcutOn = on; }
void NUM_SetTitles(const char* title1, int len1, const char* title2, int len2) {
    EntryTitle_Set(&g_num.titles, title1, len1, title2, len2);
}

int NUM_GetInput(const char* title, char* out) {
    if (!g_num.window) return 0;
    // The reader is reset before the keypad shows, so frames from earlier are not taken as
    // commands of this entry.
    PosEntry_Reset(&g_numReader, false);
    ShowKeypad(title);
    int code = 0;
    // Ends on the end flag or a POS result; on UI quit the loop breaks with code 0 and the digits
    // keyed so far are returned.
    while (g_num.endFlag == 0 && code == 0) {
        PosEntryItem it = PosEntry_Next(&g_numReader);
        if (it.kind == POS_ENTRY_NONE) {
            if (UI_System__IsQuit()) break;
            PosEntry_ReadPort(&g_numReader, 10);
            continue;
        }
        const int r = PosItemResult(it);
        if (r == 1) break;
        code = r;
    }
    // A cancel from the keyboard becomes the result; Enter or expiry (flag 1) keeps code 0 and
    // returns the digits.
    if (code == 0 && g_num.endFlag == NUM_CANCELLED) code = NUM_CANCELLED;
    return EndEntry(out, code);
}

int NUM_GetKeyedCount() {
    std::lock_guard<std::mutex> lock(g_num.digitsMutex);
    return g_num.length;
}

int NUM_IsRunning() { return g_num.running.load(); }
