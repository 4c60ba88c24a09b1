// The card-module simulator's answers, in the layouts the unit relies on:
// the frames are cut apart here by hand (offset 6 command, 7-8 LEN, data
// from 9), so a layout fault of the simulator cannot hide behind the codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mx_sim.h"

namespace {

using nuvamx::Bytes;

// Bit by bit, most significant first, starting from 0: each byte is XORed into the high byte, then
// for each of its 8 bits the value shifts left and is XORed with 0x8005 whenever the bit shifted
// out was set; there is no final XOR.
uint16_t Crc(const uint8_t* b, size_t n) {
    uint16_t c = 0;
    for (size_t k = 0; k < n; ++k) {
        c ^= uint16_t(b[k] << 8);
        for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x8005) : uint16_t(c << 1);
    }
    return c;
}

// A frame of the unit: STX 00 0B 01 0E 01 cmd LEN data CRC ETX.
Bytes UnitFrame(uint8_t cmd, const Bytes& data) {
    // Nine header bytes, then the data, then two CRC bytes and ETX. An empty request is 12 bytes;
    // three data bytes make it 15. LEN is big-endian, so data over 65535 bytes would be cut short
    // in LEN.
    Bytes f = {0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, cmd, uint8_t(data.size() >> 8), uint8_t(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    // The CRC skips STX and runs over the header after it and the data. Frames checks answers over
    // the same span.
    uint16_t c = Crc(f.data() + 1, f.size() - 1);
    f.push_back(uint8_t(c >> 8));
    f.push_back(uint8_t(c));
    f.push_back(0x03);
    return f;
}

struct Answer {
    uint8_t cmd;
    Bytes data;
};

// Runs the model on what the unit writes and collects its answers.
struct Harness {
    // s and out are declared before model, so both are built before model's initializer captures
    // them.
    nuvamx::Settings s;
    std::vector<nuvamx::Emission> out;
    nuvamx::Model model{s, [this](nuvamx::Emission e) { out.push_back(std::move(e)); },
                        [](const nuvamx::Received&) {}, [this](int tag) {
                            // Drops the emissions carrying the given tag. Tag 0 keeps every
                            // emission.
                            std::vector<nuvamx::Emission> kept;
                            for (auto& e : out)
                                if (e.tag != tag || tag == 0) kept.push_back(e);
                            out.swap(kept);
                        }};

    void Send(uint8_t cmd, const Bytes& data = {}) {
        Bytes f = UnitFrame(cmd, data);
        model.Feed(f.data(), f.size());
    }
    // Feeds the text as raw bytes with no frame around it, as the introduction and boot-loader
    // exchanges need.
    void Raw(const std::string& text) { model.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

    // Every emitted module frame, checked for its addresses, CRC and ETX.
    std::vector<Answer> Frames() {
        std::vector<Answer> a;
        for (const auto& e : out) {
            const Bytes& f = e.bytes;
            // Shorter or non-STX emissions, such as raw text answers, are skipped rather than
            // failed.
            if (f.size() < 12 || f[0] != 0x02) continue;
            // The answer's two address pairs are the unit frame's pairs in swapped order.
            EXPECT_EQ(Bytes(f.begin() + 2, f.begin() + 6), (Bytes{0x0E, 0x01, 0x0B, 0x01}));
            // With LEN = 3 the frame must be 15 bytes: CRC at 12 and 13, ETX at 14.
            size_t len = size_t(f[7]) << 8 | f[8];
            EXPECT_EQ(f.size(), len + 12);
            uint16_t c = Crc(f.data() + 1, 8 + len);
            EXPECT_EQ(f[9 + len], c >> 8);
            EXPECT_EQ(f[10 + len], c & 0xFF);
            EXPECT_EQ(f.back(), 0x03);
            a.push_back({f[6], Bytes(f.begin() + 9, f.begin() + 9 + long(len))});
        }
        return a;
    }
};

TEST(MxSim, IntroductionClockAndStatus) {
    Harness h;
    // With infoSilent set to 1, the first introduction gets no reply and the second gets one
    // 54-byte emission.
    h.s.infoSilent = 1;
    h.Raw("@@@INFO@@@");
    EXPECT_TRUE(h.out.empty());
    h.Raw("@@@INFO@@@");
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0].bytes.size(), 54u);

    h.out.clear();
    // The 14 clock digits come back as seven bytes, two digits per byte, so the text "20" becomes
    // 0x20.
    h.s.clock = "20241231235959";
    h.Send(0x43);
    h.s.statusOk = false;
    h.Send(0xC4);
    h.Send(0xC4, {'F'});
    h.Send(0x95, {'0'});
    auto a = h.Frames();
    // Four requests give three module frames. The 0x95 request adds none.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].cmd, 0x43);
    EXPECT_EQ(a[0].data, (Bytes{0x20, 0x24, 0x12, 0x31, 0x23, 0x59, 0x59}));
    EXPECT_EQ(a[1].cmd, 0xC4);
    EXPECT_EQ(a[1].data.at(1), '1');  // second data byte: not '0' = failing
    EXPECT_EQ(a[2].cmd, 0xC4);
}

TEST(MxSim, CreditReadAnswersInTheCardDataLayout) {
    struct Case {
        const char* card;
        uint8_t request;
        char type;
        bool chip;
    } cases[] = {{"chip", 0xEC, 'I', true}, {"stripe", 0xE6, 'M', false},
                 {"rf", 0xE6, 'R', true}, {"rf2", 0xE7, 'B', true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        Harness h;
        ASSERT_EQ(nuvamx::ApplySetting(h.s, "card", c.card), "");
        ASSERT_EQ(nuvamx::ApplySetting(h.s, "chip", "9F26 08 0102030405060708"), "");
        ASSERT_EQ(nuvamx::ApplySetting(h.s, "events", "E8 E9"), "");
        // Each card kind runs in a fresh Harness, so settings and emissions never carry over
        // between cases.
        h.Send(c.request, Bytes(39, '0'));
        auto a = h.Frames();
        ASSERT_EQ(a.size(), 4u);  // two events, progress, answer
        EXPECT_EQ(a[0].cmd, 0xE8);
        EXPECT_EQ(a[1].cmd, 0xE9);
        EXPECT_EQ(a[2].cmd, c.request);
        EXPECT_EQ(a[2].data, Bytes{0xA1});
        const Bytes& d = a[3].data;
        EXPECT_EQ(a[3].cmd, c.request);
        ASSERT_EQ(d.size(), 557u);
        EXPECT_EQ(d[0], 0x00);
        EXPECT_EQ(d[1], uint8_t(c.type));
        // Fixed offsets: byte 1 is the card type letter, 4 to 40 the 37-character text, 41 to 44
        // four digits, and chip data from 45.
        EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 41), "9410000000000018=30122011234500000000");
        EXPECT_EQ(std::string(d.begin() + 41, d.begin() + 45), c.chip ? "0011" : "0000");
        if (c.chip) {
            // The 11 bytes repeat the "chip" setting: two tag bytes, length 08 and the eight value
            // bytes.
            EXPECT_EQ(Bytes(d.begin() + 45, d.begin() + 56), (Bytes{0x9F, 0x26, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
}

TEST(MxSim, RefusalsFallbackReleaseAndCompletion) {
    Harness h;
    // Progress is off, so each read gives exactly one frame.
    h.s.progress = 0;
    ASSERT_EQ(nuvamx::ApplySetting(h.s, "result", "fallback"), "");
    h.Send(0xEC, Bytes(40, '0'));
    ASSERT_EQ(nuvamx::ApplySetting(h.s, "result", "F2"), "");
    h.Send(0xEC, Bytes(40, '0'));
    auto a = h.Frames();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].data, (Bytes{0xCF, '0', '1'}));
    EXPECT_EQ(a[1].data, Bytes{0xF2});

    // A card that stays in for two release requests, then goes.
    h.out.clear();
    h.s.release = 2;
    // With release at 2, the first two 0x31 requests give no module frame. Only the third answers,
    // with 0xB3.
    for (int i = 0; i < 3; ++i) h.Send(0x31);
    a = h.Frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, 0xB3);

    // Completion after the frames the unit skips.
    h.out.clear();
    h.s.completeSkip = 2;
    // One 0xED request yields three frames in order: 0xB3, 0xE0 carrying 0x12, and then the 0xED
    // answer.
    h.Send(0xED, Bytes(558, 0));
    a = h.Frames();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].cmd, 0xB3);
    EXPECT_EQ(a[1].cmd, 0xE0);
    EXPECT_EQ(a[1].data, Bytes{0x12});
    EXPECT_EQ(a[2].cmd, 0xED);
    EXPECT_EQ(a[2].data.at(0), 0x00);
    EXPECT_GE(a[2].data.size(), 27u);

    // 0x31 calls off a read that has not answered yet.
    h.out.clear();
    h.s.release = 0;
    h.s.result = 0;
    // With a 1000 ms delay, the read's answer is still pending when 0x31 arrives. Only the 0xB3
    // frame is left in out.
    h.s.delayMs = 1000;
    h.Send(0xEC, Bytes(40, '0'));
    h.Send(0x31);
    a = h.Frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, 0xB3);
}

