// POS frames during an entry screen. The keypads and the signature screen
// run inside a POS command handler on "SerialThread", so the receive loop is
// not reading the line meanwhile: they read it themselves to let the POS end
// the entry. This reader collects the bytes (first those still pending
// behind the current frame in the receive buffer, when the screen asks for
// them, then those read from the port) and cuts items out of them with the
// shared frame parser.
//
// One reader per screen; used only by the thread that runs the screen.
#pragma once

#include <cstdint>

#include "frame_codec.h"

enum PosEntryKind {
    POS_ENTRY_NONE = 0,   // nothing complete yet
    POS_ENTRY_LRC,        // LRC frame: code, sub (first data byte or -1)
    POS_ENTRY_CRC,        // CRC frame: code = command
    POS_ENTRY_CLEAR,      // STX ?? EE EE ..: the signature clear marker
    POS_ENTRY_OTHER,      // anything else that was consumed
};

struct PosEntryItem {
    PosEntryKind kind;
    int code;
    int sub;
    bool fromPending;     // the item was pending in the receive buffer
};

struct PosEntryReader {
    uint8_t buffer[FRAME_RECV_BUFFER_SIZE];
    int count;
    int pendingLeft;      // leading bytes of buffer that came from the receive buffer
    uint8_t frame[FRAME_RECV_BUFFER_SIZE];
    bool clearMarker;     // recognise the signature clear marker
};

void PosEntry_Reset(PosEntryReader* r, bool clearMarker);
// Appends the bytes still pending behind the current frame. Returns their number.
int PosEntry_TakePending(PosEntryReader* r);
// Waits up to waitMs for the POS port; when it has data, reads it
// (PortRecv, 100 ms). Returns the bytes read (0 = none).
int PosEntry_ReadPort(PosEntryReader* r, int waitMs);
// The next complete item of the collected bytes (POS_ENTRY_NONE when none).
PosEntryItem PosEntry_Next(PosEntryReader* r);
