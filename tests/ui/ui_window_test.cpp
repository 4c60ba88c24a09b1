// Windows, images, text and lines on the dummy video driver.
#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ui_fixture.h"

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new UiEnvironment("ui_window"));

struct WindowsFixture : ::testing::Test {
    std::vector<UI_Window*> made;
    UI_Window* Make(const char* name) {
        UI_Window* w = UI_Window__Create(name);
        made.push_back(w);
        return w;
    }
    void SetUp() override { UI_Window__Show(UI_System__GetRootWindow(), 1); }
    void TearDown() override {
        g_UISystem.currentWindow = UI_System__GetRootWindow();
        for (UI_Window* w : made) UI_Window__Destroy(w);
    }
};

TEST_F(WindowsFixture, ShowAndGoBackFollowTheOrderOfShowing) {
    UI_Window* root = UI_System__GetRootWindow();
    UI_Window* a = Make("A_Window");
    UI_Window* b = Make("B_Window");
    UI_Window__Show(a, 1);
    UI_Window__Show(b, 1);
    EXPECT_EQ(UI_System__GetCurrentWindow(), b);
    UI_Window__Show(b, 0);
    EXPECT_EQ(UI_System__GetCurrentWindow(), a);
    UI_Window__Show(a, 0);
    EXPECT_EQ(UI_System__GetCurrentWindow(), root) << "back from A leads to what was current before A";
}

TEST_F(WindowsFixture, ShowingTheCurrentWindowAgainKeepsItsWayBack) {
    UI_Window* a = Make("A_Window");
    UI_Window* b = Make("B_Window");
    UI_Window__Show(a, 1);
    UI_Window__Show(b, 1);
    UI_Window__FillRect(b, nullptr, UI_RGB(0, 0, 255));
    UI_Window__Show(b, 1);
    EXPECT_EQ(b->previous, a);
    EXPECT_EQ(PixelAt(g_UISystem.screen, 5, 5), AsStored(g_UISystem.screen, 0, 0, 255)) << "showing again redraws the screen";
}

TEST_F(WindowsFixture, GoingBackFromANeverShownWindowShowsTheRoot) {
    UI_Window* a = Make("A_Window");
    UI_Window__Show(a, 0);
    EXPECT_EQ(UI_System__GetCurrentWindow(), UI_System__GetRootWindow());
}

TEST_F(WindowsFixture, TextIntoAWindowThatIsNotCurrentShowsOnlyWhenItIsShown) {
    UI_Window* a = Make("A_Window");
    UI_Window* b = Make("B_Window");
    UI_Window__Show(a, 1);
    const UI_Rect r{0, 0, 480, 100};
    UI_System__SetFontSize(38);
    UI_Window__DrawText(b, &r, "\xEA\xB0\x80\xEB\x82\x98 WWW", UI_RGB(255, 255, 255), UI_ALIGN_CENTER);
    auto lit = [](SDL_Surface* s) {
        int n = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 480; ++x) n += PixelAt(s, x, y).r > 128;
        return n;
    };
    EXPECT_GT(lit(b->surface), 100) << "the window's surface holds the text";
    EXPECT_EQ(lit(g_UISystem.screen), 0) << "the screen is untouched";
    UI_Window__Show(b, 1);
    EXPECT_EQ(lit(g_UISystem.screen), lit(b->surface));
    UI_System__SetFontSize(22);
}

