// Frame codec: checks, builders and the parser against byte strings written
// out here (the link's documented examples and the published check values).
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bit-by-bit CRC, independent of the codec's table form.
uint16_t BitwiseCrc(const Bytes& b, uint16_t poly) {
    uint16_t c = 0;
    for (uint8_t x : b) {
        c ^= static_cast<uint16_t>(x << 8);
        for (int i = 0; i < 8; ++i)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ poly : (c << 1));
    }
    return c;
}

// Request 0x40 from the POS with id 0x01 (CRC F0 65 over 01 0B 01 0E 01 40 00 00).
const Bytes kLinkTest = {0x02, 0x01, 0x0B, 0x01, 0x0E, 0x01, 0x40, 0x00, 0x00, 0xF0, 0x65, 0x03};
// Echo request 0xDE with data AA 55, id 0x02.
const Bytes kEcho = {0x02, 0x02, 0x0B, 0x01, 0x0E, 0x01, 0xDE, 0x00, 0x02,
                     0xAA, 0x55, 0xC5, 0xE1, 0x03};

struct Parsed {
    int consumed;
    int frameLen;
    FrameParseInfo info;
    Bytes frame;
    Bytes rest;
};

Parsed Parse(Bytes buf) {
    Parsed p{};
    Bytes frame(buf.size() + 1, 0xEE);
    p.consumed = ParseFrame(static_cast<int>(buf.size()), buf.data(), &p.frameLen, frame.data(), &p.info);
    if (p.info.kind != FRAME_KIND_BAD_LRC && p.frameLen > 0)
        p.frame.assign(frame.begin(), frame.begin() + p.frameLen);
    p.rest.assign(buf.begin(), buf.begin() + (static_cast<int>(buf.size()) - p.consumed));
    return p;
}

TEST(FrameChecks, PublishedCheckValues) {
    const Bytes nine = Str("123456789");
    EXPECT_EQ(Crc16Umts(nine.data(), nine.size()), 0xFEE8);
    EXPECT_EQ(Crc16Xmodem(nine.data(), nine.size()), 0x31C3);
    // Running value: two halves give the same CRC as the whole.
    EXPECT_EQ(Crc16Umts(nine.data() + 4, 5, Crc16Umts(nine.data(), 4)), 0xFEE8);
    EXPECT_EQ(Crc16Xmodem(nine.data() + 4, 5, Crc16Xmodem(nine.data(), 4)), 0x31C3);
}

TEST(FrameChecks, TableFormMatchesBitwiseDefinition) {
    std::mt19937 rng(7);
    for (int n = 0; n < 300; ++n) {
        Bytes b(rng() % 64);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        EXPECT_EQ(Crc16Umts(b.data(), b.size()), BitwiseCrc(b, 0x8005));
        EXPECT_EQ(Crc16Xmodem(b.data(), b.size()), BitwiseCrc(b, 0x1021));
    }
}

TEST(FrameBuild, CrcFramesMatchWrittenOutBytes) {
    uint8_t out[64];
    // Status reply 0x40 to request id 0x7F: id 0x80, CRC over 80 0E 01 0B 01 40 00 01 00.
    const uint8_t st = 0x00;
    ASSERT_EQ(BuildCrcFrame(out, sizeof out, 0x80, FRAME_ADDR_UNIT_TO_POS, 0x40, &st, 1), 13u);
    EXPECT_EQ(Bytes(out, out + 13), (Bytes{0x02, 0x80, 0x0E, 0x01, 0x0B, 0x01, 0x40, 0x00, 0x01,
                                           0x00, 0x9F, 0x52, 0x03}));
    // Module command 0xC4 "F" (unit in the POS's role, id 0).
    const uint8_t f = 'F';
    ASSERT_EQ(BuildCrcFrame(out, sizeof out, 0x00, FRAME_ADDR_POS_TO_UNIT, 0xC4, &f, 1), 13u);
    EXPECT_EQ(Bytes(out, out + 13), (Bytes{0x02, 0x00, 0x0B, 0x01, 0x0E, 0x01, 0xC4, 0x00, 0x01,
                                           0x46, 0xB6, 0xEB, 0x03}));
    ASSERT_EQ(BuildCrcFrame(out, sizeof out, 0x01, FRAME_ADDR_POS_TO_UNIT, 0x40, nullptr, 0), 12u);
    EXPECT_EQ(Bytes(out, out + 12), kLinkTest);
    // Too small an output buffer builds nothing.
    EXPECT_EQ(BuildCrcFrame(out, 12, 0x80, FRAME_ADDR_UNIT_TO_POS, 0x40, &st, 1), 0u);
}

