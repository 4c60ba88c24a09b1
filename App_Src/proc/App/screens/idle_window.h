// The idle screen "IDLE_Window" (layout screen 10): the unit's home screen,
// current whenever no transaction, message or service screen is open. A
// full-screen background (the shop logo), an optional row of Hi-Pass
// buttons and one settings button. Every screen goes back to it with
// IDLE_ShowWindow(1); the POS dispatchers do too (hook idleShow). Created
// once at start on the main thread; IDLE_ShowWindow may run on any thread.
// This file owns the idle screen state.
#pragma once

struct UI_Button;

// What the idle screen reaches in other parts of the program; main.cpp
// fills these in at start. A null entry reads as 0 / does nothing. (The
// transaction-idle flag is reached through the receive loop's hook
// setTransactionIdle, the same one the dispatchers use.)
struct IDLE_Hooks {
    int (*isSafeMode)();          // safe-mode flag (touch calibration)
    int (*takeLogoReplaced)();    // logo-replaced flag (logo download): read and clear
    void (*showSettings)();       // CFG_ShowWindow(1)
};
extern IDLE_Hooks g_IdleHooks;

// Builds the window, the background and the buttons. Returns 0.
int IDLE_CreateWindow();
// 1: make the idle screen current with its refresh steps; any other value
// only goes back (UI_Window__Show(window, show)).
void IDLE_ShowWindow(int show);
void IDLE_DestroyWindow();
// Release handler of every idle button (UI thread).
void __IDLE_Button_OnPressed(UI_Button* button);
