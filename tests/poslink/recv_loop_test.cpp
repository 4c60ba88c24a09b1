// The POS link inside one process: the real port layer, "SerialThread" and
// both dispatchers, driven over a pseudo-terminal that stands in for the POS
// line. Every answer is compared with bytes written out here (CRC values from
// the bitwise CRC-16/UMTS definition).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../thread_wakeups.h"
#include "platform.h"
#include "link_cases.h"
#include "pos_peer.h"
#include "pos_reply.h"
#include "serial.h"
#include "mx_link.h"
#include "serial_recv.h"
#include "startup.h"
#include "config.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "ui_button.h"

namespace {

std::string g_root;
PtyPeer* g_peer = nullptr;

std::string RootPath(const std::string& unitPath) { return g_root + unitPath; }

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path, std::ios::binary); }

// One unit root with the POS pseudo-terminal and the receive thread running
// for the whole test program.
class LinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/nuva-poslink-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        ::setenv("NUVA_ROOT", g_root.c_str(), 1);
        for (const char* d : {"/dev", "/run", "/kvlpro", "/kvlpro/ORva"})
            ::mkdir(RootPath(d).c_str(), 0755);
        Touch(RootPath("/dev/kvlio"));
        Touch(RootPath("/dev/rtc0"));
        g_peer = new PtyPeer(RootPath("/dev/ttymxc3"));
        ASSERT_TRUE(g_peer->ok());
        g_Config.usbType = 0;
        g_Config.commSpeed = 2;
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "1234567890ABC");
        SYS_DeviceStart();
        APP_CreateLocks();
        ASSERT_EQ(PortOpen(), 0);
    }
    void TearDown() override {
        PortClose();
        APP_DestroyLocks();
        SYS_DeviceStop();
        delete g_peer;
        g_peer = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

PtyPeer& Peer() { return *g_peer; }

// Sends request bytes and returns exactly as many bytes as expected (or
// fewer after the time-out); then checks that nothing more follows.
Bytes Exchange(const Bytes& request, size_t expected) {
    Peer().Clear();
    Peer().Write(request);
    return Peer().Read(expected);
}

// The command code of the 13-byte status answer to request, or -1.
int AnsweredCode(const Bytes& request) {
    const Bytes a = Exchange(request, 13);
    return a.size() == 13 ? a[6] : -1;
}

TEST(PosLinkAnswers, ByteForByte) {
    for (const auto& c : LinkAnswerCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.request, c.answer.size()), c.answer);
        EXPECT_TRUE(Peer().Collect(50).empty());
    }
}

