// Windows, images and text.
//
// Every screen is a window: a full-screen off-screen surface with a name, its
// own mutex and 32 widget slots. Screens draw into their window from any
// thread; a window that is current also copies what it draws onto the screen.
// Showing a window makes it current and remembers the one it replaced, so a
// screen can go back. Every window operation holds the window's mutex for
// its whole duration; none takes the UI mutex.
#pragma once

#include <cstdint>

struct SDL_Surface;
struct SDL_mutex;
union SDL_Event;
struct UI_Button;

// Rectangle argument: x, y, w, h.
struct UI_Rect {
    int x, y, w, h;
};

// Colour argument: byte 0 unused, then red, green, blue.
struct UI_Color {
    uint8_t unused, r, g, b;
};

inline UI_Color UI_RGB(uint8_t r, uint8_t g, uint8_t b) { return UI_Color{0, r, g, b}; }

enum { UI_WIDGET_SLOTS = 32, UI_WIDGET_BUTTON = 1, UI_WIDGET_KEY = 8 };
enum { UI_TOUCH_PRESSED = 5, UI_TOUCH_RELEASED = 6 };
enum { UI_ALIGN_CENTER = 0, UI_ALIGN_LEFT = 1, UI_ALIGN_RIGHT = 2 };

struct UI_Window;

// Holds an SDL mutex for one scope (nothing when the mutex is null: a window
// or UI system that was never created). Used for the window mutexes and the
// UI mutex alike.
class UI_MutexGuard {
public:
    explicit UI_MutexGuard(SDL_mutex* m);
    ~UI_MutexGuard();
    UI_MutexGuard(const UI_MutexGuard&) = delete;
    UI_MutexGuard& operator=(const UI_MutexGuard&) = delete;

private:
    SDL_mutex* m_;
};

typedef void (*UI_MotionHandler)(int buttonState, int x, int y);
typedef void (*UI_ReleaseHandler)(int x, int y);
typedef void (*UI_PointHandler)(int x, int y);

// One widget slot; free when `object` is null.
struct UI_Widget {
    int kind;          // 1 = button, 8 = key listener
    UI_Rect* area;     // the widget's area (window coordinates)
    void* object;      // the button or key listener
};

struct UI_Window {
    char name[64];                   // at most 63 characters
    SDL_Surface* surface;            // 480 x 272 in the screen format, black at creation
    UI_Rect area;                    // always 0, 0, 480, 272
    SDL_mutex* mutex;                // taken by every window operation
    UI_Widget widgets[UI_WIDGET_SLOTS];
    int touchState;                  // 5 after a button press, 6 after a release
    UI_Button* pressedButton;        // the button pressed last
    UI_Window* previous;             // current window when this one was last shown
    UI_MotionHandler motionHandler;  // or null
    UI_ReleaseHandler releaseHandler;// or null
    UI_PointHandler pointHandler;    // never null: a do-nothing handler by default
};

// Images.
SDL_Surface* UI_Image__Load(const char* path);
void UI_Image__Free(SDL_Surface* image);
SDL_Surface* UI_Image__CreateSurface(int w, int h, int bitsPerPixel);
SDL_Surface* UI_Image__Crop(SDL_Surface* source, int x, int y, int w, int h);

// Windows.
UI_Window* UI_Window__Create(const char* name);
void UI_Window__Destroy(UI_Window* window);
void UI_Window__Show(UI_Window* window, int mode);
void UI_Window__DrawImageFromFile(UI_Window* window, const char* path, const UI_Rect* rect);
void UI_Window__DrawImage(UI_Window* window, SDL_Surface* image, const UI_Rect* rect);
void UI_Window__Update(UI_Window* window, const UI_Rect* rect);
void UI_Window__FillRect(UI_Window* window, const UI_Rect* rect, UI_Color colour);
void UI_Window__FillScreenRect(UI_Window* window, const UI_Rect* rect, UI_Color colour);
void UI_Window__DrawText(UI_Window* window, const UI_Rect* rect, const char* text, UI_Color colour, int align);
void UI_Window__DrawScreenText(UI_Window* window, const UI_Rect* rect, const char* text, UI_Color colour, int align);
void UI_Window__DrawLine(UI_Window* window, int x1, int y1, int x2, int y2, int thickness, UI_Color colour);
int UI_Window__IsCurrent(const UI_Window* window);
// One listener told after every change of the current window (on the thread
// that showed or hid a window, with that window's lock held: it must only
// wake someone). nullptr removes it.
void UI_Window__SetCurrentChangeHook(void (*hook)());

void UI_Window__SetMotionHandler(UI_Window* window, UI_MotionHandler fn);
void UI_Window__SetReleaseHandler(UI_Window* window, UI_ReleaseHandler fn);
// Null restores the do-nothing handler.
void UI_Window__SetPointHandler(UI_Window* window, UI_PointHandler fn);

// Where text lands for an alignment (the placement rule of DrawText): the
// top-left corner for a rendered text of size tw x th inside rect.
void UI_TextPosition(const UI_Rect& rect, int tw, int th, int align, int* x, int* y);
