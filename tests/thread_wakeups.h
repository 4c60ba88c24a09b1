// Counting how often a thread of the test process wakes up: the kernel's
// voluntary context switches of the task (each one is a sleep that ended).
// Used by the tests that check an idle thread sleeps until it has work.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace wakeups {

// Thread id of the first task of this process with that name, or -1.
inline pid_t TaskNamed(const std::string& name) {
    pid_t found = -1;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name) {
            found = static_cast<pid_t>(std::stol(e->d_name));
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The task's voluntary context switches so far, or -1.
inline long Voluntary(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            long n = -1;
            status >> n;
            return n;
        }
    }
    return -1;
}

// How often the task woke up during the next ms milliseconds (-1 when it
// cannot be read).
inline long Over(pid_t tid, int ms) {
    const long before = Voluntary(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const long after = Voluntary(tid);
    return before < 0 || after < 0 ? -1 : after - before;
}

}  // namespace wakeups
