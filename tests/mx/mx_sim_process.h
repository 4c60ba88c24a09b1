// nuva-mx as a child process for the MX link tests: it makes its own
// pseudo-terminal, links the unit's side at ROOT/dev/ttymxc1, takes script
// lines on its standard input and logs every item; the log lines are kept
// with their arrival times.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "../program_command.h"

// nuva-mx on a pseudo-terminal of its own, scripted through its standard
// input; its log lines are collected with their arrival times.
class Sim {
public:
    using Clock = std::chrono::steady_clock;

    Sim(const std::string& root, const std::vector<std::string>& args) {
        link_ = root + "/dev/ttymxc1";
        std::string bin = nuvatest::ProgramFile("nuva-mx");
        // Everything the child needs is built before the fork: the test
        // process has threads, so the child only calls dup2 and execv.
        std::vector<std::string> all = {bin, "--pty", link_, "--script", "-"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = nuvatest::SpawnChild(argv, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        toSim_ = in[1];
        fromSim_ = out[0];
        reader_ = std::thread([this] { Read(); });
        ready_ = WaitFor("nuva-mx ready", 5000) >= 0;
    }

    ~Sim() {
        close(toSim_);
        nuvatest::EndChild(pid_);
        reader_.join();
        close(fromSim_);
    }

    bool ready() const { return ready_; }

    void Say(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(toSim_, l.data(), l.size()), ssize_t(l.size()));
    }

    // Waits for a log line that contains `text`, searching from line `from`.
    // Returns its index or -1.
    int WaitFor(const std::string& text, int ms, size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_);
        int found = -1;
        cv_.wait_for(lock, std::chrono::milliseconds(nuvatest::Patience(ms)), [&] {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return (found = int(i)) >= 0;
            return false;
        });
        return found;
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.size();
    }

    std::string Line(size_t i) {
        std::lock_guard<std::mutex> lock(m_);
        return i < lines_.size() ? lines_[i] : std::string();
    }

    Clock::time_point When(size_t i) {
        std::lock_guard<std::mutex> lock(m_);
        return times_.at(i);
    }

private:
    void Read() {
        std::string buf;
        char c[4096];
        for (;;) {
            ssize_t n = read(fromSim_, c, sizeof c);
            if (n <= 0) break;
            buf.append(c, size_t(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_);
                lines_.push_back(buf.substr(0, nl));
                times_.push_back(Clock::now());
                buf.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
    }

    std::string link_;
    pid_t pid_ = -1;
    int toSim_ = -1, fromSim_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
    bool ready_ = false;
};

