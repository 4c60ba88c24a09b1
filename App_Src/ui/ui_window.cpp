// Windows, images and text (see ui_window.h). Called from any thread: the
// screens on "SerialThread" and "MainProcThread", handlers on the UI thread.
// Each operation holds its window's mutex; the screen surface belongs to the
// UI system record (ui_system.cpp) and only the current window copies to it.
#include "ui_window.h"

#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <SDL/SDL_ttf.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <string>

#include "host_display.h"
#include "platform.h"
#include "ui_system.h"
#include "ui_trace.h"

namespace {

// Holds a window's mutex for one operation.
class WindowLock : public UI_MutexGuard {
public:
    explicit WindowLock(UI_Window* w) : UI_MutexGuard(w != nullptr ? w->mutex : nullptr) {}
};

void NoPoint(int, int) {}

SDL_Rect ToSDL(const UI_Rect& r) {
    SDL_Rect s;
    s.x = static_cast<Sint16>(r.x);
    s.y = static_cast<Sint16>(r.y);
    s.w = static_cast<Uint16>(r.w < 0 ? 0 : r.w);
    s.h = static_cast<Uint16>(r.h < 0 ? 0 : r.h);
    return s;
}

// The colour in a surface's format. At 16 bpp with the default layout this
// is exactly the RGB565 packing (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
// at other depths (a host display) the colour still comes out right.
Uint32 MapColour(SDL_Surface* s, UI_Color c) { return SDL_MapRGB(s->format, c.r, c.g, c.b); }

void RefreshScreen() {
    SDL_Surface* screen = g_UISystem.screen;
    if (screen == nullptr) return;
    SDL_UpdateRect(screen, 0, 0, 0, 0);
    HOST_NoteScreenChange();
}

// Screen area of a rectangle clipped to the screen, for SDL_UpdateRect.
bool ClipToScreen(const UI_Rect& r, SDL_Rect* out) {
    int x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
    int x1 = r.x + r.w, y1 = r.y + r.h;
    if (x1 > UI_SCREEN_W) x1 = UI_SCREEN_W;
    if (y1 > UI_SCREEN_H) y1 = UI_SCREEN_H;
    if (x1 <= x0 || y1 <= y0) return false;
    out->x = static_cast<Sint16>(x0);
    out->y = static_cast<Sint16>(y0);
    out->w = static_cast<Uint16>(x1 - x0);
    out->h = static_cast<Uint16>(y1 - y0);
    return true;
}

// Copies a rectangle of the window surface to the same place on the screen.
void CopyToScreen(UI_Window* w, const UI_Rect& r) {
    SDL_Surface* screen = g_UISystem.screen;
    if (screen == nullptr || w->surface == nullptr || w->surface == screen) return;
    SDL_Rect area;
    if (!ClipToScreen(r, &area)) return;
    SDL_Rect dst = area;
    SDL_BlitSurface(w->surface, &area, screen, &dst);
}

// Renders UTF-8 text in the current font size; empty text is one blank.
SDL_Surface* RenderText(const char* text, UI_Color colour) {
    TTF_Font* font = UI_System__GetFont(UI_System__GetFontSize());
    if (font == nullptr) return nullptr;
    const char* t = (text == nullptr || text[0] == '\0') ? " " : text;
    SDL_Color c;
    c.r = colour.r;
    c.g = colour.g;
    c.b = colour.b;
    c.unused = 0;
    UI_System__LockText();
    SDL_Surface* s = TTF_RenderUTF8_Blended(font, t, c);
    UI_System__UnlockText();
    if (s != nullptr) SDL_SetColorKey(s, SDL_SRCCOLORKEY, 0);
    return s;
}

bool IsCurrent(const UI_Window* w) { return w != nullptr && g_UISystem.currentWindow.load() == w; }

}  // namespace

void UI_TextPosition(const UI_Rect& rect, int tw, int th, int align, int* x, int* y) {
    if (align == UI_ALIGN_CENTER) {
        *x = tw < rect.w ? rect.x + (rect.w - tw) / 2 : rect.x;
    } else if (align == UI_ALIGN_RIGHT) {
        *x = rect.w - tw;  // rect.x is not added: screens place right-aligned text by this rule
    } else {
        *x = rect.x;
    }
    *y = th < rect.h ? rect.y + (rect.h - th) / 2 : rect.y;
}

