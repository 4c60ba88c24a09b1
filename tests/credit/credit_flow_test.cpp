// Credit reads through the real POS dispatcher and module link, in one
// process: the POS line is a pseudo-terminal the test holds, the card module
// is nuva-mx on the module line (host mode under a temporary root), and the
// unit has a DUKPT initial key loaded the way a key injection leaves it.
// Every answer is read off the POS line as bytes; the protected card-data
// block is decrypted with the test's own DUKPT code (test_dukpt.h). After
// every read the test inspects the card-data buffers and the module ring:
// no card data may stay behind, whatever the read's outcome.
//
// Screens are not part of this process (the credit tests with screens and
// touches run against the whole program); the test plays the UI thread only
// for the card-data hold timer.
#include <SDL/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../mx/mx_sim_process.h"
#include "card/card_keys.h"
#include "card/credit.h"
#include "card/main_proc.h"
#include "config.h"
#include "frame_codec.h"
#include "kek_store.h"
#include "mx_link.h"
#include "orva_dukpt_cli.h"
#include "platform.h"
#include "serial.h"
#include "serial_recv.h"
#include "startup.h"
#include "test_dukpt.h"
#include "ui_button.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testdukpt::FromHex;

std::string g_root;
int g_posMaster = -1;

// The published example of ANSI X9.24-1: base derivation key, key serial
// number and the initial key they give.
const Bytes kBdk = FromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kKsn = FromHex("FFFF9876543210E00000");
const Bytes kIpek = FromHex("6AC292FAA1315B4D858AB3A3D7D5933A");
const std::string kTrack = "4111111111111111=2512101";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b, size_t at, size_t n) { return std::string(b.begin() + long(at), b.begin() + long(at + n)); }
int BE16(const Bytes& b, size_t at) { return b[at] << 8 | b[at + 1]; }
uint32_t BE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A credit request: sub-command, mark, reference A, type, kind, amount,
// date and time, reference B; the 0xE3 form adds the extension.
Bytes Request(uint8_t sub, const std::string& type, char kind, const std::string& when = "20180125103045",
              const Bytes* ext = nullptr) {
    Bytes r = {sub, 'M'};
    for (auto s : {std::string("12345678"), type, std::string(1, kind), std::string("0000050000"), when,
                   std::string("REFB000001")})
        r.insert(r.end(), s.begin(), s.end());
    if (sub != 0x21) {
        size_t n = ext ? ext->size() : 0;
        r.push_back(uint8_t(n >> 8));
        r.push_back(uint8_t(n));
        if (ext) r.insert(r.end(), ext->begin(), ext->end());
    }
    return r;
}

// Reads one CRC frame the unit sent on the POS line: command and data.
struct Reply {
    uint8_t command = 0;
    Bytes data;
    bool ok = false;
};

Reply ReadReply(int timeoutMs = 15000) {
    Reply r;
    Bytes buf;
    auto end = Clock::now() + milliseconds(timeoutMs);
    while (Clock::now() < end) {
        // Drop anything before a frame start.
        while (!buf.empty() && buf[0] != FRAME_STX) buf.erase(buf.begin());
        if (buf.size() >= 9) {
            size_t total = size_t(BE16(buf, 7)) + CRC_FRAME_OVERHEAD;
            if (buf.size() >= total) {
                r.command = buf[6];
                r.data.assign(buf.begin() + 9, buf.begin() + long(total - 3));
                r.ok = buf[total - 1] == FRAME_ETX;
                return r;
            }
        }
        pollfd p{g_posMaster, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            uint8_t tmp[8192];
            ssize_t n = read(g_posMaster, tmp, sizeof tmp);
            if (n > 0) buf.insert(buf.end(), tmp, tmp + n);
        }
    }
    return r;
}

void Drain() {
    uint8_t tmp[8192];
    pollfd p{g_posMaster, POLLIN, 0};
    while (poll(&p, 1, 20) > 0 && read(g_posMaster, tmp, sizeof tmp) > 0) {
    }
}

