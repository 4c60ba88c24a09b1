// The real program and nuva-run in host mode: first start on an empty root,
// a missing I/O device, the stop on SIGTERM with exit status 0 and the lamps
// off, the serial-line relay, and the restart after a simulated reboot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../program_command.h"

extern char** environ;

namespace {

std::string Bin(const char* name) { return nuvatest::ProgramFile(name); }

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string NewRoot() {
    char tmpl[] = "/tmp/nuva-e2e-XXXXXX";
    return ::mkdtemp(tmpl);
}

// Starts argv with NUVA_ROOT = root and stdout/stderr into root/out.log.
pid_t Start(const std::vector<std::string>& args, const std::string& root) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"NUVA_ROOT=" + root, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("NUVA_ROOT=", 0) != 0) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = root + ".log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

template <typename F>
bool WaitFor(F cond, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

int WaitExit(pid_t pid, int ms) {
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RemoveRoot(const std::string& root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(root + ".log", ec);
}

bool Exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

TEST(Startup, FirstStartWithoutIoDeviceThenStopOnSigterm) {
    std::string root = NewRoot();
    ::mkdir((root + "/kvlpro").c_str(), 0755);
    ::mkdir((root + "/dev").c_str(), 0755);
    // No /dev/kvlio; the buzzer stand-in exists.
    std::ofstream(root + "/dev/buzzer").close();
    pid_t pid = Start(nuvatest::Command("NUVA-2900P"), root);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(root + "/kvlpro/SN.TXT") && Exists(root + "/kvlpro/CONFIG.TXT"); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    std::string log = Read(root + ".log");
    EXPECT_EQ(log.find("open /dev/kvlio error!\n"), log.rfind("open /dev/kvlio error!\n"));
    EXPECT_NE(log.find("open /dev/kvlio error!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("open /dev/buzzer error!"), std::string::npos) << log;
    EXPECT_NE(log.find("step --- 4-1\nstep --- 4-2\n"), std::string::npos) << log;
    EXPECT_FALSE(Exists(root + "/run/lamps"));  // no device: lamp changes have no effect
    EXPECT_NE(Read(root + "/kvlpro/CONFIG.TXT").find("SHOPNAME = VNQ\r\n"), std::string::npos);
    RemoveRoot(root);
}

// Opens a pty slave path in raw mode.
int OpenRaw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

std::string ReadN(int fd, size_t n, int ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[512];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
    }
    return got;
}

TEST(NuvaRun, UpStartsTheUnitAndDownStopsItCleanly) {
    std::string root = NewRoot();
    pid_t runner = Start({Bin("nuva-run"), "up", "--root", root}, root);
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(WaitFor([&] { return Read(root + "/run/lamps").rfind("2=1\n3=0\n4=0\n5=0\n", 0) == 0; }, 15000))
        << Read(root + ".log");
    EXPECT_TRUE(Exists(root + "/kvlpro/FONT/NANUM_GOTHIC.TTF"));
    EXPECT_EQ(Read(root + "/run/nuva-run.pid"), std::to_string(runner) + "\n");
    // The root's own DUKPT secrets: present, readable by the program's user only,
    // and taken by the program (checked below, once its output is complete).
    struct stat st {};
    ASSERT_EQ(::stat((root + "/kvlpro/ORva/dukpt.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t down = Start({Bin("nuva-run"), "down", "--root", root}, root);
    EXPECT_EQ(WaitExit(down, 30000), 0);
    EXPECT_EQ(WaitExit(runner, 5000), 0);  // the program ended with status 0
    EXPECT_EQ(Read(root + "/run/lamps"), "2=0\n3=0\n4=0\n5=0\n6=0\n");
    EXPECT_NE(Read(root + ".log").find("step --- 4-2"), std::string::npos);
    EXPECT_EQ(Read(root + ".log").find("DUKPT settings not loaded"), std::string::npos);
    EXPECT_FALSE(Exists(root + "/run/nuva-run.pid"));
    EXPECT_FALSE(Exists(root + "/dev/ttymxc3"));
    RemoveRoot(root);
}

TEST(NuvaRun, UpRelaysEveryByteOnEverySerialLine) {
    // A stand-in program that holds no line and no peer tool, so the test
    // holds both ends of every relayed line by itself.
    std::string root = NewRoot();
    std::string script = root + "/idle-program";
    std::ofstream(script) << "#!/bin/sh\n"
                             "trap 'exit 0' TERM\n"
                             "while :; do sleep 1; done\n";
    ::chmod(script.c_str(), 0755);
    pid_t runner = Start({Bin("nuva-run"), "up", "--root", root, "--program", script, "--no-peers"}, root);
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(root + "/run/peer-ttymxc6"); }, 15000)) << Read(root + ".log");

    for (const char* line : {"ttymxc1", "ttymxc2", "ttymxc3", "ttymxc6"}) {
        int prog = OpenRaw(root + "/dev/" + line);
        int peer = OpenRaw(root + "/run/peer-" + line);
        ASSERT_GE(prog, 0) << line;
        ASSERT_GE(peer, 0) << line;
        std::string all;
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
        ASSERT_EQ(::write(peer, all.data(), all.size()), 256);
        EXPECT_EQ(ReadN(prog, 256, 2000), all) << line;  // every byte value, unchanged
        ASSERT_EQ(::write(prog, "\x02\x11\x03", 3), 3);
        EXPECT_EQ(ReadN(peer, 3, 2000), "\x02\x11\x03") << line;
        ::close(prog);
        ::close(peer);
    }
    ::kill(runner, SIGTERM);
    EXPECT_EQ(WaitExit(runner, 20000), 0);
    RemoveRoot(root);
}

TEST(NuvaRun, ARebootStartsTheProgramAgain) {
    std::string root = NewRoot();
    // A stand-in program: the first start "reboots" (status 75), the second runs.
    std::string script = root + "/fake-program";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo start >> \"$NUVA_ROOT/run/starts\"\n"
                             "[ -e \"$NUVA_ROOT/run/rebooted\" ] || { touch \"$NUVA_ROOT/run/rebooted\"; exit 75; }\n"
                             "trap 'exit 0' TERM\n"
                             "while :; do sleep 1; done\n";
    ::chmod(script.c_str(), 0755);
    pid_t runner = Start({Bin("nuva-run"), "up", "--root", root, "--program", script}, root);
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(WaitFor([&] { return Read(root + "/run/starts") == "start\nstart\n"; }, 15000)) << Read(root + ".log");
    ::kill(runner, SIGTERM);
    EXPECT_EQ(WaitExit(runner, 20000), 0);
    EXPECT_EQ(Read(root + "/run/starts"), "start\nstart\n");
    RemoveRoot(root);
}

}  // namespace