// ---------------------------------------------------------------- images

SDL_Surface* UI_Image__Load(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const std::string real = PLAT_MapPath(path);
    SDL_Surface* s = IMG_Load(real.c_str());
    if (s == nullptr) {
        UI_TRACE("[%s:%d] Couldn't load \"%s\" : %s\n", __FILE__, __LINE__, path, IMG_GetError());
        return nullptr;
    }
    // Kept in the screen's format, so drawing it later is a plain copy
    // instead of a conversion on every blit (pictures with an alpha channel
    // keep it).
    if (g_UISystem.screen != nullptr) {
        SDL_Surface* fast = s->format->Amask != 0 ? SDL_DisplayFormatAlpha(s) : SDL_DisplayFormat(s);
        if (fast != nullptr) {
            SDL_FreeSurface(s);
            s = fast;
        }
    }
    return s;
}

void UI_Image__Free(SDL_Surface* image) {
    if (image != nullptr) SDL_FreeSurface(image);
}

SDL_Surface* UI_Image__CreateSurface(int w, int h, int bitsPerPixel) {
    Uint32 rm = 0, gm = 0, bm = 0, am = 0;
    if (bitsPerPixel == 24 || bitsPerPixel == 32) {
        rm = 0xFF0000;
        gm = 0xFF00;
        bm = 0xFF;
        if (bitsPerPixel == 32) am = 0xFF000000;
    }
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, bitsPerPixel, rm, gm, bm, am);
    if (s != nullptr) SDL_FillRect(s, nullptr, 0);
    return s;
}

SDL_Surface* UI_Image__Crop(SDL_Surface* source, int x, int y, int w, int h) {
    if (source == nullptr || w <= 0 || h <= 0) return nullptr;
    SDL_Surface* out = UI_Image__CreateSurface(w, h, g_UISystem.bitsPerPixel ? g_UISystem.bitsPerPixel : 16);
    if (out == nullptr) return nullptr;
    SDL_Rect src = ToSDL(UI_Rect{x, y, w, h});
    SDL_Rect dst = ToSDL(UI_Rect{0, 0, w, h});
    SDL_BlitSurface(source, &src, out, &dst);
    return out;
}

// ---------------------------------------------------------------- windows

UI_Window* UI_Window__Create(const char* name) {
    auto* w = static_cast<UI_Window*>(std::calloc(1, sizeof(UI_Window)));
    if (w == nullptr) return nullptr;
    std::snprintf(w->name, sizeof w->name, "%s", name != nullptr ? name : "");
    w->mutex = SDL_CreateMutex();
    if (w->mutex == nullptr) {
        UI_TRACE("[%s:%d] Couldn't create mutex: %s\n", __FILE__, __LINE__, SDL_GetError());
        std::free(w);
        return nullptr;
    }
    w->surface = UI_Image__CreateSurface(UI_SCREEN_W, UI_SCREEN_H, g_UISystem.bitsPerPixel ? g_UISystem.bitsPerPixel : 16);
    w->area = UI_Rect{0, 0, UI_SCREEN_W, UI_SCREEN_H};
    w->pointHandler = NoPoint;
    return w;
}

void UI_Window__Destroy(UI_Window* window) {
    if (window == nullptr) return;
    // Screens are destroyed at shutdown while the UI thread may still be
    // dispatching an event to this window: wait for that under the UI mutex
    // (recursive, so a handler may destroy a window too). A destroyed window
    // must not stay current.
    UI_MutexGuard dispatch(g_UISystem.uiMutex);
    UI_Window* expected = window;
    g_UISystem.currentWindow.compare_exchange_strong(expected, g_UISystem.rootWindow);
    SDL_DestroyMutex(window->mutex);
    if (window->surface != nullptr) SDL_FreeSurface(window->surface);
    std::free(window);
}

int UI_Window__IsCurrent(const UI_Window* window) { return IsCurrent(window) ? 1 : 0; }

namespace {
std::atomic<void (*)()> g_currentChangeHook{nullptr};
}  // namespace