// The POS sends a frame: through the real dispatcher, as "SerialThread"
// would hand it over (CRC and ETX cut off).
void Dispatch(uint8_t command, const Bytes& data) {
    Bytes f(data.size() + CRC_FRAME_OVERHEAD);
    size_t n = BuildCrcFrame(f.data(), f.size(), 0x10, FRAME_ADDR_POS_TO_UNIT, command, data.data(), data.size());
    DispatchCrcCommand(f.data(), int(n - 3));
}

bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// The test plays the UI thread: runs the functions timers post as user
// event 253.
void PumpUi(int ms) {
    auto end = Clock::now() + milliseconds(ms);
    while (Clock::now() < end) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev))
            if (ev.type == SDL_USEREVENT && ev.user.code == UI_USEREVENT_RUN && ev.user.data1)
                reinterpret_cast<UI_EventFunc>(ev.user.data1)(nullptr, &ev);
        std::this_thread::sleep_for(milliseconds(10));
    }
}

class CreditFlow : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<Sim>(g_root, std::vector<std::string>{"--delay", "0"});
        ASSERT_TRUE(sim_->ready());
        ASSERT_EQ(MX_Open(), 0);
        CREDIT_Install();
        g_SerialRecvHooks.crcCardCommand = CardCommandHandler;
        SetTransactionIdle(1);
        g_Credit.fallbackFlag = 0;
        g_Credit.fallbackIndicator = ' ';
        Drain();
    }
    void TearDown() override {
        MX_CancelHoldTimer();
        MX_Close();
        sim_.reset();
    }
    // Module settings, waited for.
    // Every line is confirmed in order: a later line may be a prefix of an
    // earlier one ("set chip" after "set chip 9F2701"), so waiting for the
    // last one alone could return before it was applied.
    void Module(const std::vector<std::string>& lines) {
        for (const auto& l : lines) sim_->Say(l);
        size_t from = mark_;
        for (const auto& l : lines) {
            const int at = sim_->WaitFor("## " + l, 3000, from);
            ASSERT_GE(at, 0) << l;
            from = size_t(at) + 1;
        }
    }
    // Starts the module log at this point.
    void Mark() { mark_ = sim_->Count(); }
    bool ModuleSaw(const std::string& text, int ms = 0) { return sim_->WaitFor(text, ms, mark_) >= 0; }

    // No card data anywhere once a read has returned.
    void ExpectWiped() {
        EXPECT_TRUE(AllZero(g_Credit.cardData, sizeof g_Credit.cardData)) << "card-data store";
        EXPECT_TRUE(AllZero(g_Credit.track2, sizeof g_Credit.track2)) << "track-2 store";
        EXPECT_TRUE(AllZero(g_Credit.txData, sizeof g_Credit.txData)) << "transaction data";
        EXPECT_TRUE(AllZero(g_Credit.cardNumberField, sizeof g_Credit.cardNumberField)) << "card-number field";
        EXPECT_EQ(g_Credit.txDataLength, 0);
        EXPECT_TRUE(AllZero(g_CardTxn.reply, sizeof g_CardTxn.reply)) << "reply";
        EXPECT_TRUE(AllZero(g_CardTxn.request, sizeof g_CardTxn.request)) << "request";
        const std::string ring(reinterpret_cast<const char*>(g_MxLink.ring), MX_RING_SIZE);
        EXPECT_EQ(ring.find("1111111111"), std::string::npos) << "card data in the module ring";
    }

    // A successful credit answer: the protected block decrypts to the
    // module's track; returns the block.
    testdukpt::Block ExpectBlock(const Bytes& d, size_t at, int n, char source, const char* tag) {
        testdukpt::Block b = testdukpt::ParseBlock(d.data() + at, size_t(n));
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(b.source, std::string(1, source));
        EXPECT_EQ(b.tag, tag);
        EXPECT_EQ(b.masked, "41111111FFFF111F=FFFF101");
        EXPECT_EQ(testdukpt::DecryptTrack(kIpek, b), kTrack);
        EXPECT_EQ(b.clear, "");
        return b;
    }

    std::unique_ptr<Sim> sim_;
    size_t mark_ = 0;
};