TEST(FrameBuild, LrcAndKeyFrames) {
    uint8_t out[300];
    ASSERT_EQ(BuildLrcCodeFrame(out, 0x06), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x02, 0x00, 0x02, 0x06, 0x03, 0x07}));
    ASSERT_EQ(BuildLrcCodeFrame(out, 0x18), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x02, 0x00, 0x02, 0x18, 0x03, 0x19}));

    const uint8_t data[] = {0x31, 0x32};
    ASSERT_EQ(BuildLrcFrame(out, sizeof out, 0xB1, data, 2), 8u);
    // LRC = 00 ^ 04 ^ B1 ^ 31 ^ 32 ^ 03 = 0xB5
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x02, 0x00, 0x04, 0xB1, 0x31, 0x32, 0x03, 0xB5}));
    // LEN may not exceed 254: 252 data bytes fit, 253 do not.
    Bytes big(253, 0x41);
    EXPECT_EQ(BuildLrcFrame(out, sizeof out, 0xB1, big.data(), 252), 258u);
    EXPECT_EQ(BuildLrcFrame(out, sizeof out, 0xB1, big.data(), 253), 0u);

    ASSERT_EQ(BuildKeyFrame(0x10, 0x20, out), 6);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x02, 0xB1, 0x10, 0x20, 0x03, 0xB1 ^ 0x10 ^ 0x20 ^ 0x03}));
}

