// The real program in host mode for end-to-end tests and benchmarks: a
// fresh root folder, the POS pseudo-terminal linked at $ROOT/dev/ttymxc3,
// and NUVA-2900P started with NUVA_ROOT (dummy video and audio drivers).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pos_peer.h"
#include "../program_command.h"

// Builds a throwaway root under /tmp with empty device files and configuration text, attaches a
// PtyPeer at its ttymxc3 path, and spawns NUVA-2900P pointed at that root with dummy SDL drivers
// and output in run/program.log. Tests call Start, then WaitForLink, which probes until the
// program answers a link test. Running reaps the child without blocking and keeps its wait status,
// which WaitExit and Stop turn into an exit code. The destructor stops the program, drops the
// peer, then deletes the root.
extern char** environ;

class UnitProcess {
public:
    // Prepares the root: device stand-ins, the configuration with line type
    // 0 (ttymxc3) at 38400 bit/s and the product number.
    explicit UnitProcess(bool readerThread = true) {
        reader_ = readerThread;
        char tmpl[] = "/tmp/nuva-e2e-XXXXXX";
        // If mkdtemp fails, root_ stays empty and peer_ null, so Start returns false and the
        // destructor deletes nothing.
        if (!::mkdtemp(tmpl)) return;
        root_ = tmpl;
        for (const char* d : {"/dev", "/run", "/kvlpro", "/kvlpro/ORva", "/etc", "/proc"})
            ::mkdir((root_ + d).c_str(), 0755);
        for (const char* f : {"/dev/kvlio", "/dev/buzzer", "/dev/rtc0"}) std::ofstream(root_ + f);
        std::ofstream(root_ + "/kvlpro/CONFIG.TXT") << "USBTYPE = 0\r\nCOMMSPEED = 2\r\nADWAIT = 0\r\n";
        std::ofstream(root_ + "/kvlpro/SN.TXT") << "PRODUCTNUMBER = 1234567890ABC\r\n";
        // The pseudo-terminal must exist at the path the program opens as its line before Start
        // runs.
        peer_ = std::make_unique<PtyPeer>(root_ + "/dev/ttymxc3", readerThread);
    }

    ~UnitProcess() {
        Stop();
        peer_.reset();
        // Setting NUVA_KEEP_ROOT leaves the folder for inspecting a failed test; otherwise rm -rf
        // is spawned and awaited.
        if (!root_.empty() && std::getenv("NUVA_KEEP_ROOT") == nullptr) {
            const char* argv[] = {"rm", "-rf", root_.c_str(), nullptr};
            pid_t p;
            if (posix_spawnp(&p, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
                waitpid(p, nullptr, 0);
        }
    }

    const std::string& root() const { return root_; }
    PtyPeer& peer() { return *peer_; }
    pid_t pid() const { return pid_; }


    // Starts the program; output goes to $ROOT/run/program.log.
    bool Start() {
        if (!peer_ || !peer_->ok()) return false;
        std::vector<std::string> env;
        // envp points into the strings of env, so env must stay alive and unchanged until
        // posix_spawn returns.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("NUVA_ROOT=" + root_);
        env.push_back("SDL_VIDEODRIVER=dummy");
        env.push_back("SDL_AUDIODRIVER=dummy");
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> cmd = nuvatest::Command("NUVA-2900P");
        const std::string log = root_ + "/run/program.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 is opened on the log, then copied onto 2 so standard error lands in the
        // same file.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (auto& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // A pid_ of -1 means no child, so Running, WaitExit and Stop treat a failed start as not
        // running.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Sends link tests until one is answered (the program is up).
    bool WaitForLink(int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        while (std::chrono::steady_clock::now() < end) {
            if (!Running()) return false;
            // Stale bytes are dropped before each probe so an old frame cannot count as the
            // answer.
            peer_->Clear();
            peer_->Write(PosCrc(0x00, 0x40));
            // Each probe waits up to 300 ms for 13 bytes; with the default 20000 ms and no time
            // scale that allows about 66 probes.
            const Bytes a = reader_ ? peer_->Read(13, 300) : peer_->ReadDirect(13, 300);
            if (a.size() == 13 && a[6] == 0x40) {
                // Bytes still arriving after the answer are drained for 100 ms so the test starts
                // on a quiet line.
                if (reader_)
                    peer_->Collect(100);
                else
                    peer_->ReadDirect(4096, 100);
                return true;
            }
        }
        return false;
    }

    bool Running() {
        if (pid_ <= 0) return false;
        int st;
        // A reaped child cannot be waited for again, so its status is kept in status_ for WaitExit
        // and Stop.
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for the program to end by itself; returns its exit status or -1.
    int WaitExit(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        while (Running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (pid_ > 0) return -1;
        // Death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    // SIGTERM, then SIGKILL after 10 s. Returns the exit status.
    int Stop() {
        // A never-started unit returns 0, because status_ starts at 0, which reads as a normal
        // exit.
        if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        ::kill(pid_, SIGTERM);
        int rc = WaitExit(10000);
        if (rc < 0) {
            ::kill(pid_, SIGKILL);
            rc = WaitExit(2000);
        }
        return rc;
    }

    // CPU time (user + system) of the program in clock ticks.
    long CpuTicks() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The command name in stat sits in parentheses and may itself contain spaces or ')', so
        // parsing starts after the last ')'; skipping two characters makes the first token field
        // 3, so fields 14 and 15 are utime and stime.
        const size_t close = s.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream in(s.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        return utime + stime;
    }

private:
    std::string root_;
    std::unique_ptr<PtyPeer> peer_;
    // Chooses between the peer's background reader (Read, Collect) and direct reads (ReadDirect).
    bool reader_ = true;
    pid_t pid_ = -1;
    int status_ = 0;
};
