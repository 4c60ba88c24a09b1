// nuva-mx: the card module on the MX link, simulated.
//
// Opens its side of the module line (a pseudo-terminal: the peer side that
// `nuva-run up` relays, a device path, or a pseudo-terminal of its own whose
// other side it links where the unit expects /dev/ttymxc1), answers every
// frame the unit sends with the behaviour model of mx_sim.cpp, and prints
// every item in both directions, decoded and as hex, one line each.
//
// Behaviour comes from options and from a script (a file, or standard input
// with "--script -") whose lines are either settings ("set card rf") or
// actions run in order: key presses, card notices, frames, raw bytes,
// pauses and "expect" (wait until the unit has sent a given command).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mx_sim.h"

using namespace nuvamx;

namespace {

// Set by the SIGTERM and SIGINT handler; Run checks it at the top of each pass of its loop and
// then leaves with status 0.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Monotonic milliseconds are the base of every due time and wait deadline, so a change of the wall
// clock cannot move a scheduled answer or cut a wait short.
uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Each line is written and flushed at once, so a reader of the log sees it as it happens even when
// standard output is a pipe.
void Log(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Usage(FILE* to) {
    std::fprintf(to,
        "usage: nuva-mx [--device PATH | --pty LINK] [--script FILE|-] [--control FIFO] [--quiet]\n"
        "               [--SETTING VALUE]...\n"
        "  --device PATH   open an existing serial line or pseudo-terminal (default in host\n"
        "                  mode: $NUVA_ROOT/run/peer-ttymxc1, the line `nuva-run up` relays)\n"
        "  --pty LINK      make a pseudo-terminal and link its unit side at LINK\n"
        "  --script FILE   run a script; the whole file is checked first and a bad line is an\n"
        "                  error FILE:LINE with exit status 2 (\"-\": standard input, line by line)\n"
        "  --control FIFO  make a named pipe that takes script lines while running\n"
        "                  (`nuva-run mx LINE` writes there)\n"
        "  --quiet         log nothing\n"
        "  --SETTING VALUE the same as the script line \"set SETTING VALUE\"\n"
        "\n"
        "Script lines (one per line, # starts a comment):\n"
        "  set NAME VALUE         change a setting (below)           set card rf\n"
        "  key K                  key packet FF FE K (0..255)        key 12\n"
        "  notice AD|AE|AF        unsolicited card notice            notice AF\n"
        "  frame CMD [HEX]        a module frame to the unit         frame 21 01\n"
        "  raw HEX                bytes as they stand                raw 02 03\n"
        "  text TEXT              text bytes as they stand           text @@@INFO@@@\n"
        "  wait MS                pause                              wait 500\n"
        "  expect CMD|info|fw|fw-end [MS]  wait until the unit sent it (default 10000 ms)\n"
        "                                                            expect EC 5000\n"
        "  clear                  forget what the unit sent so far   clear\n"
        "  quit                   end nuva-mx                        quit\n"
        "\n"
        "Settings:\n"
        "  card chip|stripe|rf|rf2|none   the card a credit read (EC/E6/E7) finds   set card stripe\n"
        "  track2 TEXT, chip HEX          its track 2 and chip data\n"
        "  result ok|fallback|refused|error|cancel|XX, fallback-code CC   status of the credit answer\n"
        "  progress N, delay MS|MIN-MAX, events E8 E9, credit-cmd XX, release N\n"
        "  complete ok|XX, complete-data TEXT, complete-skip N   the ED completion\n"
        "  status ok|fail, clock now|YYYYMMDDhhmmss, info TEXT, info2 TEXT, info-silent N\n"
        "  prepaid-data HEX, nfc-data HEX, display N, display-lines A|B|...\n"
        "  hipass ST ER SUB [HEX], balance-lamps HEX, balance-lines A|B|C\n"
        "  cash-count NN, cash-challenge HEX, cash-pin DIGITS, cash-refuse NN, cash-step ok|fail\n"
        "  cash-step-data TEXT            the E2 answer's data to a \":\" step (default \":0000APPROVED\")\n"
        "  answer REQ [CMD:]HEX|none|default   answer command REQ with any frame, or not at all\n"
        "  fw-out FILE, fw-fault start|lt|end|N A[,A...]   the firmware boot loader\n"
        "  silent on|off                  answer nothing\n"
        "  split off|MS                   every answer in two pieces, cut at a random byte, with a\n"
        "                                 random pause of 0..MS ms (off: in one piece)\n"
        "  seed N                         seed of the random delay and split (same seed, same run)\n"
        "All setting names:");
    // The names come from the same setter table that ApplySetting uses, so this list and the
    // accepted settings cannot drift apart.
    for (const auto& n : SettingNames()) std::fprintf(to, " %s", n.c_str());
    std::fprintf(to, "\nExit status: 0, 1 on a device error, 2 on a usage or script error, 3 when an expect timed out.\n");
}

// cfmakeraw turns off echo, line editing and character translation so frame bytes pass unchanged;
// CLOCAL ignores the modem lines and CREAD enables receiving. Returns false if reading or writing
// the attributes fails.
bool SetRaw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The descriptor is non-blocking, so a full buffer gives EAGAIN: the loop waits up to 100 ms for
// room and tries again. It returns true only when all n bytes are out, and false on any other
// error with errno left for the caller's log.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                poll(&pfd, 1, 100);
                continue;
            }
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One queued write. due is the NowMs time it may go out; seq is a running count used to break
// ties, so two items with the same due time keep the order in which they were scheduled.
struct Pending {
    uint64_t due;
    uint64_t seq;
    Emission e;
    bool rest = false;  // the second piece of a split frame
};

// Owns the line, the settings and the behaviour model. The model reports its outgoing items
// through Schedule, what it received through Seen and called-off exchanges through Cancel; Run
// interleaves script lines, timed writes and reads in one poll loop.
class Runner {
public:
    // Members are built in declaration order, so settings_ exists before model_ takes a reference
    // to it; the three lambdas route the model's callbacks back into this Runner.
    Runner(int fd, bool quiet)
        : fd_(fd), quiet_(quiet),
          model_(settings_, [this](Emission e) { Schedule(std::move(e)); },
                 [this](const Received& r) { Seen(r); }, [this](int tag) { Cancel(tag); }) {}

