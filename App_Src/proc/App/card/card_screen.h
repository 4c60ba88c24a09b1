// The few customer-screen calls of the card flows (controller, key files):
// six-line status messages, back to the previous screen, the idle screen,
// the service password keypad. Kept in one place so the flows read as the
// Part's steps. Texts are EUC-KR.
#pragma once

#include "screens/idle_window.h"
#include "screens/msg_window.h"
#if __has_include("screens/pin_window.h")
#include "screens/pin_window.h"
#define CARD_HAVE_PIN_WINDOW 1
#endif

// Screens that are not part of every build yet are bound weakly: a missing
// one is skipped.
void MSG_ShowLines(const char*, const char*, const char*, const char*, const char*, const char*)
    __attribute__((weak));
void MSG_ShowText(int, const char*, const char*, const char*, const char*, const char*, const char*)
    __attribute__((weak));
void MSG_Refresh() __attribute__((weak));
void MSG_Hide() __attribute__((weak));
void IDLE_ShowWindow(int) __attribute__((weak));
#define CARD_HAVE_MSG_WINDOW 1
#define CARD_HAVE_IDLE_WINDOW 1

// MSG_ShowLines with six lines (null = empty line).
inline void CARD_ShowLines(const char* l1, const char* l2, const char* l3, const char* l4, const char* l5,
                           const char* l6) {
#ifdef CARD_HAVE_MSG_WINDOW
    if (&MSG_ShowLines) MSG_ShowLines(l1, l2, l3, l4, l5, l6);
#else
    (void)l1, (void)l2, (void)l3, (void)l4, (void)l5, (void)l6;
#endif
}
// MSG_ShowText(0, none).
inline void CARD_ShowEmpty() {
#ifdef CARD_HAVE_MSG_WINDOW
    if (&MSG_ShowText) MSG_ShowText(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
#endif
}
inline void CARD_MsgRefresh() {
#ifdef CARD_HAVE_MSG_WINDOW
    if (&MSG_Refresh) MSG_Refresh();
#endif
}
inline void CARD_MsgHide() {
#ifdef CARD_HAVE_MSG_WINDOW
    if (&MSG_Hide) MSG_Hide();
#endif
}
inline void CARD_IdleShow() {
#ifdef CARD_HAVE_IDLE_WINDOW
    if (&IDLE_ShowWindow) IDLE_ShowWindow(1);
#endif
}
// PIN_SetTimeout + PIN_GetServicePassword: the digits into out (size bytes);
// the count, or -3 when nothing can be entered.
inline int CARD_GetServicePassword(int timeoutSeconds, const char* prompt, char* out) {
#ifdef CARD_HAVE_PIN_WINDOW
    PIN_SetTimeout(timeoutSeconds);
    return PIN_GetServicePassword(prompt, out);
#else
    (void)timeoutSeconds, (void)prompt, (void)out;
    return -3;
#endif
}
