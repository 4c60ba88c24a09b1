// The real program in host mode, driven over its POS pseudo-terminal: every
// answer checked byte for byte, framing over time, and the key-file marker
// that stores the public key and restarts the unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "link_cases.h"
#include "unit_process.h"

namespace {

class PosLinkE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unit_ = new UnitProcess;
        ASSERT_TRUE(unit_->Start());
        ASSERT_TRUE(unit_->WaitForLink()) << "no answer to 0x40; log in " << unit_->root();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(unit_->Stop(), 0);
        delete unit_;
        unit_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(unit_ && unit_->Running()); }

    static Bytes Exchange(const Bytes& request, size_t expected) {
        unit_->peer().Clear();
        unit_->peer().Write(request);
        return unit_->peer().Read(expected);
    }

    static UnitProcess* unit_;
};

UnitProcess* PosLinkE2E::unit_ = nullptr;

TEST_F(PosLinkE2E, AnswersByteForByte) {
    for (const auto& c : LinkAnswerCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.request, c.answer.size()), c.answer);
        EXPECT_TRUE(unit_->peer().Collect(50).empty());
    }
}

TEST_F(PosLinkE2E, ClockSetReadAndBadDates) {
    EXPECT_EQ(Exchange(PosCrc(0x10, 0x44, {0x20, 0x22, 0x11, 0x17, 0x17, 0x58, 0x59}), 13), kSetClockAnswer);
    const Bytes got = Exchange(PosCrc(0x11, 0x43), 19);
    EXPECT_TRUE(got == kReadClockSame || got == kReadClockNext) << ::testing::PrintToString(got);
    for (const auto& d : BadDates()) {
        SCOPED_TRACE(::testing::PrintToString(d));
        EXPECT_EQ(Exchange(PosCrc(0x20, 0x44, d), kBadDateAnswer.size()), kBadDateAnswer);
    }
}

TEST_F(PosLinkE2E, FramingOverTime) {
    // Two frames in one write, answered in order.
    EXPECT_EQ(Exchange(Cat({PosCrc(0x01, 0x40), PosCrc(0x40, 0xDE, {0xAA, 0x55})}), 28),
              Cat({kLinkTestAnswer, kEchoAnswer}));
    // A frame split over two writes.
    const Bytes req = PosCrc(0x01, 0x40);
    unit_->peer().Clear();
    unit_->peer().Write(Bytes(req.begin(), req.begin() + 7));
    EXPECT_TRUE(unit_->peer().Collect(200).empty());
    unit_->peer().Write(Bytes(req.begin() + 7, req.end()));
    EXPECT_EQ(unit_->peer().Read(13), kLinkTestAnswer);
    // Half a frame, then six seconds of silence: discarded, and its second
    // half is skipped as garbage.
    const Bytes echo = PosCrc(0x40, 0xDE, {0xAA, 0x55});
    unit_->peer().Write(Bytes(echo.begin(), echo.begin() + 9));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    unit_->peer().Write(Bytes(echo.begin() + 9, echo.end()));
    EXPECT_TRUE(unit_->peer().Collect(300).empty());
    EXPECT_EQ(Exchange(PosCrc(0x01, 0x40), 13), kLinkTestAnswer);
}

// Without an installed public key the marker frame stores the key whole (a
// longer temporary file torn by an earlier power loss leaves no tail) and the
// unit restarts (exit status 75 in host mode).
TEST(PosLinkE2EKeyFile, MarkerStoresThePublicKeyAndRestarts) {
    UnitProcess unit;
    std::ofstream(unit.root() + "/kvlpro/ORva/Vnq_pk.tmp") << std::string(300, 'X');
    ASSERT_TRUE(unit.Start());
    ASSERT_TRUE(unit.WaitForLink());
    const std::string key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    char head[21];
    std::snprintf(head, sizeof head, "@@@8050@@@%010zu", key.size());
    const std::string marker = std::string(head) + key;
    unit.peer().Write(Bytes(marker.begin(), marker.end()));
    EXPECT_EQ(unit.WaitExit(10000), 75);
    // Stored whole: as the plain file, or already protected by the unit's
    // start-up key check (same length, encrypted), and no torn leftover.
    const std::string dir = unit.root() + "/kvlpro/ORva/";
    std::ifstream f(dir + "Vnq_pk", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!stored.empty()) {
        EXPECT_EQ(stored, key);
    } else {
        ASSERT_TRUE(std::filesystem::exists(dir + "Vnq_pk.txt"));
        EXPECT_EQ(std::filesystem::file_size(dir + "Vnq_pk.txt"), key.size());
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "Vnq_pk.tmp"));
}

}  // namespace
