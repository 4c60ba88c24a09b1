// The advertisement show in one process with the real UI thread: a stand-in
// "IDLE_Window" is the idle screen, the worker starts a show after ADWAIT
// (the idle time is moved back instead of waiting it out), pictures cycle
// on "AD_Window" until a touch, videos play on the UI thread until a POS
// command other than 0x44 / 0xDE stops them, bad files are skipped, and the
// lists take only the first ten directory entries.
#include <SDL/SDL.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../ui/ui_fixture.h"
#include "ads/ad_player.h"
#include "ads/ad_window.h"
#include "config.h"
#include "frame_codec.h"
#include "host_display.h"
#include "serial_recv.h"
#include "sys_thread.h"
#include "ui_button.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new UiEnvironment("ad_show"));

UI_Window* g_idle = nullptr;
constexpr Uint8 kIdleR = 40, kIdleG = 80, kIdleB = 120;

int IdleIsCurrent() { return UI_Window__IsCurrent(g_idle); }
void ShowIdle(int show) {
    UI_System__NoteActivity();
    UI_Window__Show(g_idle, show);
}

std::string AdDir() { return std::string(std::getenv("NUVA_ROOT")) + "/kvlpro/AD"; }
std::string Media(const char* name) {
    const char* dir = std::getenv("NUVA_AD_MEDIA");
    return std::string(dir ? dir : "test-media/ads") + "/" + name;
}

SDL_Surface* Screen() { return g_UISystem.screen; }
Rgb Centre() { return PixelAt(Screen(), 240, 136); }
bool Near(const Rgb& c, int r, int g, int b) {
    return std::abs(c.r - r) <= 40 && std::abs(c.g - g) <= 40 && std::abs(c.b - b) <= 40;
}
bool IdleOnScreen() { return Near(Centre(), kIdleR, kIdleG, kIdleB); }

// Polls cond every 20 ms for up to ms; true once it holds.
bool WaitFor(int ms, const std::function<bool()>& cond) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

void SaveScreen(const char* name) {
    const char* build = std::getenv("NUVA_BUILD_DIR");
    const std::string dir = std::string(build ? build : ".") + "/screens";
    fs::create_directories(dir);
    SDL_Surface* copy = SDL_ConvertSurface(Screen(), Screen()->format, SDL_SWSURFACE);
    HOST_WritePNG(copy, (dir + "/" + name + ".png").c_str());
    SDL_FreeSurface(copy);
}

void Touch(int x, int y) {
    for (Uint8 type : {Uint8(SDL_MOUSEBUTTONDOWN), Uint8(SDL_MOUSEBUTTONUP)}) {
        SDL_Event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = type;
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.x = static_cast<Uint16>(x);
        ev.button.y = static_cast<Uint16>(y);
        SDL_PushEvent(&ev);
        UI_System__Wake();
    }
}

// Milliseconds until the idle time reaches ms (0 when it already has): a
// check that nothing starts before ADWAIT, however slow the steps before it.
int UntilIdleReaches(uint32_t ms) {
    const uint32_t idle = UI_System__GetIdleTime();
    return idle >= ms ? 0 : static_cast<int>(ms - idle);
}

// The idle time as if nobody had touched the unit for ms. The worker may be
// asleep until the time it worked out from the idle time before this jump:
// it is woken to look again, as the passing time would have woken it.
void IdleFor(uint32_t ms) {
    g_UISystem.lastActivity = SYS_GetTicks() - ms;
    AD_WakeWorker();
}

// A POS command as "SerialThread" hands it to the dispatcher.
void PosCommand(uint8_t cmd, std::vector<uint8_t> data = {}) {
    const uint8_t addr[4] = {0x00, 0x00, 0x00, 0x00};
    uint8_t frame[256];
    const size_t n = BuildCrcFrame(frame, sizeof frame, 0x01, addr, cmd, data.data(), data.size());
    ASSERT_GT(n, 0u);
    DispatchCrcCommand(frame, static_cast<int>(n));
}

class AdShow : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_idle == nullptr) {
            g_idle = UI_Window__Create("IDLE_Window");
            UI_Window__FillRect(g_idle, nullptr, UI_RGB(kIdleR, kIdleG, kIdleB));
        }
        fs::remove_all(AdDir());
        fs::create_directories(AdDir());
        g_Config.adWait = 1;  // 5 s
        g_Config.adType = 0;
        g_Config.adPictureTime = 1;
        g_Config.adMute = 0;
        AD_SetIdleScreen(IdleIsCurrent, ShowIdle);
        g_SerialRecvHooks.stopAdvertisement = AD_Stop;
        ShowIdle(1);
    }
    void TearDown() override {
        AD_Stop();
        AD_DestroyWindow();
        ShowIdle(0);  // back to the root window
    }
    void Copy(const char* media, const char* as) { fs::copy_file(Media(media), AdDir() + "/" + as); }
    void Picture(const char* name, Uint8 r, Uint8 g, Uint8 b) {
        SolidPicture(std::string("/kvlpro/AD/") + name, 480, 272, r, g, b);
    }
    static bool AdWindowCurrent() {
        const UI_Window* w = UI_System__GetCurrentWindow();
        return w != nullptr && std::strcmp(w->name, "AD_Window") == 0;
    }
};

