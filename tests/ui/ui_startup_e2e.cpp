// End to end: `nuva-run up` on a fresh root brings the program up with our
// skin; `nuva-run shot` shows the start-up picture on the screen, and
// `nuva-run down` stops the program.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include "../program_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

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

// Share of pixels within a small distance of each other (the screen may
// hold the picture at 16 bits per pixel). The band where the installer writes
// its progress texts over the picture (x 125..364, y 150..239) is left out.
double Similarity(SDL_Surface* a, SDL_Surface* b) {
    SDL_Surface* ca = SDL_ConvertSurface(a, b->format, SDL_SWSURFACE);
    int same = 0, compared = 0;
    SDL_LockSurface(ca);
    SDL_LockSurface(b);
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x) {
            if (x >= 125 && x < 365 && y >= 150 && y < 240) continue;
            ++compared;
            const int bpp = b->format->BytesPerPixel;
            Uint32 va = 0, vb = 0;
            std::memcpy(&va, static_cast<Uint8*>(ca->pixels) + y * ca->pitch + x * bpp, bpp);
            std::memcpy(&vb, static_cast<Uint8*>(b->pixels) + y * b->pitch + x * bpp, bpp);
            Uint8 r1, g1, b1, r2, g2, b2;
            SDL_GetRGB(va, b->format, &r1, &g1, &b1);
            SDL_GetRGB(vb, b->format, &r2, &g2, &b2);
            if (std::abs(r1 - r2) <= 8 && std::abs(g1 - g2) <= 8 && std::abs(b1 - b2) <= 8) ++same;
        }
    SDL_UnlockSurface(b);
    SDL_UnlockSurface(ca);
    SDL_FreeSurface(ca);
    return static_cast<double>(same) / compared;
}

TEST(StartupE2E, TheStartUpPictureIsOnScreen) {
    const std::string runner = nuvatest::ProgramFile("nuva-run");
    const std::string root = Build() + "/test-roots/ui-e2e-" + std::to_string(getpid());
    fs::remove_all(root);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("DISPLAY");
    unsetenv("NUVA_ROOT");
    const pid_t up = Start({runner, "up", "--root", root});
    ASSERT_GT(up, 0);
    // The control socket appears once the UI system runs.
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists(root + "/run/ui.sock") && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The picture is shown right after the UI system starts; take shots until
    // it is there (or 20 s have passed).
    const std::string shot = root + "/screen.png";
    SDL_Surface* picture = IMG_Load((root + "/kvlpro/SYSTEM.BMP").c_str());
    double best = 0;
    int shotRc = -1;
    while (picture != nullptr && best <= 0.99 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        shotRc = RunTool({runner, "shot", "--root", root, shot});
        if (SDL_Surface* screen = shotRc == 0 ? IMG_Load(shot.c_str()) : nullptr) {
            EXPECT_EQ(screen->w, 480);
            EXPECT_EQ(screen->h, 272);
            best = std::max(best, Similarity(picture, screen));
            // Not merely any light picture: the black screen before it fails.
            SDL_Surface* black = SDL_CreateRGBSurface(SDL_SWSURFACE, 480, 272, 24, 0xFF0000, 0xFF00, 0xFF, 0);
            if (best > 0.99) {
                EXPECT_LT(Similarity(black, screen), 0.05);
            }
            SDL_FreeSurface(black);
            SDL_FreeSurface(screen);
        }
        if (best <= 0.99) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int touchRc = RunTool({runner, "touch", "--root", root, "press", "240", "136"});
    RunTool({runner, "touch", "--root", root, "release", "240", "136"});
    EXPECT_EQ(RunTool({runner, "down", "--root", root}), 0);
    int status = 0;
    EXPECT_EQ(waitpid(up, &status, 0), up);
    ASSERT_NE(picture, nullptr);
    SDL_FreeSurface(picture);
    EXPECT_EQ(shotRc, 0);
    EXPECT_EQ(touchRc, 0);
    EXPECT_GT(best, 0.99) << "the screen does not show /kvlpro/SYSTEM.BMP";
    fs::remove_all(root);
}

}  // namespace
