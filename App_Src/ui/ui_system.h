// UI system: display, touch input, fonts and the audio mixer.
//
// UI_System__Init (entry point, main thread) starts SDL, SDL_ttf and
// SDL_mixer, sets the 480 x 272 video mode, opens the eleven fonts, names the
// root pseudo-window "__UI_System_MainWindow" (its surface is the screen)
// and starts the UI thread, which hands every event to the current window
// under the UI mutex (ui_button.cpp dispatches it). This file owns the
// process-wide record g_UISystem and the quit flag that ends the program.
#pragma once

#include <atomic>
#include <cstdint>

struct SDL_Surface;
struct SDL_mutex;
struct SDL_Thread;
struct _TTF_Font;
struct UI_Window;

// Result codes of UI_System__Init.
enum {
    UI_ERR_SDL = -1,          // library start failed
    UI_ERR_TTF = -2,          // font library
    UI_ERR_AUDIO = -3,        // mixer could not open the audio device
    UI_ERR_VIDEO = -4,        // video mode
    UI_ERR_UIMUTEX = -5,      // UI mutex
    UI_ERR_FONT = -6,         // a font failed to open
    UI_ERR_ROOTMUTEX = -7     // root window mutex
};

enum { UI_FONT_COUNT = 11, UI_SCREEN_W = 480, UI_SCREEN_H = 272 };

// The UI system record (one instance).
struct UI_System {
    SDL_Surface* screen = nullptr;          // the video surface; also the root window's surface
    int bitsPerPixel = 0;                   // what the video-mode test gave for 16 bpp; used for off-screen surfaces
    UI_Window* rootWindow = nullptr;        // "__UI_System_MainWindow"
    std::atomic<UI_Window*> currentWindow{nullptr};  // receives events and is mirrored on the screen
    SDL_mutex* uiMutex = nullptr;           // held while an event is dispatched
    SDL_Thread* uiThread = nullptr;         // the event thread
    _TTF_Font* fonts[UI_FONT_COUNT] = {};   // bold 20..38 step 2, then regular 90
    std::atomic<int> fontSize{22};          // size used by the text functions
    std::atomic<int> quit{0};               // 1 ends the UI thread, every thread loop and UI_System__Run
    std::atomic<uint32_t> idleTime{0};      // ms since the last input event or noted activity
    std::atomic<uint32_t> lastActivity{0};  // tick of the last input event or noted activity
    std::atomic<int> idleWaiting{0};        // 1 while the UI thread sleeps with no event pending
    bool sdlStarted = false, ttfStarted = false, audioOpen = false;
};

extern UI_System g_UISystem;

int UI_System__Init();
int UI_System__UnInit();
// Returns when the quit flag is 1.
void UI_System__Run();
void UI_System__Quit();
// Wakes the UI thread from its idle sleep: call after pushing an SDL event,
// changing the current window or anything else the thread must look at.
void UI_System__Wake();
int UI_System__IsQuit();
UI_Window* UI_System__GetRootWindow();
UI_Window* UI_System__GetCurrentWindow();
int UI_System__GetWidth();
int UI_System__GetHeight();
void UI_System__SetFontSize(int points);
int UI_System__GetFontSize();
// The font for a text size: 20..38 even -> bold of that size, 50 -> the
// 90-point regular font, anything else -> the 20-point font.
_TTF_Font* UI_System__GetFont(int points);
// The font table index for a text size (0..10), as above.
int UI_System__FontIndex(int points);
// Milliseconds since the last input event or activity, as last measured by
// the UI thread.
uint32_t UI_System__GetIdleTime();
// Last activity tick := now (POS traffic and screens count as activity).
void UI_System__NoteActivity();

// Advertisement audio hand-over: `returned` answers 1 when the player wants
// the audio device (a video to play); the UI thread then closes the mixer
// and calls `finish` (the player, run to its end; it must not play sounds);
// the next sound opens the mixer again. Whoever makes `returned` answer 1 calls
// UI_System__Wake, so the idle UI thread need not keep asking.
void UI_System__SetAudioHandOver(int (*returned)(), void (*finish)());

// Serialises mixer use: the UI thread closes and reopens the mixer when the
// advertisement player hands the audio device back, while "SoundThread" may
// be starting a sound.
void UI_System__LockMixer();
void UI_System__UnlockMixer();

// The mixer holds the audio device only while a sound may play: an open
// device keeps SDL's audio thread mixing silence every 23 ms. With the mixer
// lock held: opens the mixer when it is closed (0, or -1 when it cannot be
// opened or the UI system is not started).
int UI_System__MixerOpenLocked();
// Closes the mixer when nothing plays on it (takes the mixer lock). 1 when
// it is closed afterwards, 0 while something still plays.
int UI_System__MixerRest();

// Serialises every SDL_ttf call (FreeType faces are not thread-safe and
// windows draw text from several threads).
void UI_System__LockText();
void UI_System__UnlockText();