TEST(MxSim, RelaysDisplayFramesHiPassAndCashIc) {
    Harness h;
    h.s.display = 1;
    h.Send(0xD6, {0x07, 0x00});
    auto a = h.Frames();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].cmd, 0xDF);
    // One leading byte plus six 40-byte lines gives 241 bytes.
    EXPECT_EQ(a[0].data.size(), 1u + 6 * 40);  // six 40-byte lines from data byte 1
    EXPECT_EQ(a[1].cmd, 0xD6);
    // Data byte 1 of the answer echoes the request's first byte, 0x07.
    EXPECT_EQ(a[1].data.at(1), 0x07);

    h.out.clear();
    // The answer setting replaces the last frame for 0xD6 with a 0xC0 frame carrying FF 01.
    ASSERT_EQ(nuvamx::ApplySetting(h.s, "answer", "D6 C0:FF 01"), "");
    h.Send(0xD6, {0x07});
    a = h.Frames();
    EXPECT_EQ(a.back().cmd, 0xC0);
    EXPECT_EQ(a.back().data, (Bytes{0xFF, 0x01}));

    h.out.clear();
    ASSERT_EQ(nuvamx::ApplySetting(h.s, "hipass", "FF 7E D1 0A0B"), "");
    ASSERT_EQ(nuvamx::ApplySetting(h.s, "balance-lamps", "02 04"), "");
    h.Send(0xD7, {0x01, 0x00});
    h.Send(0x20);
    a = h.Frames();
    ASSERT_EQ(a.size(), 4u);
    // "0A0B" in the setting text becomes two bytes.
    EXPECT_EQ(a[0].data, (Bytes{0xFF, 0x7E, 0xD1, 0x0A, 0x0B}));
    EXPECT_EQ(a[1].cmd, 0x21);
    EXPECT_EQ(a[1].data, Bytes{0x02});
    EXPECT_EQ(a[2].data, Bytes{0x04});
    EXPECT_EQ(a[3].cmd, 0x20);
    EXPECT_EQ(a[3].data.size(), 121u);  // three 40-byte fields from data byte 1

    // Cash IC: challenge, PIN right and wrong.
    h.out.clear();
    h.Send(0xE2, {0x1A});
    // The first PIN is answered with '*'. The second comes back as a 0x31 frame with '9' '9'.
    // After cashRefuse is set, the third is refused with the setting's two characters.
    h.Send(0xE2, {'*', 4, '1', '2', '3', '4'});
    h.Send(0xE2, {'*', 4, '9', '9', '9', '9'});
    h.s.cashRefuse = "88";
    h.Send(0xE2, {'*', 4, '0', '0', '0', '0'});
    a = h.Frames();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].cmd, 0xE2);
    EXPECT_EQ(a[0].data, (Bytes{0x1A, '0', '3', 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(a[1].cmd, 0xE2);
    EXPECT_EQ(a[1].data.at(0), '*');
    EXPECT_EQ(a[2].cmd, 0x31);
    EXPECT_EQ(a[2].data, (Bytes{'9', '9'}));
    EXPECT_EQ(a[3].data, (Bytes{'8', '8'}));
}

TEST(MxSim, BootLoaderTakesPacketsAndAsksAgainForABadOne) {
    Harness h;
    std::string image = testing::TempDir() + "mx_sim_fw.bin";
    h.s.fwOut = image;
    // The marker enters the boot loader. The later "<" and the 0xFF 0xFF end mark are fed raw,
    // outside any frame.
    h.Raw("@@@8051@@@");
    h.Raw("<");
    Bytes payload(257);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    // A packet is a two-byte big-endian number, 256 data bytes and a one-byte sum mod 256. A
    // corrupt packet has that sum plus 1.
    auto packet = [&](uint16_t n, size_t from, bool corrupt) {
        Bytes p = {uint8_t(n >> 8), uint8_t(n)};
        Bytes piece(256, 0);
        // Packet 1 holds payload byte 256 followed by 255 zeros.
        std::copy(payload.begin() + long(from), payload.begin() + long(std::min(from + 256, payload.size())), piece.begin());
        p.insert(p.end(), piece.begin(), piece.end());
        uint8_t sum = 0;
        for (uint8_t b : piece) sum = uint8_t(sum + b);
        p.push_back(corrupt ? uint8_t(sum + 1) : sum);
        h.model.Feed(p.data(), p.size());
    };
    packet(0, 0, false);
    packet(1, 256, true);
    packet(1, 256, false);
    Bytes end = {0xFF, 0xFF};
    h.model.Feed(end.data(), end.size());
    std::string answers;
    for (const auto& e : h.out) answers += std::string(e.bytes.begin(), e.bytes.end());
    // The model's raw replies, joined in order, must read exactly ">YY@YY".
    EXPECT_EQ(answers, ">YY@YY");
    std::ifstream f(image, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The stored image is two whole 256-byte packets, so the padding after the 257 payload bytes
    // is kept.
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 257), payload);
    EXPECT_EQ(got[257], 0);
    std::remove(image.c_str());
    EXPECT_FALSE(h.model.InBootLoader());
}

}  // namespace

