// UI system start, fonts, the event rule of the root window, and quitting.
#include <SDL/SDL.h>
#include <SDL/SDL_mixer.h>
#include <SDL/SDL_ttf.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "config.h"
#include "../program_command.h"
#include "../thread_wakeups.h"
#include "sound.h"
#include "ui_button.h"
#include "ui_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A 0.1 s 440 Hz tone as a 16-bit mono PCM WAV file.
void WriteTone(const std::string& path) {
    const int rate = 22050, n = rate / 10;
    std::vector<int16_t> pcm(n);
    for (int i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(8000 * ((i / 25) % 2 ? 1 : -1));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + n * 2);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    std::fwrite("data", 1, 4, f);
    u32(n * 2);
    std::fwrite(pcm.data(), 2, n, f);
    std::fclose(f);
}

TEST(UiSystem, RotationChoosesTheFrameBufferAndTouchCalibration) {
    MakeTestRoot("ui_system");
    struct Case {
        int lotation;
        const char* rotation;
        const char* calibration;
    } cases[] = {{1, "UD", "/kvlpro/reverse_pointercal"}, {0, "NONE", "/kvlpro/normal_pointercal"}};
    for (const Case& c : cases) {
        g_Config.lotation = c.lotation;
        ASSERT_EQ(UI_System__Init(), 0);
        EXPECT_STREQ(std::getenv("SDL_VIDEO_FBCON_ROTATION"), c.rotation);
        EXPECT_STREQ(std::getenv("TSLIB_CALIBFILE"), c.calibration);
        EXPECT_STREQ(std::getenv("SDL_MOUSEDRV"), "TSLIB");
        UI_System__UnInit();
    }
}

