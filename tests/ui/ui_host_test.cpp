// Host control channel: screenshot and touch requests as nuva-run sends them.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_display.h"
#include "ui_fixture.h"

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new UiEnvironment("ui_host"));

std::vector<SDL_Event> TakeQueued() {
    std::vector<SDL_Event> out;
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_ALLEVENTS) == 1) out.push_back(e);
    return out;
}

TEST(HostControl, TouchBecomesTheEventsOfAFinger) {
    TakeQueued();  // the root window is current: the UI thread leaves the queue alone
    EXPECT_EQ(HOST_HandleRequest("touch press 100 60"), "ok");
    EXPECT_EQ(HOST_HandleRequest("touch move 110 65"), "ok");
    EXPECT_EQ(HOST_HandleRequest("touch release 110 65"), "ok");
    EXPECT_EQ(HOST_HandleRequest("touch move 120 70"), "ok");
    const std::vector<SDL_Event> ev = TakeQueued();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].type, SDL_MOUSEMOTION);
    EXPECT_EQ(ev[0].motion.state, 0) << "the pointer reaches the point before the button goes down";
    EXPECT_EQ(ev[1].type, SDL_MOUSEBUTTONDOWN);
    EXPECT_EQ(ev[1].button.x, 100);
    EXPECT_EQ(ev[1].button.y, 60);
    EXPECT_EQ(ev[2].type, SDL_MOUSEMOTION);
    EXPECT_EQ(ev[2].motion.state, 1) << "moving while down carries the held button";
    EXPECT_EQ(ev[3].type, SDL_MOUSEBUTTONUP);
    EXPECT_EQ(ev[3].button.x, 110);
    EXPECT_EQ(ev[4].motion.state, 0) << "after the release no button is held";
}

TEST(HostControl, MalformedRequestsAreRefused) {
    TakeQueued();
    const char* bad[] = {"touch press 480 10", "touch press -1 10", "touch tap 1 1", "touch press 1",
                         "touch press 1 2 3", "shot ../x.png", "shot /tmp/x.png", "shot .x.png",
                         "shot x.txt", "shot", "shot a.png b.png", "reboot", ""};
    for (const char* req : bad) EXPECT_EQ(HOST_HandleRequest(req).rfind("err", 0), 0u) << req;
    EXPECT_TRUE(TakeQueued().empty());
}

TEST(HostControl, ShotWritesTheScreenUnderRun) {
    SDL_Surface* screen = g_UISystem.screen;
    SDL_Rect r{0, 0, 240, 136};
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
    SDL_FillRect(screen, &r, SDL_MapRGB(screen->format, 255, 0, 0));
    const std::string answer = HOST_HandleRequest("shot test-shot.png");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const std::string path = answer.substr(3);
    EXPECT_EQ(path, std::string(std::getenv("NUVA_ROOT")) + "/run/test-shot.png");
    SDL_Surface* png = IMG_Load(path.c_str());
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->w, 480);
    EXPECT_EQ(png->h, 272);
    EXPECT_EQ(PixelAt(png, 10, 10), (Rgb{255, 0, 0}));
    EXPECT_EQ(PixelAt(png, 300, 200), (Rgb{0, 0, 0}));
    SDL_FreeSurface(png);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

}  // namespace