namespace {

// A drawn answer delay stays in its range and repeats with its seed; only
// answers to the unit's requests may be written in pieces, never a notice.
TEST(MxSim, RandomDelayFollowsItsSeedAndOnlyAnswersMaySplit) {
    // Each call builds its own Harness, so two calls with the same seed start from the same state.
    auto delays = [](const std::string& seed) {
        Harness h;
        h.s.progress = 0;
        EXPECT_EQ(nuvamx::ApplySetting(h.s, "delay", "5-20"), "");
        EXPECT_EQ(nuvamx::ApplySetting(h.s, "seed", seed), "");
        std::vector<unsigned> d;
        for (int i = 0; i < 50; ++i) {
            h.out.clear();
            h.Send(0xEC, Bytes(40, '0'));
            EXPECT_EQ(h.out.size(), 1u);
            // Stops before h.out[0] is read when the expectation above failed.
            if (h.out.empty()) break;
            EXPECT_TRUE(h.out[0].answer);
            d.push_back(h.out[0].delayMs);
        }
        return d;
    };
    const std::vector<unsigned> a = delays("42");
    ASSERT_EQ(a.size(), 50u);
    for (unsigned d : a) {
        EXPECT_GE(d, 5u);
        EXPECT_LE(d, 20u);
    }
    // Fails only if all 50 delays equal the first one.
    EXPECT_NE(std::count(a.begin(), a.end(), a[0]), long(a.size())) << "drawn, not fixed";
    EXPECT_EQ(delays("42"), a);

    Harness h;
    h.model.SendNotice(0xAF);
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_FALSE(h.out[0].answer);

    for (const char* bad : {"20-5", "x", "-3", "5-"})
        EXPECT_NE(nuvamx::ApplySetting(h.s, "delay", bad), "") << bad;
    EXPECT_NE(nuvamx::ApplySetting(h.s, "split", "-1"), "");
    EXPECT_EQ(nuvamx::ApplySetting(h.s, "split", "30"), "");
    EXPECT_EQ(h.s.splitMaxMs, 30);
    EXPECT_EQ(nuvamx::ApplySetting(h.s, "split", "off"), "");
    // "off" stores -1, the same value the setting "-1" is refused for.
    EXPECT_EQ(h.s.splitMaxMs, -1);
}

}  // namespace