TEST(PosLinkAnswers, CommandsWithoutAnswer) {
    const Bytes quiet[] = {
        {0x06, 0x06, 0x06},            // ACK run outside a handler
        PosCrc(0x01, 0x6A, {'X'}),     // 0x6A with another subcode
        PosCrc(0x02, 0xD5),            // clear the message screen
        PosCrc(0x03, 0xE3, {0x7F}),    // 0xE3 subcode without handler
        PosLrc(0x04),                  // LRC 0x04
        {'@', '@', '@', '9', '9', '9', '9', '@', '@', '@', '0', '0', '0', '0', '0', '0', '0', '0', '0', '2', 'h', 'i'},
    };
    for (const auto& q : quiet) {
        Peer().Clear();
        Peer().Write(q);
        EXPECT_TRUE(Peer().Collect(150).empty());
    }
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

TEST(PosLinkAnswers, HoldTimerCancelledBy31AndA0) {
    static std::atomic<int> fired{0};
    const Bytes requests[] = {PosCrc(0x01, 0x31), PosLrc(0xA0, {'0', '0'})};
    for (const auto& r : requests) {
        const int id = UI_Timer__Add(400, 0, [](void*) { fired = 1; }, nullptr);
        ASSERT_GT(id, 0);
        g_MxLink.holdTimerId = id;  // as a card notice of the module does
        Peer().Clear();
        Peer().Write(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(fired.load(), 0);
        EXPECT_EQ(g_MxLink.holdTimerId.load(), 0);
        EXPECT_EQ(UI_Timer__Remove(id), 0);  // already gone
    }
}

// What the dispatchers call outside the link, counted per command.
struct Calls {
    std::atomic<int> stopAd{0}, idle{0}, msgEmpty{0}, msgHide{0}, downloadFailed{0}, txIdleOff{0},
        txIdleOn{0}, wipe{0}, handler{0}, hipass{0};
    std::atomic<int> code{-1}, sub{-1}, n{-1};
    void Clear() {
        for (auto* a : {&stopAd, &idle, &msgEmpty, &msgHide, &downloadFailed, &txIdleOff, &txIdleOn,
                        &wipe, &handler, &hipass})
            *a = 0;
        code = sub = n = -1;
    }
};
Calls g_calls;

void RecordHandler(uint8_t code, uint8_t sub, int n, const uint8_t*) {
    ++g_calls.handler;
    g_calls.code = code;
    g_calls.sub = sub;
    g_calls.n = n;
}

// Installs counting hooks for one test and takes them out again.
class HookedDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_SerialRecvHooks;
        SerialRecv_Hooks& h = g_SerialRecvHooks;
        h.stopAdvertisement = [] { ++g_calls.stopAd; };
        h.idleShow = [] { ++g_calls.idle; };
        h.msgShowEmpty = [] { ++g_calls.msgEmpty; };
        h.msgHide = [] { ++g_calls.msgHide; };
        h.msgShowDownloadFailed = [] { ++g_calls.downloadFailed; };
        h.setTransactionIdle = [](int on) { ++(on ? g_calls.txIdleOn : g_calls.txIdleOff); };
        h.wipeCardData = [] { ++g_calls.wipe; };
        h.hipassBalanceInquiry = [] { ++g_calls.hipass; };
        h.crcCardCommand = RecordHandler;
        h.crcCashIcCard = RecordHandler;
        h.crcCreditRead = RecordHandler;
        h.crcDialogSelect = RecordHandler;
        h.lrcPinPad = RecordHandler;
        g_calls.Clear();
    }
    void TearDown() override {
        g_SerialRecvHooks = saved_;
        g_Config.adWait = 0;
    }
    // Sends a request and waits until the loop has handled it.
    static void Send(const Bytes& request) {
        Peer().Clear();
        Peer().Write(request);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        Peer().Collect(0);
    }
    SerialRecv_Hooks saved_{};
};

TEST_F(HookedDispatch, AdvertisementStoppedExceptByClockSetAndEcho) {
    g_Config.adWait = 1;
    struct Row {
        Bytes request;
        int stops;
    } rows[] = {
        {PosCrc(0x01, 0x40), 1},
        {PosCrc(0x01, 0xDE, {0x01}), 0},
        {PosCrc(0x01, 0x44, {0x20, 0x22, 0x11, 0x17, 0x17, 0x58, 0x59}), 0},
        {PosLrc(0xAC), 1},
    };
    for (const auto& r : rows) {
        g_calls.Clear();
        Send(r.request);
        EXPECT_EQ(g_calls.stopAd.load(), r.stops) << ::testing::PrintToString(r.request);
    }
    // 0x31 and LRC 0x04 go back to the idle screen while advertising is on.
    g_calls.Clear();
    Send(PosCrc(0x01, 0x31));
    Send(PosLrc(0x04));
    EXPECT_EQ(g_calls.idle.load(), 2);
}

