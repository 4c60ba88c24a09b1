// Titles of the keypads (see entry_title.h).
#include "screens/entry_title.h"

#include <SDL/SDL.h>

#include <cstring>

#include "sys_util.h"
#include "ui_button.h"

// "비밀번호를 입력하세요" in EUC-KR.
const char* const kEntryDefaultTitle =
    "\xBA\xF1\xB9\xD0\xB9\xF8\xC8\xA3\xB8\xA6 \xC0\xD4\xB7\xC2\xC7\xCF\xBC\xBC\xBF\xE4";

namespace {

// Clears the whole field first, so a null or empty input leaves an empty title, which Start and
// Alternate treat as unset; input is cut to 127 bytes so the last byte always stays zero.
void CopyTitle(char* out, const char* in, int len) {
    std::memset(out, 0, ENTRY_TITLE_SIZE);
    if (in == nullptr || len <= 0) return;
    if (len > ENTRY_TITLE_SIZE - 1) len = ENTRY_TITLE_SIZE - 1;
    SYS_CopyEucKr(out, in, len);
}

// UI thread, every second: the title bar picture, then the other title.
void Alternate(UI_Window*, SDL_Event* event) {
    auto* t = static_cast<EntryTitles*>(event->user.data2);
    std::lock_guard<std::mutex> lock(t->mutex);
    // Checked under the lock, so a tick that comes after Stop has zeroed the timer and cleared the
    // titles draws nothing.
    if (t->timer == 0 || t->title1[0] == 0 || t->title2[0] == 0) return;
    // Flips 1 to 2 and back; the bar picture is drawn first so the previous title is covered
    // before the next one is drawn.
    t->showing = t->showing == 1 ? 2 : 1;
    if (t->bar) UI_Window__DrawImage(t->window, t->bar, nullptr);
    EntryTitle_DrawEucKr(t->window, &t->rect, t->showing == 1 ? t->title1 : t->title2, UI_RGB(255, 255, 255),
                         UI_ALIGN_CENTER);
}

}  // namespace

void EntryTitle_DrawEucKr(UI_Window* w, const UI_Rect* rect, const char* text, UI_Color colour, int align) {
    char utf8[512];
    const int n = __ConvertCharEncode("EUC-KR", "UTF-8", text, static_cast<int>(std::strlen(text)), utf8,
                                      static_cast<int>(sizeof utf8) - 1);
    // Keeps the buffer terminated even when the conversion fills it; a negative result means
    // nothing is drawn.
    utf8[sizeof utf8 - 1] = 0;
    if (n < 0) return;
    UI_Window__DrawText(w, rect, utf8, colour, align);
}

void EntryTitle_Set(EntryTitles* t, const char* title1, int len1, const char* title2, int len2) {
    std::lock_guard<std::mutex> lock(t->mutex);
    CopyTitle(t->title1, title1, len1);
    CopyTitle(t->title2, title2, len2);
}

void EntryTitle_Start(EntryTitles* t, const char* title) {
    int timer = 0;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        std::memset(t->fallback, 0, sizeof t->fallback);
        SYS_CopyEucKr(t->fallback, title && title[0] ? title : kEntryDefaultTitle, ENTRY_DEFAULT_TITLE_SIZE - 1);
        const char* first = t->title1[0] ? t->title1 : t->title2[0] ? t->title2 : t->fallback;
        t->showing = 1;
        EntryTitle_DrawEucKr(t->window, &t->rect, first, UI_RGB(255, 255, 255), UI_ALIGN_CENTER);
        // Marks the timer as reserved (-1, not 0) before its id is known, so Alternate does not
        // skip a tick that arrives before the id is stored.
        if (t->title1[0] && t->title2[0]) timer = t->timer = -1;  // reserved below
    }
    if (timer == -1) {
        const int id = UI_Timer__AddOnUI(1000, 1, Alternate, t);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->timer = id;
    }
}

void EntryTitle_Stop(EntryTitles* t) {
    int id;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        // The id is taken and zeroed under the lock, but the timer is removed only after the lock
        // is released, and only when it holds a real id (above 0).
        id = t->timer;
        t->timer = 0;
        std::memset(t->title1, 0, sizeof t->title1);
        std::memset(t->title2, 0, sizeof t->title2);
    }
    if (id > 0) UI_Timer__Remove(id);
}