void UI_Window__SetCurrentChangeHook(void (*hook)()) { g_currentChangeHook = hook; }

void UI_Window__Show(UI_Window* window, int mode) {
    if (window == nullptr) return;
    WindowLock lock(window);
    UI_System& ui = g_UISystem;
    UI_Window* current = ui.currentWindow.load();
    if (mode == 1) {
        if (window != current) {
            window->previous = current;
            ui.currentWindow = window;
        }
    } else {
        // Going back from a window that was never shown leads to the root
        // window rather than to nothing.
        ui.currentWindow = window->previous != nullptr ? window->previous : ui.rootWindow;
    }
    UI_System__Wake();  // the UI thread takes events for the new current window
    UI_Window* now = ui.currentWindow.load();
    if (now != current) {
        if (auto hook = g_currentChangeHook.load()) hook();
    }
    UI_TRACE("[%s:%d] CurrentWindow=%s, LastWindow=%s\n", __FILE__, __LINE__, now ? now->name : "",
             window->previous ? window->previous->name : "");
    if (ui.screen == nullptr) return;
    if (now == nullptr || now == ui.rootWindow) {
        SDL_FillRect(ui.screen, nullptr, SDL_MapRGB(ui.screen->format, 0, 0, 0));
    } else if (now->surface != nullptr) {
        SDL_BlitSurface(now->surface, nullptr, ui.screen, nullptr);
    }
    RefreshScreen();
}

void UI_Window__DrawImageFromFile(UI_Window* window, const char* path, const UI_Rect* rect) {
    if (window == nullptr) return;
    WindowLock lock(window);
    const std::string real = PLAT_MapPath(path != nullptr ? path : "");
    SDL_Surface* image = (path != nullptr && path[0] != '\0') ? IMG_Load(real.c_str()) : nullptr;
    if (image == nullptr) {
        std::printf("[%s:%d] Couldn't load %s: %s\n", "UI_Window__DrawImageFromFile", 934, path ? path : "",
                    IMG_GetError());
        return;
    }
    SDL_Rect dst = ToSDL(rect != nullptr ? UI_Rect{rect->x, rect->y, 0, 0} : UI_Rect{0, 0, 0, 0});
    SDL_BlitSurface(image, nullptr, window->surface, &dst);
    SDL_FreeSurface(image);
}

void UI_Window__DrawImage(UI_Window* window, SDL_Surface* image, const UI_Rect* rect) {
    if (window == nullptr || image == nullptr || window->surface == nullptr) return;
    WindowLock lock(window);
    const int x = rect ? rect->x : 0, y = rect ? rect->y : 0;
    SDL_Rect dst = ToSDL(UI_Rect{x, y, 0, 0});
    SDL_BlitSurface(image, nullptr, window->surface, &dst);
    if (IsCurrent(window)) {
        CopyToScreen(window, rect ? UI_Rect{x, y, image->w, image->h} : window->area);
        RefreshScreen();
    }
}

void UI_Window__Update(UI_Window* window, const UI_Rect* rect) {
    if (window == nullptr) return;
    WindowLock lock(window);
    // The root window's surface is the screen itself: what was drawn on it
    // (a signature stroke) shows at once, current window or not.
    if (window->surface != nullptr && window->surface == g_UISystem.screen && !IsCurrent(window)) {
        SDL_Rect area;
        if (rect == nullptr) {
            RefreshScreen();
        } else if (ClipToScreen(*rect, &area)) {
            SDL_UpdateRect(g_UISystem.screen, area.x, area.y, area.w, area.h);
            HOST_NoteScreenChange();
        }
        return;
    }
    if (IsCurrent(window)) RefreshScreen();
}

void UI_Window__FillRect(UI_Window* window, const UI_Rect* rect, UI_Color colour) {
    if (window == nullptr || window->surface == nullptr) return;
    WindowLock lock(window);
    SDL_Rect r = ToSDL(rect ? *rect : window->area);
    SDL_FillRect(window->surface, &r, MapColour(window->surface, colour));
}

void UI_Window__FillScreenRect(UI_Window* window, const UI_Rect* rect, UI_Color colour) {
    if (window == nullptr || g_UISystem.screen == nullptr) return;
    WindowLock lock(window);
    SDL_Rect r = ToSDL(rect ? *rect : window->area);
    SDL_FillRect(g_UISystem.screen, &r, MapColour(g_UISystem.screen, colour));
}

