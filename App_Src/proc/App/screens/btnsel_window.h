// The two-button screen "BtnSel_Window" (layout screen 430): three message
// lines over two labelled buttons, for yes/no questions such as agreement
// (LRC code 0xAF). Created once at start, shown only while BtnSel_Run takes
// the POS receive thread; button and window handlers run on the UI thread
// and only write the result. This file owns the screen's state.
#pragma once

#include <cstdint>

enum {
    BTNSEL_SEGMENT_MAX = 30,    // bytes kept of a segment of 0xAF
    BTNSEL_TEXT_SIZE = 128,     // UTF-8 bytes of a line or label
    BTNSEL_DEFAULT_SECONDS = 30,
};

// Payload of LRC code 0xAF: type, time limit (0 = 30 s), up to six
// segments; with type 0xF1 the labels are "동의" / "동의안함". Texts come
// out in UTF-8. False when malformed.
struct BtnSel_Question {
    uint8_t type;
    int timeLimit;  // seconds (0 in the payload is 30)
    char lines[3][BTNSEL_TEXT_SIZE];
    char labels[2][BTNSEL_TEXT_SIZE];
};
bool BtnSel_Parse(int length, const uint8_t* data, BtnSel_Question* q);

void BtnSel_CreateWindow();
void BtnSel_DestroyWindow();
// 0xAF: 1 or 2 (the button, also in out[0]; out[1] = 0), 0 when the time
// limit ran out or the POS sent data, -1 for a malformed payload.
int BtnSel_Run(int length, const uint8_t* data, uint8_t* out);
