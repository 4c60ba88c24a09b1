// Starts and stops ccid-sim for the libcardreader tests (see sim_harness.h).
#include "sim_harness.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "../program_command.h"

extern char** environ;

Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

int64_t MonoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CcidSim::CcidSim(const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/cardreader-test.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/dev");
    log_ = root_ + "/sim.log";
    setenv("NUVA_ROOT", root_.c_str(), 1);

    const std::string exe = nuvatest::ProgramFile("ccid-sim");
    std::vector<std::string> argv{exe, "--link", root_ + "/dev/ttymxc1", "--log", log_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return;
    }
    pid_ = pid;
    // The first line is the slave path: the line is ready once it is there.
    std::string line;
    const int64_t end = MonoMs() + 5000;
    while (line.find('\n') == std::string::npos && MonoMs() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

CcidSim::~CcidSim() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::vector<Bytes> CcidSim::Lines(const char* tag) const {
    std::vector<Bytes> out;
    std::ifstream f(log_);
    std::string line;
    const std::string prefix = std::string(tag) + " ";
    while (std::getline(f, line))
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(Hex(line.substr(prefix.size())));
    return out;
}

std::vector<Bytes> CcidSim::Received() const { return Lines("RX"); }
std::vector<Bytes> CcidSim::Sent() const { return Lines("TX"); }

std::vector<Bytes> CcidSim::Commands() const {
    std::vector<Bytes> out;
    for (const Bytes& f : Received())
        if (f.size() >= 13 && f[0] == 0x03 && f[1] == 0x06) out.emplace_back(f.begin() + 2, f.end() - 1);
    return out;
}

std::vector<Bytes> CcidSim::Escapes() const {
    std::vector<Bytes> out;
    for (const Bytes& m : Commands())
        if (m[0] == 0x6B) out.emplace_back(m.begin() + 10, m.end());
    return out;
}
