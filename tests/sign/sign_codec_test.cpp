// The signature codec: zero runs and run lengths of the dot bitmap, the
// stroke record, padding and escaping, and the decoders against malformed
// peer data. Expected bytes are written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sign_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the zero-run encoder into a 4096-byte scratch buffer and trims the buffer to the returned
// length; a negative return gives an empty vector, so a failed encode shows up as a mismatch.
Bytes ZeroRun(const Bytes& in) {
    Bytes out(4096);
    const int n = SignZeroRun_Encode(in.data(), in.size(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// The same wrapper for the run-length encoder, so every case compares plain byte vectors.
Bytes RunLength(const Bytes& in) {
    Bytes out(4096);
    const int n = SignRunLength_Encode(in.data(), in.size(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(SignCodec, EmptyBitmapIsFourFullZeroRunsAndFour) {
    const Bytes zeros(1024, 0);
    // A zero run is 0x00 followed by a count of at most 255, so 1024 zeros need 255+255+255+255+4:
    // four full runs and then a run of four.
    EXPECT_EQ(ZeroRun(zeros), (Bytes{0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x04}));
    uint8_t out[64];
    const int n = SignMethod1_Compress(zeros.data(), out, sizeof out);
    // Length 10 as packed digits "0010", then one copy group of the ten bytes.
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x00, 0x10, 0xF6, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x04}));
}

TEST(SignCodec, ZeroRunBoundaries) {
    // A count never passes 255, so 256 zeros become a full run plus a run of one, and 510 zeros
    // are exactly two full runs with no empty third run; other bytes pass through unchanged.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{0}, {0x00, 0x01}},
        {Bytes(255, 0), {0x00, 0xFF}},
        {Bytes(256, 0), {0x00, 0xFF, 0x00, 0x01}},
        {Bytes(510, 0), {0x00, 0xFF, 0x00, 0xFF}},
        {{7, 0, 0, 9}, {7, 0x00, 0x02, 9}},
    };
    // Each case runs both ways: the encoder must give the written bytes, and decoding those bytes
    // must give the input back.
    for (const Case& c : cases) {
        EXPECT_EQ(ZeroRun(c.in), c.out) << c.in.size();
        Bytes back(2048);
        const int n = SignZeroRun_Decode(c.out.data(), c.out.size(), back.data(), back.size());
        back.resize(n < 0 ? 0 : static_cast<size_t>(n));
        EXPECT_EQ(back, c.in);
    }
}

TEST(SignCodec, RunLengthGroups) {
    Bytes ramp;  // 128 bytes without two equal neighbours
    for (int i = 0; i < 128; ++i) ramp.push_back(static_cast<uint8_t>(i));
    // A copy group is a count of minus n (0x81 is -127) and then n literal bytes, so 128 distinct
    // bytes take one group of 127 and a group of one (0xFF is -1).
    Bytes rampOut{0x81};
    for (int i = 0; i < 127; ++i) rampOut.push_back(ramp[static_cast<size_t>(i)]);
    rampOut.push_back(0xFF);
    rampOut.push_back(127);
    // A repeat group is a positive count and one value, as {5,5,5} becomes {0x03,5}; 130 sevens
    // split into 127 and then 3.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{5, 5, 5}, {0x03, 5}},
        {{1, 2, 3}, {0xFD, 1, 2, 3}},
        {{1, 2, 2, 2}, {0xFF, 1, 0x03, 2}},      // a copy group ends where three equal bytes begin
        {{1, 2, 2, 3}, {0xFC, 1, 2, 2, 3}},      // two equal bytes stay in it
        {Bytes(130, 7), {0x7F, 7, 0x03, 7}},     // repeat groups end at 127
        {ramp, rampOut},                          // copy groups too
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunLength(c.in), c.out) << c.in.size();
        Bytes back(4096);
        // The decoder also gets the expected output length, the input size, and its result must be
        // exactly that many bytes.
        const int n = SignRunLength_Decode(c.out.data(), c.out.size(), c.in.size(), back.data(), back.size());
        back.resize(n < 0 ? 0 : static_cast<size_t>(n));
        EXPECT_EQ(back, c.in);
    }
}