namespace {
void PlaceText(UI_Window* window, SDL_Surface* target, const UI_Rect& rect, const char* text, UI_Color colour,
               int align) {
    SDL_Surface* s = RenderText(text, colour);
    if (s == nullptr) return;
    int x = 0, y = 0;
    UI_TextPosition(rect, s->w, s->h, align, &x, &y);
    SDL_Rect dst = ToSDL(UI_Rect{x, y, 0, 0});
    SDL_BlitSurface(s, nullptr, target, &dst);
    SDL_FreeSurface(s);
    (void)window;
}
}  // namespace

void UI_Window__DrawText(UI_Window* window, const UI_Rect* rect, const char* text, UI_Color colour, int align) {
    if (window == nullptr || rect == nullptr || window->surface == nullptr) return;
    WindowLock lock(window);
    PlaceText(window, window->surface, *rect, text, colour, align);
    if (IsCurrent(window)) {
        CopyToScreen(window, *rect);
        SDL_Rect area;
        if (g_UISystem.screen != nullptr && ClipToScreen(*rect, &area)) {
            SDL_UpdateRect(g_UISystem.screen, area.x, area.y, area.w, area.h);
            HOST_NoteScreenChange();
        }
    }
}

void UI_Window__DrawScreenText(UI_Window* window, const UI_Rect* rect, const char* text, UI_Color colour, int align) {
    if (window == nullptr || rect == nullptr || g_UISystem.screen == nullptr) return;
    WindowLock lock(window);
    if (!IsCurrent(window)) return;
    PlaceText(window, g_UISystem.screen, *rect, text, colour, align);
}

void UI_Window__DrawLine(UI_Window* window, int x1, int y1, int x2, int y2, int thickness, UI_Color colour) {
    if (window == nullptr || window->surface == nullptr) return;
    WindowLock lock(window);
    const Uint32 pixel = MapColour(window->surface, colour);
    const int dx = x2 - x1, dy = y2 - y1;
    const bool alongX = std::abs(dx) >= std::abs(dy);
    // Walk from the smaller to the larger end of the longer axis.
    int a0 = alongX ? x1 : y1, a1 = alongX ? x2 : y2;
    int b0 = alongX ? y1 : x1, b1 = alongX ? y2 : x2;
    if (a0 > a1) {
        std::swap(a0, a1);
        std::swap(b0, b1);
    }
    const int dLong = a1 - a0, dOther = b1 - b0;
    // The other coordinate in 16.16 fixed point; int64 keeps the shift defined.
    const int64_t step = (dOther == 0 || dLong == 0) ? 0 : (static_cast<int64_t>(dOther) * 65536) / dLong;
    int64_t other = static_cast<int64_t>(b0) * 65536;
    for (int a = a0; a <= a1; ++a, other += step) {
        const int b = static_cast<int>(other >= 0 ? other / 65536 : -((-other + 65535) / 65536));
        const int px = alongX ? a : b, py = alongX ? b : a;
        SDL_Rect sq = ToSDL(UI_Rect{px, py, thickness, thickness});
        SDL_FillRect(window->surface, &sq, pixel);
        window->pointHandler(px, py);
    }
}

void UI_Window__SetMotionHandler(UI_Window* window, UI_MotionHandler fn) {
    if (window == nullptr) return;
    WindowLock lock(window);
    window->motionHandler = fn;
}

void UI_Window__SetReleaseHandler(UI_Window* window, UI_ReleaseHandler fn) {
    if (window == nullptr) return;
    WindowLock lock(window);
    window->releaseHandler = fn;
}

void UI_Window__SetPointHandler(UI_Window* window, UI_PointHandler fn) {
    if (window == nullptr) return;
    window->pointHandler = fn != nullptr ? fn : NoPoint;
}

UI_MutexGuard::UI_MutexGuard(SDL_mutex* m) : m_(m) {
    if (m_ != nullptr) SDL_mutexP(m_);
}

UI_MutexGuard::~UI_MutexGuard() {
    if (m_ != nullptr) SDL_mutexV(m_);
}
