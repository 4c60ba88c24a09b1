// Advertisement player benchmark: plays each benchmark clip once in this
// process, on SDL's dummy video and audio drivers, and reports the CPU time
// of the whole process (all threads) as a share of one core, the pictures
// shown and dropped, and the wall time against the clip's length.
//
// usage: ad_bench [CLIP...]   (default: the 480x272 and 640x480 benchmark clips)
#include <SDL/SDL_mixer.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ads/ad_player.h"
#include "ads/ad_window.h"
#include "ui_system.h"

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A throw-away root with the font, so the UI system starts as on the unit.
std::string MakeRoot() {
    char tmpl[] = "/tmp/nuva-adbench-XXXXXX";
    std::string root = mkdtemp(tmpl) ? tmpl : "/tmp";
    for (const char* d : {"/kvlpro", "/kvlpro/FONT", "/run"}) mkdir((root + d).c_str(), 0755);
    (void)!symlink("/usr/share/fonts/truetype/nanum/NanumGothic.ttf", (root + "/kvlpro/FONT/NANUM_GOTHIC.TTF").c_str());
    setenv("NUVA_ROOT", root.c_str(), 1);
    unsetenv("DISPLAY");
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) clips.emplace_back(argv[i]);
    if (clips.empty()) {
        clips = {std::string(NUVA_AD_MEDIA_DIR) + "/BENCH_480x272.AVI", std::string(NUVA_AD_MEDIA_DIR) + "/BENCH_640x480.AVI"};
    }
    const std::string root = MakeRoot();
    if (UI_System__Init() != 0) {
        std::fprintf(stderr, "ad_bench: the UI system did not start\n");
        return 1;
    }
    // The player takes the audio device, as after the UI thread's hand-over.
    Mix_CloseAudio();
    struct Row {
        std::string clip;
        AD_PlayerStats s;
        double cpu, wall;
    };
    std::vector<Row> rows;
    for (const auto& clip : clips) {
        AD_PlayerStats s{};
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = AD_PlayFile(clip.c_str(), 0, &s);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - c0;
        if (rc != 0) std::fprintf(stderr, "ad_bench: %s did not play\n", clip.c_str());
        rows.push_back({clip, s, cpu, wall});
    }
    std::printf("\n%-22s %9s %6s %7s %8s %8s %9s\n", "clip", "size", "audio", "shown", "dropped", "wall s", "CPU core");
    for (const Row& r : rows) {
        const size_t slash = r.clip.find_last_of('/');
        char size[16];
        std::snprintf(size, sizeof size, "%dx%d", r.s.width, r.s.height);
        std::printf("%-22s %9s %6s %7d %8d %8.2f %8.1f%%\n", r.clip.substr(slash + 1).c_str(), size,
                    r.s.hasAudio ? "yes" : "no", r.s.framesShown, r.s.framesDropped, r.wall,
                    r.wall > 0 ? 100.0 * r.cpu / r.wall : 0.0);
    }
    Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 1024);
    UI_System__UnInit();
    std::string rm = root + "/kvlpro/FONT/NANUM_GOTHIC.TTF";
    unlink(rm.c_str());
    for (const char* d : {"/kvlpro/FONT", "/kvlpro", "/run"}) rmdir((root + d).c_str());
    rmdir(root.c_str());
    return 0;
}