    Settings& settings() { return settings_; }

    // Lines queued here run in order from RunScript, one after another until a wait or expect
    // blocks.
    void AddLine(const std::string& line) { lines_.push_back(line); }
    void SetStdinScript(bool on) { stdinScript_ = on; }
    // The read end of the control pipe; -1 means none, and poll skips a negative descriptor.
    void SetControl(int fd) { control_ = fd; }

    // Each pass runs the script lines that are ready, writes what is due, then polls the line, the
    // control pipe and standard input. Returns 0 on a signal or quit, 1 on a poll or read error.
    int Run() {
        std::string stdinBuf, controlBuf;
        uint8_t buf[4096];
        while (!g_stop && !quit_) {
            RunScript();
            if (quit_) break;
            Flush();
            int timeout = -1;
            uint64_t now = NowMs();
            // The timeout is the nearest deadline: with now 1200 and a due time of 1500 it is 300
            // ms, an overdue item gives 0, and anything further than a minute is capped at 60000
            // so the loop still wakes up.
            auto consider = [&](uint64_t due) {
                int t = due <= now ? 0 : int(std::min<uint64_t>(due - now, 60000));
                if (timeout < 0 || t < timeout) timeout = t;
            };
            if (!pending_.empty()) consider(pending_.front().due);
            if (waitUntil_) consider(waitUntil_);
            // A descriptor of -1 makes poll ignore that entry, so a missing control pipe or a
            // script not on standard input costs nothing.
            pollfd pfds[3] = {{fd_, POLLIN, 0}, {control_, POLLIN, 0}, {stdinScript_ ? 0 : -1, POLLIN, 0}};
            int r = poll(pfds, 3, timeout);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::perror("nuva-mx: poll");
                return 1;
            }
            // Script lines first: a line written before the unit's request
            // (a POS's "mx set ...") takes effect before that request is
            // answered, however late this process got to run.
            if (control_ >= 0 && (pfds[1].revents & POLLIN)) ReadLines(control_, controlBuf);
            // POLLHUP is taken as well so the end of standard input is noticed: ReadLines then
            // reads 0 and returns false, and standard input is no longer polled.
            if (stdinScript_ && (pfds[2].revents & (POLLIN | POLLHUP)) && !ReadLines(0, stdinBuf))
                stdinScript_ = false;
            // A second run lets the lines just read take effect before the bytes from the unit are
            // handed to the model.
            RunScript();
            if (quit_) break;
            if (pfds[0].revents & POLLIN) {
                // EIO, which a pseudo-terminal gives while nothing holds its other side open, is
                // not fatal here; only other errors end the run.
                ssize_t got = read(fd_, buf, sizeof buf);
                if (got > 0) {
                    model_.Feed(buf, size_t(got));
                } else if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                    std::perror("nuva-mx: read");
                    return 1;
                }
            } else if (pfds[0].revents & (POLLHUP | POLLERR)) {
                // The other side is closed (a relay that went away): wait a
                // little instead of spinning on the hang-up.
                struct timespec ts{0, 100 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
        Flush();
        return 0;
    }

private:
    // Reads what is there and queues every whole line. false at the end.
    bool ReadLines(int fd, std::string& pending) {
        // A read of 0 or a hard error returns false; a line without its newline yet stays in
        // pending and is completed by a later read. The control pipe's result is ignored because
        // main holds its write end, so it does not reach an end.
        char cb[1024];
        ssize_t got = read(fd, cb, sizeof cb);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (got > 0) pending.append(cb, size_t(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return true;
    }

    // The queue is kept sorted by due time and then seq, behind any rest piece already queued; a
    // new item due at 150 between items due at 100 and 200 goes between them.
    void Schedule(Emission e) {
        Pending p{NowMs() + e.delayMs, seq_++, std::move(e)};
        auto it = pending_.begin();
        // The rest of a frame already begun goes out before anything else.
        while (it != pending_.end() &&
               (it->rest || it->due < p.due || (it->due == p.due && it->seq < p.seq)))
            ++it;
        pending_.insert(it, std::move(p));
    }

    // Removes every queued item carrying the tag. Tag 0 marks items that belong to no exchange
    // (script lines, keys, notices, most answers) and is never called off.
    void Cancel(int tag) {
        if (tag == 0) return;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->e.tag == tag) {
                // Only the part of the label before " |" is logged, leaving out the hex dump.
                if (!quiet_) Log("   (called off: " + it->e.label.substr(0, it->e.label.find(" |")) + ")");
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Writes every item whose due time has passed, front first. Because only the front is
    // examined, an item that is not yet due holds back everything behind it.
    void Flush() {
        uint64_t now = NowMs();
        while (!pending_.empty() && pending_.front().due <= now) {
            Pending p = std::move(pending_.front());
            pending_.pop_front();
            const int splitMax = settings_.splitMaxMs;
            // Only items flagged as answers are split, and only when split is on (splitMaxMs is -1
            // when off) and there are at least two bytes to cut between.
            if (p.e.answer && splitMax >= 0 && p.e.bytes.size() >= 2) {
                // Two pieces: the first now, the rest after a pause; the
                // line carries nothing else meanwhile, and the rest is not
                // called off with its exchange.
                auto& rng = settings_.rng;
                // The cut lies in 1..size-1 so neither piece is empty: a 12-byte frame cut at 5
                // sends 5 bytes now and 7 later.
                const size_t cut = std::uniform_int_distribution<size_t>(1, p.e.bytes.size() - 1)(rng);
                const int pause = std::uniform_int_distribution<int>(0, splitMax)(rng);
                // The rest keeps the original seq and is marked rest, so Schedule never places a
                // new item ahead of it; with a pause of 0 it is due now and goes out in this same
                // Flush.
                Pending rest{now + uint64_t(pause), p.seq, {}, true};
                rest.e.bytes.assign(p.e.bytes.begin() + long(cut), p.e.bytes.end());
                rest.e.label = "rest of the frame: " + std::to_string(rest.e.bytes.size()) + " bytes after " +
                               std::to_string(pause) + " ms";
                p.e.bytes.resize(cut);
                p.e.label += " (split: first " + std::to_string(cut) + " bytes)";
                pending_.push_front(std::move(rest));
            }
            if (!quiet_) Log("-> " + p.e.label);
            // A failed write is logged and the item is dropped; the loop goes on with the next due
            // item.
            if (!WriteAll(fd_, p.e.bytes.data(), p.e.bytes.size()) && !quiet_)
                Log(std::string("! write failed: ") + std::strerror(errno));
        }
    }

    // Logs every item the model reports and records what expect can match: frame commands as
    // 0..255, and info, boot-loader start and end as 0x100, 0x101 and 0x102, outside the byte
    // range so they never collide with a command.
    void Seen(const Received& r) {
        if (!quiet_) Log(r.line);
        if (r.kind == Received::FRAME) seenQueue_.push_back(r.cmd);
        else if (r.kind == Received::INFO) seenQueue_.push_back(0x100);
        else if (r.kind == Received::FW_START) seenQueue_.push_back(0x101);
        else if (r.kind == Received::FW_END) seenQueue_.push_back(0x102);
    }

    // Runs script lines until one blocks (wait, expect) or none is left.
    void RunScript() {
        // A plain wait returns until its deadline. An expect drains seenQueue_ up to and including
        // the first match, dropping earlier items; with no match it returns and tries again on the
        // next pass, and after the deadline it logs a timeout, sets failed_ (exit status 3) and
        // lets the script go on.
        for (;;) {
            uint64_t now = NowMs();
            if (waitUntil_) {
                if (now < waitUntil_ && expect_ < 0) return;
                if (expect_ >= 0) {
                    bool found = false;
                    while (!seenQueue_.empty()) {
                        int c = seenQueue_.front();
                        seenQueue_.pop_front();
                        if (c == expect_) { found = true; break; }
                    }
                    if (!found) {
                        if (now < waitUntil_) return;
                        Log("! expect timed out");
                        failed_ = true;
                    }
                    expect_ = -1;
                }
                waitUntil_ = 0;
            }
            if (lines_.empty()) return;
            std::string line = lines_.front();
            lines_.pop_front();
            Execute(line);
            if (quit_) return;
        }
    }

    // Errors here are logged with "!" and the line is skipped; the script keeps running, unlike
    // the up-front check of a script file, which stops before anything runs.
    void Execute(const std::string& raw) {
        std::string line = raw;
        if (size_t hash = line.find('#'); hash != std::string::npos && line.rfind("text", 0) != 0)
            line.erase(hash);
        std::istringstream in(line);
        std::string verb;
        if (!(in >> verb)) return;
        std::string rest;
        std::getline(in, rest);
        if (size_t a = rest.find_first_not_of(' '); a != std::string::npos) rest.erase(0, a);
        else rest.clear();
        if (!quiet_) Log("## " + verb + (rest.empty() ? "" : " " + rest));
        // bad returns void, so "return bad(...)" logs the reason and leaves Execute in one
        // statement.
        auto bad = [&](const std::string& why) { Log("! " + verb + ": " + why); };
        if (verb == "set") {
            size_t sp = rest.find(' ');
            std::string err = ApplySetting(settings_, rest.substr(0, sp),
                                           sp == std::string::npos ? "" : rest.substr(sp + 1));
            if (!err.empty()) bad(err);
        } else if (verb == "key") {
            // strtol with base 0 takes decimal, 0x-prefixed hex and leading-zero octal alike: 12,
            // 0x0C and 014 give the same key.
            long k = std::strtol(rest.c_str(), nullptr, 0);
            if (k < 0 || k > 255) return bad("0 to 255");
            model_.SendKey(uint8_t(k));
        } else if (verb == "notice") {
            auto b = ParseHex(rest);
            if (!b || b->size() != 1) return bad("AD, AE or AF");
            model_.SendNotice((*b)[0]);
        } else if (verb == "frame") {
            std::istringstream fs(rest);
            std::string cmd, hex;
            fs >> cmd;
            std::getline(fs, hex);
            auto c = ParseHex(cmd);
            auto d = ParseHex(hex);
            if (!c || c->size() != 1 || !d) return bad("CMD [HEX]");
            model_.SendFrame((*c)[0], *d);
        } else if (verb == "raw") {
            auto b = ParseHex(rest);
            if (!b) return bad("hex bytes");
            // raw and text bypass the model's framing and go straight into the write queue with no
            // delay.
            Schedule({0, *b, "raw | " + ToHex(b->data(), b->size()), 0});
        } else if (verb == "text") {
            Bytes b(rest.begin(), rest.end());
            Schedule({0, b, "text \"" + rest + "\"", 0});
        } else if (verb == "wait") {
            // The deadline blocks RunScript until it passes; strtoul with base 0 reads the
            // milliseconds in any C base.
            waitUntil_ = NowMs() + uint64_t(std::strtoul(rest.c_str(), nullptr, 0));
        } else if (verb == "expect") {
            std::istringstream es(rest);
            std::string what;
            unsigned long ms = 10000;
            // ms keeps 10000 when no time-out follows the command.
            es >> what >> ms;
            if (what == "info") expect_ = 0x100;
            else if (what == "fw") expect_ = 0x101;
            else if (what == "fw-end") expect_ = 0x102;
            else if (auto c = ParseHex(what); c && c->size() == 1) expect_ = (*c)[0];
            else return bad("CMD, info, fw or fw-end");
            // Both expect_ and waitUntil_ are set; RunScript treats a wait with an expect as
            // ending on a match or on the deadline, whichever comes first.
            waitUntil_ = NowMs() + ms;
        } else if (verb == "clear") {
            // Afterwards an expect matches only what the unit sends from now on, not a command it
            // sent earlier.
            seenQueue_.clear();
        } else if (verb == "quit") {
            quit_ = true;
        } else {
            bad("unknown script line");
        }
    }

    int fd_;
    bool quiet_;
    Settings settings_;
    Model model_;
    // Sorted by due time and seq by Schedule, with any rest piece at the front; Flush takes from
    // the front.
    std::deque<Pending> pending_;
    uint64_t seq_ = 0;
    std::deque<std::string> lines_;
    bool stdinScript_ = false;
    int control_ = -1;
    // Items the unit sent that no expect has consumed yet, in the codes that Seen records.
    std::deque<int> seenQueue_;
    // 0 means no wait or expect is running; any other value is a NowMs deadline.
    uint64_t waitUntil_ = 0;
    // -1 means no expect; otherwise the code Seen records for the awaited item.
    int expect_ = -1;
    bool quit_ = false;

public:
    // Read by main after Run to choose exit status 3.
    bool failed_ = false;
};

}  // namespace

// Parses the options, opens the line, applies the command-line settings, loads the script, makes
// the control pipe, runs, and then removes the link and the pipe it made.
int main(int argc, char** argv) {
    std::string dev, ptyLink, script, control;
    bool quiet = false;
    std::vector<std::pair<std::string, std::string>> sets;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value; an option at the end of the line exits
        // with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "nuva-mx: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") { Usage(stdout); return 0; }
        if (a == "--dev" || a == "--device") dev = value();
        else if (a == "--pty") ptyLink = value();
        else if (a == "--script") script = value();
        else if (a == "--control") control = value();
        else if (a == "--quiet") quiet = true;
        else if (a.rfind("--", 0) == 0) sets.emplace_back(a.substr(2), value());
        else { Usage(stderr); return 2; }
    }

    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // Ignoring SIGPIPE makes a write to a closed peer fail with an error that WriteAll reports,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int fd = -1;
    int slaveHold = -1;
    if (!ptyLink.empty()) {
        // The order is needed: grantpt and unlockpt must succeed before ptsname and the open of
        // the unit side.
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            std::perror("nuva-mx: pseudo-terminal");
            return 1;
        }
        const char* slave = ptsname(fd);
        // Holding the unit's side open keeps the line from hanging up while
        // the unit has it closed, and lets us make it raw before the unit
        // opens it (no echo of our answers back to us).
        slaveHold = open(slave, O_RDWR | O_NOCTTY);
        if (slaveHold < 0 || !SetRaw(slaveHold)) {
            std::perror("nuva-mx: unit side");
            return 1;
        }
        // Removing LINK first keeps symlink from failing with EEXIST when a link from an earlier
        // run is still there.
        unlink(ptyLink.c_str());
        if (symlink(slave, ptyLink.c_str()) != 0) {
            std::fprintf(stderr, "nuva-mx: cannot link %s: %s\n", ptyLink.c_str(), std::strerror(errno));
            return 1;
        }
    } else {
        if (dev.empty()) {
            const char* root = std::getenv("NUVA_ROOT");
            if (!root || !*root) {
                std::fprintf(stderr, "nuva-mx: give --dev or --pty (or set NUVA_ROOT)\n");
                return 2;
            }
            dev = std::string(root) + "/run/peer-ttymxc1";
        }
        fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "nuva-mx: cannot open %s: %s\n", dev.c_str(), std::strerror(errno));
            return 1;
        }
        // Only a terminal can take termios settings; a plain file or pipe is used as it stands,
        // and SetRaw's result is not checked here.
        if (isatty(fd)) SetRaw(fd);
    }
    // The pseudo-terminal from posix_openpt is opened blocking, so this is what makes both paths
    // non-blocking for WriteAll's EAGAIN handling and the reads in Run.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    Runner runner(fd, quiet);
    // Command-line settings apply before any script line, so a script's set lines override them.
    for (const auto& kv : sets) {
        std::string err = ApplySetting(runner.settings(), kv.first, kv.second);
        if (!err.empty()) {
            std::fprintf(stderr, "nuva-mx: --%s: %s\n", kv.first.c_str(), err.c_str());
            return 2;
        }
    }
    // A script on standard input is not checked first: its lines run as they arrive, and a bad one
    // is only logged.
    if (script == "-") {
        runner.SetStdinScript(true);
    } else if (!script.empty()) {
        std::ifstream f(script);
        if (!f) {
            std::fprintf(stderr, "nuva-mx: cannot read %s\n", script.c_str());
            return 2;
        }
        // The whole script is checked before anything runs: a bad line
        // found halfway would leave the unit in the middle of a flow.
        std::vector<std::string> lines;
        int bad = 0;
        for (std::string line; std::getline(f, line);) {
            lines.push_back(line);
            if (std::string err = CheckScriptLine(line); !err.empty()) {
                // lines.size() is the 1-based number of the line just read; every bad line is
                // reported before the exit.
                std::fprintf(stderr, "%s:%zu: %s\n", script.c_str(), lines.size(), err.c_str());
                ++bad;
            }
        }
        if (bad) return 2;
        for (const auto& line : lines) runner.AddLine(line);
    }
    // Control channel: a named pipe that takes script lines from anyone
    // (`nuva-run mx LINE`). Holding its write end keeps it from reporting
    // an end each time a writer closes.
    int controlRead = -1, controlHold = -1;
    if (!control.empty()) {
        // The read end is opened first: a non-blocking write-only open of a FIFO fails with ENXIO
        // while no reader has it open.
        unlink(control.c_str());
        if (mkfifo(control.c_str(), 0600) != 0 ||
            (controlRead = open(control.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
            (controlHold = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::fprintf(stderr, "nuva-mx: control %s: %s\n", control.c_str(), std::strerror(errno));
            return 1;
        }
        runner.SetControl(controlRead);
    }
    if (!quiet) Log("nuva-mx ready on " + (ptyLink.empty() ? dev : ptyLink));
    int rc = runner.Run();
    if (!ptyLink.empty()) unlink(ptyLink.c_str());
    if (controlRead >= 0) {
        close(controlHold);
        close(controlRead);
        unlink(control.c_str());
    }
    if (slaveHold >= 0) close(slaveHold);
    close(fd);
    // A device error from Run wins; otherwise a timed-out expect gives 3.
    return rc ? rc : (runner.failed_ ? 3 : 0);
}
