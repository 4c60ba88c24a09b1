// Titles of the two keypads: a default title, or two titles given by the
// caller that alternate every second over the title bar picture. Shared by
// the password keypad and the number keypad; each owns one record.
//
// The set-up runs on the entry's thread, the alternation on the UI thread
// (a repeating timer posted there); the record's mutex keeps them apart.
#pragma once

#include <mutex>

#include "ui_window.h"

struct SDL_Surface;

enum { ENTRY_TITLE_SIZE = 128, ENTRY_DEFAULT_TITLE_SIZE = 256 };

struct EntryTitles {
    std::mutex mutex;
    char title1[ENTRY_TITLE_SIZE];   // EUC-KR, NUL-terminated
    char title2[ENTRY_TITLE_SIZE];
    char fallback[ENTRY_DEFAULT_TITLE_SIZE];  // title of the current run
    UI_Window* window = nullptr;
    SDL_Surface* bar = nullptr;      // title bar picture, drawn at the window origin
    UI_Rect rect{};                  // title rectangle
    int timer = 0;                   // alternation timer, 0 = none
    int showing = 1;                 // title shown now (1 or 2)
};

// The default title of both keypads.
extern const char* const kEntryDefaultTitle;  // EUC-KR

void EntryTitle_Set(EntryTitles* t, const char* title1, int len1, const char* title2, int len2);
// Draws the run's first title in white (title 1 when both are set, and then
// starts the alternation; else the title that is set; else `title`, else
// the default title).
void EntryTitle_Start(EntryTitles* t, const char* title);
// Stops the alternation and clears both titles.
void EntryTitle_Stop(EntryTitles* t);
// Draws EUC-KR text (converted to UTF-8) into the window.
void EntryTitle_DrawEucKr(UI_Window* w, const UI_Rect* rect, const char* text, UI_Color colour, int align);