TEST(CreditTestDukpt, TheTestsOwnDukptMatchesThePublishedExample) {
    EXPECT_EQ(testdukpt::ToHex(testdukpt::InitialKey(kBdk, kKsn)), testdukpt::ToHex(kIpek));
    // Transaction keys of counters 1 and 2 of the same example.
    EXPECT_EQ(testdukpt::ToHex(testdukpt::TransactionKey(kIpek, FromHex("FFFF9876543210E00001"))),
              "042666B49184CFA368DE9628D0397BC9");
    EXPECT_EQ(testdukpt::ToHex(testdukpt::TransactionKey(kIpek, FromHex("FFFF9876543210E00002"))),
              "C46551CEF9FD24B0AA9AD834130D3BC7");
}

TEST_F(CreditFlow, EachCardKindIsAnsweredWithItsTrackProtectedAndTheKeySerialNumberAdvancing) {
    struct Case {
        const char* name;
        const char* card;
        uint8_t command, sub;
        char source;
        const char* tag;
        int chipLength;  // -1: the stripe's 336 spaces
    } cases[] = {
        {"chip, short answer", "chip", 0xE1, 0x21, 'C', "IC", 3},
        {"stripe, long answer", "stripe", 0xE3, 0x11, 'S', "MS", -1},
        {"contactless, long answer", "rf", 0xE3, 0x11, 'R', "RF", 3},
        {"contactless of the second kind", "rf2", 0xE3, 0x11, 'B', "BR", 3},
    };
    std::string lastKsn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        Module({std::string("set card ") + c.card, "set track2 " + kTrack, "set chip 9F2701"});
        Dispatch(c.command, Request(c.sub, "  ", 'F'));
        Reply r = ReadReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.command, c.command);
        const Bytes& d = r.data;
        ASSERT_GT(d.size(), 10u);
        EXPECT_EQ(d[0], c.sub);
        EXPECT_EQ(d[1], 0x00);
        size_t at = c.command == 0xE1 ? 2 : 4;
        int n = BE16(d, at);
        testdukpt::Block b = ExpectBlock(d, at + 2, n, c.source, c.tag);
        EXPECT_GT(b.ksnHex, lastKsn) << "the key serial number advances";
        lastKsn = b.ksnHex;
        size_t mAt = at + 2 + size_t(n);
        int m = BE16(d, mAt);
        if (c.chipLength < 0) {
            EXPECT_EQ(m, 336);
            EXPECT_EQ(S(d, mAt + 2, 336), std::string(336, ' '));
        } else {
            EXPECT_EQ(m, c.chipLength);
            EXPECT_EQ(Bytes(d.begin() + long(mAt + 2), d.begin() + long(mAt + 2 + 3)), FromHex("9F2701"));
        }
        if (c.command == 0xE1) {
            EXPECT_EQ(d.size(), mAt + 2 + size_t(m) + 2 + 40);
        } else {
            EXPECT_EQ(BE16(d, 2), n + m + 18);
            EXPECT_EQ(d.size(), mAt + 2 + size_t(m) + 2 + 10 + 2 + 42);
            EXPECT_EQ(S(d, d.size() - 2, 2), "T1");
        }
        // The card-release loop ran.
        EXPECT_TRUE(ModuleSaw("card gone", 2000));
        ExpectWiped();
    }
}

