// The update screen "UPDATE_Window" and the start-up installer.
//
// The window is the first screen built at start: it shows the start-up
// picture /kvlpro/SYSTEM.BMP at once and stays current, with its progress
// texts, until the idle screen replaces it. UPDATE_Run, right after it, installs
// a signed program package found in /kvlpro/DOWN through the install journal
// (update_journal.h: it first undoes an install cut short by a power
// failure; protects the application key file /kvlpro/ORva/Vnq_app again and
// restarts the unit), or sends an
// RF-module firmware file found there to the module, then opens the module
// link and introduces the unit to the module. Both run on the main thread;
// this file owns the window.
#pragma once

struct UI_Window;

// Clears the safe-mode flag, creates "UPDATE_Window", draws
// /kvlpro/SYSTEM.BMP over it and shows it.
void UPDATE_CreateWindow();
void UPDATE_DestroyWindow();
UI_Window* UPDATE_GetWindow();

// The start-up installer (see above). Returns when start-up may go on; after
// an installed package it restarts the unit instead.
void UPDATE_Run();

// The program has its idle screen up; posLinkOpen says whether the POS port
// and "SerialThread" run. A new program on trial is then confirmed and the
// previous one removed; without the POS link it stays on trial.
void UPDATE_ConfirmStart(bool posLinkOpen);

// The last install result (the status line of update_journal.h) as a short
// screen text, or null when there is none.
const char* UPDATE_StatusText();

// Progress texts over the picture: line 1 at x 125, y 150 (240 x 40), line 2
// at y 200, black, text size 20; a null line is left empty.
void UPDATE_ShowText(const char* line1, const char* line2 = nullptr);

// Seconds UPDATE_Run waits after an installed package before the restart (10;
// tests shorten it).
void UPDATE_SetRestartWait(int seconds);
