// Credit reads on the whole program under `nuva-run up`, seen as the POS and
// the customer see them: the key is injected through the POS commands
// (nuva-pos rki), the customer presses the cancel button of the first screen
// and keys in the card number and expiry by touch, and the answer's
// protected block is decrypted with the test's own DUKPT code. Each screen
// of a read is kept as build/<cfg>/screens/NAME.png.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../screens/screen_harness.h"
#include "test_dukpt.h"
#include "../program_command.h"

namespace {

using screens::Bytes;
using screens::PosCrc;
using screens::ScreenShot;
using screens::ScreenUnit;
using screens::Text;

const std::string kBdk = "0123456789ABCDEFFEDCBA9876543210";
const std::string kKsn = "FFFF9876543210E00000";

// Touch points of the skin: the message screen's cancel button (410/223),
// the number keypad's digits (220/310..319) and Enter (220/320).
const int kCancel[2] = {240, 240};
const int kDigits[10][2] = {{174, 250}, {70, 124}, {174, 124}, {278, 124}, {70, 166},
                            {174, 166}, {278, 166}, {70, 208},  {174, 208}, {278, 208}};
const int kEnter[2] = {400, 229};

Bytes Request(uint8_t sub, const std::string& ext = "") {
    Bytes r = {sub, 'M'};
    for (auto s : {std::string("12345678"), std::string("  "), std::string("F"), std::string("0000050000"),
                   std::string("20180125103045"), std::string("REFB000001")})
        r.insert(r.end(), s.begin(), s.end());
    if (sub != 0x21) {
        r.push_back(uint8_t(ext.size() >> 8));
        r.push_back(uint8_t(ext.size()));
        r.insert(r.end(), ext.begin(), ext.end());
    }
    return r;
}

// Reads one CRC frame from the POS line; its command and data.
bool ReadFrame(screens::PosLine& pos, uint8_t* command, Bytes* data, int timeoutMs = 30000) {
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
    if (rest.size() != len + 3) return false;
    *command = head[6];
    data->assign(rest.begin(), rest.begin() + long(len));
    return true;
}

bool Differs(const ScreenShot& a, const ScreenShot& b) { return a.ok() && b.ok() && a.Same(b) < 0.97; }

class CreditScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unit_ = new ScreenUnit("credit");
        ASSERT_TRUE(unit_->Up());
        // The key injection talks on the POS line itself.
        unit_->pos().Close();
        const std::string bin = nuvatest::ProgramFile("nuva-pos");
        std::vector<std::string> args = {bin, "--root", unit_->root(), "rki", "--bdk", kBdk, "--ksn", kKsn};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t p = 0;
        ASSERT_EQ(posix_spawn(&p, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int st = 0;
        waitpid(p, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "key injection failed";
        pos_ = new screens::PosLine();
        ASSERT_TRUE(pos_->Open(unit_->root() + "/run/peer-ttymxc3"));
        // The unit restarted for the key: its start ends with the idle
        // screen, which must be up before a read's screens are looked at.
        ScreenShot last = unit_->Shot();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int stable = 0; stable < 3 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ScreenShot now = unit_->Shot();
            stable = (now.ok() && last.ok() && now.Same(last) > 0.999) ? stable + 1 : 0;
            last = std::move(now);
        }
    }
    static void TearDownTestSuite() {
        delete pos_;
        delete unit_;
    }
    void Module(const std::string& line) {
        std::vector<std::string> args = {"mx"};
        size_t at = 0;
        while (at < line.size()) {
            size_t sp = line.find(' ', at);
            if (sp == std::string::npos) sp = line.size();
            args.push_back(line.substr(at, sp - at));
            at = sp + 1;
        }
        ASSERT_EQ(unit_->Tool(args), 0) << line;
    }
    void Tap(const int xy[2]) { unit_->Tap(xy[0], xy[1]); }
    // Waits for the screen to change from `before` and keeps it as NAME.
    ScreenShot Screen(const ScreenShot& before, const std::string& name) {
        return unit_->WaitScreen([&](const ScreenShot& s) { return Differs(s, before); }, 8000, name);
    }

    static ScreenUnit* unit_;
    static screens::PosLine* pos_;
};
ScreenUnit* CreditScreens::unit_ = nullptr;
screens::PosLine* CreditScreens::pos_ = nullptr;

TEST_F(CreditScreens, KeyInByTouchIsAnsweredWithTheKeyedTrackProtected) {
    Module("set card none");
    ScreenShot idle = unit_->Shot();
    pos_->Write(PosCrc(0x21, 0xE1, Request(0x21)));
    ScreenShot first = Screen(idle, "MSG_Window-credit-ic-ms-rf");
    Tap(kCancel);
    ScreenShot number = Screen(first, "NUM_Window-credit-card-number");
    for (char d : std::string("4111111111111111")) Tap(kDigits[d - '0']);
    unit_->Shot("NUM_Window-credit-card-number-keyed");
    Tap(kEnter);
    ScreenShot expiry = unit_->WaitScreen(
        [&](const ScreenShot& s) {
            // The keypad again, under another title (between the two entries
            // the first screen is back for a moment).
            return s.ok() && s.Same(number, 0, 100, 480, 172) > 0.97 && s.Same(number, 0, 0, 480, 40) < 0.97;
        },
        8000,
        "NUM_Window-credit-expiry");
    for (char d : std::string("2512")) Tap(kDigits[d - '0']);
    Tap(kEnter);
    uint8_t cmd = 0;
    Bytes a;
    ASSERT_TRUE(ReadFrame(*pos_, &cmd, &a));
    unit_->Shot("MSG_Window-credit-done");
    EXPECT_EQ(cmd, 0xE1);
    ASSERT_GT(a.size(), 8u);
    EXPECT_EQ(a[0], 0x21);
    EXPECT_EQ(a[1], 0x00);
    size_t n = size_t(a[2]) << 8 | a[3];
    ASSERT_LT(4 + n + 2, a.size());
    testdukpt::Block b = testdukpt::ParseBlock(a.data() + 4, n);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.source, "K");
    EXPECT_EQ(b.tag, "MS");
    EXPECT_EQ(testdukpt::DecryptTrack(testdukpt::InitialKey(testdukpt::FromHex(kBdk), testdukpt::FromHex(kKsn)), b),
              "4111111111111111=2512");
    size_t m = size_t(a[4 + n]) << 8 | a[5 + n];
    EXPECT_EQ(m, 336u);  // the non-chip block
}

