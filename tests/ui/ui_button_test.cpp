// Buttons, key listeners, touch dispatch, user event 253 and timers.
#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ui_button.h"
#include "ui_fixture.h"

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new UiEnvironment("ui_button"));

SDL_Event Mouse(Uint8 type, int x, int y) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = static_cast<Uint16>(x);
    e.button.y = static_cast<Uint16>(y);
    return e;
}

void Press(UI_Window* w, int x, int y) {
    SDL_Event e = Mouse(SDL_MOUSEBUTTONDOWN, x, y);
    UI_Window__Dispatch(w, &e);
}
void Release(UI_Window* w, int x, int y) {
    SDL_Event e = Mouse(SDL_MOUSEBUTTONUP, x, y);
    UI_Window__Dispatch(w, &e);
}

int g_pressed = 0, g_released = 0, g_lastId = 0;
void OnPress(UI_Button* b) { ++g_pressed, g_lastId = b->id; }
void OnRelease(UI_Button* b) { ++g_released, g_lastId = b->id; }

// Dispatch goes straight to a window that is not current, so the UI thread
// never sees these events.
struct ButtonFixture : ::testing::Test {
    UI_Window* w = nullptr;
    void SetUp() override {
        w = UI_Window__Create("T_Window");
        g_pressed = g_released = g_lastId = 0;
    }
    void TearDown() override {
        for (auto& s : w->widgets) {
            if (s.object != nullptr && s.kind == UI_WIDGET_BUTTON) UI_Button__Destroy(static_cast<UI_Button*>(s.object));
            else if (s.object != nullptr) UI_KeyHandler__Destroy(static_cast<UI_KeyHandler*>(s.object));
        }
        UI_Button__SetToggleLockQuery(nullptr);
        UI_Window__Destroy(w);
    }
    UI_Button* Make(int id, int toggle, UI_Rect r) {
        UI_Button* b = UI_Button__Create(w, id, toggle, &r);
        UI_Button__SetPressHandler(b, OnPress);
        UI_Button__SetReleaseHandler(b, OnRelease);
        return b;
    }
};

TEST_F(ButtonFixture, HitTestIncludesBothEdges) {
    const UI_Rect a{100, 50, 40, 20};
    struct Case {
        int x, y;
        bool hit;
    } cases[] = {{100, 50, true}, {140, 70, true}, {140, 50, true}, {100, 70, true},
                 {141, 60, false}, {120, 71, false}, {99, 60, false}, {120, 49, false}};
    for (const Case& c : cases) EXPECT_EQ(UI_RectContains(a, c.x, c.y), c.hit) << c.x << "," << c.y;
    Make(7, 0, a);
    Press(w, 140, 70);
    Release(w, 140, 70);
    EXPECT_EQ(g_pressed, 1);
    EXPECT_EQ(g_released, 1) << "a touch on the right-bottom corner hits the button";
}

TEST_F(ButtonFixture, DisabledButtonInALowerSlotHidesTheEnabledOne) {
    UI_Button* low = Make(1, 0, UI_Rect{0, 0, 100, 100});
    UI_Button* high = Make(2, 0, UI_Rect{50, 50, 100, 100});
    UI_Button__SetEnabled(low, 0);
    Press(w, 60, 60);
    Release(w, 60, 60);
    EXPECT_EQ(g_pressed + g_released, 0);
    EXPECT_EQ(high->state, 0);
    Press(w, 120, 120);  // outside the disabled one: the enabled one acts
    EXPECT_EQ(g_pressed, 1);
    EXPECT_EQ(g_lastId, 2);
}

TEST_F(ButtonFixture, ToggleFlipsOnReleaseUnlessLocked) {
    UI_Button* t = Make(3, 1, UI_Rect{0, 0, 50, 50});
    Press(w, 10, 10);
    EXPECT_EQ(t->state, 0) << "a toggle does nothing on press";
    EXPECT_EQ(g_pressed, 0);
    Release(w, 10, 10);
    EXPECT_EQ(t->state, 1);
    Release(w, 10, 10);
    EXPECT_EQ(t->state, 0);
    t->state = 2;
    Release(w, 10, 10);
    EXPECT_EQ(t->state, 1) << "the third state flips to 1";
    UI_Button__SetToggleLockQuery([] { return 1; });
    Release(w, 10, 10);
    EXPECT_EQ(t->state, 1) << "locked: the state stays";
    EXPECT_EQ(g_released, 4) << "the release handler runs either way";
}

TEST_F(ButtonFixture, PressWithoutPressedImageChangesOnlyTheState) {
    const std::string normal = SolidPicture("/kvlpro/btn_n.bmp", 30, 20, 0, 0, 255);
    UI_Button* b = Make(4, 0, UI_Rect{10, 10, 30, 20});
    UI_Button__LoadImage(b, 0, normal.c_str());
    UI_Button__SetState(b, 0);
    EXPECT_EQ(PixelAt(w->surface, 15, 15), AsStored(w->surface, 0, 0, 255));
    UI_Window__FillRect(w, nullptr, UI_RGB(0, 0, 0));
    Press(w, 15, 15);
    EXPECT_EQ(b->state, 1);
    EXPECT_EQ(w->touchState, UI_TOUCH_PRESSED);
    EXPECT_EQ(PixelAt(w->surface, 15, 15), AsStored(w->surface, 0, 0, 0)) << "no pressed image: nothing drawn";
    Release(w, 300, 200);  // released elsewhere
    EXPECT_EQ(b->state, 0);
    EXPECT_EQ(w->touchState, UI_TOUCH_RELEASED);
    EXPECT_EQ(PixelAt(w->surface, 15, 15), AsStored(w->surface, 0, 0, 255)) << "the release redraws the normal image";
    EXPECT_EQ(g_released, 0) << "a release outside every button fires no button handler";
}

