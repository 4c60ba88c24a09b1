// The video player on the test clips: it shows the clip's colours in real
// time on the audio clock and on the external clock, keeps 4:3 pictures in
// proportion with black borders, stops on the quit event, and survives bad
// files and cut or corrupted copies without showing anything wrong, crashing
// or hanging. The player runs on a thread of the test; the UI thread leaves
// SDL's events alone while only the root window is current.
#include <SDL/SDL.h>
#include <SDL/SDL_mixer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../ui/ui_fixture.h"
#include "ads/ad_player.h"
#include "ads/ad_window.h"
#include "host_display.h"

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new UiEnvironment("ad_player"));

using Clock = std::chrono::steady_clock;

std::string Media(const char* name) {
    const char* dir = std::getenv("NUVA_AD_MEDIA");
    return std::string(dir ? dir : "test-media/ads") + "/" + name;
}

std::string Scratch(const char* name) { return std::string(std::getenv("NUVA_ROOT")) + "/" + name; }

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<char>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Colour names the clips use, as the screen holds them after decoding.
enum class Seen { Other, Red, Blue, Green, Yellow, Marker };

Seen Classify(const Rgb& c) {
    auto near = [&](int r, int g, int b) {
        return std::abs(c.r - r) <= 40 && std::abs(c.g - g) <= 40 && std::abs(c.b - b) <= 40;
    };
    if (near(255, 0, 0)) return Seen::Red;
    if (near(0, 0, 255)) return Seen::Blue;
    if (near(0, 128, 0)) return Seen::Green;
    if (near(255, 255, 0)) return Seen::Yellow;
    if (near(200, 0, 200)) return Seen::Marker;
    return Seen::Other;
}

SDL_Surface* Screen() { return g_UISystem.screen; }

void FillScreen(Uint8 r, Uint8 g, Uint8 b) {
    SDL_FillRect(Screen(), nullptr, SDL_MapRGB(Screen()->format, r, g, b));
}

// Saves the screen for people to look at (build/<cfg>/screens/NAME.png).
void SaveScreen(const char* name) {
    const char* build = std::getenv("NUVA_BUILD_DIR");
    const std::string dir = std::string(build ? build : ".") + "/screens";
    mkdir(dir.c_str(), 0755);
    SDL_Surface* copy = SDL_ConvertSurface(Screen(), Screen()->format, SDL_SWSURFACE);
    HOST_WritePNG(copy, (dir + "/" + name + ".png").c_str());
    SDL_FreeSurface(copy);
}

// Plays a file on its own thread and samples the screen centre every 40 ms
// until it returns; records the sequence of distinct colours seen.
struct Playback {
    AD_PlayerStats stats{};
    int rc = -2;
    std::vector<Seen> colours;
    double seconds = 0;
    std::vector<std::pair<Seen, Rgb>> leftBorder;  // what x = 20 showed with each colour
};

Playback Play(const std::string& path, int soundOff, int stopAfterMs = 0, const char* shotPrefix = nullptr) {
    Playback p;
    g_AD.stopFlag = 0;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread player([&] {
        p.rc = AD_PlayFile(path.c_str(), soundOff, &p.stats);
        done = true;
    });
    bool stopped = false;
    int shots = 0;
    while (!done.load()) {
        const Seen s = Classify(PixelAt(Screen(), 240, 136));
        if (s != Seen::Other && (p.colours.empty() || p.colours.back() != s)) {
            p.colours.push_back(s);
            p.leftBorder.emplace_back(s, PixelAt(Screen(), 20, 136));
            if (shotPrefix != nullptr && s != Seen::Marker) {
                SaveScreen((std::string(shotPrefix) + "_" + std::to_string(++shots)).c_str());
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (stopAfterMs > 0 && !stopped && ms >= stopAfterMs) {
            if (shotPrefix != nullptr) SaveScreen(shotPrefix);
            AD_PlayerPushQuit();
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    player.join();
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return p;
}

// The player takes the audio device from the mixer, as the UI thread's
// hand-over does in the program.
class AdPlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Mix_CloseAudio(); }
    static void TearDownTestSuite() { Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 1024); }
};

bool SawInOrder(const std::vector<Seen>& seen, Seen first, Seen second) {
    bool gotFirst = false;
    for (Seen s : seen) {
        if (s == first) gotFirst = true;
        if (s == second && gotFirst) return true;
    }
    return false;
}

TEST_F(AdPlayer, ClipWithSoundShowsItsColoursInRealTimeOnTheAudioClock) {
    FillScreen(200, 0, 200);
    const Playback p = Play(Media("RED_BLUE.AVI"), 0, 0, "AD_Video_red_blue");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.stats.hasAudio, 1);
    EXPECT_TRUE(SawInOrder(p.colours, Seen::Red, Seen::Blue)) << "red for 1.5 s, then blue";
    EXPECT_EQ(p.stats.width, 480);
    EXPECT_EQ(p.stats.height, 272);
    // 75 pictures in 3 s: played at their pace, not faster; most are shown
    // even on a busy machine.
    EXPECT_GE(p.seconds, 2.5);
    EXPECT_LT(p.seconds, 10.0);
    EXPECT_GE(p.stats.framesShown, 30);
    EXPECT_LE(p.stats.framesShown + p.stats.framesDropped, 76);
}

