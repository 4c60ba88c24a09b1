// Advertisement show (see ad_window.h): the worker "AD_WorkerThread", the
// picture show on "AD_Window", the play request handed to the UI thread,
// and the two ways a show ends (AD_OnTouch on the UI thread, AD_Stop on the
// POS receive thread).
//
// The worker sleeps on a condition variable instead of looking every
// 100 ms: while a show may not start it sleeps until the idle time can have
// reached the threshold, and between pictures for the picture's display
// time. While the idle screen is not current, or shows with ADWAIT 0, it
// sleeps until the current window changes (ADWAIT and ADTYPE change only
// on the settings screens, which give way to the idle screen when they
// close). Everything that ends a wait early (a window change, a stop, a
// closed player, shutdown) calls AD_WakeWorker.
#include "ads/ad_window.h"

#include <SDL/SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ads/ad_player.h"
#include "config.h"
#include "platform.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_system.h"
#include "ui_window.h"

AD_State g_AD;

namespace {

int (*g_isIdleCurrent)() = nullptr;
void (*g_showIdle)(int) = nullptr;

// The worker's wake-up. Made once and never destroyed: a restart of the
// unit leaves the process with exit() while the worker may still wait on
// it, and destroying a condition variable that has a waiter blocks.
std::mutex& WakeLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& WakeCond() {
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}
unsigned g_wakeCount = 0;  // changes on every AD_WakeWorker

constexpr int kStartLookMaxMs = SYS_WAKE_BACKSTOP_MS;  // longest sleep before the next look
constexpr int kPlayLookMs = 1000;  // look at a video handed to the UI thread
constexpr int kVideoGapMs = 100;       // pause between two videos
constexpr int kStopPauseMs = 700;      // AD_Stop's pause after a closed video

// Sleeps up to ms or until AD_WakeWorker.
void WorkerWait(int ms) {
    std::unique_lock<std::mutex> lock(WakeLock());
    const unsigned seen = g_wakeCount;
    WakeCond().wait_for(lock, std::chrono::milliseconds(ms), [seen] { return g_wakeCount != seen; });
}

bool WorkerShouldEnd() { return SYS_ThreadShouldStop(g_AD.worker) != 0; }

// The display time of one picture: ADPICTIME seconds (1..60).
int PictureTimeMs() {
    int s = g_Config.adPictureTime;
    if (s < 1) s = 1;
    if (s > 60) s = 60;
    return s * 1000;
}

// Draws a picture file into "AD_Window". The window copies it to the screen
// only while it is current, so a picture drawn just after a touch ended the
// show never covers the idle screen.
void DrawPicture(const char* path) {
    SDL_Surface* image = UI_Image__Load(path);
    if (image == nullptr) {
        std::printf("AD: cannot show picture %s: %s\n", path, SDL_GetError());
        return;
    }
    UI_Window__DrawImage(g_AD.window, image, nullptr);
    UI_Image__Free(image);
    UI_Window__Update(g_AD.window, nullptr);
}

// Goes back from "AD_Window" to the screen under it (the idle screen).
void LeavePictureShow() {
    if (g_AD.windowShown.exchange(0) == 1 && g_AD.window != nullptr && UI_Window__IsCurrent(g_AD.window))
        UI_Window__Show(g_AD.window, 0);
}

// One show: pictures or videos until the stop flag is set. Returns when it
// has ended.
void RunShow() {
    g_AD.stopFlag = 0;
    g_AD.showRunning = 1;
    while (!g_AD.stopFlag.load() && !WorkerShouldEnd()) {
        int pauseMs = kVideoGapMs;
        if (g_AD.pictures.count > 0 && g_Config.adType == 1) {
            if (g_AD.windowShown.load() == 0) {
                g_AD.windowShown = 1;
                UI_Window__Show(g_AD.window, 1);
            }
            g_AD.showMode = AD_MODE_PICTURES;
            DrawPicture(g_AD.pictures.path[g_AD.pictureIndex]);
            g_AD.pictureIndex = (g_AD.pictureIndex + 1) % g_AD.pictures.count;
            pauseMs = PictureTimeMs();
        } else if (g_AD.videos.count > 0 && g_Config.adType == 0 && AD_IdleIsCurrent()) {
            g_AD.showMode = AD_MODE_VIDEOS;
            std::snprintf(g_AD.playPath, sizeof g_AD.playPath, "%s", g_AD.videos.path[g_AD.videoIndex]);
            g_AD.videoIndex = (g_AD.videoIndex + 1) % g_AD.videos.count;
            g_AD.playRequest = 1;
            UI_System__Wake();  // the UI thread takes the request at its next turn
        } else {
            // Nothing to show (no file of the chosen kind, or the idle screen
            // is gone): end the show instead of turning round empty.
            break;
        }
        // Wait while the video plays.
        while (g_AD.playRequest.load() && !WorkerShouldEnd()) WorkerWait(kPlayLookMs);
        if (g_AD.stopFlag.load()) break;
        WorkerWait(pauseMs);
    }
    g_AD.showRunning = 0;
}

// How long to sleep before a show may start; 0 = start now.
int StartDelayMs() {
    if (!AD_IdleIsCurrent()) return kStartLookMaxMs;
    // The UI thread's figure is stale while it is busy (it plays the video
    // itself); the activity tick is always current.
    uint32_t idle = UI_System__GetIdleTime();
    const uint32_t sinceActivity = SYS_GetTicks() - g_UISystem.lastActivity.load();
    if (sinceActivity < idle) idle = sinceActivity;
    g_AD.idleSnapshot = idle;
    const int threshold = AD_WaitThreshold(g_Config.adWait);
    if (threshold == 0) return kStartLookMaxMs;
    if (g_AD.playRequest.load() || g_AD.playerRunning.load()) return kVideoGapMs;
    if (idle > 100 && idle >= static_cast<uint32_t>(threshold)) return 0;
    const uint32_t left = idle >= static_cast<uint32_t>(threshold) ? 100 : threshold - idle;
    return left < 100 ? 100 : left > kStartLookMaxMs ? kStartLookMaxMs : static_cast<int>(left);
}

void* AD_WorkerThread(void* arg) {
    SYS_Thread* self = static_cast<SYS_Thread*>(arg);
    SYS_ThreadMarkRunning(self);
    while (!SYS_ThreadShouldStop(self)) {
        const int delay = StartDelayMs();
        if (delay > 0) {
            WorkerWait(delay);
            continue;
        }
        RunShow();
        // The next show waits the full ADWAIT again.
        UI_System__NoteActivity();
    }
    return nullptr;
}

// After a touch ended a video: its release must not reach the idle screen
// as a tap (UI thread).
constexpr Uint32 kTouchReleaseWaitMs = 1000;
void SwallowTouchRelease() {
    const Uint32 start = SDL_GetTicks();
    SDL_Event ev;
    while (SDL_GetTicks() - start < kTouchReleaseWaitMs) {
        SDL_PumpEvents();
        if (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_EVENTMASK(SDL_MOUSEBUTTONUP)) > 0) return;
        SDL_Delay(10);
    }
}

}  // namespace

