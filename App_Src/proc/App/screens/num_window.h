// The number keypad "NUM_Window" (layout screen 220): numbers the POS asks
// for (phone numbers, amounts, codes). Keyed digits show as pictures in up
// to 16 boxes; in mask mode each digit turns into its hidden picture when
// the next one is keyed. An optional key enters "010" (the mobile-number
// prefix) at once, and a keyboard listener takes digits, Enter (13),
// backspace (8) and cancel (12).
//
// NUM_GetInput runs on the caller's thread (normally "SerialThread")
// reading the POS port so that the POS can end the entry; key handlers run
// on the UI thread, the time-limit timer on the timer thread. This file owns
// the window and its settings, which persist between runs.
#pragma once

struct UI_Window;

enum {
    NUM_MAX_DIGITS = 16,
    NUM_OUT_SIZE = NUM_MAX_DIGITS + 1,   // digits and a NUL
    NUM_CANCELLED = -99,                 // cancel key (keyboard code 12)
};

void NUM_CreateWindow();
void NUM_DestroyWindow();
UI_Window* NUM_GetWindow();

// Maximum length, taken only when 0..16.
void NUM_SetMaxLength(int n);
// 1 = mask mode (a digit is hidden when the next is keyed); other values show all.
void NUM_SetMask(int mode);
// 1 = the "010" key is shown (the NUMTYPE setting), 0 = not.
void NUM_SetShortcutKey(int on);
// Alternating titles, as PIN_SetTitles.
void NUM_SetTitles(const char* title1, int len1, const char* title2, int len2);

// POS-driven entry; title as for PIN_GetPassword. Returns the number of
// digits written to out (NUL-terminated), NUM_CANCELLED, or ENTRY_POS_STOP /
// ENTRY_POS_CANCEL / ENTRY_POS_ABORT (pin_window.h).
int NUM_GetInput(const char* title, char* out);

// State for tests and the latency bench.
int NUM_GetKeyedCount();
int NUM_IsRunning();