TEST_F(ButtonFixture, LabelsGoOntoTheStatePictureAndShowWithTheState) {
    const std::string plate = SolidPicture("/kvlpro/plate.bmp", 120, 40, 0, 0, 0);
    UI_Button* b = Make(5, 0, UI_Rect{100, 100, 120, 40});
    UI_Button__LoadImage(b, 0, plate.c_str());
    UI_System__SetFontSize(30);  // labels use at most the 28-point font
    UI_Button__DrawText(b, 0, "WW", UI_RGB(255, 255, 255), UI_ALIGN_CENTER);
    UI_Button__DrawText(b, 1, "WW", UI_RGB(255, 255, 255), UI_ALIGN_CENTER);  // no picture: nothing
    UI_System__SetFontSize(22);
    auto lit = [](SDL_Surface* s, int x0, int y0, int w, int h) {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += PixelAt(s, x, y).r > 128;
        return n;
    };
    EXPECT_GT(lit(b->images[0], 0, 0, 120, 40), 50);
    EXPECT_EQ(lit(b->images[0], 0, 0, 10, 40), 0) << "centred, not at the left edge";
    EXPECT_EQ(lit(w->surface, 100, 100, 120, 40), 0) << "the window changes only when the state is drawn";
    UI_Button__SetState(b, 0);
    EXPECT_EQ(lit(w->surface, 100, 100, 120, 40), lit(b->images[0], 0, 0, 120, 40));
}

TEST_F(ButtonFixture, PressOnOneReleaseOnAnotherFiresTheSecond) {
    static int windowReleases = 0;
    UI_Button* a = Make(10, 0, UI_Rect{0, 0, 40, 40});
    Make(11, 0, UI_Rect{100, 0, 40, 40});
    UI_Window__SetReleaseHandler(w, [](int, int) { ++windowReleases; });
    Press(w, 10, 10);
    Release(w, 110, 10);
    EXPECT_EQ(a->state, 0);
    EXPECT_EQ(g_lastId, 11);
    EXPECT_EQ(windowReleases, 1);
}

TEST_F(ButtonFixture, TheThirtyThirdWidgetGetsNoSlot) {
    for (int i = 0; i < 31; ++i) Make(100 + i, 0, UI_Rect{400, 200, 10, 10});
    UI_KeyHandler* k = UI_KeyHandler__Create(w);
    EXPECT_EQ(k->slot, 31);
    UI_Button* extra = Make(999, 0, UI_Rect{0, 0, 50, 50});
    EXPECT_EQ(extra->slot, -1);
    Press(w, 10, 10);
    Release(w, 10, 10);
    EXPECT_EQ(g_pressed + g_released, 0);
    UI_Button__Destroy(extra);  // not in the table; destroyed by hand
}

TEST_F(ButtonFixture, KeyAndMotionEventsReachTheirHandlers) {
    static int down = 0, up = 0, motions = 0, lastState = -1;
    UI_KeyHandler* k = UI_KeyHandler__Create(w);
    UI_KeyHandler__SetKeyDown(k, [](int sym) { down = sym; });
    UI_KeyHandler__SetKeyUp(k, [](int sym) { up = sym; });
    UI_Window__SetMotionHandler(w, [](int st, int, int) { ++motions, lastState = st; });
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_5;
    UI_Window__Dispatch(w, &e);
    e.type = SDL_KEYUP;
    UI_Window__Dispatch(w, &e);
    std::memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.state = 1;
    UI_Window__Dispatch(w, &e);
    EXPECT_EQ(down, SDLK_5);
    EXPECT_EQ(up, SDLK_5);
    EXPECT_EQ(motions, 1);
    EXPECT_EQ(lastState, 1);
}

// ---- the UI thread

std::atomic<int> g_ranOn{0};
std::atomic<int> g_runs{0};
void RecordThread(UI_Window*, SDL_Event*) {
    g_ranOn = static_cast<int>(SDL_ThreadID());
    ++g_runs;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

TEST(UiThread, TimerWorkPostedAsEvent253RunsOnTheUiThread) {
    UI_Window* w = UI_Window__Create("T_Window");
    UI_Window__Show(w, 1);  // the UI thread takes events only for a real window
    g_runs = 0;
    const int id = UI_Timer__AddOnUI(20, 0, RecordThread, nullptr);
    EXPECT_GT(id, 0);
    ASSERT_TRUE(WaitFor([] { return g_runs.load() == 1; }, 2000));
    EXPECT_EQ(static_cast<Uint32>(g_ranOn.load()), SDL_GetThreadID(g_UISystem.uiThread));
    EXPECT_EQ(UI_Timer__Remove(id), 0) << "a one-shot timer is gone after it fired";
    UI_Window__Show(w, 0);
    UI_Window__Destroy(w);
}

TEST(UiThread, RepeatingTimerRunsUntilRemoved) {
    static std::atomic<int> ticks{0};
    ticks = 0;
    const int id = UI_Timer__Add(5, 1, [](void*) { ++ticks; }, nullptr);
    ASSERT_TRUE(WaitFor([] { return ticks.load() >= 3; }, 2000));
    EXPECT_EQ(UI_Timer__Remove(id), 1);
    const int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks.load(), after) << "no callback after Remove returned";
    static std::atomic<int> never{0};
    const int late = UI_Timer__Add(50, 0, [](void*) { ++never; }, nullptr);
    EXPECT_EQ(UI_Timer__Remove(late), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(never.load(), 0);
}

}  // namespace