TEST(UiSystem, StartsQuitsAndStops) {
    const std::string root = MakeTestRoot("ui_system");
    ASSERT_EQ(UI_System__Init(), 0);
    UI_Window* rootWindow = UI_System__GetRootWindow();
    ASSERT_NE(rootWindow, nullptr);
    EXPECT_STREQ(rootWindow->name, "__UI_System_MainWindow");
    EXPECT_EQ(UI_System__GetCurrentWindow(), rootWindow);
    EXPECT_EQ(rootWindow->surface, g_UISystem.screen);
    EXPECT_EQ(g_UISystem.screen->w, 480);
    EXPECT_EQ(g_UISystem.screen->h, 272);
    EXPECT_EQ(UI_System__GetFontSize(), 22);

    // Font choice by text size.
    struct Case {
        int size, index;
    } cases[] = {{20, 0}, {22, 1}, {23, 0}, {38, 9}, {39, 0}, {40, 0}, {50, 10}, {90, 0}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(UI_System__FontIndex(c.size), c.index) << "size " << c.size;
        EXPECT_EQ(UI_System__GetFont(c.size), g_UISystem.fonts[c.index]);
    }
    for (int i = 0; i < UI_FONT_COUNT; ++i) ASSERT_NE(g_UISystem.fonts[i], nullptr) << i;
    EXPECT_GT(TTF_FontHeight(UI_System__GetFont(50)), 2 * TTF_FontHeight(UI_System__GetFont(38)));
    EXPECT_EQ(TTF_GetFontStyle(g_UISystem.fonts[0]) & TTF_STYLE_BOLD, TTF_STYLE_BOLD);
    EXPECT_EQ(TTF_GetFontStyle(g_UISystem.fonts[10]) & TTF_STYLE_BOLD, 0);

    // While only the root window is current, the UI thread leaves events queued.
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEBUTTONDOWN;
    ASSERT_EQ(SDL_PushEvent(&e), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    SDL_Event peek;
    EXPECT_EQ(SDL_PeepEvents(&peek, 1, SDL_PEEKEVENT, SDL_ALLEVENTS), 1);

    // Idle time grows while nothing happens; a noted activity restarts it.
    UI_Window* w = UI_Window__Create("T_Window");
    UI_Window__Show(w, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(UI_System__GetIdleTime(), 200u);
    const auto noted = Clock::now();
    UI_System__NoteActivity();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_LE(UI_System__GetIdleTime(), static_cast<uint32_t>(MsSince(noted) + 20)) << "counted from the activity";

    // "SoundThread" takes a request at once and plays a loaded sound on a
    // mixer channel; stopping it does not wait out a poll period.
    WriteTone(root + "/kvlpro/SND/START.WAV");
    UI_Sound_t* tone = UI_Sound__LoadWAV("/kvlpro/SND/START.WAV");
    ASSERT_NE(tone, nullptr);
    EXPECT_STREQ(tone->name, "/kvlpro/SND/START.WAV");
    UI_Sound__SetVolume(50);
    EXPECT_EQ(UI_Sound__Play(tone), 0);
    EXPECT_EQ(tone->state, 1);
    EXPECT_EQ(tone->volume, 64);
    EXPECT_GE(tone->channel, 0);
    UI_Sound__Free(tone);
    Sound_StartThread();
    auto asked = Clock::now();
    Sound_Request(SND_START);
    while (Sound_PendingRequest() != -1 && MsSince(asked) < nuvatest::Patience(1000)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(MsSince(asked), nuvatest::Patience(500)) << "taken at once, not at the next look at the quit flag (1 s)";
    auto stopped = Clock::now();
    Sound_StopThread();
    EXPECT_LE(MsSince(stopped), nuvatest::Patience(500));

    // The advertisement player hands the audio device back: the UI thread
    // closes the mixer and lets the player finish; the next sound opens the
    // mixer again.
    static std::atomic<int> handBack{1}, finished{0}, mixerClosedDuringFinish{-1};
    UI_System__SetAudioHandOver([] { return handBack.exchange(0); },
                                [] {
                                    int f = 0, ch = 0;
                                    Uint16 fmt = 0;
                                    mixerClosedDuringFinish = Mix_QuerySpec(&f, &fmt, &ch) == 0;
                                    ++finished;
                                });
    asked = Clock::now();
    while (finished.load() == 0 && MsSince(asked) < nuvatest::Patience(2000)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(mixerClosedDuringFinish.load(), 1);
    int freq = 0, channels = 0;
    Uint16 format = 0;
    EXPECT_EQ(Mix_QuerySpec(&freq, &format, &channels), 0) << "still closed after the player";
    UI_System__LockMixer();
    EXPECT_EQ(UI_System__MixerOpenLocked(), 0);
    UI_System__UnlockMixer();
    tone = UI_Sound__LoadWAV("/kvlpro/SND/START.WAV");
    ASSERT_NE(tone, nullptr);
    UI_System__MixerRest();
    EXPECT_EQ(Mix_QuerySpec(&freq, &format, &channels), 0) << "closed while nothing plays";
    EXPECT_EQ(UI_Sound__Play(tone), 0);
    EXPECT_GE(tone->channel, 0) << "the play opened the mixer";
    EXPECT_EQ(UI_System__MixerRest(), 0) << "not closed while the sound plays";
    UI_Sound__Free(tone);
    EXPECT_EQ(Mix_QuerySpec(&freq, &format, &channels), 1) << "the mixer is open again";
    EXPECT_EQ(freq, 44100);
    EXPECT_EQ(channels, 2);
    UI_System__SetAudioHandOver(nullptr, nullptr);

    // Quit ends Run within 100 ms and the UI thread within about 10 ms.
    auto started = Clock::now();
    long long runEnded = -1;
    std::thread runner([&] {
        UI_System__Run();
        runEnded = MsSince(started);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = Clock::now();
    UI_System__Quit();
    runner.join();
    EXPECT_LE(runEnded, nuvatest::Patience(250)) << "Run tests the flag every 100 ms";
    auto stopping = Clock::now();
    UI_Window__Show(w, 0);
    UI_Window__Destroy(w);
    EXPECT_EQ(UI_System__UnInit(), 0);
    EXPECT_LE(MsSince(stopping), nuvatest::Patience(500)) << "the UI thread ends within one turn";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// An idle unit: the UI thread and "SoundThread" sleep until they have work,
// yet take it at once: a job posted to the UI thread, a sound request, quit.
TEST(UiSystem, IdleThreadsSleepUntilWorkAndTakeItAtOnce) {
    const std::string root = MakeTestRoot("ui_system");
    ASSERT_EQ(UI_System__Init(), 0);
    UI_Window* w = UI_Window__Create("T_Idle");
    UI_Window__Show(w, 1);

    // Jobs posted to the sleeping UI thread run within a few milliseconds;
    // the first one tells us the thread's id.
    static std::atomic<long> uiTid{-1};
    static std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // asleep again
        const int before = ran.load();
        const auto posted = Clock::now();
        ASSERT_EQ(UI_RunOnUIThread(
                      [](UI_Window*, SDL_Event*) {
                          uiTid = static_cast<long>(::syscall(SYS_gettid));
                          ++ran;
                      },
                      nullptr),
                  0);
        while (ran.load() == before && MsSince(posted) < nuvatest::Patience(1000)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // At once: a busy machine may delay the wake-up, but no poll period
        // is waited out (the wake-ups counted below catch a polling thread).
        EXPECT_LE(MsSince(posted), nuvatest::Patience(250)) << "job " << i;
    }
    ASSERT_GT(uiTid.load(), 0);

    // Nothing to do: the UI thread and the sound thread stay asleep (the UI
    // thread's old 10 ms step woke it about 50 times in half a second).
    WriteTone(root + "/kvlpro/SND/START.WAV");
    Sound_StartThread();
    const pid_t sound = wakeups::TaskNamed("SoundThread");
    ASSERT_GT(sound, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(wakeups::Over(static_cast<pid_t>(uiTid.load()), 500), 3) << "UI thread";
    // One wake-up when the quiet second ends, and the end of SDL's audio
    // thread when the mixer gives the device up.
    EXPECT_LE(wakeups::Over(sound, 1000), 3) << "SoundThread (a 200 ms look at the quit flag: 5)";

    // Nothing plays: the mixer gives the audio device up, so no audio thread
    // mixes silence; a prompt opens it again and starts at once.
    const auto audioStopped = [] {
        UI_System__LockMixer();
        const bool stopped = SDL_GetAudioStatus() == SDL_AUDIO_STOPPED;
        UI_System__UnlockMixer();
        return stopped;
    };
    const auto promptPlaying = [] {
        int freq = 0, channels = 0;
        Uint16 format = 0;
        UI_System__LockMixer();
        // (Mix_Playing must not be asked while the mixer is closed.)
        const bool playing = Mix_QuerySpec(&freq, &format, &channels) == 1 && Mix_Playing(-1) > 0;
        UI_System__UnlockMixer();
        return playing;
    };
    // Five prompts: the middle one is the program's own start time, the
    // slowest one may have waited for a busy CPU, but not for a look every
    // second or the 10 s back-stop.
    std::vector<long long> starts;
    for (int round = 0; round < 5; ++round) {
        const auto quiet = Clock::now();
        while (!audioStopped() && MsSince(quiet) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(audioStopped()) << "the audio device is given up after a quiet second";
        const auto asked = Clock::now();
        Sound_Request(SND_START);
        while (!promptPlaying() && MsSince(asked) < nuvatest::Patience(2000)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(promptPlaying()) << round;
        starts.push_back(MsSince(asked));
    }
    std::sort(starts.begin(), starts.end());
    std::printf("prompt start with the audio device given up: middle of 5 %lld ms, slowest %lld ms\n", starts[2],
                starts[4]);
    EXPECT_LE(starts[2], nuvatest::Patience(50)) << "a prompt starts within 50 ms of its request";
    EXPECT_LE(starts[4], nuvatest::Patience(1000)) << "no prompt waits for a periodic look";
    // The idle time still counts up while the UI thread sleeps.
    UI_System__NoteActivity();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(UI_System__GetIdleTime(), 250u);

    const auto asked = Clock::now();
    Sound_Request(SND_START);
    while (Sound_PendingRequest() != -1 && MsSince(asked) < nuvatest::Patience(1000)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_LE(MsSince(asked), nuvatest::Patience(250)) << "sound request";

    // Quit ends Run and the UI thread at once, not at a look at the flag.
    long long runEnded = -1;
    auto started = Clock::now();
    std::thread runner([&] {
        UI_System__Run();
        runEnded = MsSince(started);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = Clock::now();
    UI_System__Quit();
    runner.join();
    EXPECT_LE(runEnded, nuvatest::Patience(250)) << "not at a look at the flag every 100 ms";
    const auto stopping = Clock::now();
    Sound_StopThread();
    UI_Window__Show(w, 0);
    UI_Window__Destroy(w);
    EXPECT_EQ(UI_System__UnInit(), 0);
    EXPECT_LE(MsSince(stopping), nuvatest::Patience(500));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