TEST_F(CreditFlow, ExtendedLongAnswerCarriesTheEventBytesAndContactlessCanBeForbidden) {
    Mark();
    Module({"set card rf", "set track2 " + kTrack, "set events E8"});
    Dispatch(0xE3, Request(0x13, "  ", 'F'));
    Reply r13 = ReadReply();
    ASSERT_TRUE(r13.ok);
    EXPECT_TRUE(ModuleSaw("frame E6 id="));
    const Bytes& d = r13.data;
    int n = BE16(d, 4);
    int m = BE16(d, 6 + size_t(n));
    EXPECT_EQ(BE16(d, 2), n + m + 18 + 5);
    size_t b = 8 + size_t(n) + size_t(m) + 2 + 10;
    EXPECT_EQ(BE16(d, b), 5);  // barcode length 0, plus 5
    EXPECT_EQ(Bytes(d.begin() + long(b + 2), d.begin() + long(b + 7)), (Bytes{0x1E, 'Y', 0x1E, 'N', 0x1E}));
    EXPECT_EQ(d.size(), b + 7 + 42);
    ExpectWiped();

    // T1 with byte 54 '0': module command 0xE7; the events start as 'N' again.
    Mark();
    Module({"set events none"});
    Bytes ext = B("T1xyz0");
    Dispatch(0xE3, Request(0x11, "  ", 'F', "20180125103045", &ext));
    Reply r11 = ReadReply();
    ASSERT_TRUE(r11.ok);
    EXPECT_TRUE(ModuleSaw("frame E7 id="));
    EXPECT_EQ(r11.data.size() + 5, d.size());
    ExpectWiped();
}

TEST_F(CreditFlow, WithTheModuleReaderInUseContactlessIsSwitchedOffThenOnAgainBeforeTheAnswer) {
    g_Config.useRF = 1;
    Mark();
    Module({"set card stripe", "set track2 " + kTrack, "set events none"});
    Dispatch(0xE3, Request(0x11, "  ", 'F'));
    Reply r = ReadReply();
    g_Config.useRF = 0;
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data[1], 0x00);
    int off = sim_->WaitFor("frame C4 id=00 len=1 crc=ok data=46", 2000, mark_);
    int on = sim_->WaitFor("frame C4 id=00 len=1 crc=ok data=45", 2000, mark_);
    EXPECT_GE(off, 0);
    EXPECT_GT(on, off) << "off after the module's answer, on again before the answer to the POS";
    ExpectWiped();
}

