// TEMPORARY: declarations of the screen and controller operations that other
// parts of the program are adding (message screen, keypads, card error
// reporter, device identity block). Replaced by their headers when they land.
#pragma once

#include <cstdint>

void MSG_ShowText(int buttons, const char* l1 = nullptr, const char* l2 = nullptr, const char* l3 = nullptr,
                  const char* l4 = nullptr, const char* l5 = nullptr, const char* l6 = nullptr);
void MSG_ShowLines(const char* l1, const char* l2, const char* l3, const char* l4, const char* l5,
                   const char* l6);
void MSG_ShowLinesHighlight(const char* l1, const char* l2, const char* l3, const char* l4, const char* l5,
                            const char* l6);
void MSG_Refresh();
void MSG_Hide();

void PIN_SetLengths(int min, int max);
void PIN_SetTimeout(int seconds);
void PIN_SetTitles(const char* title1, int len1, const char* title2, int len2);
int PIN_GetPassword(const char* title, char* out);
void NUM_SetMaxLength(int n);
void NUM_SetMask(int mode);
void NUM_SetShortcutKey(int on);
void NUM_SetTitles(const char* title1, int len1, const char* title2, int len2);
int NUM_GetInput(const char* title, char* out);

void CARD_ReportError(int error);
uint32_t CARD_GetResultCode();
int CARD_BuildIdentityBlock(uint8_t* out, int longForm);
