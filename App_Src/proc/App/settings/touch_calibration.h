// Touch calibration screen ("TSCALI_Window") and safe mode.
//
// The touch panel is read raw (platform layer: tslib on the unit); the
// calibration maps raw readings to screen coordinates with seven integers
// a0..a6 (a6 = 65536): screen x = (a0 + a1 * rawX + a2 * rawY) / a6, screen
// y = (a3 + a4 * rawX + a5 * rawY) / a6, stored in "/etc/pointercal" as
// "a1 a2 a0 a4 a5 a3 a6 480 272". Safe mode: a finger on the panel at start
// restores the default calibration "/kvlpro/pointercal" and keeps the POS
// link from parsing commands, so a unit with a broken calibration can still
// be repaired.
#pragma once

// One calibration point: raw reading (median) and its target on the screen.
struct TSCALI_Point {
    int rawX, rawY;
    int screenX, screenY;
};

enum { TSCALI_POINTS = 5, TSCALI_MAX_SAMPLES = 128 };

// Start-up: up to 20 raw samples; a pressure of 255 sets the safe-mode flag
// and restores the default calibration.
void SafeMode_Check();
// The safe-mode flag (read by the idle screen); cleared by the start-up
// update screen.
int SafeMode_IsOn();
void SafeMode_Clear();

// show = 1: builds the window on first use, shows it and runs a calibration
// (on a worker thread, so the screen stays live); other values go back.
void TSCALI_ShowWindow(int show);
void TSCALI_DestroyWindow();

// ---- the arithmetic, also used by tests -------------------------------------
// Five-point least squares in single precision. Fills a[0..6]; returns 0, or
// -1 when the determinant is too small (the points do not span the screen).
int TSCALI_Compute(const TSCALI_Point points[TSCALI_POINTS], int a[7]);
// Writes "/etc/pointercal" (temporary file, flush, rename): 0 or -1.
int TSCALI_WritePointercal(const int a[7]);
// Median of n values (n >= 1): the middle one, or the mean of the two middle
// ones for an even count. Sorts the array.
int TSCALI_Median(int* values, int n);
