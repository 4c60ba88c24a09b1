// The few customer-screen calls of the card flows (controller, key files):
// six-line status messages, back to the previous screen, the idle screen,
// the service password keypad. Texts are EUC-KR.
#pragma once

#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "screens/pin_window.h"

// MSG_ShowLines with six lines (null = empty line).
inline void CARD_ShowLines(const char* l1, const char* l2, const char* l3, const char* l4, const char* l5,
                           const char* l6) {
    MSG_ShowLines(l1, l2, l3, l4, l5, l6);
}
// MSG_ShowText(0, none).
inline void CARD_ShowEmpty() { MSG_ShowText(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
inline void CARD_MsgRefresh() { MSG_Refresh(); }
inline void CARD_MsgHide() { MSG_Hide(); }
inline void CARD_IdleShow() { IDLE_ShowWindow(1); }
// PIN_SetTimeout + PIN_GetServicePassword: the digits into out; their
// count, or -3 when the entry ended without one.
inline int CARD_GetServicePassword(int timeoutSeconds, const char* prompt, char* out) {
    PIN_SetTimeout(timeoutSeconds);
    return PIN_GetServicePassword(prompt, out);
}
