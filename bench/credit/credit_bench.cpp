// credit_bench: credit reads per second end to end in host mode, and the
// time the unit itself adds to one read.
//
// The whole program runs under `nuva-run up` (screens and sounds included,
// dummy video and audio) with nuva-mx answering at once (delay 0, no
// progress frames, the card gone at the first 0x31). A DUKPT key is
// injected through the POS first. Then, for each kind of request, the bench
// plays the POS: it sends the request, waits for the answer (request to
// answer), then sends a link test 0x40 and waits for its answer, which the
// unit takes only once the read is over (card-release loop included): that
// is one read for the reads-per-second figure.
//
// Kinds, to see where the time goes:
//   check    0xE1 0x2B: dispatch, one screen, a reply; no module, no key
//   preread  0xE1 0x21 type E after a stripe notice: screens, protected
//            block, answer; no module exchange
//   chip     0xE1 0x21: screens, the module exchange, protected block, answer
//   stripe3  0xE3 0x11 with a stripe card
// The module answers at once, so request-to-answer of chip and stripe3 is
// the time the unit adds (the relay of nuva-run between the pseudo-terminals
// is included, as a serial line would be on the unit).
//
//   credit_bench [--reads N]        (default 200 per kind)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/screens/screen_harness.h"

namespace {

using screens::Bytes;
using screens::PosCrc;
using Clock = std::chrono::steady_clock;

Bytes Request(uint8_t sub, const std::string& type) {
    Bytes r = {sub, 'M'};
    for (auto s : {std::string("12345678"), type, std::string("F"), std::string("0000050000"),
                   std::string("20180125103045"), std::string("REFB000001")})
        r.insert(r.end(), s.begin(), s.end());
    if (sub != 0x21) r.insert(r.end(), {0x00, 0x00});
    return r;
}

bool ReadFrame(screens::PosLine& pos, uint8_t* command, int timeoutMs = 20000) {
    Bytes head = pos.Read(9, timeoutMs);
    while (head.size() == 9 && head[0] != FRAME_STX) {
        head.erase(head.begin());
        Bytes more = pos.Read(1, timeoutMs);
        if (more.empty()) return false;
        head.push_back(more[0]);
    }
    if (head.size() < 9) return false;
    size_t len = size_t(head[7]) << 8 | head[8];
    Bytes rest = pos.Read(len + 3, timeoutMs);
    *command = head[6];
    return rest.size() == len + 3;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    int reads = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--reads") reads = std::max(1, std::atoi(argv[i + 1]));
    if (!std::getenv("NUVA_BUILD_DIR")) {
        // bin/credit_bench: the build folder is one up.
        std::string self = argv[0];
        std::string dir = self.substr(0, self.rfind('/'));
        ::setenv("NUVA_BUILD_DIR", (dir + "/..").c_str(), 1);
    }

    screens::ScreenUnit unit("credit-bench");
    if (!unit.Up()) {
        std::fprintf(stderr, "credit_bench: the unit did not come up\n");
        return 1;
    }
    unit.pos().Close();
    {
        std::string bin = screens::BuildDir() + "/bin/nuva-pos";
        std::vector<std::string> args = {bin, "--root", unit.root(), "rki", "--bdk",
                                         "0123456789ABCDEFFEDCBA9876543210", "--ksn", "FFFF9876543210E00000"};
        std::vector<char*> av;
        for (auto& s : args) av.push_back(s.data());
        av.push_back(nullptr);
        pid_t p = 0;
        int st = 0;
        if (posix_spawn(&p, av[0], nullptr, nullptr, av.data(), environ) != 0 || waitpid(p, &st, 0) < 0 ||
            !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "credit_bench: key injection failed\n");
            return 1;
        }
    }
    screens::PosLine pos;
    if (!pos.Open(unit.root() + "/run/peer-ttymxc3")) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the restarted unit reaches its idle screen
    for (const char* s : {"delay 0", "progress 0", "release 0", "events none", "track2 4111111111111111=2512101",
                          "chip 9F02060000000500009F2701809F100706010A03A00000"}) {
        std::string line = s;
        std::vector<std::string> args = {"mx", "set", line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)};
        if (unit.Tool(args) != 0) return 1;
    }

    struct Kind {
        const char* name;
        uint8_t command;
        Bytes request;
        const char* card;
        bool notice;
    } kinds[] = {
        {"check", 0xE1, Bytes{0x2B, '0', '0', '0', '1', 0x1C, '<', 0x1C, 'X'}, "chip", false},
        {"preread", 0xE1, Request(0x21, "E "), "chip", true},
        {"chip", 0xE1, Request(0x21, "  "), "chip", false},
        {"stripe3", 0xE3, Request(0x11, "  "), "stripe", false},
    };
    std::printf("credit_bench: %d reads per kind, nuva-mx answering at once\n", reads);
    std::printf("%-8s %10s %12s %12s %12s\n", "kind", "reads/s", "answer p50", "answer p99", "read p50");
    uint8_t id = 0x30;
    for (const auto& k : kinds) {
        std::vector<std::string> card = {"mx", "set", "card", k.card};
        if (unit.Tool(card) != 0) return 1;
        std::vector<double> answer, whole;
        auto start = Clock::now();
        for (int i = 0; i < reads; ++i) {
            if (k.notice) {
                std::vector<std::string> n = {"mx", "notice", "AF"};
                unit.Tool(n);
                uint8_t c = 0;
                if (!ReadFrame(pos, &c) || c != 0xE1) {  // the 0xE1 notice of the idle unit
                    std::fprintf(stderr, "credit_bench: no card notice\n");
                    return 1;
                }
            }
            auto t0 = Clock::now();
            pos.Write(PosCrc(id++, k.command, k.request));
            uint8_t c = 0;
            if (!ReadFrame(pos, &c) || c != k.command) {
                std::fprintf(stderr, "credit_bench: %s: no answer\n", k.name);
                return 1;
            }
            auto t1 = Clock::now();
            pos.Write(PosCrc(id++, 0x40));
            if (!ReadFrame(pos, &c) || c != 0x40) {
                std::fprintf(stderr, "credit_bench: %s: no link test answer\n", k.name);
                return 1;
            }
            auto t2 = Clock::now();
            answer.push_back(Ms(t1 - t0));
            whole.push_back(Ms(t2 - t0));
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%-8s %10.1f %9.2f ms %9.2f ms %9.2f ms\n", k.name, reads / secs, Pct(answer, 50),
                    Pct(answer, 99), Pct(whole, 50));
        std::fflush(stdout);
    }
    return 0;
}