TEST_F(HookedDispatch, RowsReachTheirHandlersWithTheirSteps) {
    // Message screen cleared by D5, DC and 6A "C".
    for (const Bytes& r : {PosCrc(0x01, 0xD5), PosCrc(0x01, 0xDC), PosCrc(0x01, 0x6A, {'C'})}) {
        g_calls.Clear();
        Send(r);
        EXPECT_EQ(g_calls.msgEmpty.load(), 1);
        EXPECT_EQ(g_calls.msgHide.load(), 1);
    }
    // A handler gets code, subcode and the data length.
    g_calls.Clear();
    Send(PosCrc(0x01, 0xE1, {0x51, 0x00, 0x00}));
    EXPECT_EQ(g_calls.handler.load(), 1);
    EXPECT_EQ(g_calls.code.load(), 0xE1);
    EXPECT_EQ(g_calls.sub.load(), 0x51);
    EXPECT_EQ(g_calls.n.load(), 3);
    // The credit read wipes the card data afterwards and closes the screen.
    g_calls.Clear();
    Send(PosCrc(0x01, 0xE3, {0x11, 0x31}));
    EXPECT_EQ(g_calls.handler.load(), 1);
    EXPECT_EQ(g_calls.wipe.load(), 1);
    EXPECT_GE(g_calls.msgHide.load(), 1);
    // The dialog selection runs inside the module reader switch.
    g_calls.Clear();
    Send(PosCrc(0x01, 0xFD, {0x01}));
    EXPECT_EQ(g_calls.txIdleOff.load(), 1);
    EXPECT_EQ(g_calls.txIdleOn.load(), 1);
    // PIN-pad rows take only their listed subcodes.
    g_calls.Clear();
    Send(PosLrc(0xF6, {0x01}));
    Send(PosLrc(0xF6, {0x02}));
    EXPECT_EQ(g_calls.handler.load(), 1);
    // The cash IC card with ":" closes the message screen after the handler
    // and once more on the loop's next turn.
    g_calls.Clear();
    Send(PosCrc(0x01, 0xE2, {':'}));
    EXPECT_EQ(g_calls.handler.load(), 1);
    EXPECT_EQ(g_calls.msgHide.load(), 2);
}

