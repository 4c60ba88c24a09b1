// The generated skin (build tree: share/nuva-root) against what the screens need.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui_resource.h"

namespace {

std::string SkinRoot() {
    const char* build = std::getenv("NUVA_BUILD_DIR");
    return std::string(build ? build : ".") + "/share/nuva-root";
}

struct SkinTest : ::testing::Test {
    static void SetUpTestSuite() {
        setenv("NUVA_ROOT", SkinRoot().c_str(), 1);
        RES_Clear();
        RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
    }
};

TEST_F(SkinTest, EveryKnownPairHasALineAndEveryPictureFitsItsPlace) {
    struct Stats {
        int pairs = 0, present = 0, pictures = 0;
        std::vector<std::string> faults;
    } st;
    RES_ForEachKnown(
        [](int screen, int item, void* p) {
            auto* s = static_cast<Stats*>(p);
            ++s->pairs;
            const UI_LayoutItem* r = RES_GetItem(screen, item);
            const std::string name = std::to_string(screen) + "/" + std::to_string(item);
            // 690's records are filled through 650's shared lines.
            if (r->screen != screen && !(screen == 690 && r->screen == 650)) {
                s->faults.push_back(name + ": no line");
                return;
            }
            if (!RES_IsPresent(r)) return;
            ++s->present;
            if (r->x < 0 || r->y < 0 || r->x + r->w > 480 || r->y + r->h > 272)
                s->faults.push_back(name + ": outside the screen");
            for (const char* path : {r->image1, r->image2}) {
                if (path[0] == '\0') continue;
                SDL_Surface* img = IMG_Load((SkinRoot() + path).c_str());
                if (img == nullptr) {
                    s->faults.push_back(name + ": cannot load " + path);
                    continue;
                }
                ++s->pictures;
                if (img->w != r->w || img->h != r->h)
                    s->faults.push_back(name + ": picture " + std::to_string(img->w) + "x" + std::to_string(img->h) +
                                        " in a " + std::to_string(r->w) + "x" + std::to_string(r->h) + " place");
                SDL_FreeSurface(img);
            }
        },
        &st);
    EXPECT_TRUE(st.faults.empty()) << [&] {
        std::string all;
        for (const auto& f : st.faults) all += f + "\n";
        return all;
    }();
    EXPECT_GT(st.present, 200);
    EXPECT_GT(st.pictures, 300);
}

TEST_F(SkinTest, PlacesTheScreensRelyOn) {
    // The signing area is 384 x 192 (3 pixels per dot, 128 x 64 dots).
    const UI_LayoutItem* area = RES_GetItem(310, 110);
    EXPECT_EQ(area->w, 384);
    EXPECT_EQ(area->h, 192);
    // The logo download replaces the picture of the idle screen's second background.
    EXPECT_STREQ(RES_GetItem(10, 1)->image1, "/kvlpro/SKIN/VNQ/IDLE/BGR_DOWN.BMP");
    // The upgrade window's close button is 29 x 27; the information strip 390 x 29.
    EXPECT_EQ(RES_GetItem(550, 911)->w, 29);
    EXPECT_EQ(RES_GetItem(550, 911)->h, 27);
    EXPECT_EQ(RES_GetItem(510, 200)->w, 390);
    // Keypads: ten digit keys with their ids, Enter and backspace on both.
    for (int screen : {210, 220})
        for (int item = 310; item <= 321; ++item) {
            EXPECT_TRUE(RES_IsPresent(RES_GetItem(screen, item))) << screen << "/" << item;
            EXPECT_EQ(RES_GetItem(screen, item)->id, item);
        }
    // Digit pictures and the hidden pictures of the number keypad fill a box.
    for (int d = 0; d <= 9; ++d) {
        EXPECT_NE(RES_GetItem(220, 410 + d)->image1[0], '\0');
        EXPECT_NE(RES_GetItem(210, 210 + d)->image2[0], '\0');
        EXPECT_EQ(RES_GetItem(220, 410 + d)->w, RES_GetItem(220, 210)->w);
    }
}

TEST(SkinFiles, StartUpPictureAndPrompts) {
    SDL_Surface* sys = IMG_Load((SkinRoot() + "/kvlpro/SYSTEM.BMP").c_str());
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->w, 480);
    EXPECT_EQ(sys->h, 272);
    SDL_FreeSurface(sys);
    for (const char* name : {"BANG", "DING", "REQSIGN", "START", "TICK", "FINDCARD", "PROCCARD", "ENDCARD",
                             "REQICCARD", "NOREJECT"}) {
        const std::string path = SkinRoot() + "/kvlpro/SND/" + name + ".WAV";
        SDL_AudioSpec spec;
        Uint8* buf = nullptr;
        Uint32 len = 0;
        ASSERT_NE(SDL_LoadWAV(path.c_str(), &spec, &buf, &len), nullptr) << name;
        EXPECT_EQ(spec.freq, 44100) << name;
        EXPECT_GT(len, 44100u * 4 / 50) << name << " lasts at least 20 ms";
        EXPECT_LT(len, 44100u * 4) << name << " is a short prompt";
        SDL_FreeWAV(buf);
    }
}

}  // namespace
