// UI system (see ui_system.h): owns g_UISystem, the UI thread and the quit
// flag. UI_System__Init and UI_System__UnInit run on the main thread; the UI
// thread takes one event at a time and hands it to the current window under
// the UI mutex.
//
// SDL is started without SDL_INIT_TIMER and SDL_INIT_EVENTTHREAD: SDL 1.2's
// timer thread and event thread both wake every millisecond even when there
// is nothing to do, which alone costs several percent of a core on an idle
// unit. Events are pumped by the UI thread itself, and timers are served by
// our own timer thread that sleeps until the next deadline (ui_button.cpp).
// Ticks (SDL_GetTicks) work without the timer subsystem.
//
// With nothing to do the UI thread sleeps on its wake-up descriptor instead
// of looking for events every 10 ms: everything that gives it work (an event
// pushed through UI_RunOnUIThread or the host control channel, a window
// shown, the audio hand-over hook, quit) calls UI_System__Wake. How long it
// may sleep depends on where events come from: the dummy video driver (host
// mode) has no source of its own, and on the unit the frame buffer driver
// opens no pointer (the touch panel's thread pushes its events), so a long
// back-stop does; any other driver (X11, a frame buffer with SDL's own
// pointer) fills SDL's queue from devices we cannot wait on through SDL 1.2,
// so there the 10 ms step stays.
#include "ui_system.h"

#include <SDL/SDL.h>
#include <SDL/SDL_mixer.h>
#include <SDL/SDL_ttf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config.h"
#include "host_display.h"
#include "platform.h"
#include "sound.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_trace.h"
#include "ui_window.h"

UI_System g_UISystem;

namespace {

constexpr const char* kFontPath = "/kvlpro/FONT/NANUM_GOTHIC.TTF";
constexpr int kFontPoints[UI_FONT_COUNT] = {20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 90};

std::mutex g_textLock;
std::mutex g_mixerLock;

// Advertisement player hook: "returned" reports that the player gave the
// audio device back; "finish" completes the hand-over. Both none until the
// player installs them.
std::atomic<int (*)()> g_audioReturned{nullptr};
std::atomic<void (*)()> g_audioFinish{nullptr};

// Wake-up of the UI thread (eventfd, made once for the process).
std::atomic<int> g_wakeFd{-1};
// Longest idle sleep: 10 ms step, or the back-stop where the driver has no
// event source of its own (set by UI_System__Init).
constexpr int kEventStepMs = 10;
constexpr int kIdleBackstopMs = SYS_WAKE_BACKSTOP_MS;
std::atomic<int> g_idleWaitMs{kEventStepMs};

// Sleeps until UI_System__Wake or timeoutMs, then empties the wake-up.
void WaitForWork(int timeoutMs) {
    const int fd = g_wakeFd.load();
    if (fd < 0) {
        SDL_Delay(static_cast<Uint32>(timeoutMs));
        return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0) {
        uint64_t count;
        if (::read(fd, &count, sizeof count) < 0) { /* emptied by a racing turn */ }
    }
}

// The idle sleep of this turn. The hand-over hook needs no shorter step:
// whoever turns its answer to 1 wakes this thread (UI_System__Wake).
int IdleWaitMs() { return g_idleWaitMs.load(); }

int OpenMixer() {
    if (Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 1024) < 0) return -1;
    Mix_VolumeMusic(UI_Sound__GetLevel());
    return 0;
}

