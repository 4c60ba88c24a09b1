// A host-mode root for UI tests: NUVA_ROOT points at a fresh folder under the
// build tree with the font in place, and SDL uses its dummy drivers. Must run
// before anything reads NUVA_ROOT (the platform layer reads it once).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string MakeTestRoot(const char* name) {
    const char* build = std::getenv("NUVA_BUILD_DIR");
    std::string root = std::string(build ? build : "/tmp") + "/test-roots/" + name + "-" + std::to_string(getpid());
    std::string cmd;
    for (const char* sub : {"", "/kvlpro", "/kvlpro/FONT", "/kvlpro/SND", "/run"}) {
        std::string d = std::string(build ? build : "/tmp") + "/test-roots";
        mkdir(d.c_str(), 0755);
        mkdir((root + sub).c_str(), 0755);
    }
    const std::string font = root + "/kvlpro/FONT/NANUM_GOTHIC.TTF";
    unlink(font.c_str());
    (void)!symlink("/usr/share/fonts/truetype/nanum/NanumGothic.ttf", font.c_str());
    setenv("NUVA_ROOT", root.c_str(), 1);
    unsetenv("DISPLAY");
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    return root;
}