TEST(FrameParse, SingleItems) {
    const Bytes marker = Cat({Str("@@@8050@@@0000000003"), Str("KEY")});
    struct Case {
        const char* name;
        Bytes in;
        FrameKind kind;
        Bytes frame;  // expected item (empty: not checked / none)
        int frameLen;
        Bytes rest;
    };
    const Case cases[] = {
        {"crc frame loses crc and etx", kLinkTest, FRAME_KIND_CRC,
         Bytes(kLinkTest.begin(), kLinkTest.begin() + 9), 9, {}},
        {"garbage before a frame is skipped", Cat({{0x41, 0x00, 0x03}, kEcho}), FRAME_KIND_CRC,
         Bytes(kEcho.begin(), kEcho.begin() + 11), 11, {}},
        {"lrc code frame", {0x02, 0x00, 0x02, 0x06, 0x03, 0x07}, FRAME_KIND_LRC,
         {0x02, 0x00, 0x02, 0x06, 0x03, 0x07}, 6, {}},
        {"bad lrc is reported, not copied", {0x02, 0x00, 0x02, 0xAC, 0x03, 0x00, 0x41},
         FRAME_KIND_BAD_LRC, {}, 6, {0x41}},
        {"three acks are one item", {0x06, 0x06, 0x06, 0x05}, FRAME_KIND_CONTROL,
         {0x06, 0x06, 0x06}, 3, {0x05}},
        {"lrc len 255 is skipped, scan goes on",
         {0x02, 0x00, 0xFF, 0x41, 0x42, 0x43, 0x15, 0x15}, FRAME_KIND_CONTROL, {0x15, 0x15}, 2, {}},
        {"wrong end byte is reported with the frame",
         {0x02, 0x05, 0x0B, 0x01, 0x0E, 0x01, 0x99, 0x00, 0x03, 0x11, 0x22, 0x33, 0xCE, 0xEC, 0x04},
         FRAME_KIND_BAD_END,
         {0x02, 0x05, 0x0B, 0x01, 0x0E, 0x01, 0x99, 0x00, 0x03, 0x11, 0x22, 0x33}, 12, {}},
        {"marker takes the rest of the buffer", Cat({marker, Str("ZZ")}), FRAME_KIND_MARKER,
         Cat({marker, Str("ZZ")}), 25, {}},
        {"marker length not ten digits is garbage", Str("@@@8050@@@00000X0003KEY"),
         FRAME_KIND_NONE, {}, 0, {}},
        {"marker length above 1024 is garbage", Str("@@@8050@@@0000001025"), FRAME_KIND_NONE,
         {}, 0, Str("@@8050@@@0000001025")},
        {"stray @ does not hold up a frame", Cat({Str("@"), kLinkTest}), FRAME_KIND_CRC,
         Bytes(kLinkTest.begin(), kLinkTest.begin() + 9), 9, {}},
        {"garbage only", {0x41, 0x42, 0x03, 0xFF}, FRAME_KIND_NONE, {}, 0, {}},
        {"crc frame longer than the receive buffer is no start",
         {0x02, 0x01, 0x0B, 0x01, 0x0E, 0x01, 0x41, 0x14, 0x00, 0x06}, FRAME_KIND_CONTROL, {0x06},
         1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(c.in);
        EXPECT_EQ(p.info.kind, c.kind);
        EXPECT_EQ(p.frameLen, c.frameLen);
        if (!c.frame.empty()) {
            EXPECT_EQ(p.frame, c.frame);
        }
        EXPECT_EQ(p.rest, c.rest);
    }
}

TEST(FrameParse, PartialItemsStayAtTheBufferStart) {
    const Bytes marker = Str("@@@8050@@@0000000004AB");
    struct Case {
        const char* name;
        Bytes in;
        Bytes rest;
    };
    const Case cases[] = {
        {"stx only", {0x41, 0x02}, {0x02}},
        {"crc header incomplete", Cat({{0x00}, Bytes(kLinkTest.begin(), kLinkTest.begin() + 7)}),
         Bytes(kLinkTest.begin(), kLinkTest.begin() + 7)},
        {"crc frame without etx", Bytes(kLinkTest.begin(), kLinkTest.end() - 1),
         Bytes(kLinkTest.begin(), kLinkTest.end() - 1)},
        {"lrc frame without its lrc", {0x02, 0x00, 0x03, 0xAC, 0x01, 0x03},
         {0x02, 0x00, 0x03, 0xAC, 0x01, 0x03}},
        {"marker header incomplete", Cat({{0x41}, Str("@@@8050@@@00")}), Str("@@@8050@@@00")},
        {"marker content incomplete", marker, marker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(c.in);
        EXPECT_EQ(p.frameLen, 0);
        EXPECT_EQ(p.info.kind, FRAME_KIND_NONE);
        EXPECT_TRUE(p.info.startSeen);
        EXPECT_EQ(p.rest, c.rest);
    }
}

TEST(FrameParse, TwoFramesInOneBufferComeOutInOrder) {
    Bytes buf = Cat({kLinkTest, kEcho});
    uint8_t frame[64];
    int len = 0;
    int count = static_cast<int>(buf.size());
    count -= ParseFrame(count, buf.data(), &len, frame);
    ASSERT_EQ(len, 9);
    EXPECT_EQ(frame[6], 0x40);
    ASSERT_EQ(count, static_cast<int>(kEcho.size()));
    count -= ParseFrame(count, buf.data(), &len, frame);
    ASSERT_EQ(len, 11);
    EXPECT_EQ(Bytes(frame, frame + 11), Bytes(kEcho.begin(), kEcho.begin() + 11));
    EXPECT_EQ(count, 0);
}

TEST(FrameParse, FrameSplitAtEveryOffsetCompletesOnSecondPart) {
    for (size_t cut = 1; cut < kEcho.size(); ++cut) {
        SCOPED_TRACE(cut);
        uint8_t buf[64];
        uint8_t frame[64];
        int len = -1;
        std::memcpy(buf, kEcho.data(), cut);
        int count = static_cast<int>(cut);
        count -= ParseFrame(count, buf, &len, frame);
        ASSERT_EQ(len, 0);
        ASSERT_EQ(count, static_cast<int>(cut));
        std::memcpy(buf + count, kEcho.data() + cut, kEcho.size() - cut);
        count += static_cast<int>(kEcho.size() - cut);
        count -= ParseFrame(count, buf, &len, frame);
        EXPECT_EQ(len, 11);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(Bytes(frame, frame + 11), Bytes(kEcho.begin(), kEcho.begin() + 11));
    }
}

TEST(FrameParse, RandomInputNeverOverrunsAndFrameStillParses) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf(FRAME_RECV_BUFFER_SIZE);
    std::vector<uint8_t> frame(FRAME_RECV_BUFFER_SIZE);
    const uint8_t alphabet[] = {0x02, 0x03, 0x06, 0x15, 0x0B, 0x01, 0x0E, 0x00, 0xFF, '@', '0', '9'};
    for (int round = 0; round < 2000; ++round) {
        int count = 1 + static_cast<int>(rng() % FRAME_RECV_BUFFER_SIZE);
        for (int i = 0; i < count; ++i)
            buf[i] = (rng() & 1) ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>(rng());
        for (int guard = 0; count > 0 && guard < 10000; ++guard) {
            int len = -1;
            const int used = ParseFrame(count, buf.data(), &len, frame.data());
            ASSERT_GE(used, 0);
            ASSERT_LE(used, count);
            ASSERT_GE(len, 0);
            ASSERT_LE(len, count);
            count -= used;
            if (len == 0) break;
        }
    }
    // After the noise a clean frame still parses.
    std::memcpy(buf.data(), kLinkTest.data(), kLinkTest.size());
    int len = 0;
    ParseFrame(static_cast<int>(kLinkTest.size()), buf.data(), &len, frame.data());
    EXPECT_EQ(len, 9);
}

}  // namespace