TEST_F(HookedDispatch, HandlerTakesTheBytesBehindItsFrame) {
    static Bytes taken;
    taken.clear();
    g_SerialRecvHooks.crcCardCommand = [](uint8_t, uint8_t, int, const uint8_t*) {
        uint8_t buf[64];
        const int n = SerialRecv_TakePending(buf, sizeof buf);
        taken.assign(buf, buf + std::max(n, 0));
    };
    const Bytes behind = PosCrc(0x01, 0x40);
    Peer().Clear();
    Peer().Write(Cat({PosCrc(0x01, 0xE1, {0x51}), behind}));
    // The link test went to the handler: it is not answered by the loop.
    EXPECT_TRUE(Peer().Collect(200).empty());
    EXPECT_EQ(taken, behind);
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

// A handler that takes only part of what is pending: the loop goes on
// with the first byte it left. The frame taken is not answered again and
// the one behind it is answered.
TEST_F(HookedDispatch, HandlerTakingPartOfThePendingBytesLeavesTheRestToTheLoop) {
    static Bytes taken;
    taken.clear();
    g_SerialRecvHooks.crcCardCommand = [](uint8_t, uint8_t, int, const uint8_t*) {
        uint8_t buf[12];  // exactly the first link test behind the frame
        const int n = SerialRecv_TakePending(buf, sizeof buf);
        taken.assign(buf, buf + std::max(n, 0));
    };
    const Bytes first = PosCrc(0x01, 0x40);
    Peer().Clear();
    Peer().Write(Cat({PosCrc(0x05, 0xE1, {0x51}), first, PosCrc(0x02, 0x40)}));
    // Only the second link test is answered: id 0x03, status 00.
    const Bytes answer = Peer().Collect(300);
    EXPECT_EQ(taken, first);
    ASSERT_EQ(answer.size(), 13u) << ::testing::PrintToString(answer);
    EXPECT_EQ(answer[1], 0x03);
    EXPECT_EQ(answer[6], 0x40);
    EXPECT_EQ(answer[9], 0x00);
}

// A handler on "SerialThread" that stores the configuration restarts the
// port under its own loop: still one receive thread, and it answers.
TEST_F(HookedDispatch, ConfigurationStoredByAHandlerReopensThePortInPlace) {
    g_SerialRecvHooks.crcCardCommand = [](uint8_t, uint8_t, int, const uint8_t*) {
        g_Config.commSpeed = 3;
        Config_StoreFile(CONFIG_CONFIG_PATH);
    };
    Send(PosCrc(0x01, 0xE1, {0x00}));
    // The handler runs on "SerialThread": wait for the reopened port.
    for (int waited = 0; waited < 10000 && (g_PosPort.speed != 57600 || g_PosPort.open.load() != 1); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_PosPort.speed, 57600);
    EXPECT_EQ(g_PosPort.open.load(), 1);
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
    g_Config.commSpeed = 2;
    ASSERT_EQ(Config_StoreFile(CONFIG_CONFIG_PATH), 0);
    EXPECT_EQ(g_PosPort.speed, 38400);
}

TEST_F(HookedDispatch, LampsIdleAfterCommandsExceptRowsThatKeepThem) {
    LED_Select(2);  // lamp 3 on
    Send(PosCrc(0x01, 0xDE, {0x01}));
    EXPECT_EQ(PLAT_LampState(3), 1);
    Send(PosCrc(0x01, 0x6A, {'R'}));
    EXPECT_EQ(PLAT_LampState(3), 1);
    Send(PosCrc(0x01, 0x40));
    EXPECT_EQ(PLAT_LampState(2), 1);
    EXPECT_EQ(PLAT_LampState(3), 0);
    LED_Select(2);
    Send(PosLrc(0xAC));
    EXPECT_EQ(PLAT_LampState(2), 1);
}

TEST_F(HookedDispatch, DeferredBalanceInquiryRunsOnceWhenTheLineIsQuiet) {
    SerialRecv_SetDeferred(2);
    const auto asked = std::chrono::steady_clock::now();
    while (g_calls.hipass.load() == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no second run
    EXPECT_EQ(g_calls.hipass.load(), 1);
    EXPECT_EQ(g_SerialRecv.deferredAction.load(), 0);
}

// A quiet line: "SerialThread" sleeps until data or a wake-up (a 10 ms step
// would wake it about 50 times in half a second), and what other threads
// hand it is still taken at once.
TEST_F(HookedDispatch, QuietLineSleepsButTakesDataAndWakeUpsAtOnce) {
    const pid_t serial = wakeups::TaskNamed("SerialThread");
    ASSERT_GT(serial, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(wakeups::Over(serial, 500), 3);

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    auto t0 = Clock::now();
    SerialRecv_SetDeferred(2);
    while (g_calls.hipass.load() == 0 && ms(t0) < 1000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(g_calls.hipass.load(), 1);
    EXPECT_LE(ms(t0), 20) << "deferred balance inquiry";

    Peer().Clear();
    t0 = Clock::now();
    Peer().Write(PosCrc(0x01, 0x40));
    EXPECT_EQ(Peer().Read(13), kLinkTestAnswer);
    EXPECT_LE(ms(t0), 50) << "answer from a sleeping loop";
}

TEST_F(HookedDispatch, StalledDownloadShowsTheFailureOnce) {
    SerialRecv_SetDownloadWatch(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(g_calls.downloadFailed.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(g_calls.downloadFailed.load(), 1);
    EXPECT_EQ(g_SerialRecv.downloadWatch.load(), 0);
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

TEST(PosLinkClock, SetThenReadRoundTrips) {
    EXPECT_EQ(Exchange(PosCrc(0x10, 0x44, {0x20, 0x22, 0x11, 0x17, 0x17, 0x58, 0x59}), 13), kSetClockAnswer);
    const Bytes got = Exchange(PosCrc(0x11, 0x43), 19);
    EXPECT_TRUE(got == kReadClockSame || got == kReadClockNext) << ::testing::PrintToString(got);
}

TEST(PosLinkClock, BadDatesAnsweredF8) {
    for (const auto& d : BadDates()) {
        SCOPED_TRACE(::testing::PrintToString(d));
        EXPECT_EQ(Exchange(PosCrc(0x20, 0x44, d), kBadDateAnswer.size()), kBadDateAnswer);
    }
}

TEST(PosLinkClock, UnreadableClockAnsweredF8) {
    const std::string rtc = RootPath("/dev/rtc0");
    ASSERT_EQ(::rename(rtc.c_str(), (rtc + ".away").c_str()), 0);
    EXPECT_EQ(Exchange(PosCrc(0x30, 0x43), 13),
              (Bytes{0x02, 0x31, 0x0E, 0x01, 0x0B, 0x01, 0x43, 0x00, 0x01, 0xF8, 0xBD, 0x2B, 0x03}));
    ::rename((rtc + ".away").c_str(), rtc.c_str());
}

TEST(PosLinkFraming, TwoFramesInOneWriteAnsweredInOrder) {
    const Bytes both = Exchange(Cat({PosCrc(0x01, 0x40), PosCrc(0x40, 0xDE, {0xAA, 0x55})}), 28);
    EXPECT_EQ(both, Cat({kLinkTestAnswer, kEchoAnswer}));
}

TEST(PosLinkFraming, FrameSplitOverTwoWrites) {
    const Bytes req = PosCrc(0x01, 0x40);
    Peer().Clear();
    Peer().Write(Bytes(req.begin(), req.begin() + 5));
    EXPECT_TRUE(Peer().Collect(200).empty());
    Peer().Write(Bytes(req.begin() + 5, req.end()));
    EXPECT_EQ(Peer().Read(13), kLinkTestAnswer);
}

// A CRC field that does not match its frame (a data byte changed on the
// way, or the CRC sent low byte first): carried out with the factory value
// CRCCHECK 0, refused with status 9C under CRCCHECK 1; a console line names
// the mismatch either way.
TEST(PosLinkFraming, WrongCrcCarriedOutUnlessCrcCheckRefusesIt) {
    const Bytes good = PosCrc(0x40, 0xDE, {0xAA, 0x55});  // CRC 00 99
    Bytes corrupted = good;
    corrupted[10] = 0x56;
    Bytes swapped = good;
    std::swap(swapped[11], swapped[12]);
    const struct {
        const char* name;
        int crcCheck;
        Bytes request;
        Bytes answer;
        const char* line;  // console line, or "" for none
    } kCases[] = {
        {"corrupted byte carried out", 0, corrupted,
         {0x02, 0x41, 0x0E, 0x01, 0x0B, 0x01, 0xDE, 0x00, 0x03, 0x00, 0xAA, 0x56, 0x23, 0xEC, 0x03},
         "cmd=DE len=2: CRC 0099 received, "},
        {"swapped CRC carried out", 0, swapped, kEchoAnswer,
         "CRC 9900 received, 0099 computed (its bytes swapped: send the high byte first); carried out"},
        {"corrupted byte refused", 1, corrupted,
         {0x02, 0x41, 0x0E, 0x01, 0x0B, 0x01, 0xDE, 0x00, 0x03, 0x9C, 0xAA, 0x56, 0x28, 0x5C, 0x03},
         "refused with status 9C"},
        {"swapped CRC refused", 1, swapped,
         {0x02, 0x41, 0x0E, 0x01, 0x0B, 0x01, 0xDE, 0x00, 0x03, 0x9C, 0xAA, 0x55, 0x28, 0x56, 0x03},
         "refused with status 9C"},
        {"good CRC carried out", 1, good, kEchoAnswer, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_Config.crcCheck = c.crcCheck;
        ::testing::internal::CaptureStdout();
        const Bytes answer = Exchange(c.request, c.answer.size());
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer);
        if (*c.line)
            EXPECT_NE(console.find(c.line), std::string::npos) << console;
        else
            EXPECT_EQ(console.find("CRC"), std::string::npos) << console;
    }
    g_Config.crcCheck = 0;
}

TEST(PosLinkFraming, HalfFrameDiscardedAfterFiveSeconds) {
    const Bytes req = PosCrc(0x01, 0xDE, {0x10, 0x20, 0x30});
    Peer().Clear();
    Peer().Write(Bytes(req.begin(), req.begin() + 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    // The rest now arrives alone: garbage, no answer.
    Peer().Write(Bytes(req.begin() + 8, req.end()));
    EXPECT_TRUE(Peer().Collect(300).empty());
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

TEST(PosLinkKeyFile, MarkerRefusedWhileAPublicKeyIsInstalled) {
    Touch(RootPath("/kvlpro/ORva/Vnq_pk.txt"));
    const std::string marker = "@@@8050@@@0000000004KEY!";
    Peer().Clear();
    Peer().Write(Bytes(marker.begin(), marker.end()));
    // A marker takes everything behind it in the same read: let it pass first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Not written, no restart: the link still answers.
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
    EXPECT_FALSE(FileExists(RootPath("/kvlpro/ORva/Vnq_pk")));
    ::unlink(RootPath("/kvlpro/ORva/Vnq_pk.txt").c_str());
}

TEST(PosLinkKeyFile, MarkerWithBadLengthIsDropped) {
    const std::string markers[] = {"@@@8050@@@0000002000", "@@@8050@@@00000x0004KEY!"};
    for (const auto& m : markers) {
        Peer().Clear();
        Peer().Write(Bytes(m.begin(), m.end()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40) << m;
        EXPECT_FALSE(FileExists(RootPath("/kvlpro/ORva/Vnq_pk")));
    }
}

TEST(PosLinkReplies, LrcDataFrameFollowsTheProtocolFlag) {
    Peer().Clear();
    SetProtocolFlag(2, reinterpret_cast<const uint8_t*>("00"));
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(SendLrcFrame(0xB1, 5, data), 1);
    EXPECT_EQ(Peer().Read(6), (Bytes{0x02, 0x00, 0x02, 0x18, 0x03, 0x19}));
    SetProtocolFlag(2, reinterpret_cast<const uint8_t*>("12"));
    EXPECT_EQ(SendLrcFrame(0xB1, 2, data), 1);
    // LRC = 00 ^ 04 ^ B1 ^ 01 ^ 02 ^ ETX 03
    EXPECT_EQ(Peer().Read(8), (Bytes{0x02, 0x00, 0x04, 0xB1, 0x01, 0x02, 0x03, 0xB5}));
    SetProtocolFlag(0, nullptr);
    EXPECT_TRUE(Peer().Collect(50).empty());
}

TEST(PosLinkReplies, SendDataWipesTheReplyBuffer) {
    Peer().Clear();
    SetReplyId(0x00);
    const uint8_t secret[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(SendData(0xE3, 4, secret), 1);
    const Bytes got = Peer().Read(16);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Bytes(got.begin() + 9, got.begin() + 13), Bytes(secret, secret + 4));
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(g_ReplyBuffer[i], 0) << i;
}

TEST(PosLinkPort, ReceiveThreadCanBePausedAndTakenOver) {
    SerialRecv_Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Peer().Clear();
    Peer().Write({0x41, 0x42});
    ASSERT_EQ(SYS_WaitPosData(2000), 1);
    uint8_t buf[8] = {};
    EXPECT_EQ(PortRecv(500, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 0x41);
    SerialRecv_Resume();
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

// The start-up holds commands from the port's opening until its idle screen
// is up: a hold made the moment the port opens, before the new receive
// thread has run, must hold.
TEST(PosLinkPort, HoldRightAfterOpeningKeepsCommandsUntilResumed) {
    for (int round = 0; round < 3; ++round) {
        PortClose();
        ASSERT_EQ(PortOpen(), 0);
        SerialRecv_Hold();
        Peer().Clear();
        Peer().Write(PosCrc(0x01, 0x40));
        EXPECT_TRUE(Peer().Read(1, 300).empty()) << "round " << round << ": answered while held";
        SerialRecv_Resume();
        const Bytes a = Peer().Read(13);
        ASSERT_EQ(a.size(), 13u) << "round " << round;
        EXPECT_EQ(a[6], 0x40);
    }
}

TEST(PosLinkPort, ConfigurationStoreRestartsThePortWithOneReceiveThread) {
    auto serialThreads = [] {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d)) {
                std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string name;
                if (std::getline(comm, name) && name == "SerialThread") ++n;
            }
            ::closedir(d);
        }
        return n;
    };
    ASSERT_EQ(serialThreads(), 1);
    g_Config.commSpeed = 4;
    ASSERT_EQ(Config_StoreFile(CONFIG_CONFIG_PATH), 0);
    EXPECT_EQ(serialThreads(), 1);
    EXPECT_EQ(g_PosPort.speed, 115200);
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
    g_Config.commSpeed = 2;
    ASSERT_EQ(Config_StoreFile(CONFIG_CONFIG_PATH), 0);
    EXPECT_EQ(serialThreads(), 1);
    EXPECT_EQ(g_PosPort.speed, 38400);
}

TEST(SerialPortLayer, OpenCloseAndInvalidUse) {
    PtyPeer other(RootPath("/dev/ttymxc1"));
    ASSERT_TRUE(other.ok());
    Serial_Port port{{}, 0, {0}, {-1}, {}, {}};

    // 31250 bit/s is configured exactly like 38400.
    ASSERT_EQ(Serial_Open(&port, 1, 38400), 0);
    const struct termios at38400 = port.settings;
    ASSERT_EQ(Serial_Close(&port), 0);
    ASSERT_EQ(Serial_Open(&port, 1, 31250), 0);
    EXPECT_EQ(std::memcmp(&port.settings, &at38400, sizeof at38400), 0);
    EXPECT_EQ(cfgetospeed(&port.settings), static_cast<speed_t>(B38400));
    EXPECT_EQ(port.settings.c_cflag & (CS8 | CREAD | CLOCAL), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(port.settings.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(port.settings.c_cc[VMIN], 1);
    EXPECT_EQ(port.settings.c_cc[VTIME], 200);
    EXPECT_EQ(Serial_Send(&port, nullptr, 4), 0);
    const uint8_t hello[] = {0x10, 0x20};
    EXPECT_EQ(Serial_Send(&port, hello, 2), 2);
    EXPECT_EQ(other.Read(2), (Bytes{0x10, 0x20}));
    ASSERT_EQ(Serial_Close(&port), 0);
    EXPECT_EQ(port.descriptor, -1);

    // Closing twice, an unsupported speed, a missing device.
    EXPECT_EQ(Serial_Close(&port), -1);
    EXPECT_EQ(Serial_Open(&port, 1, 4800), -2);
    EXPECT_EQ(port.descriptor, -1);
    EXPECT_EQ(port.open, 0);
    EXPECT_EQ(Serial_Open(&port, 9, 9600), -3);
    EXPECT_STREQ(port.name, "/dev/ttymxc9");
    EXPECT_EQ(Serial_Recv(&port, nullptr, 1), 0);
    EXPECT_EQ(Serial_IsDataReady(&port), 0);
}

// Random bytes, truncated frames, frames split at every offset, oversize
// lengths and bursts longer than the receive buffer: the loop survives and
// still answers a clean frame exactly afterwards.
TEST(PosLinkFuzz, GarbageThenAValidFrameIsAnswered) {
    std::mt19937 rng(2024);
    const Bytes echo = PosCrc(0x07, 0xDE, {0x01, 0x02, 0x03, 0x04});
    auto burst = [&](size_t n) {
        Bytes b(n);
        const uint8_t hot[] = {0x02, 0x03, 0x06, 0x15, 0x0B, 0x01, 0x0E, 0xFF, '@', '0'};
        for (auto& x : b) x = (rng() % 3) ? static_cast<uint8_t>(rng()) : hot[rng() % sizeof hot];
        return b;
    };
    Peer().Clear();
    for (int i = 0; i < 40; ++i) Peer().Write(burst(1 + rng() % 700));
    Peer().Write(burst(12000));                                    // longer than the buffer
    Peer().Write({0x02, 0x01, 0x0B, 0x01, 0x0E, 0x01, 0x40, 0xFF, 0xFF});  // oversize CRC LEN
    Peer().Write({0x02, 0xFF, 0xFF, 0x31});                         // oversize LRC LEN
    for (size_t cut = 1; cut < echo.size(); ++cut) {                // truncated frames
        Peer().Write(Bytes(echo.begin(), echo.begin() + static_cast<long>(cut)));
        Peer().Write({0x03, 0x00, 0x00});
    }
    // Whatever half frame is left expires after five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    Peer().Clear();
    for (size_t cut = 1; cut < echo.size(); cut += 3) {             // split at offsets
        Peer().Write(Bytes(echo.begin(), echo.begin() + static_cast<long>(cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        Peer().Write(Bytes(echo.begin() + static_cast<long>(cut), echo.end()));
        EXPECT_EQ(Peer().Read(17),
                  (Bytes{0x02, 0x08, 0x0E, 0x01, 0x0B, 0x01, 0xDE, 0x00, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04,
                         0x29, 0x9D, 0x03}))
            << "cut " << cut;
    }
}

TEST(PosLinkFuzz, SuspendedParsingKeepsTheNewestBytes) {
    SerialRecv_SuspendParsing(1);
    Peer().Clear();
    Peer().Write(Bytes(9000, 0x41));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SerialRecv_SuspendParsing(0);
    // The next read parses the retained bytes (all garbage) and this frame.
    EXPECT_EQ(AnsweredCode(PosCrc(0x01, 0x40)), 0x40);
}

}  // namespace
