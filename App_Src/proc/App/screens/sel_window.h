// The selection screen "SEL_Window" (layout screen 440): a title of up to
// three (LRC code 0xAB) or five (CRC command 0xFD) lines over up to six
// answer buttons. Created once at start and shown only while a run takes
// the POS receive thread; the button handlers run on the UI thread and only
// write the result. The command handlers pass the command's data here and
// build the answers from what the runs return. This file owns the screen's
// state; the payload parsers are public so that malformed payloads can be
// tested without a screen.
#pragma once

#include <cstdint>

enum {
    SEL_MAX_ANSWERS = 6,
    SEL_MAX_TITLE_LINES = 5,
    SEL_TITLE_SIZE = 60,        // bytes kept of a title line (plus the end)
    SEL_LABEL_SIZE = 16,        // bytes kept of an answer label (plus the end)
    SEL_LRC_TITLE_MAX = 30,     // title line of 0xAB
    SEL_LRC_LABEL_MAX = 12,     // answer of 0xAB
    SEL_CRC_TITLE_MAX = 50,     // title line of 0xFD
    SEL_CRC_LABEL_MAX = 16,     // answer of 0xFD
};

// Run results besides 1.
enum { SEL_INTERRUPTED = -3 };

// A parsed question of either form.
struct SEL_Question {
    int timeLimit;                                   // seconds, 0 = none
    int titleLines;                                  // lines in title
    char title[SEL_MAX_TITLE_LINES][SEL_TITLE_SIZE + 1];
    int count;                                       // answers, 1..6
    char labels[SEL_MAX_ANSWERS][SEL_LABEL_SIZE + 1];
};

// Payload of LRC code 0xAB (request type, time limit, title lines, the
// count as an ASCII digit, answers). False when it is malformed (too short,
// a missing separator, a count outside '1'..'6', fewer answers than the
// count).
bool SEL_ParseLrc(int length, const uint8_t* data, SEL_Question* q);
// Payload of CRC command 0xFD as the handler passes it (from the frame's
// length field on); the time limit is the byte just before the data.
bool SEL_ParseCrc(int length, const uint8_t* data, SEL_Question* q);

// Button (1..6) that carries answer a (1..count) of a 0xFD question, and
// back (0 for a button that carries no answer).
int SEL_CrcButtonOfAnswer(int count, int answer);
int SEL_CrcAnswerOfButton(int count, int button);

void SEL_CreateWindow();
void SEL_DestroyWindow();
// 0xAB: 1 with out[0] = the pressed button 1..6 (0 = time limit), -3 when
// the POS sent data before a choice, -1 for a malformed payload.
int SEL_RunLrc(int length, const uint8_t* data, uint8_t* out);
// 0xFD: 1 with out[0] = the answer 1..count, 0 when the time limit ran out
// or the POS sent data first; -1 for a malformed payload.
int SEL_RunCrc(int length, const uint8_t* data, uint8_t* out);
