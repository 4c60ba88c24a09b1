// The update screen with its progress texts and the download screen in its
// two modes, drawn with our skin; each leaves a PNG under
// build/<cfg>/screens/ for people to look at.
#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../ui/test_root.h"
#include "host_display.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"
#include "update/dnl_window.h"
#include "update/update_window.h"

namespace {

namespace fs = std::filesystem;

struct Rgb {
    int r, g, b;
};
Rgb PixelAt(SDL_Surface* s, int x, int y) {
    SDL_LockSurface(s);
    const auto* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
    Uint32 v = 0;
    std::memcpy(&v, p, s->format->BytesPerPixel);
    SDL_UnlockSurface(s);
    Uint8 r, g, b;
    SDL_GetRGB(v, s->format, &r, &g, &b);
    return Rgb{r, g, b};
}

// Share of pixels of the rectangle that differ between two windows' surfaces.
double Differ(SDL_Surface* a, SDL_Surface* b, int x, int y, int w, int h) {
    int n = 0;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) {
            Rgb p = PixelAt(a, i, j), q = PixelAt(b, i, j);
            n += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24;
        }
    return static_cast<double>(n) / (w * h);
}

SDL_Surface* Copy(SDL_Surface* s) { return SDL_ConvertSurface(s, s->format, SDL_SWSURFACE); }

void Keep(SDL_Surface* s, const std::string& name) {
    const std::string dir = std::string(std::getenv("NUVA_BUILD_DIR")) + "/screens";
    fs::create_directories(dir);
    HOST_WritePNG(s, (dir + "/" + name + ".png").c_str());
}

class UpdateScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = MakeTestRoot("update-screens");
        const std::string skin = std::string(std::getenv("NUVA_BUILD_DIR")) + "/share/nuva-root/kvlpro";
        fs::copy(skin, root_ + "/kvlpro", fs::copy_options::recursive | fs::copy_options::skip_existing);
        RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
        ASSERT_EQ(UI_System__Init(), 0);
    }
    static void TearDownTestSuite() {
        UI_System__UnInit();
        fs::remove_all(root_);
    }
    static std::string root_;
};
std::string UpdateScreens::root_;

TEST_F(UpdateScreens, ProgressTextsLieOverTheStartUpPicture) {
    UPDATE_CreateWindow();
    UI_Window* w = UPDATE_GetWindow();
    ASSERT_NE(w, nullptr);
    SDL_Surface* plain = Copy(w->surface);
    UPDATE_ShowText("프로그램 업데이트 중", "전원을 끄지마세요");
    Keep(w->surface, "UPDATE_Window-updating");
    // The texts change their two lines and nothing else.
    EXPECT_GT(Differ(plain, w->surface, 125, 150, 240, 40), 0.02);
    EXPECT_GT(Differ(plain, w->surface, 125, 200, 240, 40), 0.02);
    EXPECT_EQ(Differ(plain, w->surface, 0, 0, 480, 140), 0.0);
    UPDATE_ShowText("프로그램 시작 중");
    Keep(w->surface, "UPDATE_Window-starting");
    EXPECT_EQ(Differ(plain, w->surface, 125, 200, 240, 40), 0.0) << "the old second line is gone";
    SDL_FreeSurface(plain);
    UPDATE_DestroyWindow();
}

TEST_F(UpdateScreens, DownloadScreenInItsTwoModes) {
    DNL_CreateWindow();
    DNL_ShowWindow(1);
    UI_Window* w = nullptr;
    for (int i = 0; i < 50 && !w; ++i) {
        w = UI_System__GetCurrentWindow();
        if (w && std::string(w->name) != "DNL_Window") w = nullptr;
    }
    ASSERT_NE(w, nullptr);
    SDL_Surface* program = Copy(w->surface);
    Keep(program, "DNL_Window-program");
    DNL_ShowSerialWindow(1);
    Keep(w->surface, "DNL_Window-serial");
    // Different backgrounds (titles), the same buttons.
    EXPECT_GT(Differ(program, w->surface, 0, 0, 480, 140), 0.01);
    EXPECT_EQ(Differ(program, w->surface, 40, 60, 190, 60), 0.0);
    // The port buttons are drawn over the background.
    SDL_Surface* bg = SDL_LoadBMP((root_ + "/kvlpro/SKIN/VNQ/DNL/BG_PGM.BMP").c_str());
    ASSERT_NE(bg, nullptr);
    SDL_Surface* bgConv = SDL_ConvertSurface(bg, program->format, SDL_SWSURFACE);
    EXPECT_GT(Differ(bgConv, program, 40, 60, 190, 60), 0.1);
    SDL_FreeSurface(bgConv);
    SDL_FreeSurface(bg);
    // A program download on a line that is not there ends with the failure
    // text under the buttons.
    DNL_ShowWindow(1);
    DNL_StartTransfer(2);
    for (int i = 0; i < 100 && DNL_IsBusy(); ++i) SDL_Delay(50);
    EXPECT_FALSE(DNL_IsBusy());
    Keep(w->surface, "DNL_Window-program-failed");
    EXPECT_GT(Differ(program, w->surface, 20, 188, 440, 28), 0.01);
    EXPECT_EQ(Differ(program, w->surface, 40, 60, 190, 60), 0.0) << "the buttons are back";
    SDL_FreeSurface(program);
    DNL_ShowWindow(0);
    DNL_DestroyWindow();
}

}  // namespace
