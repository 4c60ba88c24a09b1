// Settings screens (see settings_screens.h).
#include "settings/settings_screens.h"

#include <SDL/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "platform.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "sound.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

// Hooks set from outside this file. Every caller here checks its hook for null first, so an unset
// hook makes its button do nothing beyond the press handling.
CFG_Hooks g_CfgHooks;

namespace {

const UI_Color kWhite = UI_RGB(255, 255, 255);
// Drawn at the bottom of the detailed and line screens by DrawNote.
constexpr const char* kRebootNote = "* 환경 적용을 위해서 재부팅을 해주세요";

// An option button: its picture shows the current option; each press moves
// to the next option (wrapping) and writes its value into the setting.
struct Option {
    // The setting this button edits. OnOption writes into it, and OptionIndex finds the position
    // whose value equals it.
    int* field;
    std::vector<int> values;  // value of each position
    std::vector<int> items;   // layout item of each position's picture
    // Layout screen the position pictures are looked up in; AddOption sets it to the owning
    // Screen's layout.
    int screen;
    // Null when the first position's layout item is absent or the button could not be made.
    // DrawOption then does nothing, but the Option is still kept in the list.
    UI_Button* button;
};

// One settings window, with its layout number, inactivity timeout and the buttons and options
// built on it. The six instances below are file-level and are reused on every show.
struct Screen {
    Screen(const char* n, int l, uint32_t ms, int ding) : name(n), layout(l), inactivityMs(ms), playsDing(ding) {}
    const char* name;
    int layout;
    uint32_t inactivityMs;
    int playsDing;                  // button presses play DING.WAV
    UI_Window* window = nullptr;
    std::vector<UI_Button*> buttons;
    std::vector<Option> options;
    // Id of the running inactivity timer, or 0 when none. It is atomic because the UI timer and
    // shows from other threads both touch it.
    std::atomic<int> timer{0};
    // Set to 1 by the first press after Present. OnInactive then leaves the screen where it is.
    std::atomic<int> pressed{0};
};

// The information screen waits 20 s before going idle and the others wait 10 s. Only the last four
// play the press sound.
Screen g_info{"CFG_Window", 510, 20000, 0};
Screen g_volume{"CFG_SETVOL_Window", 530, 10000, 0};
Screen g_detail{"CFG_DETAIL1_Window", 550, 10000, 1};
Screen g_comm{"CFG_COMM_Window", 560, 10000, 1};
Screen g_additional{"CFG_ADDITIONAL_Window", 590, 10000, 1};
Screen g_rotation{"CFG_Rotation_Window", 650, 10000, 1};
// Order searched by ScreenOf, CFG_DestroyWindows and CFG_ToggleLocked.
Screen* const kScreens[] = {&g_info, &g_volume, &g_detail, &g_comm, &g_additional, &g_rotation};

// EUC-KR copy of a text of this file (the message screen takes EUC-KR).
std::string EucKr(const char* utf8) {
    char out[256];
    // One byte of out is left spare. When nothing is converted (n <= 0), the UTF-8 text is
    // returned unchanged.
    int n = __ConvertCharEncode("UTF-8", "EUC-KR", utf8, static_cast<int>(std::strlen(utf8)), out, sizeof out - 1);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string(utf8);
}

const UI_LayoutItem* Item(int screen, int item) {
    // Absent items are reported as null, so callers treat them exactly like missing ones.
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    return it && RES_IsPresent(it) ? it : nullptr;
}

UI_Rect RectOf(const UI_LayoutItem* it) { return UI_Rect{it->x, it->y, it->w, it->h}; }

void DrawItemImage(UI_Window* w, int screen, int item, bool first) {
    const UI_LayoutItem* it = Item(screen, item);
    if (!it) return;
    // first picks image1 (normal or chosen picture), otherwise image2. An empty path draws
    // nothing.
    const char* path = first ? it->image1 : it->image2;
    if (!path[0]) return;
    UI_Rect r = RectOf(it);
    UI_Window__DrawImageFromFile(w, path, &r);
}

void DrawBackground(Screen& s) {
    // The background is item 0 of the screen's layout. It is filled black when that item has no
    // picture.
    const UI_LayoutItem* bg = Item(s.layout, 0);
    if (bg && bg->image1[0]) UI_Window__DrawImageFromFile(s.window, bg->image1, nullptr);
    else UI_Window__FillRect(s.window, nullptr, UI_RGB(0, 0, 0));
}

void StopTimer(Screen& s) {
    // Takes the id and zeroes it in one step, so two concurrent stops remove the timer only once.
    int id = s.timer.exchange(0);
    if (id) UI_Timer__Remove(id);
}

void OnInactive(UI_Window*, SDL_Event* event) {
    // The Screen passed to UI_Timer__AddOnUI in StartTimer comes back in data2.
    auto* s = static_cast<Screen*>(event->user.data2);
    // The timer has fired, so its id is forgotten rather than removed.
    s->timer = 0;
    // Goes idle only when nothing was pressed and this screen is still current. A timer outliving
    // its screen therefore does nothing.
    if (!s->pressed && UI_Window__IsCurrent(s->window)) IDLE_ShowWindow(1);
}

void StartTimer(Screen& s) {
    StopTimer(s);
    // Each presentation restarts the timeout from zero and clears the press flag.
    s.pressed = 0;
    s.timer = UI_Timer__AddOnUI(s.inactivityMs, 0, OnInactive, &s);
}

// The first press of a screen cancels its inactivity timer.
void NotePress(Screen& s) {
    s.pressed = 1;
    StopTimer(s);
    if (s.playsDing) Sound_Request(1);
}

Screen& ScreenOf(UI_Button* b) {
    // Matches the button's window against each screen. A button of no known window falls back to
    // the information screen.
    for (Screen* s : kScreens)
        if (s->window == b->window) return *s;
    return g_info;
}

UI_Button* AddButton(Screen& s, int item, UI_ButtonHandler fn) {
    const UI_LayoutItem* it = Item(s.layout, item);
    if (!it) return nullptr;  // a missing layout item removes its button
    UI_Rect r = RectOf(it);
    // The button id is the layout item number, which OnDetailButton, OnAdditionalButton and
    // OnRotationButton switch on.
    UI_Button* b = UI_Button__Create(s.window, item, 0, &r);
    if (!b) return nullptr;
    if (it->image1[0]) UI_Button__LoadImage(b, 0, it->image1);
    if (it->image2[0]) UI_Button__LoadImage(b, 1, it->image2);
    UI_Button__SetReleaseHandler(b, fn);
    UI_Button__SetState(b, 0);
    s.buttons.push_back(b);
    return b;
}

int OptionIndex(const Option& o) {
    // A setting whose value is not in the list shows position 0's picture. OnOption then moves it
    // to position 1.
    for (size_t i = 0; i < o.values.size(); ++i)
        if (o.values[i] == *o.field) return static_cast<int>(i);
    return 0;
}

void DrawOption(Option& o) {
    if (!o.button) return;
    // Reloads the pictures of the current position's item, so one button shows every option in
    // turn. Example: cardWait 3 gives position 3, so item 614.
    const UI_LayoutItem* it = Item(o.screen, o.items[static_cast<size_t>(OptionIndex(o))]);
    if (!it) return;
    if (it->image1[0]) UI_Button__LoadImage(o.button, 0, it->image1);
    if (it->image2[0]) UI_Button__LoadImage(o.button, 1, it->image2);
    UI_Button__SetState(o.button, 0);
}

void OnOption(UI_Button* b) {
    Screen& s = ScreenOf(b);
    NotePress(s);
    for (Option& o : s.options) {
        if (o.button != b) continue;
        // Wraps to the first position. Example: commSpeed 4 of five values becomes 0.
        size_t next = (static_cast<size_t>(OptionIndex(o)) + 1) % o.values.size();
        *o.field = o.values[next];
        DrawOption(o);
    }
}

void AddOption(Screen& s, int* field, std::vector<int> values, std::vector<int> items) {
    // The button keeps the rect of the first position's item; DrawOption later only swaps
    // pictures. No picture is loaded here, because Present draws every option.
    Option o{field, std::move(values), std::move(items), s.layout, nullptr};
    const UI_LayoutItem* it = Item(s.layout, o.items[0]);
    if (it) {
        UI_Rect r = RectOf(it);
        o.button = UI_Button__Create(s.window, o.items[0], 0, &r);
        if (o.button) {
            UI_Button__SetReleaseHandler(o.button, OnOption);
            s.buttons.push_back(o.button);
        }
    }
    s.options.push_back(std::move(o));
}

std::vector<int> Range(int first, int count) {
    std::vector<int> v;
    // Example: Range(511, 3) gives 511, 512, 513.
    for (int i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

bool CreateWindow(Screen& s) {
    // A built window is kept. The background is painted once, here, and later drawing goes over
    // it.
    if (s.window) return true;
    s.window = UI_Window__Create(s.name);
    if (!s.window) return false;
    DrawBackground(s);
    return true;
}

void Present(Screen& s) {
    // Options are redrawn from the current settings on each show, since they may have changed
    // while the screen was hidden.
    for (Option& o : s.options) DrawOption(o);
    StartTimer(s);
    UI_Window__Show(s.window, 1);
}

void Leave(Screen& s) {
    StopTimer(s);
    // Leaving only hides the window; it keeps its buttons for the next show.
    if (s.window) UI_Window__Show(s.window, 0);
}

// Runs fn after ms on a short-lived thread (waits before a reboot must not
// hold the UI thread, which draws the screens meanwhile).
void Later(int ms, void (*fn)()) {
    // ms and fn are captured by value because the detached thread outlives the caller, and nothing
    // waits for it.
    std::thread([ms, fn] {
        SYS_Sleep(static_cast<unsigned>(ms));
        fn();
    }).detach();
}

void Reboot() { PLAT_Reboot(); }

// ---- information screen (510) ------------------------------------------------

void DrawInfoLine(int item, const std::string& text) {
    const UI_LayoutItem* it = Item(510, item);
    if (!it) return;
    UI_Rect r = RectOf(it);
    UI_Window__DrawText(g_info.window, &r, text.c_str(), kWhite, UI_ALIGN_LEFT);
}

void OnInfoVolume(UI_Button*) {
    NotePress(g_info);
    CFG_SETVOL_ShowWindow(1);
}
void OnInfoService(UI_Button*) {
    NotePress(g_info);
    // Hands request 164 to the hook; this does nothing when no hook is set.
    if (g_CfgHooks.postMainRequest) g_CfgHooks.postMainRequest(164);
}
void OnInfoBack(UI_Button*) {
    NotePress(g_info);
    StopTimer(g_info);
    IDLE_ShowWindow(1);
}

void BuildInfo() {
    // Built once, so the identity lines are drawn only at creation. CFG_ShowWindow refreshes just
    // the line description on later shows.
    if (g_info.window || !CreateWindow(g_info)) return;
    const Config& c = g_Config;
    // The identity lines in the screen's small text size, so the longest
    // (the version string) fits its line.
    const int size = UI_System__GetFontSize();
    UI_System__SetFontSize(20);
    // The model line appends "1101" to the configured model.
    DrawInfoLine(111, std::string("모델명 : ") + c.model + "1101");
    DrawInfoLine(112, std::string("시리얼 번호 : ") + c.productNumber);
    DrawInfoLine(113, std::string("OS 버전 : ") + c.kernelVersion);
    DrawInfoLine(114, std::string("SW/TMS/HW 버전 : ") + c.version);
    DrawInfoLine(115, std::string("작성일자 : ") + c.buildDate);
    // Restores the caller's font size so other drawing keeps it.
    UI_System__SetFontSize(size);
    AddButton(g_info, 120, OnInfoVolume);
    AddButton(g_info, 140, OnInfoService);
    AddButton(g_info, 150, OnInfoBack);
}

// ---- volume screen (530) -------------------------------------------------------

struct Column {
    // x0..x1 is the horizontal span ChooseLevel tests. Higher levels lie higher on the screen, at
    // smaller y.
    int x0, x1;
    int firstItem;          // picture of level 0
    int levels;             // number of levels
    int bands[10][2];       // y range of each level, level 0 first
};
// Column 0 is volume, 1 brightness and 2 advertisement wait. Columns 0 and 1 have levels 0..9 and
// column 2 has 0..5, matching the clamps in CFG_SETVOL_ShowWindow. Example: a touch at (300, 150)
// is in column 0's band 139..159, so level 5.
const Column kColumns[3] = {
    {284, 376, 310, 10, {{222, 249}, {201, 221}, {181, 200}, {160, 180}, {139, 159}, {118, 138}, {98, 117}, {78, 97}, {56, 77}, {30, 55}}},
    {195, 282, 410, 10, {{202, 229}, {180, 201}, {160, 179}, {138, 159}, {118, 137}, {97, 117}, {77, 96}, {56, 76}, {35, 55}, {10, 34}}},
    {378, 472, 511, 6, {{173, 203}, {142, 172}, {112, 141}, {82, 111}, {52, 81}, {20, 51}}},
};

struct VolumeState {
    // These are the working values: shown on screen, and already applied for brightness. The
    // opened values are put back on cancel.
    int level[3];     // chosen volume, brightness, advertisement wait
    int opened[3];    // values when the screen opened
    int adTypeOpened;
} g_vol;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void DrawLevel(int column, int level, bool chosen) {
    const Column& c = kColumns[column];
    // Chosen levels use image1; each picture's own rect is flushed right away.
    DrawItemImage(g_volume.window, 530, c.firstItem + level, chosen);
    const UI_LayoutItem* it = Item(530, c.firstItem + level);
    if (it) {
        UI_Rect r = RectOf(it);
        UI_Window__Update(g_volume.window, &r);
    }
}

void DrawColumns() {
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < kColumns[c].levels; ++l) DrawLevel(c, l, l == g_vol.level[c]);
}

void ChooseLevel(int x, int y) {
    for (int c = 0; c < 3; ++c) {
        // The three x spans do not overlap, so a touch falls in at most one column.
        if (x < kColumns[c].x0 || x > kColumns[c].x1) continue;
        int level = CFG_VolumeLevelAt(c, y);
        // A touch outside every band, or on the level already chosen, changes nothing.
        if (level < 0 || level == g_vol.level[c]) return;
        // Only the first change plays the sound and stops the timer; further dragging just
        // repaints.
        if (!g_volume.pressed) NotePress(g_volume);
        DrawLevel(c, g_vol.level[c], false);
        g_vol.level[c] = level;
        DrawLevel(c, level, true);
        // Brightness is applied while dragging. Volume and advertisement wait take effect only on
        // OK.
        if (c == 1) SYS_SetBacklight(level);  // the backlight follows at once
    }
}

void OnVolumeMotion(int buttonState, int x, int y) {
    // Motion counts only with a button held, so dragging a finger moves the choice.
    if (buttonState) ChooseLevel(x, y);
}
void OnVolumeRelease(int x, int y) { ChooseLevel(x, y); }

void ApplyVolume(int volume) {
    // Volume 0 turns the advertisement sound off, and the mixer gets ten times the level. Example:
    // level 7 gives 70.
    if (g_CfgHooks.setAdSound) g_CfgHooks.setAdSound(volume != 0 ? 1 : 0);
    UI_Sound__SetVolume(volume * 10);
}

void OnVolumeOk(UI_Button*) {
    NotePress(g_volume);
    g_Config.lcdBright = g_vol.level[1];
    g_Config.adWait = g_vol.level[2];
    g_Config.soundVolume = g_vol.level[0];
    ApplyVolume(g_Config.soundVolume);
    // Written to both SYSFIG and CONFIG files. adType, changed in place by its option button, is
    // stored with them.
    Config_StoreFile(CONFIG_SYSFIG_PATH);
    Config_StoreFile(CONFIG_CONFIG_PATH);
    StopTimer(g_volume);
    CFG_ShowWindow(1);
}

void OnVolumeCancel(UI_Button*) {
    NotePress(g_volume);
    // Cancel restores all four values saved at open, including adType, and reapplies backlight and
    // volume.
    g_Config.soundVolume = g_vol.opened[0];
    g_Config.lcdBright = g_vol.opened[1];
    g_Config.adWait = g_vol.opened[2];
    g_Config.adType = g_vol.adTypeOpened;
    SYS_SetBacklight(g_Config.lcdBright);
    ApplyVolume(g_Config.soundVolume);
    StopTimer(g_volume);
    CFG_ShowWindow(1);
}

void BuildVolume() {
    if (g_volume.window || !CreateWindow(g_volume)) return;
    // This option writes g_Config.adType directly, which is why its value at open is kept for
    // cancel.
    AddOption(g_volume, &g_Config.adType, {0, 1}, {110, 120});
    AddButton(g_volume, 611, OnVolumeOk);
    AddButton(g_volume, 612, OnVolumeCancel);
    UI_Window__SetMotionHandler(g_volume.window, OnVolumeMotion);
    UI_Window__SetReleaseHandler(g_volume.window, OnVolumeRelease);
}

// ---- detailed screen (550) ------------------------------------------------------

int g_hipassOpened;  // USEHIPASS when the additional screen was entered

void MemoryInitialisation() {
    // The message has no buttons. The reset and reboot follow while it is shown.
    MSG_ShowText(MSG_BUTTONS_NONE, EucKr("메모리 초기화 완료 후").c_str(), EucKr("재부팅 됩니다").c_str());
    // Copies the default calibration, sets COMMSPEED 4, USBTYPE 1,
    // CARDWAIT 1, SIGNCOMPRESS 0, SIGNWAIT 0, ADWAIT 0, LOGOTYPE 0 and
    // stores CONFIG.TXT.
    Config_ResetSettings();
    // The captureless lambda becomes the plain function pointer Later takes; the reboot comes a
    // second later, off the UI thread.
    Later(1000, [] {
        MSG_Hide();
        Reboot();
    });
}

void OnDetailButton(UI_Button* b) {
    NotePress(g_detail);
    switch (b->id) {
        case 111: MemoryInitialisation(); break;
        case 210: CFG_COMM_ShowWindow(1); break;
        case 311:
            if (g_CfgHooks.showCalibration) g_CfgHooks.showCalibration();
            break;
        case 711:
            if (g_CfgHooks.showUpgrade) g_CfgHooks.showUpgrade();
            break;
        case 811:
            // Remembers the hi-pass setting on entry, so leaving the additional screen can tell
            // whether to reboot.
            g_hipassOpened = g_Config.useHipass;
            CFG_ADDITIONAL_ShowWindow(1);
            break;
        case 911:
            // Stores CONFIG.TXT and goes straight to idle instead of returning to another screen.
            Config_StoreFile(CONFIG_CONFIG_PATH);
            Leave(g_detail);
            IDLE_ShowWindow(1);
            break;
        default: break;
    }
}

void DrawNote(Screen& s) {
    // Fixed rect rather than a layout item.
    UI_Rect r{20, 240, 440, 26};
    UI_Window__DrawText(s.window, &r, kRebootNote, kWhite, UI_ALIGN_CENTER);
}

void BuildDetail() {
    if (g_detail.window || !CreateWindow(g_detail)) return;
    // Example: signCompress 2 shows item 513.
    AddOption(g_detail, &g_Config.signCompress, {0, 1, 2}, Range(511, 3));
    AddOption(g_detail, &g_Config.cardWait, {0, 1, 2, 3, 4, 5}, Range(611, 6));
    AddOption(g_detail, &g_Config.logoType, {0, 1}, {901, 902});
    for (int item : {111, 210, 311, 711, 811, 911}) AddButton(g_detail, item, OnDetailButton);
    DrawNote(g_detail);
}

// ---- line screen (560) -------------------------------------------------------------

void OnCommSave(UI_Button*) {
    NotePress(g_comm);
    // Rebuilds the line description shown on the information screen: "USB" or "SERIAL", then the
    // speed Config_LineSpeed gives for the chosen index, cut to the field's size.
    std::snprintf(g_Config.commData, sizeof g_Config.commData, "%s %dbps", g_Config.usbType ? "USB" : "SERIAL",
                  Config_LineSpeed(g_Config.commSpeed));
    // The writer closes the POS port and opens it again with the new line.
    Config_StoreFile(CONFIG_CONFIG_PATH);
    StopTimer(g_comm);
    CFG_DETAIL1_ShowWindow(1);
}

void BuildComm() {
    if (g_comm.window || !CreateWindow(g_comm)) return;
    AddOption(g_comm, &g_Config.usbType, {0, 1}, {211, 212});
    AddOption(g_comm, &g_Config.commSpeed, {0, 1, 2, 3, 4}, Range(811, 5));
    // Both layout items save and return to the detailed screen.
    AddButton(g_comm, 920, OnCommSave);
    AddButton(g_comm, 911, OnCommSave);
    DrawNote(g_comm);
}

// ---- additional screen (590) -------------------------------------------------------

void OnAdditionalButton(UI_Button* b) {
    NotePress(g_additional);
    // 211 opens the rotation screen without storing. Any other button stores and returns to the
    // detailed screen.
    if (b->id == 211) {
        CFG_Rotation_ShowWindow(1);
        return;
    }
    Config_StoreFile(CONFIG_CONFIG_PATH);
    StopTimer(g_additional);
    CFG_DETAIL1_ShowWindow(1);
    // Reboots a second later when hi-pass differs from its value at entry from the detailed
    // screen. Returning from rotation does not reset that value, because only button 811 sets it.
    if (g_Config.useHipass != g_hipassOpened) Later(1000, Reboot);
}

void BuildAdditional() {
    if (g_additional.window || !CreateWindow(g_additional)) return;
    AddOption(g_additional, &g_Config.useHipass, {0, 1}, {111, 112});
    AddOption(g_additional, &g_Config.numType, {0, 1}, {311, 312});
    AddButton(g_additional, 211, OnAdditionalButton);
    AddButton(g_additional, 911, OnAdditionalButton);
}

// ---- rotation screen (650) --------------------------------------------------------

void OnRotationButton(UI_Button* b) {
    NotePress(g_rotation);
    StopTimer(g_rotation);
    if (b->id == 900) {
        CFG_ADDITIONAL_ShowWindow(1);
        return;
    }
    // Button 102 sets lotation 1 and 101 sets 0; 900 returned above without storing. After
    // storing, the reboot follows even when the value did not change.
    g_Config.lotation = b->id == 102 ? 1 : 0;
    Config_StoreFile(CONFIG_CONFIG_PATH);
    CFG_ADDITIONAL_ShowWindow(1);
    Later(1000, Reboot);
}

void BuildRotation() {
    if (g_rotation.window || !CreateWindow(g_rotation)) return;
    for (int item : {101, 102, 900}) AddButton(g_rotation, item, OnRotationButton);
}

void ShowOrLeave(Screen& s, void (*build)(), int show) {
    // Any value other than 1 hides the screen. A failed build leaves the screen unshown.
    if (show != 1) {
        Leave(s);
        return;
    }
    build();
    if (s.window) Present(s);
}

}  // namespace

int CFG_VolumeLevelAt(int column, int y) {
    if (column < 0 || column > 2) return -1;
    const Column& c = kColumns[column];
    // Returns the first band containing y. Example: y = 260 in column 0 lies below every band, so
    // the result is -1.
    for (int l = 0; l < c.levels; ++l)
        if (y >= c.bands[l][0] && y <= c.bands[l][1]) return l;
    return -1;
}

void CFG_CreateWindows() {
    // All six are built up front. The show functions rebuild only a screen whose window is
    // missing.
    BuildInfo();
    BuildVolume();
    BuildDetail();
    BuildComm();
    BuildAdditional();
    BuildRotation();
    UI_Button__SetToggleLockQuery(CFG_ToggleLocked);
}

void CFG_DestroyWindows() {
    for (Screen* s : kScreens) {
        StopTimer(*s);
        // Option buttons are in s->buttons too, so this destroys them before options drops its
        // pointers.
        for (UI_Button* b : s->buttons) UI_Button__Destroy(b);
        s->buttons.clear();
        s->options.clear();
        UI_Window__Destroy(s->window);
        // Nulled so the next show rebuilds the screen.
        s->window = nullptr;
    }
}

void CFG_ShowWindow(int show) {
    if (show != 1) {
        Leave(g_info);
        return;
    }
    BuildInfo();
    // Unlike other screens, this one redraws its strip and line description on every show, since
    // the line screen changes commData.
    if (!g_info.window) return;
    // Every show: the strip and the line description.
    const UI_LayoutItem* strip = Item(510, 200);
    if (strip && strip->image1[0]) {
        // Drawn at a fixed rect, not the item's layout rect.
        UI_Rect r{50, 186, 390, 29};
        UI_Window__DrawImageFromFile(g_info.window, strip->image1, &r);
    }
    const int size = UI_System__GetFontSize();
    UI_System__SetFontSize(20);
    DrawInfoLine(116, std::string("통신방식 : ") + g_Config.commData);
    UI_System__SetFontSize(size);
    Sound_Request(3);
    Present(g_info);
}

void CFG_SETVOL_ShowWindow(int show) {
    if (show != 1) {
        Leave(g_volume);
        return;
    }
    BuildVolume();
    if (!g_volume.window) return;
    // Unclamped values are kept for cancel. The shown levels are clamped to each column's range;
    // example: lcdBright 12 shows as 9.
    g_vol.opened[0] = g_Config.soundVolume;
    g_vol.opened[1] = g_Config.lcdBright;
    g_vol.opened[2] = g_Config.adWait;
    g_vol.adTypeOpened = g_Config.adType;
    g_vol.level[0] = Clamp(g_Config.soundVolume, 0, 9);
    g_vol.level[1] = Clamp(g_Config.lcdBright, 0, 9);
    g_vol.level[2] = Clamp(g_Config.adWait, 0, 5);
    DrawColumns();
    Sound_Request(3);
    Present(g_volume);
}

void CFG_DETAIL1_ShowWindow(int show) { ShowOrLeave(g_detail, BuildDetail, show); }
void CFG_COMM_ShowWindow(int show) { ShowOrLeave(g_comm, BuildComm, show); }

void CFG_ADDITIONAL_ShowWindow(int show) {
    ShowOrLeave(g_additional, BuildAdditional, show);
}

void CFG_Rotation_ShowWindow(int show) { ShowOrLeave(g_rotation, BuildRotation, show); }

int CFG_ToggleLocked() {
    UI_Window* current = UI_System__GetCurrentWindow();
    // Compares against the framework's current window. CFG_CreateWindows registers this as the
    // toggle-lock query.
    for (Screen* s : kScreens)
        if (s->window && s->window == current) return 1;
    return 0;
}