TEST_F(CreditFlow, FallbackThenTheNextReadIsAStripeReadWithTheNonChipBlock) {
    struct Case {
        const char* date;
        const char* julian;
    } cases[] = {{"20180125103045", "8025"}, {"20200301103045", "0061"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        Mark();
        Module({"set card chip", "set track2 " + kTrack, "set result fallback", "set fallback-code 12",
                "set progress 0"});
        Dispatch(0xE1, Request(0x21, "  ", 'F', c.date));
        Reply f = ReadReply();
        ASSERT_TRUE(f.ok);
        ASSERT_EQ(f.data.size(), 428u);
        EXPECT_EQ(f.data[1], 0xE0);
        EXPECT_EQ(BE32(f.data, 2), 0x000B8007u);  // chip fallback
        ExpectWiped();

        Module({"set card stripe", "set result ok"});
        Dispatch(0xE1, Request(0x21, "  ", 'F', c.date));
        Reply r = ReadReply();
        ASSERT_TRUE(r.ok);
        const Bytes& d = r.data;
        int n = BE16(d, 2);
        ExpectBlock(d, 4, n, 'S', "MS");
        size_t mAt = 4 + size_t(n);
        ASSERT_EQ(BE16(d, mAt), 336);
        std::string block = S(d, mAt + 2, 336);
        EXPECT_EQ(block.substr(20, 10), "0000050000");
        EXPECT_EQ(block.substr(46, 4), c.julian);
        EXPECT_EQ(block.substr(50, 1), "8");       // (0x31 + .. + 0x38 + 8) mod 10
        EXPECT_EQ(block.substr(51, 6), "103045");
        EXPECT_EQ(block.substr(57, 1), "9");       // 5 + 0x41 + 7 * 0x11 = 189
        EXPECT_EQ(block.substr(61, 2), "01");
        EXPECT_EQ(block.substr(79, 1), "2");       // the second fallback code byte
        EXPECT_EQ(block.substr(300, 4), "9010");
        EXPECT_EQ(g_Credit.fallbackFlag, 0);
        ExpectWiped();
    }
}

TEST_F(CreditFlow, ModuleFailuresAreAnsweredWithTheirReplies) {
    struct Case {
        const char* name;
        std::vector<std::string> module;
        uint8_t result;
        uint32_t code;
        bool moduleFailure;  // a non-zero status: the reply carries the failure reference
    } cases[] = {
        {"refused", {"set result refused"}, 0xE0, 0x000B8003, true},
        {"error", {"set result error"}, 0xF2, 0x000B8003, true},
        {"status F2", {"set result F2"}, 0xF2, 0x000B8003, true},
        {"cancelled by the module", {"set result cancel"}, 0xDA, 0x000B0000, true},
        {"any other status", {"set result 77"}, 0xE0, 0x000B8003, true},
        {"chip without chip data", {"set chip"}, 0xE0, 0x000B8003, false},
        {"track without separator", {"set track2 41111111111111112512"}, 0xE0, 0x000B8003, false},
        {"non-digit expiry", {"set track2 4111111111111111=25A2"}, 0xE0, 0x000B8003, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        std::vector<std::string> lines = {"set card chip", "set track2 " + kTrack, "set chip 9F2701", "set result ok"};
        lines.insert(lines.end(), c.module.begin(), c.module.end());
        Module(lines);
        Dispatch(0xE3, Request(0x11, "  ", 'F'));
        Reply r = ReadReply();
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.data.size(), 428u);
        EXPECT_EQ(r.data[0], 0x11);
        EXPECT_EQ(r.data[1], c.result);
        EXPECT_EQ(BE32(r.data, 2), c.code);
        // A module failure of a 0xE3 read carries the failure reference;
        // a refused answer of a read the module reported as good does not.
        EXPECT_EQ(S(r.data, 10, 24), c.moduleFailure ? "      00   000000000001\x1C" : std::string(24, '\0'));
        EXPECT_TRUE(ModuleSaw("card gone", 2000));
        ExpectWiped();
    }
}

TEST_F(CreditFlow, PosDataDuringTheWaitCancelsWithTheCancelReplyAndTheReleaseLoop) {
    Mark();
    Module({"set card none"});
    std::thread read([] { Dispatch(0xE1, Request(0x21, "  ", 'F')); });
    ASSERT_TRUE(ModuleSaw("frame EC id=", 3000));
    uint8_t poke[] = {0x06};
    ASSERT_EQ(write(g_posMaster, poke, 1), 1);
    Reply r = ReadReply();
    read.join();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.data.size(), 428u);
    EXPECT_EQ(r.data[1], 0xDA);
    EXPECT_EQ(BE32(r.data, 2), 0x000B0000u);
    EXPECT_TRUE(ModuleSaw("frame 31 id=", 2000));
    Drain();
    ExpectWiped();
}

TEST_F(CreditFlow, StripeSwipedBeforeTheRequestIsAnsweredWithoutTheModule) {
    Mark();
    Module({"set card chip", "set track2 " + kTrack});
    sim_->Say("notice AF");
    // The idle POS is told: 0xE1 with FF CE and the code of a stripe read.
    Reply notice = ReadReply(3000);
    ASSERT_TRUE(notice.ok);
    EXPECT_EQ(notice.command, 0xE1);
    ASSERT_EQ(notice.data.size(), 46u);
    EXPECT_EQ(Bytes(notice.data.begin(), notice.data.begin() + 6), FromHex("FFCE000B0004"));
    EXPECT_EQ(g_Credit.preReadMarker.load(), 'S');

    Mark();
    Dispatch(0xE1, Request(0x21, "E ", 'F'));
    Reply r = ReadReply();
    ASSERT_TRUE(r.ok);
    int n = BE16(r.data, 2);
    ExpectBlock(r.data, 4, n, 'S', "MS");
    EXPECT_EQ(BE16(r.data, 4 + size_t(n)), 336);
    EXPECT_FALSE(ModuleSaw("frame EC id=", 300)) << "no module exchange";
    EXPECT_EQ(g_Credit.preReadMarker.load(), 0);
    ExpectWiped();
}