int AD_WaitThreshold(int adWait) {
    static const int kThresholds[] = {0, 5000, 10000, 15000, 20000, 30000, 60000};
    return adWait >= 0 && adWait <= 6 ? kThresholds[adWait] : 0;
}

void AD_SetIdleScreen(int (*isIdleCurrent)(), void (*showIdle)(int)) {
    g_isIdleCurrent = isIdleCurrent;
    g_showIdle = showIdle;
}

int AD_IdleIsCurrent() { return g_isIdleCurrent != nullptr && g_isIdleCurrent() != 0; }

void AD_ShowIdle() {
    if (g_showIdle != nullptr) g_showIdle(1);
}

void AD_WakeWorker() {
    {
        std::lock_guard<std::mutex> lock(WakeLock());
        ++g_wakeCount;
    }
    WakeCond().notify_all();
}

int AD_IsVideoRequested() { return g_AD.playRequest.load(); }

int AD_IsRunning() { return g_AD.showRunning.load() || g_AD.playRequest.load() || g_AD.playerRunning.load(); }

void AD_SetSoundOff(int off) { g_AD.soundOff = off != 0 ? 1 : 0; }

void AD_OnTouch(UI_Button* button) {
    (void)button;
    g_AD.stopFlag = 1;
    UI_System__NoteActivity();
    UI_Window__Show(g_AD.window, 0);
    g_AD.windowShown = 0;
    AD_WakeWorker();
}

