// Power loss at any moment of the key-file work: a driver builds protected
// card-data blocks (open, advance, protect, with every file sync) while this
// test kills it with SIGKILL at random moments. After every restart the key
// files must open, no plain key file may be left, and across the whole run
// no key serial number may be used twice or go back. CARD_CRASH_CYCLES
// sets how many blocks the run needs (default 40; the full run is 200).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyhost.h"
#include "../program_command.h"

namespace {

std::vector<std::string> Driver() { return nuvatest::Command("card_crash_driver"); }

// Runs the driver; its first output line (the state it found) into firstLine.
// Killed after killAfterMs unless it ends first (-1: never killed).
// With early set the kill is timed from the start, so that it can land in
// the start-up repair itself (firstLine then stays empty).
int RunDriver(const std::vector<std::string>& args, long killAfterUs, std::string& firstLine, bool& killed,
              bool early = false) {
    // The argument vector is made before the fork: the child only calls
    // async-signal-safe functions.
    std::vector<std::string> cmd = Driver();
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The first line comes once the files were settled; the kill is timed from there.
    firstLine.clear();
    char c;
    if (!early)
        while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine += c;
    killed = false;
    int status = 0;
    if (killAfterUs >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
        killed = ::kill(pid, SIGKILL) == 0;
    }
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    if (WIFSIGNALED(status)) {
        killed = WTERMSIG(status) == SIGKILL;
        return 128 + WTERMSIG(status);
    }
    killed = false;
    return WEXITSTATUS(status);
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

TEST(KeyFilesCrash, RandomKillsNeverLoseOrReuseAKey) {
    const char* env = std::getenv("CARD_CRASH_CYCLES");
    const size_t cycles = env ? static_cast<size_t>(std::atoi(env)) : 40;
    char tmpl[] = "/tmp/nuva-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl, log = root + "/used_ksn.log";
    std::filesystem::create_directories(root + "/kvlpro/ORva");
    std::string first;
    bool killed = false;
    ASSERT_EQ(RunDriver({"init", root}, -1, first, killed), 0);

    std::mt19937 rng(static_cast<unsigned>(std::time(nullptr)));
    int kills = 0, restarts = 0;
    const auto start = std::chrono::steady_clock::now();
    // The kill comes at a random moment within about two blocks of work
    // (the time per block as measured so far), so that kills land in every
    // step of a block and the run still moves on.
    long blockUs = 20000;
    for (size_t logged = 0; (logged = Lines(log).size()) < cycles;) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool early = rng() % 8 == 0;
        const long delay = early ? static_cast<long>(rng() % 4000)
                                 : static_cast<long>(rng() % static_cast<unsigned>(2 * blockUs + 2000));
        const int rc = RunDriver({"run", root, log}, delay, first, killed, early);
        const size_t done = Lines(log).size() - logged;
        const long took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (done > 0) blockUs = (blockUs + took / static_cast<long>(done)) / 2;
        ++restarts;
        if (!early) {
            ASSERT_EQ(first, "start plain=0 opens=1") << "restart " << restarts;
        }
        if (killed) {
            ++kills;
        } else {
            ASSERT_EQ(rc, 0) << "the driver stopped by itself";
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(4));
    }
    ASSERT_EQ(RunDriver({"verify", root}, -1, first, killed), 0) << first;

    // Every logged key serial number is new and later than the one before.
    const auto used = Lines(log);
    std::set<std::string> seen;
    uint32_t last = 0;
    for (const auto& k : used) {
        ASSERT_EQ(k.size(), 20u);
        ASSERT_TRUE(seen.insert(k).second) << "key serial number used twice: " << k;
        uint8_t b[10];
        ASSERT_TRUE(keyhost::FromHex(k, b, 10));
        const uint32_t c = (b[7] & 0x1Fu) << 16 | b[8] << 8 | b[9];
        ASSERT_GT(c, last);
        last = c;
    }
    std::printf("crash run: %zu blocks, %d kills, %d restarts, last counter %u\n", used.size(), kills, restarts, last);
    RecordProperty("kills", kills);
    std::filesystem::remove_all(root);
}

}  // namespace
