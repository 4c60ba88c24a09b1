// pos_latency: starts NUVA-2900P in host mode on a fresh root, plays the POS
// over the pseudo-terminal and measures round trips of the link test 0x40
// (request written -> 13-byte answer read). Prints p50, p99 and the worst
// case, then the program's CPU use while the link stays idle.
//
//   pos_latency [ROUND_TRIPS] [IDLE_SECONDS]     (defaults 2000 and 5)
// NUVA_BUILD_DIR names the build folder (default: the parent of this
// executable's folder).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unit_process.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!std::getenv("NUVA_BUILD_DIR")) {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            std::string p(buf, static_cast<size_t>(n));
            p = p.substr(0, p.rfind('/'));
            ::setenv("NUVA_BUILD_DIR", p.substr(0, p.rfind('/')).c_str(), 1);
        }
    }
    UnitProcess unit(false);
    if (!unit.Start() || !unit.WaitForLink()) {
        std::fprintf(stderr, "pos_latency: the program did not answer (root %s)\n", unit.root().c_str());
        return 1;
    }
    PtyPeer& pos = unit.peer();
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        const Bytes req = PosCrc(static_cast<uint8_t>(i), 0x40);
        const auto t0 = std::chrono::steady_clock::now();
        pos.Write(req);
        const Bytes a = pos.ReadDirect(13, 2000);
        const auto t1 = std::chrono::steady_clock::now();
        if (a.size() != 13 || a[1] != static_cast<uint8_t>(i + 1) || a[6] != 0x40) {
            ++lost;
            pos.ReadDirect(4096, 50);
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (us.empty()) {
        std::fprintf(stderr, "pos_latency: no answers\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * (us.size() - 1) + 0.5))]; };
    std::printf("pos_latency: %zu round trips of 0x40 (%d lost)\n", us.size(), lost);
    std::printf("  p50 %.3f ms   p99 %.3f ms   max %.3f ms\n", pct(0.50) / 1000, pct(0.99) / 1000,
                us.back() / 1000);

    const long hz = sysconf(_SC_CLK_TCK);
    const long c0 = unit.CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long c1 = unit.CpuTicks();
    if (c0 >= 0 && c1 >= 0)
        std::printf("  idle CPU of the program over %d s: %.2f %% of a core\n", idleSeconds,
                    100.0 * static_cast<double>(c1 - c0) / static_cast<double>(hz) / idleSeconds);
    unit.Stop();
    return lost ? 1 : 0;
}
