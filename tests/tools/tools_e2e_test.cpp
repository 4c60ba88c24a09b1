// The host tools as a POS integrator meets them: the relay of `nuva-run up`
// that holds bytes back instead of losing them, the POS line over TCP, script
// checking before anything is sent, the product number of a prepared root,
// and the help and refusals of every tool.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <regex>

#include "tool_process.h"

using namespace tooltest;

namespace {

int OpenRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

std::string ReadN(int fd, size_t n, int ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[8192];
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            if (r == 0) break;
        }
    }
    return got;
}

TEST(NuvaRunRelay, AFastWriterWaitsForASlowReaderAndLosesNothing) {
    // A stand-in program that holds no line: the test holds both ends.
    const std::string root = NewRoot();
    const std::string program = root + "/idle-program";
    std::ofstream(program) << "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 1; done\n";
    ::chmod(program.c_str(), 0755);
    const pid_t up = Spawn({Bin("nuva-run"), "up", "--root", root, "--program", program, "--no-peers"}, root + ".log");
    ASSERT_GT(up, 0);
    ASSERT_TRUE(WaitFor([&] { return ::access((root + "/run/peer-ttymxc3").c_str(), F_OK) == 0; }, 15000))
        << Read(root + ".log");

    // Far more than the relay and both pseudo-terminals hold: 1 MiB in each
    // direction, read only after the writer has long filled everything.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    const struct {
        const char* from;
        const char* to;
    } kDirections[] = {{"/run/peer-ttymxc3", "/dev/ttymxc3"}, {"/dev/ttymxc3", "/run/peer-ttymxc3"}};
    for (const auto& dir : kDirections) {
        const int src = OpenRaw(root + dir.from), dst = OpenRaw(root + dir.to);
        ASSERT_GE(src, 0);
        ASSERT_GE(dst, 0);
        std::atomic<size_t> written{0};
        std::thread writer([&] {
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = ::write(src, data.data() + done, std::min<size_t>(16384, data.size() - done));
                if (n <= 0) break;
                done += static_cast<size_t>(n);
                written = done;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(written.load(), data.size()) << dir.from << ": the writer should have been held back";
        const std::string got = ReadN(dst, data.size(), 30000);
        writer.join();
        EXPECT_EQ(got.size(), data.size()) << dir.from;
        EXPECT_TRUE(got == data) << dir.from << ": bytes changed or lost";
        ::close(src);
        ::close(dst);
    }
    ::kill(up, SIGTERM);
    EXPECT_EQ(Wait(up, 20000), 0);
    RemoveRoot(root);
    ::unlink((root + ".log").c_str());
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(NuvaRunPosTcp, OneClientDrivesTheUnitOverTcp) {
    RunningUnit unit({"--pos-tcp", "127.0.0.1:0"});
    ASSERT_TRUE(unit.WaitForLink()) << Read(unit.log());
    std::smatch m;
    const std::string log = Read(unit.log());
    ASSERT_TRUE(std::regex_search(log, m, std::regex("served on tcp 127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const int port = std::stoi(m[1]);

    // The link test as the register sends it, and the unit's answer.
    const int a = Connect(port);
    ASSERT_GE(a, 0);
    const std::string linkTest("\x02\x01\x0B\x01\x0E\x01\x40\x00\x00\xF0\x65\x03", 12);
    ASSERT_EQ(::write(a, linkTest.data(), linkTest.size()), 12);
    EXPECT_EQ(ReadN(a, 13, 5000), std::string("\x02\x02\x0E\x01\x0B\x01\x40\x00\x01\x00\xA3\x98\x03", 13));

    // A second client is turned away while the first has the line.
    const int b = Connect(port);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ReadN(b, 1, 5000), "");  // closed without a byte
    ::close(b);
    ::close(a);

    // Once the first has gone, the next one (here nuva-pos) gets the line.
    const std::string out = unit.root() + ".tcp.log";
    EXPECT_EQ(RunTool({Bin("nuva-pos"), "--tcp", "127.0.0.1:" + std::to_string(port), "-e", "crc DE \"tcp\"", "-e",
                   "expect crc DE 00 \"tcp\""}, out), 0) << Read(out);
    EXPECT_TRUE(WaitFor([&] { return Read(unit.log()).find("refused: another client has the line") != std::string::npos; }, 2000));

    // The port is taken: a second unit says so and does not start.
    const std::string root2 = NewRoot();
    EXPECT_EQ(RunTool({Bin("nuva-run"), "up", "--root", root2, "--pos-tcp", "127.0.0.1:" + std::to_string(port)}, out), 1);
    EXPECT_NE(Read(out).find("is taken"), std::string::npos) << Read(out);
    EXPECT_FALSE(std::filesystem::exists(root2 + "/kvlpro")) << "nothing is prepared when the port is taken";
    RemoveRoot(root2);
    ::unlink(out.c_str());
}

TEST(NuvaPosScripts, ABadScriptSendsNothingAndNamesEveryBadLine) {
    const std::string dir = NewRoot();
    const std::string line = dir + "/line";  // a plain file: anything sent would land in it
    std::ofstream(line).close();
    const std::string script = dir + "/session.pos";
    std::ofstream(script) << "crc 40\n"                  // 1 good
                             "expect crc 40 00\n"        // 2 good
                             "crc 4G\n"                  // 3 bad code
                             "lrc AC \"abc\n"            // 4 unterminated quote
                             "expect\n"                  // 5 expect without its kind
                             "wait soon\n"               // 6 bad number
                             "frobnicate 1\n"            // 7 unknown command
                             "mx set card plastic\n"     // 8 bad card-module line
                             "# a comment\n";
    const std::string out = dir + "/out", err = dir + "/err";
    EXPECT_EQ(RunTool({Bin("nuva-pos"), "--device", line, script}, out, err), 2);
    const std::string e = Read(err);
    for (int bad : {3, 4, 5, 6, 7, 8}) EXPECT_NE(e.find(script + ":" + std::to_string(bad) + ": "), std::string::npos) << bad << "\n" << e;
    for (int good : {1, 2, 9}) EXPECT_EQ(e.find(script + ":" + std::to_string(good) + ": "), std::string::npos) << good;
    EXPECT_EQ(Read(line), "");

    // -e lines are checked the same way.
    EXPECT_EQ(RunTool({Bin("nuva-pos"), "--device", line, "-e", "crc 40", "-e", "expect crx 40"}, out, err), 2);
    EXPECT_NE(Read(err).find("-e:2: "), std::string::npos) << Read(err);
    EXPECT_EQ(Read(line), "");
    RemoveRoot(dir);
}

TEST(HostTools, RefuseWhatTheyCannotDoWithAReason) {
    const std::string root = NewRoot();
    const std::string out = root + "/out";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } kCases[] = {
        {{Bin("nuva-run"), "mx", "--root", root, "set", "card", "plastic"}, 2, "chip, stripe, rf"},
        {{Bin("nuva-run"), "mx", "--root", root, "expect"}, 2, "expect: CMD"},
        {{Bin("nuva-run"), "mx", "--root", root, "set", "card", "rf"}, 1, "no card module running"},
        {{Bin("nuva-run"), "shot", "--root", root, "/tmp/screen.jpg"}, 2, "PNG (name.png) or BMP"},
        {{Bin("nuva-run"), "touch", "--root", root, "press", "480", "100"}, 2, "480 x 272"},
        {{Bin("nuva-run"), "touch", "--root", root, "press", "10", "-1"}, 2, "480 x 272"},
        {{Bin("nuva-pos"), "--root", root, "-e", "crc 40"}, 2, "no unit is up in " + root},
        {{Bin("nuva-run"), "prepare", "--root", root, "--sn", "BAD NUMBER"}, 2, "1 to 23 letters"},
        {{Bin("nuva-mx"), "--device", "/dev/null", "--script", Source("tests/tools/bad.mx")}, 2, "bad.mx:2: "},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(RunTool(c.args, out), c.status) << c.args[1] << " " << c.args.back() << "\n" << Read(out);
        EXPECT_NE(Read(out).find(c.says), std::string::npos) << c.args.back() << "\n" << Read(out);
    }
    RemoveRoot(root);
}

TEST(HostTools, HelpShowsEveryScriptLineAndExitsZero) {
    const std::string out = NewRoot() + ".help";
    const struct {
        const char* tool;
        std::vector<std::string> words;
    } kCases[] = {
        {"nuva-pos", {"crc CODE", "lrc CODE", "raw BYTES", "ack|nak|eot|enq", "keyfile PATH", "expect crc|lrc",
                      "expect none", "wait MS", "timeout MS", "mx LINE", "touch press|move|release", "shot FILE", "source FILE", "echo TEXT", "--tcp",
                      "--utf8", "--root", "EUC-KR"}},
        {"nuva-mx", {"set NAME VALUE", "key K", "notice AD|AE|AF", "frame CMD", "raw HEX", "text TEXT", "wait MS",
                     "expect CMD", "clear", "quit", "card chip|stripe|rf|rf2|none", "silent on|off", "cash-step-data"}},
        {"nuva-run", {"prepare", "--sn", "up", "--pos-tcp", "--no-peers", "down", "shot", "touch", "pos", "mx",
                      "$NUVA_ROOT"}},
        {"nuva-keyhost", {"init", "sign", "answer", "pubkey"}},
        {"ccid-sim", {"--link", "--atr"}},
        {"nuva-skin-preview", {"SKIN_ROOT", "OUT_DIR", "<window>-<state>.png", "share/nuva-root"}},
    };
    for (const auto& c : kCases) {
        // nuva-skin-preview is a program of this build (through the emulator in a cross build).
        std::vector<std::string> args = nuvatest::Command(c.tool);
        args.push_back("--help");
        EXPECT_EQ(RunTool(args, out), 0) << c.tool;
        const std::string text = Read(out);
        for (const auto& w : c.words) EXPECT_NE(text.find(w), std::string::npos) << c.tool << " lacks " << w;
    }
    ::unlink(out.c_str());
}

// nuva-pos against one running unit, as a register's developer meets it.
class NuvaPosOnAUnit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unit_ = new RunningUnit();
        linked_ = unit_->WaitForLink();
    }
    static void TearDownTestSuite() {
        delete unit_;
        unit_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(linked_) << Read(unit_->log()); }

    static std::string Root() { return unit_->root(); }
    static std::vector<std::string> Pos(std::vector<std::string> lines) {
        std::vector<std::string> args = {Bin("nuva-pos"), "--root", Root(), "--timeout", "3000"};
        for (auto& l : lines) {
            args.push_back("-e");
            args.push_back(l);
        }
        return args;
    }
    // The name of the unit's current window, through its screen channel.
    static std::string Window() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/run/ui.sock", Root().c_str());
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "window\n", 7) == 7)
            answer = ReadN(fd, 64, 5000);
        ::close(fd);
        return answer;
    }

    static RunningUnit* unit_;
    static bool linked_;
};
RunningUnit* NuvaPosOnAUnit::unit_ = nullptr;
bool NuvaPosOnAUnit::linked_ = false;

