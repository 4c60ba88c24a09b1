// Running the host tools from tests: spawn with the build's binaries, wait
// with a deadline, read what they wrote, and a fresh root folder per test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../program_command.h"

extern char** environ;

namespace tooltest {

inline std::string Bin(const char* name) { return nuvatest::ProgramFile(name); }

inline std::string Source(const std::string& rel) {
    const char* s = std::getenv("NUVA_SOURCE_DIR");
    return std::string(s ? s : ".") + "/" + rel;
}

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string NewRoot() {
    char tmpl[] = "/tmp/nuva-tools-XXXXXX";
    return ::mkdtemp(tmpl) ? tmpl : "";
}

inline void RemoveRoot(const std::string& root) {
    if (std::getenv("NUVA_KEEP_ROOT")) return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// Starts args (headless SDL) with standard output into out and standard
// error into err (the same file when err is empty); standard input from in.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err = "",
                   const std::string& in = "/dev/null") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("NUVA_ROOT=", 0) != 0) env.emplace_back(*e);
    env.push_back("SDL_VIDEODRIVER=dummy");
    env.push_back("SDL_AUDIODRIVER=dummy");
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), in == "/dev/null" ? O_RDONLY : O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit status, or -1 after ms (the process is then killed).
inline int Wait(pid_t pid, int ms = 30000) {
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (::waitpid(pid, &st, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline int RunTool(const std::vector<std::string>& args, const std::string& out, const std::string& err = "",
               int ms = 30000) {
    const pid_t pid = Spawn(args, out, err);
    return pid > 0 ? Wait(pid, ms) : -1;
}

template <typename F>
bool WaitFor(F cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// `nuva-run up` on a fresh root, with its log in root + ".up.log"; the
// unit counts as up once it answers the link test.
class RunningUnit {
public:
    explicit RunningUnit(std::vector<std::string> extra = {}) : root_(NewRoot()) {
        std::vector<std::string> args = {Bin("nuva-run"), "up", "--root", root_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = Spawn(args, log());
    }
    ~RunningUnit() {
        if (pid_ > 0) {
            RunTool({Bin("nuva-run"), "down", "--root", root_}, root_ + ".down.log");
            if (Wait(pid_, 20000) < 0) ::kill(pid_, SIGKILL);
        }
        RemoveRoot(root_);
        for (const char* ext : {".up.log", ".down.log", ".link.log"}) ::unlink((root_ + ext).c_str());
    }
    bool WaitForLink(int ms = 40000) {
        return WaitFor([&] {
            return RunTool({Bin("nuva-pos"), "--root", root_, "--timeout", "500", "-e", "crc 40", "-e",
                        "expect crc 40 00"}, root_ + ".link.log") == 0;
        }, ms);
    }
    const std::string& root() const { return root_; }
    std::string log() const { return root_ + ".up.log"; }

private:
    std::string root_;
    pid_t pid_ = -1;
};

}  // namespace tooltest
