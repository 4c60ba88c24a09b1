// The MX link against the card-module simulator nuva-mx, over a
// pseudo-terminal in host mode: nuva-mx makes the terminal and links the
// unit's side at $NUVA_ROOT/dev/ttymxc1, the test opens the link there and
// plays the module's part through nuva-mx's script input. What the unit
// sends is checked byte for byte in nuva-mx's log; the CRC of the expected
// frames comes from a bitwise CRC-16/UMTS written out here.
//
// The test also plays the UI thread: it runs the functions that timers post
// as user event 253.
#include <SDL/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../thread_wakeups.h"
#include "config.h"
#include "mx_sim_process.h"
#include "mx_link.h"
#include "startup.h"
#include "sys_util.h"
#include "ui_button.h"
#include "util.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string g_root;

// CRC-16/UMTS, bit by bit: polynomial 0x8005, MSB first, init 0.
uint16_t Crc(const std::vector<uint8_t>& b) {
    uint16_t c = 0;
    for (uint8_t x : b) {
        c ^= uint16_t(x << 8);
        for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x8005) : uint16_t(c << 1);
    }
    return c;
}

// A unit-to-module frame: the bytes before the CRC are written out by the
// caller; CRC over id..data, then ETX.
std::vector<uint8_t> Framed(std::vector<uint8_t> head) {
    uint16_t c = Crc(std::vector<uint8_t>(head.begin() + 1, head.end()));
    head.push_back(uint8_t(c >> 8));
    head.push_back(uint8_t(c & 0xFF));
    head.push_back(0x03);
    return head;
}

std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Card-data handlers that record what the receive thread and the hold timer
// do.
struct Seen {
    std::atomic<int> notices{0};
    std::atomic<int> lastNotice{0};
    std::atomic<int> stored{-1};
    std::atomic<int> wipes{0};
    std::vector<uint8_t> storedBytes;
    std::mutex m;
} g_seen;

void OnNotice(uint8_t command, const uint8_t*, int) {
    g_seen.lastNotice = command;
    ++g_seen.notices;
}
void OnStore(const uint8_t* data, int len) {
    std::lock_guard<std::mutex> lock(g_seen.m);
    g_seen.storedBytes.assign(data, data + len);
    g_seen.stored = len;
}
void OnWipe() { ++g_seen.wipes; }

// Plays the UI thread for `ms`: runs the functions posted as user event 253.
void PumpUi(int ms) {
    auto end = Clock::now() + milliseconds(ms);
    while (Clock::now() < end) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) {
            if (ev.type == SDL_USEREVENT && ev.user.code == UI_USEREVENT_RUN && ev.user.data1)
                reinterpret_cast<UI_EventFunc>(ev.user.data1)(nullptr, &ev);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

template <class F>
bool Eventually(F f, int ms) {
    auto end = Clock::now() + milliseconds(ms);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return f();
}

int RingBytes() {
    return (g_MxLink.ringWrite - g_MxLink.ringRead + MX_RING_SIZE) % MX_RING_SIZE;
}

class MxLink : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& args = {}) {
        sim_ = std::make_unique<Sim>(g_root, args);
        ASSERT_TRUE(sim_->ready());
        ASSERT_EQ(MX_Open(), 0);
        MX_SetNotificationsSuspended(0);
        static const MX_CardHandlers handlers = {OnNotice, OnStore, OnWipe};
        MX_SetCardHandlers(&handlers);
        g_seen.notices = 0;
        g_seen.stored = -1;
        g_seen.wipes = 0;
    }
    void TearDown() override {
        MX_Close();
        MX_SetCardHandlers(nullptr);
        sim_.reset();
    }
    // Waits for the frame the unit sent, checked byte for byte.
    void ExpectSent(const std::vector<uint8_t>& frame, size_t from = 0) {
        EXPECT_GE(sim_->WaitFor("crc=ok", 2000, from), 0);
        EXPECT_GE(sim_->WaitFor("| " + Hex(frame), 2000, from), 0) << "expected " << Hex(frame);
    }
    std::unique_ptr<Sim> sim_;
};

