// Byte, text and buffer helpers: conversions, checksums, the byte cursor and
// the RANMAR generator against the published check values.
#include "util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Conversions, HexTextBothWays) {
    char hex[5] = {};
    const uint8_t in[] = {0x0A, 0xFF};
    UTIL_BytesToHex(in, 2, hex);
    EXPECT_STREQ(hex, "0AFF");

    struct { const char* text; int result; Bytes bytes; } cases[] = {
        {"ABC", 2, {0xAB, 0xC0}}, {"0aff", 2, {0x0A, 0xFF}}, {"", 0, {}}, {"1G", -1, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        int len = static_cast<int>(std::string(c.text).size());
        EXPECT_EQ(UTIL_HexToBytes(c.text, len, out), c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(Bytes(out, out + c.result), c.bytes) << c.text;
        }
    }
}

TEST(Conversions, BcdDigitsAndNumbersInText) {
    const uint8_t bcd[] = {0x20, 0x24, 0x12, 0x31};
    EXPECT_EQ(UTIL_BcdToInt(bcd, 4), 20241231);

    uint8_t nib[4];
    UTIL_DigitsToNibbles("123", 3, 4, nib);
    EXPECT_EQ(Bytes(nib, nib + 4), (Bytes{0x12, 0x3F, 0xFF, 0xFF}));
    UTIL_DigitsToNibbles("123456", 6, 2, nib);  // digits beyond the output are dropped
    EXPECT_EQ(Bytes(nib, nib + 2), (Bytes{0x12, 0x34}));

    struct { int n; const char* text; long value; } nums[] = {
        {6, "ab12c3", 12}, {3, "ab12c3", 1}, {3, "xyz", 0}, {10, "0042", 42}, {2, "", 0}};
    for (const auto& c : nums) EXPECT_EQ(UTIL_NumberInText(c.n, c.text), c.value) << c.text << " " << c.n;

    char out[16];
    EXPECT_EQ(UTIL_TrimRight("KIM   ", 6, out), 3);
    EXPECT_STREQ(out, "KIM");
    EXPECT_EQ(UTIL_TrimRight("      ", 6, out), 0);
    EXPECT_STREQ(out, "");
}

TEST(Checksums, ExclusiveOr) {
    const uint8_t frame[] = {0x00, 0x04, 0xBB, 0x01, 0x02, 0x03};
    EXPECT_EQ(UTIL_XorChecksum(frame, 6), 0xBF);
    const uint8_t a[8] = {0xFF, 0, 1, 2, 3, 4, 5, 6}, b[8] = {0x0F, 0, 1, 0, 0, 0, 0, 0xFF};
    uint8_t x[8];
    UTIL_Xor8(a, b, x);
    EXPECT_EQ(Bytes(x, x + 8), (Bytes{0xF0, 0, 0, 2, 3, 4, 5, 0xF9}));
}

TEST(ByteCursor, BlockReadsAdvanceTheBaseNotTheIndex) {
    uint8_t buf[16] = {};
    CUR_Set(buf);
    CUR_PutByte(0x02);
    const uint8_t src[] = {0xA1, 0xA2};
    CUR_PutBytes(src, 2);
    CUR_PutBytes(nullptr, 5);
    CUR_PutBytes(src, 0);
    CUR_PutRepeat(0x20, 3);
    EXPECT_EQ(CUR_Length(), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x02, 0xA1, 0xA2, 0x20, 0x20, 0x20}));

    uint8_t msg[] = {1, 2, 3, 4, 5, 6, 7, 8};
    CUR_Set(msg);
    EXPECT_EQ(CUR_GetByte(), 1);
    EXPECT_EQ(CUR_GetByte(), 2);
    uint8_t block[3];
    CUR_GetBytes(block, 3);  // from base + index: 3 4 5
    EXPECT_EQ(Bytes(block, block + 3), (Bytes{3, 4, 5}));
    CUR_GetBytes(block, 3);  // the base moved by 3: 6 7 8
    EXPECT_EQ(Bytes(block, block + 3), (Bytes{6, 7, 8}));
    EXPECT_EQ(CUR_Length(), 2);
}

TEST(Ranmar, ZeroBeforeSeedingThenThePublishedSequence) {
    uint8_t before[8];
    RANMAR_Fill(before, 8);
    EXPECT_EQ(Bytes(before, before + 8), Bytes(8, 0));

    // F. James' check: seeds 1802 and 9373, after 20000 numbers the next six
    // times 4096 * 4096 are these integers.
    ASSERT_EQ(RANMAR_Seed(1802, 9373), 0);
    for (int i = 0; i < 20000; ++i) RANMAR_Uniform();
    const double expected[] = {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0};
    for (double e : expected) EXPECT_EQ(static_cast<double>(RANMAR_Uniform()) * 4096.0 * 4096.0, e);
    // Output bytes are the low 8 bits of u * 2^24.
    ASSERT_EQ(RANMAR_Seed(1802, 9373), 0);
    for (int i = 0; i < 20000; ++i) RANMAR_Uniform();
    EXPECT_EQ(RANMAR_Byte(), 6533892 & 0xFF);
    EXPECT_EQ(RANMAR_Byte(), 14220222 & 0xFF);

    EXPECT_EQ(RANMAR_Seed(31329, 0), -1);
    EXPECT_EQ(RANMAR_Seed(0, 30080), -1);
}

TEST(Ranmar, SeedingFromTicksGivesVaryingBytes) {
    RANMAR_Init(0);
    uint8_t out[64];
    RANMAR_Fill(out, sizeof out);
    int distinct = 0;
    for (int i = 1; i < 64; ++i) distinct += out[i] != out[0];
    EXPECT_GT(distinct, 40);
}

}  // namespace
