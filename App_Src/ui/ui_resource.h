// Resource (skin) file: the positions, sizes, ids and pictures of everything
// on the screens. RES_LoadFile reads the file named by "WINSKIN" once at
// start (entry point, main thread) before any screen is created; the screens
// then read the layout records directly. This file owns the records.
#pragma once

// One layout record, addressed by screen and item number. x = y = 9999
// marks an item that the skin leaves out.
struct UI_LayoutItem {
    int screen;
    int item;
    int id;           // button id or other per-item number
    char image1[64];  // first picture path (normal state, background)
    char image2[64];  // second picture path (pressed state)
    int x, y, w, h;
};

enum { RES_ABSENT = 9999 };

// Reads the whole resource file into the records. A missing file is created
// empty and every record stays zero.
void RES_LoadFile(const char* path);

// The record of a known screen/item pair, or nullptr for an unknown pair.
// Records of known pairs are zero until their line is read.
const UI_LayoutItem* RES_GetItem(int screen, int item);

// True when the record is present in the skin (not x = y = 9999).
bool RES_IsPresent(const UI_LayoutItem* item);

// Zeroes every record (start-up state; used by tests).
void RES_Clear();

// Every known screen/item pair, in table order (for the skin generator and
// tests): calls fn(screen, item) for each.
void RES_ForEachKnown(void (*fn)(int screen, int item, void* ctx), void* ctx);