TEST_F(MxLink, FramesToTheModuleAreLaidOutByteForByte) {
    ASSERT_NO_FATAL_FAILURE(Start({"--silent", "on"}));
    struct Case {
        uint8_t command;
        std::vector<uint8_t> data;
        std::vector<uint8_t> head;  // the frame up to the CRC
    } cases[] = {
        {0xC4, {'F'}, {0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0xC4, 0x00, 0x01, 0x46}},
        {0xC4, {'E'}, {0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0xC4, 0x00, 0x01, 0x45}},
        {0x43, {}, {0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x43, 0x00, 0x00}},
        {0x31, {}, {0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x31, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        size_t from = sim_->Count();
        std::vector<uint8_t> want = Framed(c.head);
        EXPECT_EQ(MX_PortSend(c.command, int(c.data.size()), c.data.data()), int(want.size()));
        ExpectSent(want, from);
    }
    // The bitwise CRC behind the expected frames gives the published check.
    EXPECT_EQ(Crc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xFEE8);
    // A frame that cannot fit the 2048-byte send buffer is refused whole.
    std::vector<uint8_t> big(2048 - 12 + 1, 0x55);
    EXPECT_EQ(MX_PortSend(0x10, int(big.size()), big.data()), -1);
    size_t from = sim_->Count();
    EXPECT_EQ(MX_SetContactless(0), 13);
    ExpectSent(Framed({0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0xC4, 0x00, 0x01, 0x46}), from);
}

TEST_F(MxLink, IntroductionWaitsForTheModuleThenSetsTheClockAndSendsTheProductNumber) {
    ASSERT_NO_FATAL_FAILURE(Start({"--info-silent", "2", "--clock", "20220317123456", "--info", "ABCDEFGHIJKLMNOPQRSTUV",
           "--info2", "0123456789abcdefghijklmnopqrstuv"}));
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "NV29001234XYZ");
    ASSERT_EQ(MX_Introduce(), 0);

    // The marker went out three times, about a second apart, as raw bytes.
    int m1 = sim_->WaitFor("<- marker @@@INFO@@@ (ignored)", 100);
    int m2 = sim_->WaitFor("<- marker @@@INFO@@@ (ignored)", 100, size_t(m1) + 1);
    int m3 = sim_->WaitFor("<- marker @@@INFO@@@", 100, size_t(m2) + 1);
    ASSERT_GE(m1, 0);
    ASSERT_GE(m2, 0);
    ASSERT_GE(m3, 0);
    for (auto [a, b] : {std::pair{m1, m2}, std::pair{m2, m3}}) {
        auto gap = std::chrono::duration_cast<milliseconds>(sim_->When(size_t(b)) - sim_->When(size_t(a)));
        EXPECT_GE(gap.count(), 900);
        EXPECT_LE(gap.count(), 2000);
    }
    EXPECT_STREQ(g_MxLink.moduleInfo, "ABCDEFGHIJKLMNOPQRSTUV");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_MxLink.moduleInfoExt), 32),
              "0123456789abcdefghijklmnopqrstuv");

    // Then the clock request, 0x95 "0" and 0x45 with ten product characters.
    size_t from = size_t(m3);
    ExpectSent(Framed({0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x43, 0x00, 0x00}), from);
    ExpectSent(Framed({0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x95, 0x00, 0x01, 0x30}), from);
    ExpectSent(Framed({0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x45, 0x00, 0x0A, 'N', 'V', '2', '9', '0',
                       '0', '1', '2', '3', '4'}),
               from);
    int c43 = sim_->WaitFor("<- frame 43", 100, from);
    int c95 = sim_->WaitFor("<- frame 95", 100, from);
    int c45 = sim_->WaitFor("<- frame 45", 100, from);
    EXPECT_LT(c43, c95);
    EXPECT_LT(c95, c45);

    // The unit's clock now runs from the module's time.
    char clock[15] = {};
    ASSERT_EQ(SYS_ReadClock(clock), 0);
    auto seconds = [](const char* t) {
        std::tm tm{};
        std::sscanf(t, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = -1;
        return double(std::mktime(&tm));
    };
    EXPECT_NEAR(seconds(clock), seconds("20220317123456"), 5.0) << clock;
}

TEST_F(MxLink, ModuleClockWithBadDigitsLeavesTheUnitClockAlone) {
    // Month 13, day 45.
    ASSERT_NO_FATAL_FAILURE(Start({"--answer", "43 20 22 13 45 99 99 99"}));
    char before[15] = {};
    ASSERT_EQ(SYS_ReadClock(before), 0);
    ASSERT_EQ(MX_Introduce(), 0);
    char after[15] = {};
    ASSERT_EQ(SYS_ReadClock(after), 0);
    EXPECT_EQ(std::string(before, 8), std::string(after, 8));
}

