// The idle screen "IDLE_Window" (see idle_window.h).
//
// IDLE_CreateWindow runs once on the main thread after the settings, the
// skin and the safe-mode check; IDLE_ShowWindow(1) comes from every screen
// that closes and from the POS dispatchers, on whichever thread they run,
// so a lock keeps two refreshes apart. The button handler runs on the UI
// thread; the Hi-Pass balance inquiry it asks for runs later on the POS
// receive thread (deferred action 2), never on the UI thread.
#include "screens/idle_window.h"

#include <cstring>
#include <mutex>

#include "config.h"
#include "mx_link.h"
#include "screens/screen_util.h"
#include "serial_recv.h"
#include "ui_button.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

IDLE_Hooks g_IdleHooks;

namespace {

constexpr int kScreen = 10;
constexpr int kHipassItems[6] = {110, 111, 112, 120, 130, 140};
constexpr int kHipassSlots = 7;  // the seventh has no layout item
constexpr int kSettingsItem = 150;
constexpr int kSafeSettingsItem = 160;
constexpr int kModuleAnswerMs = 3000;
constexpr int kProductNumberLength = 10;
constexpr UI_Rect kNoticeRect = {125, 200, 232, 40};
constexpr UI_Rect kSafeNoticeRect = {0, 6, 480, 40};
const UI_Color kRed = UI_RGB(255, 0, 0);
const UI_Color kWhite = UI_RGB(255, 255, 255);

// Idle screen state.
struct IdleState {
    UI_Window* window = nullptr;             // "IDLE_Window"
    SDL_Surface* background = nullptr;       // picture drawn now
    int shownLogoType = 0;                   // LOGOTYPE the background was loaded for
    int buttonCount = 0;                     // 7 with USEHIPASS, else 0
    UI_Button* hipass[kHipassSlots] = {};    // 10/110 .. 10/140 (slot 7 stays empty)
    UI_Button* settings = nullptr;           // 10/150, or 10/160 in safe mode
    int safeMode = 0;                        // safe-mode flag at creation
    std::mutex lock;                         // one refresh at a time
};

IdleState g_Idle;

int SafeMode() { return g_IdleHooks.isSafeMode ? g_IdleHooks.isSafeMode() : 0; }

int ItemId(int item) {
    const UI_LayoutItem* it = RES_GetItem(kScreen, item);
    return it && RES_IsPresent(it) ? it->id : -1;
}

void LoadBackground() {
    UI_Image__Free(g_Idle.background);
    const UI_LayoutItem* it = RES_GetItem(kScreen, g_Config.logoType == 0 ? 0 : 1);
    g_Idle.background = it ? UI_Image__Load(it->image1) : nullptr;
    UI_Window__DrawImage(g_Idle.window, g_Idle.background, nullptr);
    g_Idle.shownLogoType = g_Config.logoType;
}

// Puts the background back under a rectangle (a notice that no longer
// applies disappears).
void RestoreBackground(const UI_Rect& r) {
    if (!g_Idle.background) return;
    SDL_Surface* part = UI_Image__Crop(g_Idle.background, r.x, r.y, r.w, r.h);
    if (!part) return;
    UI_Window__DrawImage(g_Idle.window, part, &r);
    UI_Image__Free(part);
}

// 0xC4 "E" (contactless reader on) or "F" (off) to the module; true when
// the command went out.
bool SendReaderMode(bool on) {
    const uint8_t mode = on ? 'E' : 'F';
    return MX_PortSend(0xC4, 1, &mode) > 0;
}

void DrawSafeNotice() {
    if (g_Idle.safeMode != 1) return;
    const int size = UI_System__GetFontSize();
    UI_System__SetFontSize(30);
    UI_Window__DrawText(g_Idle.window, &kSafeNoticeRect, "< \xEC\x95\x88\xEC\xA0\x84 \xEB\xAA\xA8\xEB\x93\x9C >",
                        kWhite, UI_ALIGN_CENTER);  // "< 안전 모드 >"
    UI_System__SetFontSize(size);
}

}  // namespace

