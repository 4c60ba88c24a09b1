// POS frames during an entry screen (see pos_entry_reader.h).
#include "screens/pos_entry_reader.h"

#include <algorithm>
#include <cstring>

#include "serial.h"
#include "serial_recv.h"
#include "sys_thread.h"

void PosEntry_Reset(PosEntryReader* r, bool clearMarker) {
    r->count = 0;
    r->pendingLeft = 0;
    r->clearMarker = clearMarker;
}

int PosEntry_TakePending(PosEntryReader* r) {
    const int space = static_cast<int>(sizeof r->buffer) - r->count;
    if (space <= 0) return 0;
    const int n = SerialRecv_TakePending(r->buffer + r->count, space);
    if (n > 0) {
        // Only bytes at the very start can still be told apart as pending.
        if (r->pendingLeft == r->count) r->pendingLeft += n;
        r->count += n;
    }
    return n;
}

int PosEntry_ReadPort(PosEntryReader* r, int waitMs) {
    const int ready = Serial_WaitDataReady(&g_PosPort, waitMs);
    if (ready == 0) return 0;  // waited the whole time
    if (ready < 0 || PortIsDataReady() != 1) {
        // No port, or a wait that did not wait: the caller still gets its pause.
        SYS_Sleep(static_cast<unsigned>(waitMs));
        return 0;
    }
    int space = static_cast<int>(sizeof r->buffer) - r->count;
    if (space <= 0) {  // a full buffer of nothing useful: start over
        r->count = 0;
        r->pendingLeft = 0;
        space = static_cast<int>(sizeof r->buffer);
    }
    const int n = PortRecv(100, r->buffer + r->count, space);
    if (n > 0) r->count += n;
    return n > 0 ? n : 0;
}

namespace {
void Consume(PosEntryReader* r, int n) {
    n = std::min(n, r->count);
    std::memmove(r->buffer, r->buffer + n, static_cast<size_t>(r->count - n));
    r->count -= n;
    r->pendingLeft = std::max(0, r->pendingLeft - n);
}
}  // namespace

PosEntryItem PosEntry_Next(PosEntryReader* r) {
    PosEntryItem item{POS_ENTRY_NONE, 0, -1, false};
    int frameLen = 0;
    FrameParseInfo info;
    for (;;) {
        if (r->count <= 0) return item;
        item.fromPending = r->pendingLeft > 0;
        // The clear marker has the shape of a dot frame: STX, B1, EE, EE, ETX, LRC.
        if (r->clearMarker && r->buffer[0] == FRAME_STX) {
            if (r->count < 4) return item;
            if (r->buffer[2] == 0xEE && r->buffer[3] == 0xEE) {
                Consume(r, static_cast<int>(KEY_FRAME_SIZE));
                item.kind = POS_ENTRY_CLEAR;
                return item;
            }
        }
        const int consumed = ParseFrame(r->count, r->buffer, &frameLen, r->frame, &info);
        // ParseFrame moved the unconsumed bytes to the start already.
        r->count -= consumed;
        r->pendingLeft = std::max(0, r->pendingLeft - consumed);
        if (frameLen > 0) break;
        if (consumed <= 0) return item;  // a partial frame: wait for more
    }
    if (info.kind == FRAME_KIND_CRC) {
        item.kind = POS_ENTRY_CRC;
        item.code = r->frame[6];
        item.sub = frameLen > static_cast<int>(CRC_FRAME_HEADER) ? r->frame[CRC_FRAME_HEADER] : -1;
    } else if (info.kind == FRAME_KIND_LRC) {
        item.kind = POS_ENTRY_LRC;
        item.code = r->frame[3];
        item.sub = frameLen > static_cast<int>(LRC_FRAME_OVERHEAD) ? r->frame[4] : -1;
    } else {
        item.kind = POS_ENTRY_OTHER;
    }
    return item;
}