TEST(SignCodec, Method1RoundTripsAnyBitmap) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        uint8_t bitmap[1024];
        // Sparse, dense and worst-case (every other byte zero) pictures.
        for (int i = 0; i < 1024; ++i) {
            const int kind = round % 3;
            // Kind 0 sets a random byte at about one place in 40, kind 1 leaves about one byte in
            // three zero, and kind 2 alternates zero with 1..255, so every zero becomes its own
            // two-byte run.
            bitmap[i] = kind == 0 ? (rng() % 40 == 0 ? static_cast<uint8_t>(rng()) : 0)
                        : kind == 1 ? static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng())
                                    : (i % 2 ? 0 : static_cast<uint8_t>(1 + rng() % 255));
        }
        // Kind 2 grows in the zero-run stage: 512 single zeros written as 00 01, plus 512 other
        // bytes, make 1536 bytes before grouping, which is why the target has 4096 bytes.
        uint8_t packed[4096], back[1024];
        const int n = SignMethod1_Compress(bitmap, packed, sizeof packed);
        ASSERT_GT(n, 0);
        ASSERT_EQ(SignMethod1_Decompress(packed, static_cast<size_t>(n), back), 0);
        ASSERT_EQ(std::memcmp(back, bitmap, 1024), 0) << "round " << round;
    }
}

TEST(SignCodec, EscapingAndPadding) {
    // 0x23 is the escape byte: it and bytes below 0x20 become 0x23 followed by the byte plus 0x40,
    // so 0x0A turns into 0x23 0x4A and 0x23 into 0x23 0x63, while 0x20 and 0x41 pass through.
    const Bytes in{0x23, 0x0A, 0x41, 0x00, 0x1F, 0x20};
    Bytes out(16);
    out.resize(static_cast<size_t>(SignEscape_Encode(in.data(), in.size(), out.data(), out.size())));
    EXPECT_EQ(out, (Bytes{0x23, 0x63, 0x23, 0x4A, 0x41, 0x23, 0x40, 0x23, 0x5F, 0x20}));
    Bytes back(16);
    back.resize(static_cast<size_t>(SignEscape_Decode(out.data(), out.size(), back.data(), back.size())));
    EXPECT_EQ(back, in);

    // Padding runs in place, with buf as both source and target: 3 bytes grow to one 8-byte block
    // ending in five bytes of value 5.
    uint8_t buf[24] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(SignPad_Pkcs5(buf, 3, buf, sizeof buf), 8);
    EXPECT_EQ(Bytes(buf + 3, buf + 8), Bytes(5, 5));
    EXPECT_EQ(SignPad_Pkcs5(buf, 8, buf, sizeof buf), 16) << "a whole block gets a block of eights";
    EXPECT_EQ(Bytes(buf + 8, buf + 16), Bytes(8, 8));
    // Taking the pad count of 8 off the 16 bytes leaves 8 bytes of data.
    EXPECT_EQ(SignPad_Pkcs5Length(buf, 16), 8);
    EXPECT_EQ(SignPad_Pkcs5(buf, 16, buf, 16), -1) << "16 bytes and their padding do not fit 16";
}

// Events of a stroke: (event, column, row).
struct Ev {
    // Event 1 starts a stroke, 2 moves within it and 3 ends it, as the order cases below show; c
    // is 0..127 and r is 0..63.
    int event, c, r;
};

