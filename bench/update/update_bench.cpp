// update_bench: the two transfers of a program update, measured.
//
//  1. XMODEM-1K throughput of the unit's receiver against lrzsz's `sx` over a
//     pseudo-terminal, where no line speed limits it: what the receiver itself
//     can take. A 115200 bps line carries 11,520 bytes/s; the receiver should
//     manage at least 100 times that, so that on the unit the line is the only
//     limit.
//  2. The time the running program (under nuva-run) takes to receive a 1 MiB
//     terminal-management package in 4096-byte blocks over the POS link
//     (`nuva-pos tms`).
//
//   update_bench [XMODEM_MIB] [RUNS]      (defaults 8 and 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update/xmodem.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BuildDir() {
    if (const char* b = std::getenv("NUVA_BUILD_DIR")) return b;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    p = p.substr(0, p.rfind('/'));
    return p.substr(0, p.rfind('/'));
}

void RandomFile(const std::string& path, size_t size) {
    std::mt19937_64 g(42);
    std::vector<uint64_t> v(size / 8 + 1);
    for (auto& x : v) x = g();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(size));
}

pid_t Spawn(const std::vector<std::string>& args, int in = -1, int out = -1, const char* log = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (log) {
        posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// One XMODEM-1K transfer of `file` from sx; bytes per second, or 0.
double XmodemRun(const std::string& file) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 0;
    int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    for (int fd : {master, slave}) {
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto t0 = Clock::now();
    const pid_t pid = Spawn({"sx", "-q", "-k", file}, slave, slave);
    ::close(slave);
    const int got = pid > 0 ? XMODEM_Receive(master, sink, nullptr) : -1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    ::close(master);
    ::close(sink);
    return got > 0 ? got / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string build = BuildDir();
    const std::string dir = build + "/bench-update-" + std::to_string(getpid());
    fs::create_directories(dir);

    // 1. XMODEM-1K against sx.
    const std::string file = dir + "/xmodem.bin";
    RandomFile(file, static_cast<size_t>(mib) << 20);
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) rates.push_back(XmodemRun(file));
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    std::printf("XMODEM-1K from sx over a pseudo-terminal, %d MiB, %d runs:\n", mib, runs);
    std::printf("  median %.0f bytes/s (best %.0f), %.0f times a 115200 bps line (11520 bytes/s); target 100\n",
                median, rates.back(), median / 11520.0);

    // 2. 1 MiB over terminal management to the running program.
    const std::string root = dir + "/root";
    const std::string pkg = dir + "/tms.bin";
    RandomFile(pkg, 1 << 20);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("NUVA_ROOT");
    const std::string runner = build + "/bin/nuva-run";
    const std::string log = dir + "/unit.log";
    const pid_t up = Spawn({runner, "up", "--root", root}, -1, -1, log.c_str());
    for (int i = 0; i < 300 && !fs::exists(root + "/run/peer-ttymxc3"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the program's start-up
    const std::string out = dir + "/tms.log";
    // Signed with the root's development key, as the unit takes only signed packages.
    int st = 0;
    const pid_t signer = Spawn({build + "/bin/nuva-keyhost", "sign-package", pkg, pkg + ".signed", "--root", root});
    if (signer > 0) waitpid(signer, &st, 0);
    const auto t0 = Clock::now();
    const pid_t host =
        Spawn({build + "/bin/nuva-pos", "--root", root, "tms", pkg + ".signed", "E104", "--quiet"}, -1, -1, out.c_str());
    waitpid(host, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    const bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::printf("TMS package of 1 MiB in 256 blocks of 4096 bytes to the running program: %s in %.2f s (%.0f bytes/s)\n",
                ok ? "taken" : "FAILED", s, (1 << 20) / s);
    if (!ok) std::printf("%s\n", text.c_str());
    Spawn({runner, "down", "--root", root});
    if (up > 0) waitpid(up, &st, 0);
    fs::remove_all(dir);
    return ok && median > 0 ? 0 : 1;
}