TEST_F(CreditFlow, ChipNoticeWhileIdleIsSentAndExpiresAfterFiveSeconds) {
    Mark();
    sim_->Say("notice AE");
    Reply notice = ReadReply(3000);
    ASSERT_TRUE(notice.ok);
    EXPECT_EQ(Bytes(notice.data.begin(), notice.data.begin() + 6), FromHex("FFCE000B0005"));
    EXPECT_EQ(g_Credit.preReadMarker.load(), 'C');
    PumpUi(4000);
    EXPECT_EQ(g_Credit.preReadMarker.load(), 'C');
    PumpUi(1800);
    EXPECT_EQ(g_Credit.preReadMarker.load(), 0) << "the hold time ran out";

    // Not idle: the marker is noted, nothing is sent.
    SetTransactionIdle(0);
    sim_->Say("notice AD");
    Reply none = ReadReply(800);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(g_Credit.preReadMarker.load(), 'R');
    SetTransactionIdle(1);
    CREDIT_WipeCardData();
}

TEST_F(CreditFlow, CompletionAndCheckAnswerLayouts) {
    Mark();
    Module({"set complete ok", "set complete-data 0123456789ABCDEFGHIJKLMNOPtail", "set complete-skip 2"});
    std::string req = std::string("\x31") + "M" + "20180125103045" + "REFA0001" + "REFB000001" + "ABCD" + "XY" +
                      "00 12345" + "9F27 01" + std::string(25, ' ') + "91AB";
    Dispatch(0xE1, B(req));
    Reply c = ReadReply();
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.data.size(), 188u);
    EXPECT_TRUE(ModuleSaw("frame ED id=00 len=558"));
    EXPECT_EQ(S(c.data, 0, 15), std::string("\x31") + std::string(1, '\0') + "0000" + "M" + "REFA0001");
    EXPECT_EQ(c.data[15], 0x00);
    EXPECT_EQ(S(c.data, 16, 64), "0123456789" + std::string(54, ' '));
    EXPECT_EQ(S(c.data, 80, 64), "ABCDEFGHIJKLMNOP" + std::string(48, ' '));
    EXPECT_EQ(S(c.data, 144, 4), "0000");
    EXPECT_EQ(BE16(c.data, 148), 38);

    Dispatch(0xE1, B(std::string("\x2B") + "0001\x1C<\x1C" + "CHECK"));
    Reply k = ReadReply();
    ASSERT_TRUE(k.ok);
    ASSERT_EQ(k.data.size(), 74u);
    EXPECT_EQ(S(k.data, 0, 7), std::string("\x2B") + "0012\x1C" + std::string(1, '\0'));
    EXPECT_EQ(S(k.data, 12, 5), "\x1CN\x1CN\x1C");
    EXPECT_EQ(S(k.data, 17, 23), "0053\x1C#####XR-K31T\x1C" "1101\x1C");

    // A completion request cut before its fixed fields: the error reply,
    // nothing to the module.
    Mark();
    Dispatch(0xE1, B(std::string("\x31") + "M2018"));
    Reply bad = ReadReply();
    ASSERT_TRUE(bad.ok);
    EXPECT_EQ(bad.data.size(), 428u);
    EXPECT_EQ(bad.data[1], 0xE0);
    EXPECT_FALSE(ModuleSaw("frame ED", 200));
}

