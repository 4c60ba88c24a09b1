// The signature screen "SIGN_Window" (layout screen 310). The customer signs
// with a finger or stylus in the signing area (item 310/110, 384 x 192
// pixels); the stroke is drawn while it is made, every newly set dot of the
// 128 x 64 dot bitmap goes to the POS at once as a point frame
// (STX B1 column row ETX LRC), every pen event feeds the stroke encoder, and
// the capture ends on OK, on the POS's finish or cancel, or when the pen has
// rested for the SIGNWAIT time. Clear (button or POS) empties the area and
// sends the marker point (0xEE, 0xEE).
//
// SIGN_Capture runs on "SerialThread" inside the 0xA1 handler and reads the
// POS port itself. The motion, release and point handlers run on the UI
// thread and are the only writers of the dot bitmap during a capture; the
// idle timer runs on the timer thread and only sets the result and the done
// flag. This file owns the window and the capture state.
//
// The screen knows nothing of the flow that runs it: the pen events go to
// the stroke recorder that flow installs (SIGN_SetStrokeRecorder), and the
// result is read back with SIGN_GetResult.
#pragma once

#include <cstdint>

struct UI_Window;

enum {
    SIGN_COLUMNS = 128,
    SIGN_ROWS = 64,
    SIGN_BITMAP_SIZE = 1024,     // column + (row / 8) x 128, bit = row mod 8
    SIGN_LINE_COUNT = 4,
    SIGN_LINE_SIZE = 16,         // bytes of a guide line (EUC-KR)
    SIGN_CLEAR_MARK = 0xEE,      // point (0xEE, 0xEE) = the signature was cleared
};

// Signature results.
enum {
    SIGN_RESULT_NONE = 0,        // cancelled or nothing signed
    SIGN_RESULT_IDLE = 1,        // finished by the idle timer
    SIGN_RESULT_OK = 2,          // finished by OK or by the POS
};

void SIGN_CreateWindow();
void SIGN_DestroyWindow();
UI_Window* SIGN_GetWindow();

// Runs a capture. lines: four 16-byte EUC-KR guide lines (a line ends early
// at a NUL) or null; out receives the 1024-byte dot bitmap. Returns 1; the
// result is then SIGN_GetResult().
int SIGN_Capture(const char lines[SIGN_LINE_COUNT][SIGN_LINE_SIZE], uint8_t out[SIGN_BITMAP_SIZE]);
int SIGN_GetResult();

// Finishing idle time in ms of a SIGNWAIT value (1..5 -> 300, 500, 1000,
// 2000, 3000); 0 for any other value (no timer).
int SIGN_IdleTimeMs(int signWait);

// Dot of a screen point: false when it falls outside the 128 x 64 dots.
// (x0, y0) is the signing area's corner.
bool SIGN_ScaleToDot(int x, int y, int x0, int y0, int* column, int* row);

// Where the pen events of a capture go (installed by the flow that runs the
// capture; the signature transfer records the stroke). add: event 1 pen
// down, 2 move, 3 pen up at a dot; inStroke: non-zero while the recorder is
// inside a stroke (the POS's finish then adds the missing pen-up). Null
// members or no recorder: the events are not recorded.
struct SIGN_StrokeRecorder {
    int (*add)(int event, int column, int row);
    int (*inStroke)();
};
void SIGN_SetStrokeRecorder(const SIGN_StrokeRecorder* recorder);

// State for tests: a capture is running (its handlers are installed).
int SIGN_IsCapturing();