// While the module is quiet "MXSerialThread" sleeps in poll() until data,
// close or quit (a 100 ms turn would wake it about 5 times in half a second
// and a 10 ms one about 50); closing still ends it at once.
TEST_F(MxLink, QuietLineSleepsAndCloseEndsTheThreadAtOnce) {
    Start();
    const pid_t mx = wakeups::TaskNamed("MXSerialThread");
    ASSERT_GT(mx, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(wakeups::Over(mx, 1000), 2);
    const auto t0 = std::chrono::steady_clock::now();
    MX_Close();
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 50);
}

TEST_F(MxLink, KeyPacketGoesToTheKeyRingOnly) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int ringBefore = g_MxLink.ringWrite;
    sim_->Say("key 5");
    ASSERT_TRUE(Eventually([] { return MX_KeyAvailable() == 1; }, 2000));
    EXPECT_EQ(MX_TakeKey(), 5);
    EXPECT_EQ(MX_KeyAvailable(), 0);
    EXPECT_EQ(g_MxLink.ringWrite, ringBefore);
    // Waiting keys are forgotten by the reset before a new exchange.
    sim_->Say("key 7");
    ASSERT_TRUE(Eventually([] { return MX_KeyAvailable() == 1; }, 2000));
    MX_ResetKeys(1);
    EXPECT_EQ(MX_KeyAvailable(), 0);
    EXPECT_EQ(g_MxLink.waiting.load(), 1);
    MX_SetWaiting(0);
}

TEST_F(MxLink, CardNoticeStartsTheHoldTimerWhichWipesAfterFiveSecondsUnlessCancelled) {
    ASSERT_NO_FATAL_FAILURE(Start({"--track2", "9410000000000018=30122011234500000000"}));
    enum Ending { EXPIRES, CANCELLED, CANCELLED_AFTER_FIRING };
    struct Case {
        const char* notice;
        uint8_t command;
        Ending ending;
    } cases[] = {{"notice AE", 0xAE, EXPIRES},
                 {"notice AF", 0xAF, CANCELLED},
                 {"notice AD", 0xAD, CANCELLED_AFTER_FIRING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        g_seen.wipes = 0;
        int notices = g_seen.notices;
        auto start = Clock::now();
        sim_->Say(c.notice);
        ASSERT_TRUE(Eventually([&] { return g_seen.notices == notices + 1; }, 2000));
        EXPECT_EQ(g_seen.lastNotice.load(), c.command);
        EXPECT_NE(g_MxLink.holdTimerId, 0);
        // The notice's bytes reach the ring wiped: no frame to take.
        uint8_t frame[1024];
        int len = 0;
        ASSERT_TRUE(Eventually([] { return RingBytes() > 0; }, 1000));
        EXPECT_EQ(MX_RecvFrame(frame, sizeof frame, &len), 0);
        if (c.command == 0xAF) {
            std::lock_guard<std::mutex> lock(g_seen.m);
            ASSERT_EQ(g_seen.stored.load(), 557);
            EXPECT_EQ(g_seen.storedBytes[1], 'M');
            EXPECT_EQ(std::string(g_seen.storedBytes.begin() + 4, g_seen.storedBytes.begin() + 41),
                      "9410000000000018=30122011234500000000");
        }
        if (c.ending == CANCELLED) {
            PumpUi(1000);
            MX_CancelHoldTimer();  // what the POS command 0x31 does
            EXPECT_EQ(g_MxLink.holdTimerId, 0);
            PumpUi(5000);
            EXPECT_EQ(g_seen.wipes.load(), 0);
        } else if (c.ending == CANCELLED_AFTER_FIRING) {
            // The expiry is already queued for the UI thread when the POS
            // cancels: the card data stays.
            std::this_thread::sleep_for(milliseconds(5300));
            MX_CancelHoldTimer();
            PumpUi(300);
            EXPECT_EQ(g_seen.wipes.load(), 0);
        } else {
            PumpUi(4700 - int(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
            EXPECT_EQ(g_seen.wipes.load(), 0) << "wiped before the hold time";
            PumpUi(1500);
            EXPECT_EQ(g_seen.wipes.load(), 1);
            EXPECT_EQ(g_MxLink.holdTimerId, 0);
        }
    }
}

TEST_F(MxLink, WithNotificationsSuspendedANoticeIsAnOrdinaryFrame) {
    ASSERT_NO_FATAL_FAILURE(Start());
    MX_SetNotificationsSuspended(1);
    sim_->Say("notice AE");
    uint8_t frame[1024];
    int len = 0;
    ASSERT_TRUE(Eventually([&] { return MX_RecvFrame(frame, sizeof frame, &len) == 1; }, 2000));
    EXPECT_EQ(len, 13);
    EXPECT_EQ(frame[6], 0xAE);
    EXPECT_EQ(g_seen.notices.load(), 0);
    EXPECT_EQ(g_MxLink.holdTimerId, 0);
}

TEST_F(MxLink, TransactAnswersTimesOutOrIsCancelledByTheModuleKey) {
    ASSERT_NO_FATAL_FAILURE(Start({"--status", "fail"}));
    uint8_t out[64];
    int len = 0;

    // Answer: the data from offset 9 on (data, CRC, ETX).
    ASSERT_EQ(MX_Transact(0xC4, nullptr, 0, out, sizeof out, &len, 5000), 1);
    ASSERT_EQ(len, 5);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], '1');
    EXPECT_EQ(out[4], 0x03);
    EXPECT_EQ(g_MxLink.waiting.load(), 0);

    // Time-out: the module stays silent.
    sim_->Say("set answer C4 none");
    ASSERT_GE(sim_->WaitFor("## set answer C4 none", 2000), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(MX_Transact(0xC4, nullptr, 0, out, sizeof out, &len, 300), 0);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1000);

    // Cancel key: 0x31 goes to the module, the wait ends at once.
    size_t from = sim_->Count();
    std::thread press([&] {
        std::this_thread::sleep_for(milliseconds(200));
        sim_->Say("key 12");
    });
    t0 = Clock::now();
    EXPECT_EQ(MX_Transact(0xC4, nullptr, 0, out, sizeof out, &len, 5000), -1);
    press.join();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 2000);
    ExpectSent(Framed({0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0x31, 0x00, 0x00}), from);
    EXPECT_EQ(g_MxLink.waiting.load(), 0);
}

