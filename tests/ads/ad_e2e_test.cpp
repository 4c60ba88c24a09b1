// End to end: `nuva-run prepare --ads` puts the sample advertisements into
// a root and turns the wait on; the program under `nuva-run up` then plays
// a clip over the idle screen after ADWAIT, `nuva-run shot` shows the video
// picture while it plays (the clip's red, then blue), and a link test from
// the POS stops it and brings the idle screen back.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../program_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Build() {
    const char* b = std::getenv("NUVA_BUILD_DIR");
    return b ? b : ".";
}

pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int RunTool(const std::vector<std::string>& args) {
    const pid_t pid = Start(args);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rgb {
    int r, g, b;
};

// The screen as `nuva-run shot` gives it: the centre pixel, and the share of
// pixels that differ from another shot.
struct Shot {
    SDL_Surface* s = nullptr;
    ~Shot() {
        if (s) SDL_FreeSurface(s);
    }
    Rgb At(int x, int y) const {
        SDL_LockSurface(s);
        const auto* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
        Uint32 v = 0;
        std::memcpy(&v, p, s->format->BytesPerPixel);
        SDL_UnlockSurface(s);
        Uint8 r, g, b;
        SDL_GetRGB(v, s->format, &r, &g, &b);
        return {r, g, b};
    }
};

bool Near(const Rgb& c, int r, int g, int b) {
    return std::abs(c.r - r) <= 40 && std::abs(c.g - g) <= 40 && std::abs(c.b - b) <= 40;
}

class AdE2E : public ::testing::Test {
protected:
    void SetUp() override {
        runner_ = nuvatest::ProgramFile("nuva-run");
        root_ = Build() + "/test-roots/ad-e2e-" + std::to_string(getpid());
        fs::remove_all(root_);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("DISPLAY");
        unsetenv("NUVA_ROOT");
    }
    void TearDown() override {
        if (up_ > 0) {
            RunTool({runner_, "down", "--root", root_});
            int status = 0;
            waitpid(up_, &status, 0);
        }
        fs::remove_all(root_);
    }
    bool TakeShot(Shot* out, const char* keepAs = nullptr) {
        const std::string file = root_ + "/shot.png";
        if (RunTool({runner_, "shot", "--root", root_, file}) != 0) return false;
        out->s = IMG_Load(file.c_str());
        if (keepAs != nullptr && out->s != nullptr) {
            fs::create_directories(Build() + "/screens");
            fs::copy_file(file, Build() + "/screens/" + keepAs + ".png", fs::copy_options::overwrite_existing);
        }
        return out->s != nullptr;
    }
    // Takes shots until check holds for one (or ms pass).
    bool ShotUntil(int ms, const std::function<bool(const Shot&)>& check, const char* keepAs = nullptr) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            Shot s;
            if (TakeShot(&s) && check(s)) {
                if (keepAs != nullptr) {
                    Shot kept;
                    TakeShot(&kept, keepAs);
                }
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string runner_, root_;
    pid_t up_ = -1;
};

TEST_F(AdE2E, TheIdleScreenPlaysTheClipAfterAdwaitAndAPosCommandStopsIt) {
    ASSERT_EQ(RunTool({runner_, "prepare", "--root", root_, "--ads"}), 0);
    // The sample set is in place and the wait is on.
    int samples = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/kvlpro/AD")) {
        const std::string n = e.path().filename().string();
        if (n.find("AVI") != std::string::npos || n.find("BMP") != std::string::npos) ++samples;
    }
    EXPECT_GE(samples, 4);
    std::ifstream cfg(root_ + "/kvlpro/CONFIG.TXT");
    std::stringstream text;
    text << cfg.rdbuf();
    EXPECT_NE(text.str().find("ADWAIT = 1"), std::string::npos);

    // For known colours the folder holds only the red-then-blue test clip.
    fs::remove_all(root_ + "/kvlpro/AD");
    fs::create_directories(root_ + "/kvlpro/AD");
    const char* media = std::getenv("NUVA_AD_MEDIA");
    fs::copy_file(std::string(media ? media : "") + "/RED_BLUE.AVI", root_ + "/kvlpro/AD/CLIP.AVI");

    up_ = Start({runner_, "up", "--root", root_});
    ASSERT_GT(up_, 0);
    const auto start = Clock::now();
    while (!fs::exists(root_ + "/run/ui.sock") && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto red = [](const Shot& s) { return Near(s.At(240, 136), 255, 0, 0); };
    auto blue = [](const Shot& s) { return Near(s.At(240, 136), 0, 0, 255); };
    auto video = [&](const Shot& s) { return red(s) || blue(s); };
    // The idle screen comes once the unit answers its POS line; the clip
    // follows after 5 s without activity.
    bool link = false;
    while (!link && Clock::now() - start < std::chrono::seconds(40)) {
        link = RunTool({runner_, "pos", "--root", root_, "--timeout", "500", "-e", "crc 40", "-e",
                        "expect crc 40 00"}) == 0;
    }
    ASSERT_TRUE(link);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Shot idle;
    ASSERT_TRUE(TakeShot(&idle, "IDLE_Window_before_ad"));
    ASSERT_FALSE(video(idle));
    ASSERT_TRUE(ShotUntil(15000, red, "AD_Window_video_red")) << "the clip starts red";
    EXPECT_TRUE(ShotUntil(4000, blue, "AD_Window_video_blue")) << "then turns blue";

    // A link test from the POS ends it; the idle screen is back within a
    // second or two (the unit answers after the player closed and 700 ms).
    ASSERT_TRUE(ShotUntil(8000, video));
    EXPECT_EQ(RunTool({runner_, "pos", "--root", root_, "-e", "crc 40", "-e", "expect crc 40 00"}), 0);
    Shot after;
    ASSERT_TRUE(TakeShot(&after));
    EXPECT_FALSE(video(after));
    const Rgb a = after.At(240, 136), b = idle.At(240, 136);
    EXPECT_TRUE(Near(a, b.r, b.g, b.b)) << "the idle screen, not the last picture of the clip";
}

}  // namespace
