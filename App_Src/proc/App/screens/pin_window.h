// The password keypad "PIN_Window" (layout screen 210): the customer keys a
// card PIN or password that the POS asked for, or the service password
// behind the settings screen. The digits are never shown; one indicator
// lamp lights per digit.
//
// PIN_GetPassword runs on the caller's thread (normally "SerialThread"
// inside a POS command handler) until Enter, the time limit or a POS frame
// ends the entry; meanwhile it reads the POS port itself so the POS can
// cancel. The key handlers run on the UI thread and the time-limit timer on
// the timer thread; they only change the entered digits and the end flag.
// This file owns the window and its settings; the settings persist between
// runs and the callers set them before each run.
#pragma once

#include <cstddef>

struct UI_Window;

enum {
    PIN_MAX_DIGITS = 14,
    // out of PIN_GetPassword / PIN_GetServicePassword holds the digits and a NUL.
    PIN_OUT_SIZE = PIN_MAX_DIGITS + 1,
};

// Results of the entries that the POS ends (number keypad too).
enum {
    ENTRY_POS_STOP = -2,     // LRC 0xF7 sub-code 11
    ENTRY_POS_CANCEL = -3,   // LRC 0xA0, LRC 0xF1 sub-code 3 (and F7 6 when pending)
    ENTRY_POS_ABORT = -4,    // LRC 0xF7 sub-code 6
};

// Creates the window, its 14 indicators and 13 keys (start-up, main thread).
void PIN_CreateWindow();
void PIN_DestroyWindow();
UI_Window* PIN_GetWindow();

// Lengths: each value taken only when it is 1..14.
void PIN_SetLengths(int minLength, int maxLength);
// Time limit in seconds, restarted by every key; 0 or less = none.
void PIN_SetTimeout(int seconds);
// Alternating titles (EUC-KR bytes); both set = they alternate every second.
// A null pointer or length 0 leaves that title empty; at most 127 bytes each.
void PIN_SetTitles(const char* title1, int len1, const char* title2, int len2);

// POS-driven entry (no cancel key). title: NUL-terminated EUC-KR, the title
// shown when no alternating titles are set (null = the default title).
// Returns the number of digits written to out (NUL-terminated, 0 or more),
// or ENTRY_POS_STOP / ENTRY_POS_CANCEL / ENTRY_POS_ABORT.
int PIN_GetPassword(const char* title, char* out);

// Service password: maximum 6, minimum 0, no cancel key, POS frames are not
// read. Ends on Enter or the time limit (the caller sets it first), then
// shows the idle screen and returns the number of digits written to out.
int PIN_GetServicePassword(const char* title, char* out);

// State for tests and the latency bench: digits keyed in the running entry,
// lit indicators, whether a run is active.
int PIN_GetKeyedCount();
int PIN_IsRunning();