// Two waiters on the line at once, as a credit read (its answer) and the
// idle screen (the answer to its reader-mode command) can be: each takes
// its own frame whatever the order, whole or in pieces, and a frame start
// the module never finished does not hide the answer behind it.
TEST_F(MxLink, EachWaiterTakesItsOwnAnswerWholeOrInPieces) {
    ASSERT_NO_FATAL_FAILURE(Start({"--silent", "on"}));
    auto moduleFrame = [](uint8_t cmd, std::vector<uint8_t> data) {
        std::vector<uint8_t> f = {0x02, 0x00, 0x0E, 0x01, 0x0B, 0x01, cmd, 0x00, uint8_t(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        return Framed(f);
    };
    const std::vector<uint8_t> credit = moduleFrame(0xEC, {0x00, 'M', '0', '0', '4', '1', '1', '1'});
    const std::vector<uint8_t> status = moduleFrame(0xC4, {0x00, 0x30});
    auto raw = [](const std::vector<uint8_t>& b, size_t from, size_t to) {
        return "raw " + Hex(std::vector<uint8_t>(b.begin() + long(from), b.begin() + long(to)));
    };
    std::vector<uint8_t> both = credit;
    both.insert(both.end(), status.begin(), status.end());
    const struct {
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {"credit answer first, in two pieces", {raw(credit, 0, 5), "wait 30", raw(credit, 5, credit.size()),
                                                raw(status, 0, status.size())}},
        {"status answer first, cut in its header", {raw(status, 0, 3), "wait 25", raw(status, 3, status.size()),
                                                    "wait 10", raw(credit, 0, credit.size())}},
        {"both in one write", {raw(both, 0, both.size())}},
        {"both in one write, cut inside the second", {raw(both, 0, credit.size() + 4), "wait 20",
                                                      raw(both, credit.size() + 4, both.size())}},
        {"after a frame start the module never finished",
         {raw(credit, 0, 6), "wait 700", raw(status, 0, status.size()), raw(credit, 0, credit.size())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MX_FlushRing();
        std::atomic<int> idle{-1};
        std::thread idleScreen([&] { idle = MX_WaitAnswer(0xC4, 3000); });
        std::this_thread::sleep_for(milliseconds(20));  // both waiters are waiting
        for (const auto& l : c.lines) sim_->Say(l);
        uint8_t out[64] = {};
        int len = 0;
        const uint8_t want = 0xEC;
        EXPECT_EQ(MX_TakeFrameOf(&want, 1, out, sizeof out, &len, 3000), 1);
        idleScreen.join();
        EXPECT_EQ(idle.load(), 1) << "the idle screen's answer";
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), credit);
        EXPECT_EQ(MX_TakeFrameOf(&want, 1, out, sizeof out, &len, 0), 0) << "taken once";
    }
}

TEST_F(MxLink, LengthsFromTheModuleNeverOverrunABuffer) {
    ASSERT_NO_FATAL_FAILURE(Start({"--silent", "on"}));
    uint8_t frame[64];
    int len = 0;
    const std::string good = "frame 44 0102";  // a 14-byte frame
    auto takeGood = [&] {
        return Eventually([&] { return MX_RecvFrame(frame, sizeof frame, &len) == 1; }, 2000) &&
               len == 14 && frame[6] == 0x44;
    };

    // A length no frame can have: the STX is passed over.
    sim_->Say("raw 02 00 0E 01 0B 01 99 FF FF 00 00");
    sim_->Say(good);
    EXPECT_TRUE(takeGood());

    // Longer than the caller's buffer: dropped, the next frame is taken.
    std::string longer = "frame 45 ";
    for (int i = 0; i < 100; ++i) longer += "AA";
    sim_->Say(longer);
    sim_->Say("wait 100");
    sim_->Say(good);
    EXPECT_TRUE(takeGood());

    // Truncated: the header promises 20 bytes, 5 come, then silence. The
    // fragment goes once the line has been quiet; later frames are intact.
    sim_->Say("raw 02 00 0E 01 0B 01 46 00 14 01 02 03 04 05");
    ASSERT_TRUE(Eventually([] { return RingBytes() > 0; }, 2000));
    EXPECT_EQ(MX_RecvFrame(frame, sizeof frame, &len), 0);
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(MX_RecvFrame(frame, sizeof frame, &len), 0);
    EXPECT_EQ(RingBytes(), 0);
    sim_->Say(good);
    EXPECT_TRUE(takeGood());

    // A frame in two pieces a little apart is taken whole.
    sim_->Say("raw 02 00 0E 01 0B 01 44 00 02");
    sim_->Say("wait 100");
    sim_->Say("raw 01 02 AA BB 03");
    ASSERT_TRUE(Eventually([] { return RingBytes() > 0; }, 2000));
    EXPECT_EQ(MX_RecvFrame(frame, sizeof frame, &len), 0);
    EXPECT_TRUE(takeGood());

    // More than the ring holds: the oldest bytes give way, the newest frame
    // is whole.
    std::string flood = "raw ";
    for (int i = 0; i < 6000; ++i) flood += "55";
    sim_->Say(flood);
    sim_->Say(good);
    EXPECT_TRUE(takeGood());
    EXPECT_LE(RingBytes(), MX_RING_SIZE - 1);

    // A send-and-wait answer longer than the caller's buffer is not copied.
    sim_->Say("set silent off");
    sim_->Say("set answer C4 " + longer.substr(9));
    ASSERT_GE(sim_->WaitFor("## set answer C4", 2000), 0);
    uint8_t small[16];
    EXPECT_EQ(MX_Transact(0xC4, nullptr, 0, small, sizeof small, &len, 500), 0);

    // A truncated stripe notice hands over only the bytes that came.
    sim_->Say("raw 02 00 0E 01 0B 01 AF 02 2D 00 4D 30 30 39 34 31");
    ASSERT_TRUE(Eventually([] { return g_seen.stored.load() >= 0; }, 2000));
    EXPECT_EQ(g_seen.stored.load(), 7);
    MX_CancelHoldTimer();

    // A notice and a frame in one burst: the notice is taken, the frame
    // behind it stays for its reader.
    int notices = g_seen.notices;
    sim_->Say("raw 02 00 0E 01 0B 01 AE 00 01 00 00 00 03 02 00 0E 01 0B 01 44 00 02 01 02 00 00 03");
    EXPECT_TRUE(takeGood());
    EXPECT_EQ(g_seen.notices.load(), notices + 1);
    MX_CancelHoldTimer();

    // A notice whose LEN is shorter than what came with it: the rest of the
    // read (card data in the clear) is wiped up to the next frame start, and
    // that frame stays whole. Looked at before any reader consumes the ring.
    notices = g_seen.notices;
    const std::string track = "34 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 3D 32 35 31 32";
    sim_->Say("raw 02 00 0E 01 0B 01 AF 00 02 00 4D 00 00 03 " + track +
              " 02 00 0E 01 0B 01 44 00 02 01 02 00 00 03");
    ASSERT_TRUE(Eventually([&] { return g_seen.notices == notices + 1 && RingBytes() >= 14; }, 2000));
    {
        const std::string ring(reinterpret_cast<const char*>(g_MxLink.ring), MX_RING_SIZE);
        EXPECT_EQ(ring.find("4111111111"), std::string::npos) << "card data left in the ring";
        EXPECT_EQ(ring.find("=2512"), std::string::npos);
    }
    EXPECT_TRUE(takeGood());
    MX_CancelHoldTimer();

    // The utility code's wait for one module frame.
    sim_->Say(good);
    EXPECT_EQ(UTIL_WaitModuleFrame(), 1);
    EXPECT_EQ(MX_WaitFrame(200), 0);

    // Flush forgets what was not taken.
    sim_->Say(good);
    ASSERT_TRUE(Eventually([] { return RingBytes() >= 14; }, 2000));
    MX_FlushRing();
    EXPECT_EQ(MX_RecvFrame(frame, sizeof frame, &len), 0);
}

TEST_F(MxLink, RandomTrafficFromTheModuleNeverOverrunsAndTheLinkRecovers) {
    ASSERT_NO_FATAL_FAILURE(Start({"--silent", "on"}));
    std::mt19937 rng(20261215);
    auto byte = [&] { return uint8_t(rng() & 0xFF); };
    auto hex = [](const std::vector<uint8_t>& b) {
        std::string s;
        char buf[3];
        for (uint8_t x : b) {
            std::snprintf(buf, sizeof buf, "%02X", x);
            s += buf;
        }
        return s;
    };
    // A reader takes frames all along, each time into a heap buffer of a
    // random size, so that a copy past its end is caught.
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread reader([&] {
        std::mt19937 r(7);
        while (!done) {
            int size = int(r() % 2100) + 1;
            std::vector<uint8_t> out(static_cast<size_t>(size));
            int len = 0;
            if (MX_RecvFrame(out.data(), size, &len) == 1) {
                EXPECT_LE(len, size);
                ++taken;
            }
            MX_WaitData(5);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> b;
        switch (rng() % 5) {
        case 0:  // garbage
            for (int k = int(rng() % 300); k > 0; --k) b.push_back(byte());
            break;
        case 1:  // a key packet
            b = {0xFF, 0xFE, byte()};
            break;
        default: {  // a frame or notice with any length, cut anywhere
            static const uint8_t cmds[] = {0xAD, 0xAE, 0xAF, 0x44, 0xEC};
            size_t len = rng() % 3 == 0 ? rng() % 0x10000 : rng() % 700;
            b = {0x02, 0x00, 0x0E, 0x01, 0x0B, 0x01, cmds[rng() % 5], uint8_t(len >> 8), uint8_t(len)};
            size_t body = std::min<size_t>(len + 3, rng() % 2 ? len + 3 : rng() % 600);
            for (size_t k = 0; k < body; ++k) b.push_back(byte());
            break;
        }
        }
        if (!b.empty()) sim_->Say("raw " + hex(b));
    }
    ASSERT_GE(sim_->WaitFor("## raw", 5000, sim_->Count() > 5 ? sim_->Count() - 5 : 0), 0);
    std::this_thread::sleep_for(milliseconds(800));
    done = true;
    reader.join();
    MX_CancelHoldTimer();
    MX_FlushRing();
    while (MX_TakeKey() >= 0) {
    }
    // After the storm a plain frame still comes through whole.
    sim_->Say("frame 44 0102");
    uint8_t frame[64];
    int len = 0;
    EXPECT_TRUE(Eventually([&] { return MX_RecvFrame(frame, sizeof frame, &len) == 1; }, 2000));
    EXPECT_EQ(len, 14);
    EXPECT_EQ(frame[6], 0x44);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/nuva-mx-test.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    for (const char* d : {"/dev", "/run", "/kvlpro"}) mkdir((g_root + d).c_str(), 0755);
    // The clock stand-in needs its device node.
    if (FILE* f = std::fopen((g_root + "/dev/rtc0").c_str(), "w")) std::fclose(f);
    setenv("NUVA_ROOT", g_root.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    APP_CreateLocks();  // the link mutex
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    UI_Timer__Shutdown();
    APP_DestroyLocks();
    SDL_Quit();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return rc;
}