int UI_ThreadMain(void* arg) {
    (void)arg;  // the root window
    UI_System& ui = g_UISystem;
    const uint32_t now = SYS_GetTicks();
    ui.lastActivity = now;
    ui.idleTime = now;
    while (!ui.quit.load()) {
        UI_Window* current = ui.currentWindow.load();
        if (current == nullptr || current == ui.rootWindow) {
            WaitForWork(IdleWaitMs());
            continue;
        }
        auto returned = g_audioReturned.load();
        if (returned != nullptr && returned()) {
            std::lock_guard<std::mutex> mixer(g_mixerLock);
            if (ui.audioOpen) Mix_CloseAudio();
            ui.audioOpen = false;
            if (auto finish = g_audioFinish.load()) finish();
            // The mixer stays closed until the next sound opens it.
        }
        SDL_Event event;
        if (SDL_PollEvent(&event) == 0) {
            ui.idleTime = SYS_GetTicks() - ui.lastActivity.load();
            // While asleep here the idle time is read live (UI_System__GetIdleTime).
            ui.idleWaiting = 1;
            WaitForWork(IdleWaitMs());
            ui.idleWaiting = 0;
            ui.idleTime = SYS_GetTicks() - ui.lastActivity.load();
            continue;
        }
        SDL_mutexP(ui.uiMutex);
        // The current window may have changed while we waited for the event.
        UI_Window* target = ui.currentWindow.load();
        if (target != nullptr) UI_Window__Dispatch(target, &event);
        SDL_mutexV(ui.uiMutex);
        ui.lastActivity = SYS_GetTicks();
    }
    return 0;
}

}  // namespace

int UI_System__FontIndex(int points) {
    if (points >= 20 && points <= 38 && points % 2 == 0) return (points - 20) / 2;
    if (points == 50) return 10;
    return 0;
}

_TTF_Font* UI_System__GetFont(int points) { return g_UISystem.fonts[UI_System__FontIndex(points)]; }

