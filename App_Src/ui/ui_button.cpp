// Buttons, key listeners and touch dispatch (see ui_button.h). Buttons are
// created and changed by the screens on their own threads; UI_Window__Dispatch
// runs on the UI thread under the UI mutex. The timer thread here replaces
// SDL's polling timer thread: it sleeps on a condition variable until the
// next deadline, so an idle unit costs nothing.
#include "ui_button.h"

#include <SDL/SDL.h>
#include <SDL/SDL_ttf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "ui_system.h"
#include "ui_trace.h"

namespace {

std::atomic<int (*)()> g_toggleLock{nullptr};

// Holds a window's mutex for one operation.
class WindowLock : public UI_MutexGuard {
public:
    explicit WindowLock(UI_Window* w) : UI_MutexGuard(w != nullptr ? w->mutex : nullptr) {}
};

// Registers a widget in the first free slot; -1 when all 32 are taken.
int Register(UI_Window* w, int kind, UI_Rect* area, void* object) {
    if (w == nullptr) return -1;
    WindowLock lock(w);
    for (int i = 0; i < UI_WIDGET_SLOTS; ++i) {
        if (w->widgets[i].object == nullptr) {
            w->widgets[i] = UI_Widget{kind, area, object};
            return i;
        }
    }
    return -1;
}

void Unregister(UI_Window* w, int slot, void* object) {
    if (w == nullptr || slot < 0 || slot >= UI_WIDGET_SLOTS) return;
    WindowLock lock(w);
    if (w->widgets[slot].object == object) w->widgets[slot] = UI_Widget{0, nullptr, nullptr};
    if (w->pressedButton == object) {
        w->pressedButton = nullptr;
        if (w->touchState == UI_TOUCH_PRESSED) w->touchState = UI_TOUCH_RELEASED;
    }
}

// The first slot of this kind whose area holds the point, or -1.
int Find(UI_Window* w, int kind, int x, int y) {
    for (int i = 0; i < UI_WIDGET_SLOTS; ++i) {
        const UI_Widget& s = w->widgets[i];
        if (s.object != nullptr && s.kind == kind && s.area != nullptr && UI_RectContains(*s.area, x, y)) return i;
    }
    return -1;
}

// Draws the button's current state if that state has an image.
void DrawState(UI_Button* b) {
    const int st = b->state;
    if (st < 0 || st > 2 || b->images[st] == nullptr) return;
    UI_Window__DrawImage(b->window, b->images[st], &b->area);
}

}  // namespace

bool UI_RectContains(const UI_Rect& a, int x, int y) {
    return a.x <= x && x <= a.x + a.w && a.y <= y && y <= a.y + a.h;
}

// ---------------------------------------------------------------- buttons

UI_Button* UI_Button__Create(UI_Window* window, int id, int toggle, const UI_Rect* area) {
    auto* b = static_cast<UI_Button*>(std::calloc(1, sizeof(UI_Button)));
    if (b == nullptr) return nullptr;
    b->window = window;
    b->id = id;
    b->toggle = toggle;
    if (area != nullptr) b->area = *area;
    b->enabled = 1;
    b->slot = Register(window, UI_WIDGET_BUTTON, &b->area, b);
    return b;
}

namespace {

// Holds the UI mutex (if the UI system runs) so no event is being dispatched
// to a widget while it is freed.
class DispatchGuard : public UI_MutexGuard {
public:
    DispatchGuard() : UI_MutexGuard(g_UISystem.uiMutex) {}
};

}  // namespace

void UI_Button__Destroy(UI_Button* button) {
    if (button == nullptr) return;
    DispatchGuard guard;
    Unregister(button->window, button->slot, button);
    for (auto*& img : button->images) {
        if (img != nullptr) SDL_FreeSurface(img);
        img = nullptr;
    }
    std::free(button);
}

void UI_Button__LoadImage(UI_Button* button, int state, const char* path) {
    if (button == nullptr || state < 0 || state > 2) return;
    button->state = state;
    SDL_Surface* old = button->images[state];
    button->images[state] = nullptr;
    if (old != nullptr) SDL_FreeSurface(old);
    button->images[state] = UI_Image__Load(path);
}

void UI_Button__SetState(UI_Button* button, int state) {
    if (button == nullptr || state < 0 || state > 2) return;
    button->state = state;
    DrawState(button);
}

