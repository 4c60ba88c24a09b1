// nuva-pos script lines: one line of a script checked and turned into a
// step (a frame to send, an expectation, a wait, a card-module or screen
// request). nuva-pos runs scripts of them; the web view of `nuva-run up
// --web` sends the lines typed on its page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace posscript {

using Bytes = std::vector<uint8_t>;

// Where a line came from, for error messages: "session.pos:12" or "-e 2".
struct Origin {
    std::string file;
    size_t line = 0;
    std::string Text() const { return file + ":" + std::to_string(line); }
};

// One checked script line, ready to run.
struct Step {
    enum Kind { SEND, EXPECT, WAIT, TIMEOUT, NOTE, MX, SCREEN } kind = SEND;
    std::string text;      // the line as written (for the transcript)
    Origin origin;
    Bytes bytes;           // SEND: what goes out; EXPECT: the data expected
    bool crcFrame = false; // SEND: a CRC frame (its id moves the next id on)
    int id = -1;           // SEND crc: the id given with id=NN, else -1
    uint8_t code = 0;      // SEND crc/lrc and EXPECT crc/lrc: the code
    bool lrcFrame = false; // SEND: an LRC frame (built at run time from code + bytes)
    std::string expectKind;  // EXPECT: crc, lrc, ack, nak, eot, enq, none
    bool prefix = false;   // EXPECT: data given is a prefix
    int ms = 0;            // WAIT, TIMEOUT
    std::string arg;       // NOTE (echo) text, MX line, SCREEN request ("touch press 10 20", "shot PATH")
};

struct ParseContext {
    bool utf8 = false;  // "text" as typed instead of EUC-KR
    int depth = 0;      // source nesting
};

// Checks one line and appends what it stands for to steps (nothing for a
// blank line or a comment; a whole file for "source"). False with the reason
// in errors.
bool ParseLine(const std::string& rawText, const Origin& origin, const ParseContext& ctx, std::vector<Step>& steps,
               std::vector<std::string>& errors);
bool ParseFile(const std::string& path, const ParseContext& ctx, std::vector<Step>& steps,
               std::vector<std::string>& errors);

// A whole number of milliseconds (or a count), 0..max.
bool ParseCount(const std::string& s, int max, int& out);
// The control byte named ack, nak, eot or enq; -1 for another word.
int ControlByte(const std::string& s);

// The bytes a SEND step puts on the line. A CRC frame takes the id the line
// gives, else nextId, and moves nextId on. Empty when the frame would be too
// long.
Bytes SendBytes(const Step& st, int& nextId);

}  // namespace posscript