int UI_System__Init() {
    UI_System& ui = g_UISystem;

    // 1. Environment for the frame-buffer and touch libraries.
    if (g_Config.lotation != 0) {
        setenv("SDL_VIDEO_FBCON_ROTATION", "UD", 1);
        setenv("TSLIB_CALIBFILE", "/kvlpro/reverse_pointercal", 1);
    } else {
        setenv("SDL_VIDEO_FBCON_ROTATION", "NONE", 1);
        setenv("TSLIB_CALIBFILE", "/kvlpro/normal_pointercal", 1);
    }
    setenv("SDL_MOUSEDRV", "TSLIB", 1);
    HOST_PrepareDisplay();

    // 2. The library (see the file comment for the subsystems left out).
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        UI_TRACE("[%s:%d ]Couldn't initialize SDL: %s\n", __FILE__, __LINE__, SDL_GetError());
        return UI_ERR_SDL;
    }
    ui.sdlStarted = true;
    // 3. Fonts.
    if (TTF_Init() < 0) {
        UI_TRACE("[%s:%d] Couldn't initialize TTF: %s\n", __FILE__, __LINE__, SDL_GetError());
        return UI_ERR_TTF;
    }
    ui.ttfStarted = true;
    // 4. Mixer.
    if (OpenMixer() < 0 && !(HOST_AudioFallback() && OpenMixer() == 0)) {
        UI_TRACE("[%s:%d] Couldn't open audio: %s\n", __FILE__, __LINE__, SDL_GetError());
        return UI_ERR_AUDIO;
    }
    ui.audioOpen = true;
    // 5. No pointer on a touch screen.
    SDL_ShowCursor(SDL_DISABLE);
    // 6. Video mode.
    ui.bitsPerPixel = SDL_VideoModeOK(UI_SCREEN_W, UI_SCREEN_H, 16, SDL_DOUBLEBUF);
    ui.screen = SDL_SetVideoMode(UI_SCREEN_W, UI_SCREEN_H, ui.bitsPerPixel,
                                 SDL_HWSURFACE | SDL_ASYNCBLIT | SDL_RESIZABLE | SDL_HWACCEL);
    if (ui.screen == nullptr) {
        UI_TRACE("[%s:%d] Couldn't set %dx%dx%d video mode: %s\n", __FILE__, __LINE__, UI_SCREEN_W, UI_SCREEN_H,
                 ui.bitsPerPixel, SDL_GetError());
        return UI_ERR_VIDEO;
    }
    if (ui.bitsPerPixel == 0) ui.bitsPerPixel = ui.screen->format->BitsPerPixel;
    SDL_FillRect(ui.screen, nullptr, 0);
    SDL_UpdateRect(ui.screen, 0, 0, 0, 0);
    HOST_NoteScreenChange();
    SDL_WM_SetCaption("NUVA-2900P", "NUVA-2900P");
    char driver[32] = "";
    SDL_VideoDriverName(driver, sizeof driver);
    // On the unit the frame buffer driver opens no pointer device of its own
    // (SDL_NOMOUSE): the touch panel's thread pushes every touch and wakes
    // this thread, as the host's control channel does for the dummy driver.
    const bool pushedEventsOnly = std::strcmp(driver, "dummy") == 0 ||
                                  (std::strcmp(driver, "fbcon") == 0 && std::getenv("SDL_NOMOUSE") != nullptr);
    g_idleWaitMs = pushedEventsOnly ? kIdleBackstopMs : kEventStepMs;
    if (g_wakeFd.load() < 0) g_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // 7. Root window record; its surface is the screen itself.
    static UI_Window root;
    std::memset(&root, 0, sizeof root);
    std::snprintf(root.name, sizeof root.name, "%s", "__UI_System_MainWindow");
    root.surface = ui.screen;
    root.area = UI_Rect{0, 0, UI_SCREEN_W, UI_SCREEN_H};
    UI_Window__SetPointHandler(&root, nullptr);
    ui.rootWindow = &root;
    ui.quit = 0;
    SYS_SetQuitQuery(UI_System__IsQuit);
    SYS_QuitWakeReset();
    // 8. The UI mutex, created before the thread can dispatch anything (the
    //    thread takes no event while only the root window is current).
    ui.uiMutex = SDL_CreateMutex();
    ui.uiThread = SDL_CreateThread(UI_ThreadMain, &root);
    if (ui.uiMutex == nullptr) {
        UI_TRACE("[%s:%d] Couldn't create mutex: %s\n", __FILE__, __LINE__, SDL_GetError());
        return UI_ERR_UIMUTEX;
    }
    // 9. Fonts: ten bold sizes, then the 90-point regular one.
    const std::string fontPath = PLAT_MapPath(kFontPath);
    for (int i = 0; i < UI_FONT_COUNT; ++i) {
        ui.fonts[i] = TTF_OpenFont(fontPath.c_str(), kFontPoints[i]);
        if (ui.fonts[i] == nullptr) {
            UI_TRACE("[%s:%d] Couldn't load %d pt font from %s: %s\n", __FILE__, __LINE__, kFontPoints[i],
                     kFontPath, SDL_GetError());
            return UI_ERR_FONT;
        }
        TTF_SetFontStyle(ui.fonts[i], i < 10 ? TTF_STYLE_BOLD : TTF_STYLE_NORMAL);
    }
    // 10.
    ui.fontSize = 22;
    root.mutex = SDL_CreateMutex();
    if (root.mutex == nullptr) {
        UI_TRACE("[%s:%d] Couldn't create mutex: %s\n", __FILE__, __LINE__, SDL_GetError());
        return UI_ERR_ROOTMUTEX;
    }
    ui.currentWindow = &root;
    HOST_SetWindowNameQuery([]() -> const char* {
        UI_Window* w = g_UISystem.currentWindow.load();
        return w ? w->name : nullptr;
    });
    HOST_StartControl();
    return 0;
}