TEST_F(CreditScreens, ContactlessForbiddenShowsTheIcMsScreenAndPosDataCancels) {
    Module("set card none");
    ScreenShot idle = unit_->Shot();
    pos_->Write(PosCrc(0x22, 0xE3, Request(0x11, "T1abc0")));
    Screen(idle, "MSG_Window-credit-ic-ms");
    EXPECT_NE(unit_->Log().find("frame E7 id="), std::string::npos) << "module command 0xE7";
    pos_->Write(PosCrc(0x23, 0x40));
    uint8_t cmd = 0;
    Bytes a;
    ASSERT_TRUE(ReadFrame(*pos_, &cmd, &a));
    EXPECT_EQ(cmd, 0xE3);
    ASSERT_EQ(a.size(), 428u);
    EXPECT_EQ(a[1], 0xDA);  // the cancel reply
    ASSERT_TRUE(ReadFrame(*pos_, &cmd, &a));
    EXPECT_EQ(cmd, 0x40);  // the link test that cancelled it, answered after
}

TEST_F(CreditScreens, PosFrameDuringKeyInCancelsTheRead) {
    Module("set card none");
    ScreenShot idle = unit_->Shot();
    pos_->Write(PosCrc(0x24, 0xE1, Request(0x21)));
    ScreenShot first = Screen(idle, "");
    Tap(kCancel);
    Screen(first, "");
    pos_->Write(PosCrc(0x25, 0x31));
    uint8_t cmd = 0;
    Bytes a;
    ASSERT_TRUE(ReadFrame(*pos_, &cmd, &a));
    EXPECT_EQ(cmd, 0xE1);
    ASSERT_EQ(a.size(), 428u);
    EXPECT_EQ(a[1], 0xDA);
}

TEST_F(CreditScreens, FallbackAndModuleErrorScreens) {
    Module("set card chip");
    Module("set result fallback");
    Module("set delay 300");
    Module("set progress 0");
    ScreenShot idle = unit_->Shot();
    pos_->Write(PosCrc(0x26, 0xE1, Request(0x21)));
    ScreenShot first = Screen(idle, "");
    // The fallback notice gives way at once to the error screen of the
    // reported fallback.
    Screen(first, "MSG_Window-credit-ic-error");
    uint8_t cmd = 0;
    Bytes a;
    ASSERT_TRUE(ReadFrame(*pos_, &cmd, &a));
    EXPECT_EQ(a[1], 0xE0);
    EXPECT_EQ(a[5], 0x07);  // 000B8007: chip fallback
    Module("set result ok");
}

}  // namespace