TEST_F(AdPlayer, ClipWithoutSoundPlaysOnTheExternalClockWithBlackBorders) {
    FillScreen(200, 0, 200);
    const Playback p = Play(Media("GREEN_YELLOW_4x3.AVI"), 0, 0, "AD_Video_4x3");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.stats.hasAudio, 0);
    EXPECT_TRUE(SawInOrder(p.colours, Seen::Green, Seen::Yellow));
    EXPECT_GE(p.seconds, 2.0) << "2.4 s of pictures at 25 per second";
    // 640 x 480 keeps 4:3 on a 480 x 272 screen: 362 x 272 centred, so the
    // left 59 columns are black (the marker colour is gone).
    for (const auto& [colour, border] : p.leftBorder) {
        if (colour == Seen::Green || colour == Seen::Yellow) {
            EXPECT_EQ(border, (Rgb{0, 0, 0}));
        }
    }
    EXPECT_EQ(Classify(PixelAt(Screen(), 70, 136)), Seen::Yellow) << "the last picture stays, inside the picture area";
    EXPECT_EQ(PixelAt(Screen(), 50, 136), (Rgb{0, 0, 0}));
}

TEST_F(AdPlayer, SoundOffOpensNoAudioAndOtherRatesAreConverted) {
    const Playback off = Play(Media("RED_BLUE.AVI"), 1);
    EXPECT_EQ(off.stats.hasAudio, 0);
    EXPECT_TRUE(SawInOrder(off.colours, Seen::Red, Seen::Blue));

    // Mono 22.05 kHz MP2 (planar) goes through the resampler to the device.
    const Playback mono = Play(Media("MONO22K.AVI"), 0);
    EXPECT_EQ(mono.rc, 0);
    EXPECT_EQ(mono.stats.hasAudio, 1);
    EXPECT_GE(mono.stats.framesShown, 10);
    EXPECT_GE(mono.seconds, 1.2);
}

TEST_F(AdPlayer, QuitEventEndsPlaybackAtOnce) {
    const Playback p = Play(Media("BENCH_480x272.AVI"), 0, 800, "AD_Video_playing");
    EXPECT_EQ(p.rc, 0);
    EXPECT_GT(p.stats.framesShown, 0);
    EXPECT_LT(p.seconds, 2.5) << "stopped 0.8 s into a 10 s clip";
}

// Bad files: nothing is shown (the marker colour stays on the screen), a
// console line tells why, and the player returns promptly.
TEST_F(AdPlayer, BadFilesShowNothingAndReturn) {
    const std::vector<char> good = ReadAll(Media("RED_BLUE.AVI"));
    ASSERT_GT(good.size(), 8192u);
    WriteAll(Scratch("EMPTY.AVI"), {});
    WriteAll(Scratch("TRUNC.AVI"), std::vector<char>(good.begin(), good.begin() + 2048));
    const std::string text = "not a video at all\n";
    WriteAll(Scratch("NOTE.AVI.txt"), std::vector<char>(text.begin(), text.end()));
    SolidPicture("/PICTURE_AVI.BMP", 480, 272, 0, 255, 0);
    struct Case {
        const char* what;
        std::string path;
        bool openFails;
    } cases[] = {
        {"zero-length file", Scratch("EMPTY.AVI"), true},
        {"cut after its header", Scratch("TRUNC.AVI"), false},
        {"text with AVI in its name", Scratch("NOTE.AVI.txt"), true},
        {"a picture with AVI in its name", Scratch("PICTURE_AVI.BMP"), true},
        {"wider than the overlay takes", Media("WIDE.AVI"), false},
        {"missing file", Scratch("GONE.AVI"), true},
    };
    for (const Case& c : cases) {
        FillScreen(200, 0, 200);
        testing::internal::CaptureStdout();
        const Playback p = Play(c.path, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.stats.framesShown, 0) << c.what;
        EXPECT_EQ(Classify(PixelAt(Screen(), 240, 136)), Seen::Marker) << c.what;
        EXPECT_LT(p.seconds, 6.0) << c.what;
        EXPECT_NE(out.find("AD: "), std::string::npos) << c.what << ": a console line says what happened";
        if (c.openFails) {
            EXPECT_EQ(p.rc, -1) << c.what;
        }
        if (std::string(c.what).find("wider") != std::string::npos) {
            EXPECT_NE(out.find("does not support an image\nsize of 2048x64"), std::string::npos) << out;
        }
    }
}

// Cut and corrupted copies of a clip: every one ends (on its own or by the
// quit event after 3 s) within a few seconds, without a crash; the sanitizer
// build checks the memory accesses.
TEST_F(AdPlayer, CutAndCorruptedCopiesNeverCrashOrHang) {
    const std::vector<char> good = ReadAll(Media("SHORT.AVI"));
    ASSERT_GT(good.size(), 4096u);
    std::mt19937 rng(20261215);
    std::vector<std::vector<char>> variants;
    for (double share : {0.05, 0.2, 0.5, 0.8, 0.97})
        variants.emplace_back(good.begin(), good.begin() + static_cast<long>(good.size() * share));
    for (int flips : {8, 64, 512}) {
        for (int round = 0; round < 2; ++round) {
            std::vector<char> v = good;
            // Leave the first bytes alone in one round so the file still opens
            // and the damage reaches the decoders.
            const size_t from = round == 0 ? 0 : 1024;
            std::uniform_int_distribution<size_t> pos(from, v.size() - 1);
            for (int i = 0; i < flips; ++i) v[pos(rng)] = static_cast<char>(rng());
            variants.push_back(std::move(v));
        }
    }
    int n = 0;
    for (const auto& v : variants) {
        const std::string path = Scratch(("FUZZ" + std::to_string(n++) + ".AVI").c_str());
        WriteAll(path, v);
        testing::internal::CaptureStdout();
        const Playback p = Play(path, 0, 3000);
        testing::internal::GetCapturedStdout();
        EXPECT_LT(p.seconds, 6.0) << path;
        std::remove(path.c_str());
    }
}

}  // namespace
