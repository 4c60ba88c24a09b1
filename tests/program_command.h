// How a test starts a program of this build or one of the PC-side tools.
//
// In a cross build for the unit (32-bit ARM, run under user-mode emulation)
// CTest sets NUVA_EMULATOR and NUVA_HOST_BIN_DIR: the tools that stand for
// the POS, the card module and the key host (nuva-pos, nuva-mx, nuva-run,
// nuva-keyhost, ccid-sim) then come from the native build, and the build's
// own programs start through the emulator. In a native build both are unset
// and a command is just the program's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace nuvatest {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline bool IsHostTool(const std::string& name) {
    for (const char* t : {"nuva-pos", "nuva-mx", "nuva-run", "nuva-keyhost", "ccid-sim"})
        if (name == t) return true;
    return false;
}

// The file of a program: bin/NAME of this build, or of the native build for a
// PC-side tool in a cross build.
inline std::string ProgramFile(const std::string& name) {
    const std::string host = Env("NUVA_HOST_BIN_DIR");
    if (!host.empty() && IsHostTool(name)) return host + "/" + name;
    const std::string build = Env("NUVA_BUILD_DIR");
    return (build.empty() ? std::string(".") : build) + "/bin/" + name;
}

// The start of the argument vector that runs NAME (argv[0] is the file to
// execute): the emulator first for a program of a cross build.
inline std::vector<std::string> Command(const std::string& name) {
    const std::string file = ProgramFile(name);
    const std::string emulator = Env("NUVA_EMULATOR");
    if (emulator.empty() || (IsHostTool(name) && !Env("NUVA_HOST_BIN_DIR").empty())) return {file};
    return {emulator, file};
}

// Command for an executable given by its path (one of this build's).
inline std::vector<std::string> CommandForFile(const std::string& file) {
    const std::string emulator = Env("NUVA_EMULATOR");
    if (emulator.empty()) return {file};
    return {emulator, file};
}

// A time limit for waiting on a program: longer under the emulator, which
// runs the program several times slower (NUVA_TIME_SCALE, set by CTest).
inline int Patience(int ms) {
    const int scale = std::atoi(Env("NUVA_TIME_SCALE").c_str());
    return scale > 1 ? ms * scale : ms;
}

// gtest's death test style: "threadsafe" starts this test program again,
// which an emulated program cannot do (the system does not know how to run
// it), so under the emulator the child is forked without starting again.
inline const char* DeathTestStyle() { return Env("NUVA_EMULATOR").empty() ? "threadsafe" : "fast"; }

// Starts argv (argv[0] is the file, the vector ends with nullptr) as a child
// whose standard input and output are in and out (-1: kept); every other
// descriptor of the test should be close-on-exec. The child only calls dup2
// and execv: the test process has threads. Returns the child's pid, or -1.
//
// A pipe that closes on exec tells when the child has started its program.
// Under user-mode emulation a fork of a process with threads now and then
// leaves the child stuck before its exec (a lock of the emulator that
// another thread held at the fork, seen with qemu-arm 7.2 on a busy
// machine); such a child is killed and the start tried again.
inline pid_t SpawnChild(const std::vector<char*>& argv, int in, int out) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int check[2];
        if (pipe2(check, O_CLOEXEC) != 0) return -1;
        const pid_t pid = fork();
        if (pid < 0) {
            close(check[0]);
            close(check[1]);
            return -1;
        }
        if (pid == 0) {
            if (in >= 0) dup2(in, 0);
            if (out >= 0) dup2(out, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(check[1]);
        pollfd p{check[0], POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, 10000);
        } while (ready < 0 && errno == EINTR);
        close(check[0]);
        if (ready == 1) return pid;  // exec'd (or ended): the pipe is closed
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    return -1;
}

// Ends a child: SIGTERM, and SIGKILL when it has not ended within limitMs
// (a child of the emulator that is stuck cannot take SIGTERM). Returns its
// wait status.
inline int EndChild(pid_t pid, int limitMs = 5000) {
    int status = 0;
    if (pid <= 0) return status;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(20 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace nuvatest
