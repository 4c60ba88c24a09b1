// The real program in host mode with nuva-mx as its card module: at start
// it introduces itself (the marker resent while the module is silent), sets
// its clock from the module's, sends 0x95 "0" and 0x45 with its product
// number; a card notice while idle starts the hold timer; SIGTERM stops the
// program through its normal stop sequence, the MX link included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mx_sim_process.h"
#include "../program_command.h"

extern char** environ;

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(MxLinkE2E, ProgramIntroducesItselfToTheModuleAndStopsCleanly) {
    char tmpl[] = "/tmp/nuva-mx-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    for (const char* d : {"/dev", "/run", "/kvlpro", "/etc", "/proc"}) mkdir((root + d).c_str(), 0755);
    for (const char* f : {"/dev/kvlio", "/dev/buzzer", "/dev/rtc0"}) std::ofstream(root + f);
    std::ofstream(root + "/kvlpro/SN.TXT") << "PRODUCTNUMBER = 1234567890ABC\r\n";

    Sim sim(root, {"--info-silent", "1", "--clock", "20220317123456"});
    ASSERT_TRUE(sim.ready());

    std::vector<std::string> cmd = nuvatest::Command("NUVA-2900P");
    std::vector<std::string> envs = {"NUVA_ROOT=" + root, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("NUVA_ROOT=", 0) != 0) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = root + "/run/program.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // The marker twice (the first goes unanswered), then the three frames.
    int m1 = sim.WaitFor("<- marker @@@INFO@@@ (ignored)", 10000);
    int m2 = sim.WaitFor("<- marker @@@INFO@@@", 3000, size_t(m1 + 1));
    ASSERT_GE(m1, 0);
    ASSERT_GE(m2, 0);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sim.When(size_t(m2)) - sim.When(size_t(m1)));
    EXPECT_GE(gap.count(), 900);
    EXPECT_LE(gap.count(), 2000);
    size_t from = size_t(m2);
    int c43 = sim.WaitFor("<- frame 43 id=00 len=0 crc=ok | 02 00 0B 01 0E 01 43 00 00 E0 5F 03", 3000, from);
    int c95 = sim.WaitFor("<- frame 95 id=00 len=1 crc=ok", 3000, from);
    int c45 = sim.WaitFor("<- frame 45 id=00 len=10 crc=ok data=31 32 33 34 35 36 37 38 39 30", 3000, from);
    EXPECT_GE(c43, 0);
    EXPECT_GT(c95, c43);
    EXPECT_GT(c45, c95);
    EXPECT_NE(sim.Line(size_t(c95)).find("data=30 "), std::string::npos);

    // The unit's clock (the host stand-in keeps an offset) now runs from
    // the module's 2022-03-17 12:34:56.
    std::tm want{};
    want.tm_year = 2022 - 1900;
    want.tm_mon = 2;
    want.tm_mday = 17;
    want.tm_hour = 12;
    want.tm_min = 34;
    want.tm_sec = 56;
    want.tm_isdst = -1;
    long expected = long(std::mktime(&want) - std::time(nullptr));
    std::string offsetPath = root + "/run/rtc_offset";
    for (int i = 0; i < 100 && Read(offsetPath).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long offset = std::atol(Read(offsetPath).c_str());
    EXPECT_NEAR(double(offset), double(expected), 5.0) << Read(offsetPath);

    // A card inserted while the unit is idle: the program takes the notice
    // (the hold timer runs) and still stops cleanly below.
    sim.Say("notice AE");
    ASSERT_GE(sim.WaitFor("-> frame AE", 3000), 0);

    // SIGTERM: the normal stop sequence, exit status 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << Read(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(log);

    if (!std::getenv("NUVA_KEEP_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

// Runs a program to its end with NUVA_ROOT set; returns its exit status.
int RunTool(const std::vector<std::string>& args, const std::string& root, pid_t* background = nullptr,
            const std::string& log = "/dev/null") {
    std::vector<std::string> envs = {"NUVA_ROOT=" + root, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("NUVA_ROOT=", 0) != 0) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    if (background) {
        *background = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MxLinkE2E, UnderNuvaRunTheModuleIsReachedThroughTheRelayAndItsControlPipe) {
    char tmpl[] = "/tmp/nuva-mx-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string log = root + ".log";
    pid_t up = 0;
    ASSERT_EQ(RunTool({nuvatest::ProgramFile("nuva-run"), "up", "--root", root}, root, &up, log), 0);
    auto waitLog = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (Read(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // The program's introduction went through the relay to the module.
    EXPECT_TRUE(waitLog("<- frame 45 id=00 len=10 crc=ok")) << Read(log);
    // A line through the control pipe reaches the module while it runs.
    EXPECT_EQ(RunTool({nuvatest::ProgramFile("nuva-run"), "mx", "--root", root, "notice", "AE"}, root), 0);
    EXPECT_TRUE(waitLog("-> frame AE len=1 (notice)")) << Read(log);
    EXPECT_EQ(RunTool({nuvatest::ProgramFile("nuva-run"), "down", "--root", root}, root), 0);
    int status = 0;
    waitpid(up, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With nothing running, the control line is refused.
    EXPECT_NE(RunTool({nuvatest::ProgramFile("nuva-run"), "mx", "--root", root, "key", "5"}, root), 0);
    if (!std::getenv("NUVA_KEEP_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(log, ec);
    }
}

}  // namespace