TEST_F(WindowsFixture, ScreenTextAndFillsGoStraightToTheScreenOfTheCurrentWindow) {
    UI_Window* a = Make("A_Window");
    UI_Window* b = Make("B_Window");
    UI_Window__Show(a, 1);
    const UI_Rect r{0, 0, 200, 60};
    UI_System__SetFontSize(30);
    UI_Window__DrawScreenText(b, &r, "WWW", UI_RGB(255, 255, 255), UI_ALIGN_LEFT);  // not current: nothing
    auto lit = [](SDL_Surface* s) {
        int n = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 200; ++x) n += PixelAt(s, x, y).r > 128;
        return n;
    };
    EXPECT_EQ(lit(g_UISystem.screen), 0);
    UI_Window__DrawScreenText(a, &r, "WWW", UI_RGB(255, 255, 255), UI_ALIGN_LEFT);
    UI_System__SetFontSize(22);
    EXPECT_GT(lit(g_UISystem.screen), 50);
    EXPECT_EQ(lit(a->surface), 0) << "the window's own picture is unchanged";
    const UI_Rect sq{300, 200, 10, 10};
    UI_Window__FillScreenRect(a, &sq, UI_RGB(0, 255, 0));
    EXPECT_EQ(PixelAt(g_UISystem.screen, 305, 205), AsStored(g_UISystem.screen, 0, 255, 0));
    EXPECT_EQ(PixelAt(a->surface, 305, 205), AsStored(a->surface, 0, 0, 0));
}

TEST_F(WindowsFixture, DrawingIntoTheCurrentWindowReachesTheScreen) {
    UI_Window* a = Make("A_Window");
    UI_Window__Show(a, 1);
    const std::string pic = SolidPicture("/kvlpro/red.bmp", 20, 10, 255, 0, 0);
    SDL_Surface* img = UI_Image__Load(pic.c_str());
    ASSERT_NE(img, nullptr);
    const UI_Rect at{100, 50, 0, 0};
    UI_Window__DrawImage(a, img, &at);
    EXPECT_EQ(PixelAt(g_UISystem.screen, 100, 50), AsStored(g_UISystem.screen, 255, 0, 0));
    EXPECT_EQ(PixelAt(g_UISystem.screen, 119, 59), AsStored(g_UISystem.screen, 255, 0, 0));
    EXPECT_EQ(PixelAt(g_UISystem.screen, 120, 59), AsStored(g_UISystem.screen, 0, 0, 0));
    // A fill changes the surface only; the screen keeps the picture.
    UI_Window__FillRect(a, nullptr, UI_RGB(0, 255, 0));
    EXPECT_EQ(PixelAt(g_UISystem.screen, 100, 50), AsStored(g_UISystem.screen, 255, 0, 0));
    EXPECT_EQ(PixelAt(a->surface, 100, 50), AsStored(a->surface, 0, 255, 0));
    UI_Image__Free(img);
    EXPECT_EQ(UI_Image__Load(""), nullptr);
    EXPECT_EQ(UI_Image__Load("/kvlpro/missing.bmp"), nullptr);
}

TEST(TextPlacement, AlignmentRules) {
    struct Case {
        UI_Rect rect;
        int tw, th, align, x, y;
    } cases[] = {
        {{100, 10, 200, 40}, 50, 20, UI_ALIGN_RIGHT, 150, 20},   // 200 - 50, rect.x not added
        {{100, 10, 200, 40}, 50, 20, UI_ALIGN_CENTER, 175, 20},
        {{100, 10, 200, 40}, 50, 20, UI_ALIGN_LEFT, 100, 20},
        {{100, 10, 200, 40}, 50, 20, 7, 100, 20},                // any other value is left
        {{100, 10, 200, 40}, 250, 50, UI_ALIGN_CENTER, 100, 10}, // wider and higher than the rectangle
        {{100, 10, 200, 40}, 51, 21, UI_ALIGN_CENTER, 174, 19},  // divisions truncate
    };
    for (const Case& c : cases) {
        int x = -1, y = -1;
        UI_TextPosition(c.rect, c.tw, c.th, c.align, &x, &y);
        EXPECT_EQ(x, c.x) << "align " << c.align << " width " << c.tw;
        EXPECT_EQ(y, c.y) << "align " << c.align << " height " << c.th;
    }
}