void AD_Stop() {
    g_AD.stopFlag = 1;
    AD_WakeWorker();
    if (g_AD.playRequest.load() || g_AD.playerRunning.load()) {
        UI_System__NoteActivity();
        AD_PlayerPushQuit();
        g_AD.windowShown = 0;
        g_AD.idleSnapshot = 0;
        // The player also looks at the stop flag, so a request the UI
        // thread has not taken yet never starts.
        while (g_AD.playRequest.load() || g_AD.playerRunning.load()) {
            if (UI_System__IsQuit()) return;
            SYS_Sleep(10);
        }
        SYS_Sleep(kStopPauseMs);
        return;
    }
    // A picture show: back to the idle screen, as a touch would.
    if (g_AD.windowShown.load()) {
        UI_System__NoteActivity();
        LeavePictureShow();
    }
}

int AD_CreateWindow() {
    g_AD.window = UI_Window__Create("AD_Window");
    if (g_AD.window == nullptr) {
        std::printf("AD: cannot create AD_Window\n");
        return -1;
    }
    const UI_Rect full{0, 0, UI_SCREEN_W, UI_SCREEN_H};
    g_AD.button = UI_Button__Create(g_AD.window, AD_BUTTON_ID, 0, &full);
    UI_Button__SetReleaseHandler(g_AD.button, AD_OnTouch);
    UI_Button__SetState(g_AD.button, 0);
    // The lists, once: files added later are seen after a restart.
    g_AD.pictures = SYS_DirList{};
    g_AD.videos = SYS_DirList{};
    if (SYS_GetDirectoryList(&g_AD.pictures, AD_DIRECTORY, "BMP") == -1)
        std::printf("AD: cannot read %s\n", AD_DIRECTORY);
    else if (SYS_GetDirectoryList(&g_AD.videos, AD_DIRECTORY, "AVI") == -3)
        std::printf("AD: cannot close %s\n", AD_DIRECTORY);
    g_AD.pictureIndex = g_AD.videoIndex = 0;
    // ADMUTE 1 starts without sound; the volume screen switches it later.
    g_AD.soundOff = g_Config.adMute == 1 ? 1 : 0;
    g_AD.stopFlag = 0;
    g_AD.playRequest = 0;
    g_AD.playerRunning = 0;
    AD_PlayerInit();
    AD_PlayerSetStopFlag(&g_AD.stopFlag);
    // The UI thread takes a play request through the audio hand-over: it
    // closes the mixer, runs the player and opens the mixer again.
    UI_System__SetAudioHandOver(AD_IsVideoRequested, AD_PlayVideo);
    UI_Window__SetCurrentChangeHook(AD_WakeWorker);
    g_AD.worker = SYS_ThreadCreate("AD_WorkerThread", AD_WorkerThread, nullptr);
    if (g_AD.worker != nullptr) {
        g_AD.worker->argument = g_AD.worker;
        if (SYS_ThreadStart(g_AD.worker) != 0) std::printf("AD: cannot start AD_WorkerThread\n");
    }
    UI_System__NoteActivity();
    return 0;
}

void AD_DestroyWindow() {
    g_AD.stopFlag = 1;
    if (g_AD.playerRunning.load()) AD_PlayerPushQuit();  // a video still playing ends at once
    if (g_AD.worker != nullptr) {
        g_AD.worker->stopFlag = 1;
        AD_WakeWorker();
        SYS_ThreadDestroy(&g_AD.worker);
    }
    UI_Window__SetCurrentChangeHook(nullptr);
    UI_System__SetAudioHandOver(nullptr, nullptr);
    UI_Button__Destroy(g_AD.button);
    g_AD.button = nullptr;
    if (g_AD.window != nullptr) UI_Window__Destroy(g_AD.window);
    g_AD.window = nullptr;
    g_AD.windowShown = 0;
}

void AD_PlayVideo() {
    g_AD.playerRunning = 1;
    char path[AD_PATH_LEN];
    std::snprintf(path, sizeof path, "%s", g_AD.playPath);
    if (!g_AD.stopFlag.load() && path[0] != '\0') {
        AD_PlayerStats s{};
        AD_PlayFile(PLAT_MapPath(path).c_str(), g_AD.soundOff.load(), &s);
        UI_System__NoteActivity();
        if (s.touched) {
            SwallowTouchRelease();
            AD_ShowIdle();
        } else if (g_AD.stopFlag.load()) {
            // Stopped from the POS: the last picture must not stay on the
            // screen over the current window.
            if (UI_Window* w = UI_System__GetCurrentWindow()) UI_Window__Show(w, 1);
        }
    }
    g_AD.playRequest = 0;
    g_AD.playerRunning = 0;
    AD_WakeWorker();
}
