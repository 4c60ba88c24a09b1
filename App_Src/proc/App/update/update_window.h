// The update screen "UPDATE_Window" and the start-up installer.
//
// The window is the first screen built at start: it shows the start-up
// picture /kvlpro/SYSTEM.BMP at once and stays current, with its progress
// texts, until the idle screen replaces it. UPDATE_Run, right after it, installs
// a program package found in /kvlpro/DOWN (protects the application key file
// /kvlpro/ORva/Vnq_app again and restarts the unit), or sends an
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

// Progress texts over the picture: line 1 at x 125, y 150 (240 x 40), line 2
// at y 200, black, text size 20; a null line is left empty.
void UPDATE_ShowText(const char* line1, const char* line2 = nullptr);

// Seconds UPDATE_Run waits after an installed package before the restart (10;
// tests shorten it).
void UPDATE_SetRestartWait(int seconds);