TEST_F(WindowsFixture, RightAlignedTextLandsAtWidthMinusTextWidth) {
    UI_Window* a = Make("A_Window");
    const UI_Rect r{100, 0, 200, 60};
    UI_System__SetFontSize(30);
    UI_Window__DrawText(a, &r, "MMMM", UI_RGB(255, 255, 255), UI_ALIGN_RIGHT);
    int right = -1;
    for (int x = 0; x < 480; ++x)
        for (int y = 0; y < 60; ++y)
            if (PixelAt(a->surface, x, y).r > 128) right = x;
    UI_System__SetFontSize(22);
    EXPECT_GE(right, 180);
    EXPECT_LT(right, 200) << "the text ends near x 200, not near 300";
}

TEST_F(WindowsFixture, LineStepsAlongTheLongerAxisInFixedPoint) {
    static std::vector<std::pair<int, int>> points;
    UI_Window* a = Make("A_Window");
    UI_Window__SetPointHandler(a, [](int x, int y) { points.emplace_back(x, y); });
    struct Case {
        int x1, y1, x2, y2;
        std::vector<std::pair<int, int>> expect;
    } cases[] = {
        // dx 3, dy 10: x advances by (3 << 16) / 10 = 19660 per step.
        {10, 10, 13, 20, {{10, 10}, {10, 11}, {10, 12}, {10, 13}, {11, 14}, {11, 15},
                          {11, 16}, {12, 17}, {12, 18}, {12, 19}, {12, 20}}},
        {13, 20, 10, 10, {{10, 10}, {10, 11}, {10, 12}, {10, 13}, {11, 14}, {11, 15},
                          {11, 16}, {12, 17}, {12, 18}, {12, 19}, {12, 20}}},  // drawn from the smaller y
        {13, 10, 10, 20, {{13, 10}, {12, 11}, {12, 12}, {12, 13}, {11, 14}, {11, 15},
                          {11, 16}, {10, 17}, {10, 18}, {10, 19}, {10, 20}}},  // x falls: the step truncates towards zero
        {5, 7, 8, 7, {{5, 7}, {6, 7}, {7, 7}, {8, 7}}},
        {4, 4, 4, 4, {{4, 4}}},
    };
    for (const Case& c : cases) {
        points.clear();
        UI_Window__DrawLine(a, c.x1, c.y1, c.x2, c.y2, 2, UI_RGB(255, 255, 255));
        EXPECT_EQ(points, c.expect) << c.x1 << "," << c.y1 << " - " << c.x2 << "," << c.y2;
    }
    // Thickness 2: each point is the top-left corner of a 2 x 2 square.
    EXPECT_EQ(PixelAt(a->surface, 13, 21), AsStored(a->surface, 255, 255, 255));
    EXPECT_EQ(PixelAt(a->surface, 14, 21), AsStored(a->surface, 0, 0, 0));
    UI_Window__SetPointHandler(a, nullptr);
    UI_Window__DrawLine(a, 0, 0, 5, 5, 1, UI_RGB(255, 255, 255));  // the default handler does nothing
}

TEST(Images, CropCopiesTheRectangle) {
    SDL_Surface* src = UI_Image__CreateSurface(40, 40, 16);
    SDL_Rect r{10, 10, 5, 5};
    SDL_FillRect(src, &r, SDL_MapRGB(src->format, 255, 0, 0));
    SDL_Surface* part = UI_Image__Crop(src, 10, 10, 10, 10);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->w, 10);
    EXPECT_EQ(PixelAt(part, 0, 0), AsStored(part, 255, 0, 0));
    EXPECT_EQ(PixelAt(part, 5, 5), AsStored(part, 0, 0, 0));
    UI_Image__Free(part);
    // Window fills at 16 bpp store the colour as RGB565.
    EXPECT_EQ(SDL_MapRGB(src->format, 0x12, 0x34, 0x56), Uint32((0x12 >> 3) << 11 | (0x34 >> 2) << 5 | (0x56 >> 3)));
    UI_Image__Free(src);
    UI_Image__Free(nullptr);
}

}  // namespace
