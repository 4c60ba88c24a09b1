// Buttons, key listeners, touch dispatch, run-on-UI-thread and timers.
//
// The UI thread (ui_system.cpp) hands each SDL event to UI_Window__Dispatch
// for the current window while holding the UI mutex; the window routes it to
// the widget under the finger (first matching slot of 32, both edges of an
// area included). Any thread can have a function run on the UI thread by
// posting user event 253. Timers run on one timer thread of our own that
// sleeps until the next deadline; their callbacks either set a flag there or
// post their work to the UI thread.
#pragma once

#include <cstdint>

#include "ui_window.h"

struct UI_Button;
typedef void (*UI_ButtonHandler)(UI_Button* button);
typedef void (*UI_KeyHandlerFn)(int keySymbol);
// Function run on the UI thread: (current window, the user event).
typedef void (*UI_EventFunc)(UI_Window* current, SDL_Event* event);

enum { UI_USEREVENT_RUN = 253 };

struct UI_Button {
    UI_Window* window;               // the window it belongs to
    int slot;                        // widget slot, -1 when the window was full
    UI_ButtonHandler releaseHandler; // or null
    UI_ButtonHandler pressHandler;   // or null
    UI_Rect area;                    // window coordinates
    int id;                          // given at creation, for the handlers
    int toggle;                      // 1 = toggles on release, 0 = push button
    SDL_Surface* images[3];          // state 0 normal, 1 pressed, 2 third state
    int state;                       // 0, 1 or 2
    int enabled;                     // 1 at creation
};

struct UI_KeyHandler {
    UI_Window* window;
    int slot;
    UI_KeyHandlerFn keyDown;
    UI_KeyHandlerFn keyUp;
    UI_Rect area;                    // 0, 0, 0, 0
};

UI_Button* UI_Button__Create(UI_Window* window, int id, int toggle, const UI_Rect* area);
void UI_Button__Destroy(UI_Button* button);
void UI_Button__LoadImage(UI_Button* button, int state, const char* path);
void UI_Button__SetState(UI_Button* button, int state);
void UI_Button__DrawText(UI_Button* button, int state, const char* text, UI_Color colour, int align);
void UI_Button__SetReleaseHandler(UI_Button* button, UI_ButtonHandler fn);
void UI_Button__SetPressHandler(UI_Button* button, UI_ButtonHandler fn);
void UI_Button__SetEnabled(UI_Button* button, int enabled);

UI_KeyHandler* UI_KeyHandler__Create(UI_Window* window);
void UI_KeyHandler__Destroy(UI_KeyHandler* listener);
void UI_KeyHandler__SetKeyDown(UI_KeyHandler* listener, UI_KeyHandlerFn fn);
void UI_KeyHandler__SetKeyUp(UI_KeyHandler* listener, UI_KeyHandlerFn fn);

// Toggle-lock query: the settings screens install it; without one (or when
// it answers 0) toggle buttons flip on release.
void UI_Button__SetToggleLockQuery(int (*query)());

// Hit test: both edges included.
bool UI_RectContains(const UI_Rect& area, int x, int y);

// Hands one event to the window (UI thread, UI mutex held).
void UI_Window__Dispatch(UI_Window* window, SDL_Event* event);

// Posts user event 253: `fn` runs on the UI thread with (current window,
// event); `data` travels as the event's second data pointer. Returns 0, or
// -1 when the event queue is full.
int UI_RunOnUIThread(UI_EventFunc fn, void* data);

// Timers. The callback runs on the timer thread after `ms` milliseconds and
// then every `ms` when `repeat` is 1. Returns an id above 0, or 0 when the
// timer could not be created.
typedef void (*UI_TimerFunc)(void* arg);
int UI_Timer__Add(uint32_t ms, int repeat, UI_TimerFunc fn, void* arg);
// The same, but the expiry posts `fn` to the UI thread as user event 253
// (with `arg` as its second data pointer).
int UI_Timer__AddOnUI(uint32_t ms, int repeat, UI_EventFunc fn, void* arg);
// Cancels a timer. Returns 1 when it was still pending, 0 when unknown or
// already fired (one-shot). When the callback is running on the timer
// thread, waits for it to finish (unless called from that callback).
int UI_Timer__Remove(int id);
// Stops the timer thread (UI_System__UnInit); pending timers are dropped.
void UI_Timer__Shutdown();