TEST_F(AdShow, AShowStartsOnlyOnceTheIdleTimeReachesAdwait) {
    Picture("RED.BMP", 255, 0, 0);
    g_Config.adType = 1;
    struct Case {
        int adWait;
        uint32_t idleMs;
        bool starts;
    } cases[] = {
        {0, 70000, false},  // never
        {9, 70000, false},  // an unknown value is never too
        {1, 2000, false},   // 5 s not reached (2 s + the 1.5 s watched)
        {1, 6000, true},
        {2, 11000, true},   // 10 s
    };
    for (const Case& c : cases) {
        g_Config.adWait = c.adWait;
        ShowIdle(1);
        AD_CreateWindow();
        IdleFor(c.idleMs);
        const bool started = WaitFor(c.starts ? 20000 : 1500, AdWindowCurrent);
        EXPECT_EQ(started, c.starts) << "ADWAIT " << c.adWait << ", idle " << c.idleMs << " ms";
        AD_Stop();
        AD_DestroyWindow();
        EXPECT_FALSE(AdWindowCurrent()) << "AD_Stop went back to the idle screen";
    }
}

TEST_F(AdShow, PicturesWithoutBmpFilesShowNothing) {
    Copy("RED_BLUE.AVI", "CLIP.AVI");
    g_Config.adType = 1;
    AD_CreateWindow();
    IdleFor(6000);
    std::atomic<bool> anything{false};
    WaitFor(2000, [&] {
        if (!IdleIsCurrent() || g_AD.playRequest.load() || g_AD.playerRunning.load() || !IdleOnScreen())
            anything = true;
        return false;
    });
    EXPECT_FALSE(anything.load()) << "ADTYPE 1 uses no videos";
}

TEST_F(AdShow, PicturesCycleUntilATouchAndTheNextShowWaitsTheFullTime) {
    Picture("RED.BMP", 255, 0, 0);
    Picture("GREEN.BMP", 0, 255, 0);
    g_Config.adType = 1;
    AD_CreateWindow();
    ASSERT_EQ(g_AD.pictures.count, 2);
    IdleFor(6000);
    ASSERT_TRUE(WaitFor(10000, AdWindowCurrent));
    bool red = false, green = false;
    WaitFor(10000, [&] {
        red = red || Near(Centre(), 255, 0, 0);
        green = green || Near(Centre(), 0, 255, 0);
        return red && green;
    });
    EXPECT_TRUE(red && green) << "each picture stays a second, then the next";
    SaveScreen("AD_Window_pictures");

    Touch(240, 136);
    EXPECT_TRUE(WaitFor(10000, IdleIsCurrent));
    EXPECT_TRUE(WaitFor(10000, IdleOnScreen));
    EXPECT_TRUE(WaitFor(10000, [] { return AD_IsRunning() == 0; }));
    EXPECT_LT(UI_System__GetIdleTime(), 2500u) << "the touch counts as activity";
    // ADWAIT 1 is 5 s: nothing for the next 3 s.
    EXPECT_FALSE(WaitFor(UntilIdleReaches(4500), AdWindowCurrent));
    EXPECT_TRUE(IdleOnScreen());
}

TEST_F(AdShow, VideoPlaysOnTheUiThreadAndOnlyOtherPosCommandsStopIt) {
    Copy("RED_BLUE.AVI", "CLIP.AVI");
    AD_CreateWindow();
    ASSERT_EQ(g_AD.videos.count, 1);
    IdleFor(6000);
    ASSERT_TRUE(WaitFor(10000, [] { return g_AD.playerRunning.load() == 1; }));
    ASSERT_TRUE(WaitFor(10000, [] { return Near(Centre(), 255, 0, 0); })) << "the clip starts red";
    SaveScreen("AD_Window_video");
    EXPECT_TRUE(IdleIsCurrent()) << "the video is drawn over the idle screen";

    // Clock set and echo leave it playing.
    PosCommand(0x44, {'2', '0', '2', '6', '1', '2', '1', '5', '1', '2', '0', '0', '0', '0'});
    PosCommand(0xDE, {0xAA, 0x55});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_AD.playerRunning.load(), 1);

    // A link test stops it within a second; the dispatcher's call returns
    // after the player closed and the 700 ms pause.
    const auto asked = Clock::now();
    std::atomic<long long> closedMs{-1};
    std::thread watch([&] {
        WaitFor(3000, [] { return g_AD.playerRunning.load() == 0; });
        closedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    });
    PosCommand(0x40);
    const auto returnedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    watch.join();
    EXPECT_GE(closedMs.load(), 0);
    EXPECT_LT(closedMs.load(), 1000);
    EXPECT_GE(returnedMs, 700);
    EXPECT_TRUE(IdleIsCurrent());
    EXPECT_TRUE(IdleOnScreen()) << "the last picture does not stay over the idle screen";
    EXPECT_EQ(AD_LastPlayerStats().hasAudio, 1);
    EXPECT_EQ(AD_IsRunning(), 0);
}

