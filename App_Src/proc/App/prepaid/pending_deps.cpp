// TEMPORARY stand-ins until the message screen, keypads and card controller land.
#include "prepaid/pending_deps.h"

#include <cstring>

__attribute__((weak)) void MSG_ShowText(int, const char*, const char*, const char*, const char*, const char*,
                                        const char*) {}
__attribute__((weak)) void MSG_ShowLines(const char*, const char*, const char*, const char*, const char*,
                                         const char*) {}
__attribute__((weak)) void MSG_ShowLinesHighlight(const char*, const char*, const char*, const char*,
                                                  const char*, const char*) {}
__attribute__((weak)) void MSG_Refresh() {}
__attribute__((weak)) void MSG_Hide() {}
__attribute__((weak)) void PIN_SetLengths(int, int) {}
__attribute__((weak)) void PIN_SetTimeout(int) {}
__attribute__((weak)) void PIN_SetTitles(const char*, int, const char*, int) {}
__attribute__((weak)) int PIN_GetPassword(const char*, char*) { return -1; }
__attribute__((weak)) void NUM_SetMaxLength(int) {}
__attribute__((weak)) void NUM_SetMask(int) {}
__attribute__((weak)) void NUM_SetShortcutKey(int) {}
__attribute__((weak)) void NUM_SetTitles(const char*, int, const char*, int) {}
__attribute__((weak)) int NUM_GetInput(const char*, char*) { return -1; }
__attribute__((weak)) void CARD_ReportError(int) {}
__attribute__((weak)) uint32_t CARD_GetResultCode() { return 0x000B0000; }
__attribute__((weak)) int CARD_BuildIdentityBlock(uint8_t* out, int longForm) {
    const int n = longForm ? 42 : 40;
    std::memset(out, 0, static_cast<size_t>(n));
    out[1] = static_cast<uint8_t>(n - 2);
    return n;
}
