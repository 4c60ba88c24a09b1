// The message screen "MSG_Window" (layout screen 410): up to six lines of
// text over a background, with no, one or two buttons. Every flow of the
// unit (card payment, prepaid cards, key download, service codes, touch
// calibration) tells the customer what is going on through it, and the POS
// receive loop resets it between commands. Created once at start (main
// thread) and reused; the operations below may be called from any thread.
// Button handlers run on the UI thread and only write the message result,
// which the flows wait for (MSG_WaitResult) or poll (MSG_GetResult).
//
// Texts handed in are EUC-KR and are converted to UTF-8 for drawing; a null
// line leaves its rectangle showing the background. This file owns the
// message screen state.
#pragma once

struct UI_Button;

// Button set codes of MSG_ShowText / MSG_ShowOneLine.
enum {
    MSG_BUTTONS_NONE = 0,
    MSG_BUTTONS_OK = 0x101,         // 410/101
    MSG_BUTTONS_CANCEL = 0x102,     // 410/102
    MSG_BUTTONS_CLOSE = 0x104,      // 410/103
    MSG_BUTTONS_YES_NO = 0x201,     // 410/221 and 410/222
    MSG_BUTTONS_OK_CANCEL = 0x202,  // 410/211 and 410/212
};

// Message results: -1 while waiting, else the pressed button's code.
enum {
    MSG_RESULT_WAITING = -1,
    MSG_RESULT_NONE = 0,
    MSG_RESULT_OK = 1,       // 410/101, 410/211
    MSG_RESULT_CANCEL = 2,   // 410/102, 410/212
    MSG_RESULT_CLOSE = 3,    // 410/103
    MSG_RESULT_YES = 4,      // 410/221
    MSG_RESULT_NO = 5,       // 410/222
    MSG_RESULT_STOP = 7,     // 410/223, the cancel button of MSG_ShowLinesWithCancel
};

void MSG_CreateWindow();
void MSG_DestroyWindow();

// Shows the screen (pushes it) with a button set and up to six lines.
void MSG_ShowText(int buttons, const char* line1 = nullptr, const char* line2 = nullptr,
                  const char* line3 = nullptr, const char* line4 = nullptr, const char* line5 = nullptr,
                  const char* line6 = nullptr);
// As MSG_ShowText with one text in the line-3 rectangle; leaves the shown
// flag as it is.
void MSG_ShowOneLine(int buttons, const char* text);
// Status lines of a flow: the first call shows the screen without buttons,
// later calls only redraw. Result 0.
void MSG_ShowLines(const char* line1 = nullptr, const char* line2 = nullptr, const char* line3 = nullptr,
                   const char* line4 = nullptr, const char* line5 = nullptr, const char* line6 = nullptr);
// As MSG_ShowLines with the cancel button 410/223 (result 7 when pressed).
void MSG_ShowLinesWithCancel(const char* line1 = nullptr, const char* line2 = nullptr,
                             const char* line3 = nullptr, const char* line4 = nullptr,
                             const char* line5 = nullptr, const char* line6 = nullptr);
// Redraws the lines with line 3 highlighted; the window order is kept.
void MSG_ShowLinesHighlight(const char* line1 = nullptr, const char* line2 = nullptr,
                            const char* line3 = nullptr, const char* line4 = nullptr,
                            const char* line5 = nullptr, const char* line6 = nullptr);
void MSG_Refresh();
// Goes back to the previous window when the screen is shown.
void MSG_Hide();
// Sleeps until the message result is not -1 and returns it (no time limit).
int MSG_WaitResult();
// The message result now (-1 while waiting).
int MSG_GetResult();
// 1 while the screen is current.
int MSG_IsShown();

// Release handler of the message buttons (UI thread).
void __MSG_Button_OnPressed(UI_Button* button);

// Message result of a button id (0 for ids of no message button).
int MSG_ResultOfButton(int id);