// A touch on the playing video ends the show; the finger's release does not
// press the idle screen's button under it.
TEST_F(AdShow, ATouchOnTheVideoReturnsToTheIdleScreenAndPressesNothing) {
    static std::atomic<int> pressed{0};
    const UI_Rect all{0, 0, 480, 272};
    UI_Button* button = UI_Button__Create(g_idle, 150, 0, &all);
    UI_Button__SetReleaseHandler(button, [](UI_Button*) { ++pressed; });
    Copy("GREEN_YELLOW_4x3.AVI", "CLIP.AVI");
    AD_CreateWindow();
    AD_SetSoundOff(1);  // the volume screen's switch
    IdleFor(6000);
    ASSERT_TRUE(WaitFor(10000, [] { return Near(Centre(), 0, 128, 0); }));
    Touch(240, 136);
    EXPECT_TRUE(WaitFor(10000, [] { return g_AD.playerRunning.load() == 0; }));
    EXPECT_TRUE(WaitFor(10000, IdleOnScreen));
    EXPECT_TRUE(IdleIsCurrent());
    EXPECT_EQ(AD_LastPlayerStats().touched, 1);
    EXPECT_EQ(AD_LastPlayerStats().hasAudio, 0);
    EXPECT_TRUE(WaitFor(10000, [] { return AD_IsRunning() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pressed.load(), 0);
    // The next show waits the full ADWAIT again.
    EXPECT_FALSE(WaitFor(UntilIdleReaches(4500), [] { return g_AD.playerRunning.load() == 1; }));
    UI_Button__Destroy(button);
}

TEST_F(AdShow, BadVideosAreSkippedAndTheShowGoesOnWithoutSound) {
    std::ofstream(AdDir() + "/EMPTY.AVI");
    std::ofstream(AdDir() + "/NOTE.AVI.txt") << "not a video\n";
    std::ofstream(AdDir() + "/CUT.AVI") << std::string(1500, 'R');
    Copy("RED_BLUE.AVI", "CLIP.AVI");
    g_Config.adMute = 1;  // starts without sound
    AD_CreateWindow();
    ASSERT_EQ(g_AD.videos.count, 4);
    IdleFor(6000);
    EXPECT_TRUE(WaitFor(10000, [] { return Near(Centre(), 255, 0, 0) || Near(Centre(), 0, 0, 255); }));
    AD_Stop();
    EXPECT_TRUE(IdleOnScreen());
    EXPECT_EQ(AD_LastPlayerStats().hasAudio, 0) << "ADMUTE 1";
}

// Only the first ten directory entries count ("." and ".." among them),
// and only regular files whose names hold "BMP" or "AVI" as written.
TEST_F(AdShow, OnlyTheFirstTenDirectoryEntriesAreListed) {
    for (int i = 0; i < 6; ++i) Picture(("P" + std::to_string(i) + ".BMP").c_str(), 0, 0, 255);
    for (int i = 0; i < 6; ++i) std::ofstream(AdDir() + "/V" + std::to_string(i) + ".AVI") << "x";
    std::ofstream(AdDir() + "/lower.bmp") << "x";
    fs::create_directories(AdDir() + "/FOLDER.BMP");
    // What the first ten entries hold, read independently.
    std::set<std::string> bmp, avi;
    DIR* d = opendir(AdDir().c_str());
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 10; ++i) {
        dirent* e = readdir(d);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        if (name == "FOLDER.BMP") continue;
        if (name.find("BMP") != std::string::npos) bmp.insert("/kvlpro/AD/" + name);
        if (name.find("AVI") != std::string::npos) avi.insert("/kvlpro/AD/" + name);
    }
    closedir(d);
    testing::internal::CaptureStdout();
    AD_CreateWindow();
    testing::internal::GetCapturedStdout();
    std::set<std::string> gotBmp, gotAvi;
    for (int i = 0; i < g_AD.pictures.count; ++i) gotBmp.insert(g_AD.pictures.path[i]);
    for (int i = 0; i < g_AD.videos.count; ++i) gotAvi.insert(g_AD.videos.path[i]);
    EXPECT_EQ(gotBmp, bmp);
    EXPECT_EQ(gotAvi, avi);
    EXPECT_LE(g_AD.pictures.count + g_AD.videos.count, 8);
    AD_DestroyWindow();

    // No folder at all (or a file in its place): empty lists, a console line.
    fs::remove_all(AdDir());
    std::ofstream(AdDir()) << "not a folder";
    testing::internal::CaptureStdout();
    AD_CreateWindow();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_AD.pictures.count, 0);
    EXPECT_EQ(g_AD.videos.count, 0);
    EXPECT_NE(out.find("AD: cannot read /kvlpro/AD"), std::string::npos);
    IdleFor(6000);
    EXPECT_FALSE(WaitFor(1200, [] { return AD_IsRunning() != 0 || AdWindowCurrent(); }));
    fs::remove(AdDir());
}

}  // namespace