void UI_Button__DrawText(UI_Button* button, int state, const char* text, UI_Color colour, int align) {
    if (button == nullptr || state < 0 || state > 2 || text == nullptr || text[0] == '\0') return;
    SDL_Surface* image = button->images[state];
    if (image == nullptr) return;
    // Button labels use the bold fonts 20..28 only.
    const int size = UI_System__GetFontSize();
    const int points = size <= 21 ? 20 : size >= 28 ? 28 : size - (size % 2);
    TTF_Font* font = UI_System__GetFont(points);
    if (font == nullptr) return;
    SDL_Color c;
    c.r = colour.r;
    c.g = colour.g;
    c.b = colour.b;
    c.unused = 0;
    UI_System__LockText();
    SDL_Surface* s = TTF_RenderUTF8_Blended(font, text, c);
    UI_System__UnlockText();
    if (s == nullptr) return;
    SDL_SetColorKey(s, SDL_SRCCOLORKEY, 0);
    const UI_Rect& a = button->area;
    int x = 0;
    if (align == UI_ALIGN_CENTER) x = s->w < a.w ? (a.w - s->w) / 2 : 0;
    else if (align == UI_ALIGN_RIGHT) x = a.w - s->w;
    const int y = s->h < a.h ? (a.h - s->h) / 2 : 0;
    SDL_Rect dst;
    dst.x = static_cast<Sint16>(x);
    dst.y = static_cast<Sint16>(y);
    dst.w = dst.h = 0;
    SDL_BlitSurface(s, nullptr, image, &dst);
    SDL_FreeSurface(s);
}

void UI_Button__SetReleaseHandler(UI_Button* button, UI_ButtonHandler fn) {
    if (button != nullptr) button->releaseHandler = fn;
}
void UI_Button__SetPressHandler(UI_Button* button, UI_ButtonHandler fn) {
    if (button != nullptr) button->pressHandler = fn;
}
void UI_Button__SetEnabled(UI_Button* button, int enabled) {
    if (button != nullptr) button->enabled = enabled;
}

void UI_Button__SetToggleLockQuery(int (*query)()) { g_toggleLock = query; }

// ---------------------------------------------------------------- key listeners

UI_KeyHandler* UI_KeyHandler__Create(UI_Window* window) {
    auto* k = static_cast<UI_KeyHandler*>(std::calloc(1, sizeof(UI_KeyHandler)));
    if (k == nullptr) return nullptr;
    k->window = window;
    k->slot = Register(window, UI_WIDGET_KEY, &k->area, k);
    return k;
}

void UI_KeyHandler__Destroy(UI_KeyHandler* listener) {
    if (listener == nullptr) return;
    DispatchGuard guard;
    Unregister(listener->window, listener->slot, listener);
    std::free(listener);
}

void UI_KeyHandler__SetKeyDown(UI_KeyHandler* listener, UI_KeyHandlerFn fn) {
    if (listener != nullptr) listener->keyDown = fn;
}
void UI_KeyHandler__SetKeyUp(UI_KeyHandler* listener, UI_KeyHandlerFn fn) {
    if (listener != nullptr) listener->keyUp = fn;
}

// ---------------------------------------------------------------- dispatch

void UI_Window__Dispatch(UI_Window* w, SDL_Event* ev) {
    if (w == nullptr || ev == nullptr) return;
    switch (ev->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int i = Find(w, UI_WIDGET_KEY, 0, 0);
        if (i < 0 || w->widgets[i].kind != UI_WIDGET_KEY) break;
        auto* k = static_cast<UI_KeyHandler*>(w->widgets[i].object);
        UI_KeyHandlerFn fn = ev->type == SDL_KEYDOWN ? k->keyDown : k->keyUp;
        if (fn != nullptr) fn(ev->key.keysym.sym);
        break;
    }
    case SDL_MOUSEMOTION:
        if (w->motionHandler != nullptr) w->motionHandler(ev->motion.state, ev->motion.x, ev->motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN: {
        const int i = Find(w, UI_WIDGET_BUTTON, ev->button.x, ev->button.y);
        if (i < 0) break;
        auto* b = static_cast<UI_Button*>(w->widgets[i].object);
        if (!b->enabled || b->toggle) break;
        b->state = 1;
        DrawState(b);
        w->pressedButton = b;
        w->touchState = UI_TOUCH_PRESSED;
        if (b->pressHandler != nullptr) b->pressHandler(b);
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        if (w->touchState == UI_TOUCH_PRESSED && w->pressedButton != nullptr) {
            w->pressedButton->state = 0;
            DrawState(w->pressedButton);
        }
        w->touchState = UI_TOUCH_RELEASED;
        if (w->releaseHandler != nullptr) w->releaseHandler(ev->button.x, ev->button.y);
        const int i = Find(w, UI_WIDGET_BUTTON, ev->button.x, ev->button.y);
        if (i < 0) break;
        auto* b = static_cast<UI_Button*>(w->widgets[i].object);
        if (!b->enabled) break;
        if (!b->toggle) {
            b->state = 0;
        } else {
            auto query = g_toggleLock.load();
            if (query == nullptr || query() == 0) b->state = b->state == 1 ? 0 : 1;
        }
        DrawState(b);
        if (b->releaseHandler != nullptr) b->releaseHandler(b);
        break;
    }
    case SDL_USEREVENT:
        if (ev->user.code == UI_USEREVENT_RUN && ev->user.data1 != nullptr) {
            auto fn = reinterpret_cast<UI_EventFunc>(ev->user.data1);
            fn(w, ev);
        }
        break;
    default:
        break;
    }
}