int IDLE_CreateWindow() {
    std::lock_guard<std::mutex> lock(g_Idle.lock);
    if (g_Idle.window) return 0;
    g_Idle.window = UI_Window__Create("IDLE_Window");
    LoadBackground();
    g_Idle.buttonCount = 0;
    if (g_Config.useHipass != 0) {
        g_Idle.buttonCount = kHipassSlots;
        for (int i = 0; i < 6; ++i)
            g_Idle.hipass[i] = SCR_CreateItemButton(g_Idle.window, kScreen, kHipassItems[i], __IDLE_Button_OnPressed, 0);
    }
    g_Idle.safeMode = SafeMode();
    g_Idle.settings = SCR_CreateItemButton(g_Idle.window, kScreen,
                                           g_Idle.safeMode == 1 ? kSafeSettingsItem : kSettingsItem,
                                           __IDLE_Button_OnPressed, 0);
    DrawSafeNotice();
    return 0;
}

void IDLE_ShowWindow(int show) {
    std::lock_guard<std::mutex> lock(g_Idle.lock);
    if (!g_Idle.window) return;
    if (show != 1) {
        UI_Window__Show(g_Idle.window, show);
        return;
    }
    // 1. A new logo choice or a downloaded logo: load and draw it again. The
    //    buttons are drawn again on top of it.
    const int replaced = g_IdleHooks.takeLogoReplaced ? g_IdleHooks.takeLogoReplaced() : 0;
    if (g_Config.logoType != g_Idle.shownLogoType || replaced == 1) {
        LoadBackground();
        for (UI_Button* b : g_Idle.hipass) UI_Button__SetState(b, 0);
        UI_Button__SetState(g_Idle.settings, 0);
        DrawSafeNotice();
    }
    // 2. The idle time of the advertisement player starts again.
    UI_System__NoteActivity();
    // 3. The module's contactless reader on when it is in use, else off;
    //    then wait for the module's answer (at most 3 s). Without a module
    //    line nothing went out and nothing can come back.
    //    Only that answer is taken: a credit read the POS started meanwhile
    //    waits for its own answer on the same line.
    if (SendReaderMode(g_Config.useRF == 1)) MX_WaitAnswer(0xC4, kModuleAnswerMs);
    // 4. Idle for transactions and for the POS link.
    if (g_SerialRecvHooks.setTransactionIdle) g_SerialRecvHooks.setTransactionIdle(1);
    if (!UI_System__IsQuit()) SerialRecv_SetLinkIdle(1);
    // 5. A product number shorter than ten characters asks for the serial
    //    number download.
    //    (The place of the notice is put back first, with the buttons that
    //    reach into it, so that a notice no longer needed disappears.)
    RestoreBackground(kNoticeRect);
    for (UI_Button* b : g_Idle.hipass)
        if (b) UI_Button__SetState(b, b->state);
    if (g_Idle.settings) UI_Button__SetState(g_Idle.settings, g_Idle.settings->state);
    if (std::strlen(g_Config.productNumber) < static_cast<size_t>(kProductNumberLength))
        UI_Window__DrawText(g_Idle.window, &kNoticeRect,
                            "< SN \xEB\x8B\xA4\xEC\x9A\xB4\xEB\xA1\x9C\xEB\x93\x9C \xEC\x9A\x94\xEB\xA7\x9D >",
                            kRed, UI_ALIGN_CENTER);  // "< SN 다운로드 요망 >"
    // 6. Current.
    UI_Window__Show(g_Idle.window, 1);
}

void IDLE_DestroyWindow() {
    std::lock_guard<std::mutex> lock(g_Idle.lock);
    for (UI_Button*& b : g_Idle.hipass) {
        UI_Button__Destroy(b);
        b = nullptr;
    }
    UI_Button__Destroy(g_Idle.settings);
    g_Idle.settings = nullptr;
    UI_Image__Free(g_Idle.background);
    g_Idle.background = nullptr;
    UI_Window__Destroy(g_Idle.window);
    g_Idle.window = nullptr;
}

void __IDLE_Button_OnPressed(UI_Button* button) {
    if (!button) return;
    const int id = button->id;
    const int settingsId = ItemId(g_Idle.safeMode == 1 ? kSafeSettingsItem : kSettingsItem);
    if (button == g_Idle.settings && id == settingsId) {
        SerialRecv_SetLinkIdle(0);
        if (g_SerialRecvHooks.setTransactionIdle) g_SerialRecvHooks.setTransactionIdle(0);
        SendReaderMode(false);
        if (g_IdleHooks.showSettings) g_IdleHooks.showSettings();
        return;
    }
    if (id == ItemId(110) && g_Idle.buttonCount > 1) {
        SerialRecv_SetLinkIdle(0);
        SerialRecv_SetDeferred(2);
    }
    // 10/111 .. 10/140 only show pictures.
}