// Feeds the events to a fresh encoder and keeps only the return code of the last AddEvent; a
// failed finish gives an empty vector.
Bytes Encode(const std::vector<Ev>& events, int* lastError = nullptr) {
    SignStrokeEncoder e;
    SignStroke_ResetEncoder(&e);
    int err = 0;
    for (const Ev& v : events) err = SignStroke_AddEvent(&e, v.event, v.c, v.r);
    if (lastError) *lastError = err;
    Bytes out(1100);
    const int n = SignStroke_FinishRecord(&e, out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(SignStroke, RecordsOfSmallStrokes) {
    // A record starts with 'a', the start column, the start row and a step count, and ends with
    // the XOR of every byte after 'a': 10^20^3^0xA8^0x8A^0x88 = 0xB7. In a step byte the high
    // nibble is the column step and the low nibble the row step, with bit 3 set for zero or more:
    // 0xA8 is (+2, 0) and 0x23 is (-2, -3).
    struct Case {
        const char* what;
        std::vector<Ev> events;
        Bytes record;
    } cases[] = {
        // Two steps right merge into one (+2, 0); down 2; the pen-up adds a zero step.
        {"merged steps", {{1, 10, 20}, {2, 11, 20}, {2, 12, 20}, {2, 12, 22}, {3, 12, 22}},
         {'a', 10, 20, 3, 0xA8, 0x8A, 0x88, 0xB7}},
        // A move to the same dot is no step.
        {"repeated dot", {{1, 5, 5}, {2, 5, 5}, {3, 6, 5}}, {'a', 5, 5, 1, 0x98, 5 ^ 5 ^ 1 ^ 0x98}},
        // Steps of 20 do not fit: jumps; the second replaces the first.
        {"jumps", {{1, 0, 0}, {2, 20, 0}, {2, 40, 0}, {3, 40, 0}}, {'a', 0, 0, 0, 0xA8, 0, 1, 0x88, 0x21}},
        // Steps left and up have their sign bits clear.
        {"negative", {{1, 9, 9}, {2, 7, 6}, {3, 7, 6}}, {'a', 9, 9, 2, 0x23, 0x88, 9 ^ 9 ^ 2 ^ 0x23 ^ 0x88}},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.events), c.record) << c.what;
}

TEST(SignStroke, ErrorsStopTheEncoder) {
    struct Case {
        const char* what;
        std::vector<Ev> events;
        int error;
    } cases[] = {
        {"row beyond 63", {{1, 0, 64}}, SIGN_STROKE_ERR_RANGE},
        {"column beyond 127", {{1, 128, 0}}, SIGN_STROKE_ERR_RANGE},
        {"move before pen-down", {{2, 1, 1}}, SIGN_STROKE_ERR_ORDER},
        {"pen-down inside a stroke", {{1, 1, 1}, {1, 2, 2}}, SIGN_STROKE_ERR_ORDER},
        {"unknown event", {{1, 1, 1}, {7, 2, 2}}, SIGN_STROKE_ERR_ORDER},
        {"a failed encoder stays failed", {{2, 1, 1}, {1, 1, 1}}, SIGN_STROKE_ERR_ORDER},
    };
    // Because only the last event's code is kept, the last case shows that the failure lasts
    // through a later valid pen-down.
    for (const Case& c : cases) {
        int err = 0;
        EXPECT_TRUE(Encode(c.events, &err).empty()) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
    }
    // A long scribble fills the record: error -1 once past position 1000.
    std::vector<Ev> zigzag{{1, 0, 0}};
    // Each move jumps 30 columns and 30 rows, more than a step byte holds, and 1200 such jumps
    // pass the limit; the final code is still FULL because the encoder stays failed.
    for (int i = 0; i < 1200; ++i) zigzag.push_back({2, (i % 2) ? 0 : 30, (i % 2) ? 0 : 30});
    int err = 0;
    EXPECT_TRUE(Encode(zigzag, &err).empty());
    EXPECT_EQ(err, SIGN_STROKE_ERR_FULL);
}

TEST(SignStroke, DecodedRecordHasTheStrokeDots) {
    // An L and a diagonal, drawn dot by dot as the screen reports them.
    std::vector<Ev> events{{1, 10, 10}};
    // The pen-down at (10,10) and 30 moves give 31 dots on row 10, 20 more run down column 40, and
    // the diagonal's start plus 20 moves gives 21.
    for (int c = 11; c <= 40; ++c) events.push_back({2, c, 10});
    for (int r = 11; r <= 30; ++r) events.push_back({2, 40, r});
    events.push_back({3, 40, 30});
    events.push_back({1, 60, 5});
    for (int i = 1; i <= 20; ++i) events.push_back({2, 60 + i, 5 + i});
    events.push_back({3, 80, 25});
    const Bytes record = Encode(events);
    ASSERT_FALSE(record.empty());
    EXPECT_LT(record.size(), 30u) << "straight runs collapse into few move bytes";
    uint8_t bitmap[1024];
    ASSERT_EQ(SignStroke_DecodeRecord(record.data(), record.size(), bitmap), 0);
    int set = 0;
    // The bitmap is 128 columns by 64 rows, 8192 bits in 1024 bytes; counting every set dot also
    // catches dots drawn off the strokes.
    for (int c = 0; c < 128; ++c)
        for (int r = 0; r < 64; ++r) set += SignBitmap_Get(bitmap, c, r);
    EXPECT_EQ(set, 31 + 20 + 21);
    for (const Ev& v : events) EXPECT_TRUE(SignBitmap_Get(bitmap, v.c, v.r)) << v.c << "," << v.r;
}

TEST(SignCodec, MalformedDataIsRefused) {
    uint8_t bitmap[1024];
    uint8_t out[4096];
    struct Case {
        const char* what;
        Bytes data;
    };
    // Each case must make Decompress return -1: no groups after the length, a length digit above 9
    // (0x0A), a count or length beyond the data, a group header of 0, and zero runs adding up to 5
    // or to 1025 bytes instead of 1024.
    const Case method1[] = {
        {"empty", {}},
        {"length only", {0x00, 0x10}},
        {"length not decimal", {0x0A, 0x10, 0xF6}},
        {"copy count beyond the data", {0x00, 0x10, 0x80, 0x00}},
        {"header 0", {0x00, 0x02, 0x00, 0x00}},
        {"zero runs do not make 1024 bytes", {0x00, 0x02, 0xFE, 0x00, 0x05}},
        {"zero run too long", {0x00, 0x10, 0xF6, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x05}},
        {"length beyond the buffers", {0x99, 0x99, 0x7F, 0x01}},
    };
    for (const Case& c : method1) EXPECT_EQ(SignMethod1_Decompress(c.data.data(), c.data.size(), bitmap), -1) << c.what;
    // The cases fail, in order, the leading 'a', the XOR check, the step count, the row limit of
    // 63, the area edge (0x18 moves the column from 0 back to -1) and a record of only three
    // bytes.
    const Case records[] = {
        {"empty", {}},
        {"wrong first byte", {'b', 1, 1, 0, 0}},
        {"bad check byte", {'a', 1, 1, 0, 0x55}},
        {"count beyond the data", {'a', 1, 1, 5, 1 ^ 1 ^ 5}},
        {"row out of range", {'a', 1, 70, 0, 1 ^ 70}},
        {"step off the area", {'a', 0, 0, 1, 0x18, 0x19}},
        {"half a stroke start", {'a', 1, 1 ^ 0}},
    };
    for (const Case& c : records) EXPECT_EQ(SignStroke_DecodeRecord(c.data.data(), c.data.size(), bitmap), -1) << c.what;
    // A trailing 0x23 has no byte after it to unescape.
    const Bytes dangling{'A', '#'};
    EXPECT_EQ(SignEscape_Decode(dangling.data(), dangling.size(), out, sizeof out), -1);
    // The last byte, 9, is larger than the 8-byte block, so it cannot be a pad count.
    const Bytes badPad{1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_EQ(SignPad_Pkcs5Length(badPad.data(), badPad.size()), -1);
    SignFrameFields f;
    const Bytes shortFrame(56, 0);
    EXPECT_EQ(SignFrame_Parse(shortFrame.data(), shortFrame.size(), &f), -1);
    // Random bytes never read outside what they are given.
    std::mt19937 rng(5);
    // 3000 inputs of 0 to 63 random bytes; the return values are ignored, because the point is
    // that no decoder reads or writes outside its buffers.
    for (int i = 0; i < 3000; ++i) {
        Bytes junk(rng() % 64);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        // Odd-numbered non-empty inputs start with 'a', so the stroke decoder gets past its first
        // check.
        if (!junk.empty() && i % 2) junk[0] = 'a';
        SignMethod1_Decompress(junk.data(), junk.size(), bitmap);
        SignStroke_DecodeRecord(junk.data(), junk.size(), bitmap);
        SignEscape_Decode(junk.data(), junk.size(), out, sizeof out);
        SignFrame_Parse(junk.data(), junk.size(), &f);
    }
}

}  // namespace