TEST_F(NuvaPosOnAUnit, ChecksSayWhatArrivedAndWhy) {
    const std::string out = Root() + ".check.log";
    const struct {
        const char* name;
        std::vector<std::string> lines;
        int status;
        std::vector<std::string> shown;
    } kCases[] = {
        {"a failed expect shows both sides", {"crc DE \"hi\"", "expect crc 40 00"}, 1,
         {"!! expect crc 40 00", "arrived:  crc DE id=02 00 68 69 \".hi\"", "expected: crc 40 id=02 00"}},
        {"a raw frame is a request: its reply id is matched (its CRC is wrong)",
         {"raw 02 7F 0B 01 0E 01 40 00 00 00 00 03", "expect crc 40 00"}, 0, {"== expect crc 40 00"}},
        {"text EUC-KR cannot carry names the character", {"crc DE \"a\xF0\x9F\x98\x80" "b\""}, 2,
         {"character 2, \"\xF0\x9F\x98\x80\" (U+1F600), has no EUC-KR form"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunTool(Pos(c.lines), out), c.status);
        const std::string text = Read(out);
        for (const auto& w : c.shown) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    }
    // The relay names the wrong CRC of the raw frame.
    EXPECT_TRUE(WaitFor([&] { return Read(unit_->log()).find("POS frame id=7F cmd=40 len=0 has CRC 0000, its bytes give 9170") != std::string::npos; }, 5000))
        << Read(unit_->log());
    ::unlink(out.c_str());
}

TEST_F(NuvaPosOnAUnit, PromptMatchesOnlyAnswersOfItsOwnRequests) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string out = Root() + ".prompt.log";
    const pid_t pos = Spawn({Bin("nuva-pos"), "--root", Root(), "-"}, out, "", ::ptsname(master));
    ASSERT_GT(pos, 0);
    auto shown = [&](const std::string& what) {
        return WaitFor([&] { return Read(out).find(what) != std::string::npos; }, 15000);
    };
    auto type = [&](const std::string& line) { return ::write(master, line.data(), line.size()) == ssize_t(line.size()); };
    ASSERT_TRUE(shown("type script lines")) << Read(out);
    // Two answers shown, then an expect for the second: the first is not
    // taken for it. An expect typed alone checks the answer of its send.
    ASSERT_TRUE(type("crc 40\n") && shown("<- CRC id=02 cmd=40")) << Read(out);
    ASSERT_TRUE(type("crc DE \"hi\"\n") && shown("<- CRC id=03 cmd=DE")) << Read(out);
    ASSERT_TRUE(type("expect crc DE 00 \"hi\"\n") && shown("expect crc DE 00")) << Read(out);
    ASSERT_TRUE(type("\x04"));  // Ctrl-D
    EXPECT_EQ(Wait(pos, 15000), 0) << Read(out);
    EXPECT_EQ(Read(out).find("!!"), std::string::npos) << Read(out);
    ::close(master);
    ::unlink(out.c_str());
}

