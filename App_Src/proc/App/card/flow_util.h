// Small helpers shared by the PIN pad and the prepaid, Hi-Pass, NFC and cash
// IC flows: screen texts written in the source as UTF-8 and handed to the
// screens in EUC-KR, the text kept on the wire and in memory; and the wait
// for the POS's next bytes that leaves them in the port for the dispatcher.
#pragma once

#include <cstring>

#include "serial.h"
#include "serial_recv.h"
#include "sys_thread.h"
#include "sys_util.h"

// A screen text in EUC-KR, converted from the UTF-8 literal of the source.
class EucText {
public:
    explicit EucText(const char* utf8) {
        const int n = static_cast<int>(std::strlen(utf8));
        if (__ConvertCharEncode("UTF-8", "EUC-KR", utf8, n, text_, static_cast<int>(sizeof text_) - 1) < 0) {
            std::strncpy(text_, utf8, sizeof text_ - 1);
        }
        text_[sizeof text_ - 1] = '\0';
    }
    operator const char*() const { return text_; }
    const char* c_str() const { return text_; }
    int length() const { return static_cast<int>(std::strlen(text_)); }

private:
    char text_[128] = {};
};

// 1 when POS bytes wait: in the port, or behind the frame being handled.
inline int FLOW_PosDataWaiting() {
    return (g_SerialRecv.pending > 0 || PortIsDataReady() > 0) ? 1 : 0;
}

// Waits until the POS has sent something (1) or ms have passed (0). The
// bytes stay where they are for the dispatcher. Sleeps in the port's poll,
// not in steps.
inline int FLOW_WaitPos(int ms) {
    const uint32_t start = SYS_GetTicks();
    for (;;) {
        if (FLOW_PosDataWaiting()) return 1;
        const uint32_t spent = SYS_GetTicks() - start;
        if (spent >= static_cast<uint32_t>(ms) || SYS_IsQuit()) return 0;
        const int left = ms - static_cast<int>(spent);
        if (Serial_WaitDataReady(&g_PosPort, left) < 0) SYS_Sleep(static_cast<unsigned>(left < 10 ? left : 10));
    }
}
