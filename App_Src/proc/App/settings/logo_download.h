// Upgrade menu and logo download ("LogoDown_Window"): the program upgrade
// (handed to the program download screen) and the shop logo, a 480 x 272,
// 24-bit BMP "logo.bmp" on a USB stick, copied over the idle screen's second
// background "/kvlpro/SKIN/VNQ/IDLE/BGR_DOWN.BMP". Searching and copying run
// on "Logo Check File Thread" and "Logo Copy Thread".
#pragma once

#include <cstddef>

void LogoDown_CreateWindow();
void LogoDown_DestroyWindow();
// show = 1 draws the page of the current state and shows the window; other
// values close it.
void LogoDown_ShowWindow(int show);
// 1 after a successful copy (cleared when a copy starts); the idle screen
// reloads its logo when it sees it.
int LogoDown_LogoReplaced();
// Reads and clears the flag (the idle screen, when it reloads the logo).
int LogoDown_TakeLogoReplaced();
// The program download screen the "프로그램" button opens (DNL_ShowWindow(1)).
void LogoDown_SetProgramDownload(void (*show)());

// ---- file checks and copy, also used by tests -------------------------------
// Checks a candidate logo. Returns 0 when it is a 480 x 272 24-bit BMP whose
// pixels the file really holds; otherwise -1 with the screen's message in
// message (UTF-8). width/height/bits receive the header's values.
int LogoDown_CheckFile(const char* hostPath, char* message, size_t size, int* width, int* height, int* bits);
// Copies source over the logo through a temporary file, flush and rename, so
// a failed copy keeps the old logo. 0, or -1 with the message.
int LogoDown_CopyFile(const char* hostSource, char* message, size_t size);