int UI_RunOnUIThread(UI_EventFunc fn, void* data) {
    if (fn == nullptr) return -1;
    SDL_Event ev;
    ev.type = SDL_USEREVENT;
    ev.user.code = UI_USEREVENT_RUN;
    ev.user.data1 = reinterpret_cast<void*>(fn);
    ev.user.data2 = data;
    const int rc = SDL_PushEvent(&ev) == 0 ? 0 : -1;
    UI_System__Wake();
    return rc;
}

// ---------------------------------------------------------------- timers

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    Clock::time_point due;
    uint32_t ms;
    bool repeat;
    UI_TimerFunc fn;    // runs on the timer thread, or
    UI_EventFunc uiFn;  // is posted to the UI thread
    void* arg;
};

struct TimerService {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, Timer> timers;
    std::thread thread;
    bool stop = false;
    int nextId = 1;
    int running = 0;  // id whose callback runs now, 0 = none
    std::thread::id threadId;
};

TimerService& Service() {
    static TimerService* s = new TimerService;  // lives for the process; the thread is joined at shutdown
    return *s;
}

void TimerLoop() {
    TimerService& s = Service();
    std::unique_lock<std::mutex> lk(s.m);
    while (!s.stop) {
        if (s.timers.empty()) {
            s.cv.wait(lk);
            continue;
        }
        auto next = std::min_element(s.timers.begin(), s.timers.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (Clock::now() < next->second.due) {
            // A copy: the timer may be removed while we wait.
            const Clock::time_point due = next->second.due;
            s.cv.wait_until(lk, due);
            continue;
        }
        const int id = next->first;
        Timer t = next->second;
        if (t.repeat) {
            next->second.due += std::chrono::milliseconds(t.ms);
            if (next->second.due < Clock::now()) next->second.due = Clock::now() + std::chrono::milliseconds(t.ms);
        } else {
            s.timers.erase(next);
        }
        s.running = id;
        lk.unlock();
        if (t.fn != nullptr) t.fn(t.arg);
        else if (t.uiFn != nullptr) UI_RunOnUIThread(t.uiFn, t.arg);
        lk.lock();
        s.running = 0;
        s.cv.notify_all();
    }
}

int AddTimer(uint32_t ms, int repeat, UI_TimerFunc fn, UI_EventFunc uiFn, void* arg) {
    if (fn == nullptr && uiFn == nullptr) return 0;
    if (repeat && ms == 0) ms = 1;  // a zero period would spin
    TimerService& s = Service();
    std::lock_guard<std::mutex> lk(s.m);
    if (!s.thread.joinable()) {
        s.stop = false;
        s.thread = std::thread(TimerLoop);
        s.threadId = s.thread.get_id();
    }
    int id = s.nextId++;
    if (s.nextId <= 0) s.nextId = 1;
    s.timers[id] = Timer{Clock::now() + std::chrono::milliseconds(ms), ms, repeat != 0, fn, uiFn, arg};
    s.cv.notify_all();
    return id;
}

}  // namespace

int UI_Timer__Add(uint32_t ms, int repeat, UI_TimerFunc fn, void* arg) { return AddTimer(ms, repeat, fn, nullptr, arg); }

int UI_Timer__AddOnUI(uint32_t ms, int repeat, UI_EventFunc fn, void* arg) {
    return AddTimer(ms, repeat, nullptr, fn, arg);
}

int UI_Timer__Remove(int id) {
    if (id <= 0) return 0;
    TimerService& s = Service();
    std::unique_lock<std::mutex> lk(s.m);
    const int removed = s.timers.erase(id) > 0 ? 1 : 0;
    if (std::this_thread::get_id() != s.threadId) s.cv.wait(lk, [&] { return s.running != id; });
    s.cv.notify_all();
    return removed;
}

void UI_Timer__Shutdown() {
    TimerService& s = Service();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(s.m);
        s.stop = true;
        s.timers.clear();
        t = std::move(s.thread);
        s.cv.notify_all();
    }
    if (t.joinable()) t.join();
}
