// Settings screens: information ("CFG_Window", 510), volume
// ("CFG_SETVOL_Window", 530), detailed ("CFG_DETAIL1_Window", 550), line
// ("CFG_COMM_Window", 560), additional ("CFG_ADDITIONAL_Window", 590) and
// rotation ("CFG_Rotation_Window", 650). The shop staff see the unit's
// identity and change its settings here; values go to CONFIG.TXT and
// SYSFIG.TXT through the configuration writer.
//
// ShowWindow(1) draws the current values, starts the screen's inactivity
// timer (back to the idle screen when it fires before any press) and makes
// the screen current; other values stop the timer and go back. Called on
// the UI thread (button handlers) or any other thread.
#pragma once

struct CFG_Hooks {
    void (*postMainRequest)(int value);  // transaction controller's request slot (164 = service codes)
    void (*setAdSound)(int on);          // advertisement sound switch (1 = with sound)
    void (*showCalibration)();           // TSCALI_ShowWindow(1)
    void (*showUpgrade)();               // LogoDown_ShowWindow(1)
};
extern CFG_Hooks g_CfgHooks;

// Builds the windows that are built at start (the others on first show).
void CFG_CreateWindows();
void CFG_DestroyWindows();

void CFG_ShowWindow(int show);
void CFG_SETVOL_ShowWindow(int show);
void CFG_DETAIL1_ShowWindow(int show);
void CFG_COMM_ShowWindow(int show);
void CFG_ADDITIONAL_ShowWindow(int show);
void CFG_Rotation_ShowWindow(int show);

// Toggle-lock query of the UI framework: 1 (keep the state) while a settings
// screen is current, whose option buttons draw their option themselves.
int CFG_ToggleLocked();

// Level of a touch column of the volume screen at y (x inside the column),
// or -1 outside: column 0 volume, 1 brightness, 2 advertisement wait.
int CFG_VolumeLevelAt(int column, int y);