int UI_System__UnInit() {
    UI_System& ui = g_UISystem;
    UI_System__Quit();
    HOST_StopControl();
    if (ui.uiThread != nullptr) {
        SDL_WaitThread(ui.uiThread, nullptr);
        ui.uiThread = nullptr;
    }
    UI_Timer__Shutdown();
    if (ui.rootWindow != nullptr && ui.rootWindow->mutex != nullptr) {
        SDL_DestroyMutex(ui.rootWindow->mutex);
        ui.rootWindow->mutex = nullptr;
    }
    if (ui.uiMutex != nullptr) {
        SDL_DestroyMutex(ui.uiMutex);
        ui.uiMutex = nullptr;
    }
    if (ui.audioOpen) Mix_CloseAudio();
    ui.audioOpen = false;
    for (auto& f : ui.fonts) {
        if (f != nullptr) TTF_CloseFont(f);
        f = nullptr;
    }
    if (ui.ttfStarted) TTF_Quit();
    ui.ttfStarted = false;
    ui.currentWindow = nullptr;
    ui.rootWindow = nullptr;
    ui.screen = nullptr;
    if (ui.sdlStarted) SDL_Quit();
    ui.sdlStarted = false;
    std::printf("%s(%d)\r\n", "UI_System__UnInit", 406);
    return 0;
}

void UI_System__Run() {
    const int quitFd = SYS_QuitWakeFd();
    while (!g_UISystem.quit.load()) {
        // SIGTERM / SIGINT (the unit's shutdown, nuva-run down) ask through
        // the thread layer; they set the quit flag here like a service code.
        if (SYS_IsQuit()) {
            UI_System__Quit();
            break;
        }
        // The quit wake-up ends the wait at once; the 100 ms look at the
        // flag stays only where no wake-up descriptor could be made.
        if (quitFd < 0) {
            SYS_Sleep(100);
        } else {
            pollfd p{quitFd, POLLIN, 0};
            ::poll(&p, 1, kIdleBackstopMs);
        }
    }
}

void UI_System__Quit() {
    g_UISystem.quit = 1;
    SYS_NotifyQuit();
    UI_System__Wake();
}

void UI_System__Wake() {
    const int fd = g_wakeFd.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) { /* already readable */ }
}
int UI_System__IsQuit() { return g_UISystem.quit.load(); }
UI_Window* UI_System__GetRootWindow() { return g_UISystem.rootWindow; }
UI_Window* UI_System__GetCurrentWindow() { return g_UISystem.currentWindow.load(); }
int UI_System__GetWidth() { return UI_SCREEN_W; }
int UI_System__GetHeight() { return UI_SCREEN_H; }
void UI_System__SetFontSize(int points) { g_UISystem.fontSize = points; }
int UI_System__GetFontSize() { return g_UISystem.fontSize.load(); }
uint32_t UI_System__GetIdleTime() {
    const UI_System& ui = g_UISystem;
    if (ui.idleWaiting.load()) return SYS_GetTicks() - ui.lastActivity.load();
    return ui.idleTime.load();
}
void UI_System__NoteActivity() { g_UISystem.lastActivity = SYS_GetTicks(); }

void UI_System__SetAudioHandOver(int (*returned)(), void (*finish)()) {
    g_audioFinish = finish;
    g_audioReturned = returned;
    UI_System__Wake();
}

void UI_System__LockMixer() { g_mixerLock.lock(); }
void UI_System__UnlockMixer() { g_mixerLock.unlock(); }

int UI_System__MixerOpenLocked() {
    UI_System& ui = g_UISystem;
    if (ui.audioOpen) return 0;
    if (!ui.sdlStarted || OpenMixer() != 0) return -1;
    ui.audioOpen = true;
    return 0;
}

int UI_System__MixerRest() {
    std::lock_guard<std::mutex> mixer(g_mixerLock);
    UI_System& ui = g_UISystem;
    if (!ui.audioOpen) return 1;
    if (Mix_Playing(-1) > 0 || Mix_PlayingMusic()) return 0;
    Mix_CloseAudio();
    ui.audioOpen = false;
    return 1;
}

void UI_System__LockText() { g_textLock.lock(); }
void UI_System__UnlockText() { g_textLock.unlock(); }
