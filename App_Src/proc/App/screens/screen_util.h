// Helpers shared by the customer screens: texts (the POS and the program
// hand them over in EUC-KR, the font renderer wants UTF-8), buttons from
// layout items, and the wait of a screen run for a choice or POS data.
#pragma once

#include "ui_resource.h"
#include "ui_window.h"

// Converts length bytes of EUC-KR (length < 0: up to the terminating zero)
// into a zero-terminated UTF-8 text in out (outSize bytes). An invalid text
// gives an empty one. Returns the UTF-8 length.
int SCR_ToUtf8(const char* euc, int length, char* out, int outSize);

// The rectangle of a layout item.
inline UI_Rect SCR_ItemRect(const UI_LayoutItem* item) {
    return item ? UI_Rect{item->x, item->y, item->w, item->h} : UI_Rect{0, 0, 0, 0};
}

// A button from a layout item: id and rectangle of the item, state images 0
// and 1 from its two pictures, the release handler. Null when the item is
// absent from the skin.
struct UI_Button;
UI_Button* SCR_CreateItemButton(UI_Window* window, int screen, int item, void (*onRelease)(UI_Button*),
                                int state);

// Waits up to ms for data on the POS port (the screens that run on the POS
// receive thread end when the POS sends something). 1 when data is ready.
int SCR_WaitPosData(int ms);
