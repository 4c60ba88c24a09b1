// Text and button helpers of the customer screens (see screen_util.h).
#include "screens/screen_util.h"

#include <cstring>

#include "serial.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_button.h"

// Converts EUC-KR texts to UTF-8 for drawing, builds buttons from layout items, and waits for POS
// data. On missing input, a missing item or a missing port, each helper gives an empty text, null
// or 0.
int SCR_ToUtf8(const char* euc, int length, char* out, int outSize) {
    if (!out || outSize <= 0) return 0;
    out[0] = '\0';
    if (!euc) return 0;
    if (length < 0) length = static_cast<int>(std::strlen(euc));
    if (length == 0) return 0;
    // outSize - 1 leaves room for the terminator written after the converted bytes; with outSize
    // 128, at most 127 UTF-8 bytes are kept.
    const int n = __ConvertCharEncode("EUC-KR", "UTF-8", euc, length, out, outSize - 1);
    // A failed conversion gives an empty text and length 0.
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    out[n] = '\0';
    return n;
}

UI_Button* SCR_CreateItemButton(UI_Window* window, int screen, int item, void (*onRelease)(UI_Button*),
                                int state) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    if (!window || !it || !RES_IsPresent(it)) return nullptr;
    const UI_Rect r = SCR_ItemRect(it);
    UI_Button* b = UI_Button__Create(window, it->id, 0, &r);
    if (!b) return nullptr;
    UI_Button__SetReleaseHandler(b, onRelease);
    UI_Button__LoadImage(b, 0, it->image1);
    UI_Button__LoadImage(b, 1, it->image2);
    UI_Button__SetState(b, state);
    return b;
}

int SCR_WaitPosData(int ms) {
    // Data that is already waiting returns 1 at once, even when ms is 0 or less.
    if (PortIsDataReady() == 1) return 1;
    if (ms <= 0) return 0;
    const int r = Serial_WaitDataReady(&g_PosPort, ms);
    if (r < 0) {  // no port: nothing can come
        SYS_Sleep(static_cast<unsigned>(ms));
        return 0;
    }
    // A timeout, or a wake-up with no data ready, gives 0.
    return r == 1 && PortIsDataReady() == 1 ? 1 : 0;
}