TEST_F(NuvaPosOnAUnit, SecondReaderIsRefusedWithTheHolderNamed) {
    const std::string first = Root() + ".first.log", second = Root() + ".second.log";
    const pid_t holder = Spawn(Pos({"wait 6000"}), first);
    ASSERT_TRUE(WaitFor([&] { return Read(first).find("nuva-pos: line") != std::string::npos; }, 10000));
    EXPECT_EQ(RunTool(Pos({"crc 40"}), second), 2);
    const std::string text = Read(second);
    EXPECT_NE(text.find("held by another nuva-pos"), std::string::npos) << text;
    EXPECT_NE(text.find("pid " + std::to_string(holder)), std::string::npos) << text;
    EXPECT_EQ(text.find("-> CRC"), std::string::npos) << "nothing is sent: " << text;
    EXPECT_EQ(Wait(holder, 20000), 0);
    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

TEST_F(NuvaPosOnAUnit, CtrlCDuringAReadEndsItAndShowsTheAnswer) {
    const std::string out = Root() + ".int.log", mx = Root() + ".mx.log";
    ASSERT_EQ(RunTool({Bin("nuva-run"), "mx", "--root", Root(), "set", "card", "none"}, mx), 0) << Read(mx);
    ASSERT_EQ(RunTool({Bin("nuva-run"), "mx", "--root", Root(), "set", "release", "0"}, mx), 0) << Read(mx);
    std::vector<std::string> args = Pos({"crc E1 21 4D \"12345678\" \"  \" \"F\" \"0000050000\" \"20180125103045\" \"REFB000001\"",
                                         "expect crc E1 *"});
    args[4] = "60000";  // the read waits for a card that never comes
    const pid_t pos = Spawn(args, out);
    // The unit waits for the card: its message screen is up.
    ASSERT_TRUE(WaitFor([&] { return Window().find("MSG_Window") != std::string::npos; }, 15000)) << Read(out);
    ::kill(pos, SIGINT);
    EXPECT_EQ(Wait(pos, 20000), 130);
    const std::string text = Read(out);
    EXPECT_NE(text.find("interrupted: crc 31 ends the unit's wait for the crc E1 21 request"), std::string::npos) << text;
    EXPECT_NE(text.find("<- CRC id=02 cmd=E1 len=428"), std::string::npos) << "the cancel reply: " << text;
    EXPECT_NE(text.find("data=21DA000B0000"), std::string::npos) << text;
    EXPECT_EQ(text.find("!!"), std::string::npos) << text;
    // The unit is at rest: the next session gets its own answer.
    EXPECT_EQ(RunTool(Pos({"crc 40", "expect crc 40 00"}), out), 0) << Read(out);
    ::unlink(out.c_str());
    ::unlink(mx.c_str());
}

TEST(NuvaRunPrepare, GivesTheUnitAProductNumberWhenAsked) {
    const std::string root = NewRoot();
    const std::string out = root + ".log";
    ASSERT_EQ(RunTool({Bin("nuva-run"), "prepare", "--root", root}, out), 0) << Read(out);
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/SN.TXT"));  // a unit not yet manufactured
    ASSERT_EQ(RunTool({Bin("nuva-run"), "prepare", "--root", root, "--sn"}, out), 0) << Read(out);
    EXPECT_EQ(Read(root + "/kvlpro/SN.TXT"), "PRODUCTNUMBER = HOST000001\r\n");
    ASSERT_EQ(RunTool({Bin("nuva-run"), "prepare", "--root", root, "--sn", "SHOP-0042"}, out), 0) << Read(out);
    EXPECT_EQ(Read(root + "/kvlpro/SN.TXT"), "PRODUCTNUMBER = SHOP-0042\r\n");
    ASSERT_EQ(RunTool({Bin("nuva-run"), "prepare", "--root", root}, out), 0);  // kept when not given
    EXPECT_EQ(Read(root + "/kvlpro/SN.TXT"), "PRODUCTNUMBER = SHOP-0042\r\n");
    RemoveRoot(root);
    ::unlink(out.c_str());
}

}  // namespace