TEST_F(CreditFlow, MalformedAndRandomRequestsGetTheErrorReplyAndNoCardData) {
    Bytes cut = Request(0x21, "  ", 'F');
    cut.pop_back();
    std::vector<Bytes> bad = {{0x21}, cut, Request(0x21, "  ", 'F', "2018012510304x")};
    Bytes longExt = Request(0x11, "  ", 'F');
    longExt[48] = 9;  // extension length past the data
    bad.push_back(longExt);
    std::mt19937 rng(77);
    for (int i = 0; i < 20; ++i) {
        Bytes r(1 + rng() % 80);
        for (auto& b : r) b = uint8_t(rng());
        r[0] = i % 2 ? 0x21 : 0x11;
        if (r.size() > 13) std::memcpy(r.data() + 13, "00000x0000", std::min<size_t>(10, r.size() - 13));
        bad.push_back(r);
    }
    for (const auto& b : bad) {
        Mark();
        Dispatch(b[0] == 0x21 ? 0xE1 : 0xE3, b);
        Reply r = ReadReply(3000);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.data.size(), 428u);
        EXPECT_EQ(r.data[1], 0xE0);
        EXPECT_FALSE(ModuleSaw("frame E", 50)) << "no read request for a malformed request";
        ExpectWiped();
    }
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/nuva-credit-test.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    for (const char* d : {"/dev", "/run", "/kvlpro", "/kvlpro/ORva"}) mkdir((g_root + d).c_str(), 0755);
    if (FILE* f = std::fopen((g_root + "/dev/rtc0").c_str(), "w")) std::fclose(f);
    setenv("NUVA_ROOT", g_root.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    APP_CreateLocks();
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "1234567890");

    // DUKPT settings, a key-encryption key and the initial key, as a key
    // injection leaves them.
    {
        const std::string conf = g_root + "/kvlpro/ORva/dukpt.conf";
        std::ofstream(conf) << "DUKPT_EXPORT_SECRET=00112233445566778899AABBCCDDEEFF\n"
                               "DUKPT_PSK=FFEEDDCCBBAA99887766554433221100\n";
        chmod(conf.c_str(), 0600);
        if (ORVA_DUKPT_Load_Settings(conf.c_str()) != 0) return 2;
        if (KEK_Generate(16, 1) != 1) return 3;
        if (ORVA_DUKPT_Load_Initial_Key(kIpek.data(), 16, kKsn.data(), 10) != 0) return 4;
        char fki[542] = {};
        if (ORVA_DUKPT_Export_Future_Key_Info(fki) != 0) return 5;
        if (KEK_WriteFileAtomic(KEYS_FUTURE_KEY, fki, sizeof fki) != 0) return 6;
        if (KEK_ProtectFile(KEYS_FUTURE_KEY) != 1) return 7;
        KEYS_DnInfoLoad();
        g_KeyDnInfo.bytes[0] = 'Y';
        g_KeyDnInfo.bytes[10] = '0';
        g_KeyDnInfo.bytes[11] = '1';
    }

    // The POS line: a pseudo-terminal whose unit side is /dev/ttymxc3.
    g_posMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (g_posMaster < 0 || grantpt(g_posMaster) != 0 || unlockpt(g_posMaster) != 0) return 8;
    termios t;
    tcgetattr(g_posMaster, &t);
    cfmakeraw(&t);
    tcsetattr(g_posMaster, TCSANOW, &t);
    if (symlink(ptsname(g_posMaster), (g_root + "/dev/ttymxc3").c_str()) != 0) return 9;
    if (Serial_Open(&g_PosPort, 3, 38400) != 0) return 10;

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    Serial_Close(&g_PosPort);
    close(g_posMaster);
    UI_Timer__Shutdown();
    APP_DestroyLocks();
    SDL_Quit();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return rc;
}
