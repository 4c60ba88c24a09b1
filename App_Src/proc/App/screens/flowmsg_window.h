// The flowing message screen "FlowMsg_Window": four lines that scroll
// sideways when they are longer than the line, two answer buttons and a
// time limit. It exists only while FlowMsg_Run runs, on the POS receive
// thread that handles LRC code 0xCA; that handler fills the request and
// sends the answer. Texts are EUC-KR; a double-byte character is never cut
// in half, neither at the line's end nor by a scroll step.
#pragma once

#include <cstdint>

enum {
    FLOWMSG_LINES = 4,
    FLOWMSG_TEXT_SIZE = 60,      // bytes of one line text
    FLOWMSG_LABEL_SIZE = 20,     // bytes of one button label (zero-terminated)
    FLOWMSG_VISIBLE = 33,        // bytes of a line on the screen
    FLOWMSG_BUTTON_1 = 28001,
    FLOWMSG_BUTTON_2 = 28002,
};

// Results of FlowMsg_Run besides 1 and 2 (the pressed button).
enum { FLOWMSG_POS_DATA = -1, FLOWMSG_TIME_LIMIT = -5 };

// Flowing message request (filled by the caller).
struct FlowMsg_Request {
    uint8_t mode;                      // 1 = buttons stacked on the left, else side by side
    int timeLimit;                     // seconds
    int scrollPeriod[FLOWMSG_LINES];   // per line, units of 100 ms; 0 = no scrolling
    char button1[FLOWMSG_LABEL_SIZE];  // label of button 28001
    char button2[FLOWMSG_LABEL_SIZE];  // label of button 28002
    int lineLength[FLOWMSG_LINES];     // bytes of text in each line
    char lineText[FLOWMSG_LINES][FLOWMSG_TEXT_SIZE];
};

// Runs the screen; 1 or 2 (the pressed button), -1 (data from the POS) or
// -5 (time limit).
int FlowMsg_Run(const FlowMsg_Request* request);

// The visible part of a line from offset: at most 33 bytes, never ending on
// the lead byte of a double-byte character; when the text ends before 33
// bytes it goes on from the start. Writes a zero-terminated text into out
// (at least 34 bytes) and returns its length.
int FlowMsg_VisibleText(const char* text, int length, int offset, char* out);
// The offset after one scroll step: one character further (two bytes for a
// byte with the top bit set), back to 0 at the end of the text.
int FlowMsg_NextOffset(const char* text, int length, int offset);
