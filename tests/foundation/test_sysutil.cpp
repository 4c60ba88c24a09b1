// Devices, files and text: lamps, backlight, clock, file helpers, directory
// listing, EUC-KR conversion and the small text helpers.
#include "sys_util.h"
#include "platform.h"
#include "test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestRoot();
        SYS_DeviceStart();
    }
    static void TearDownTestSuite() { SYS_DeviceStop(); }
    static std::string Lamps() { return ReadRealFile(TestRoot() + "/run/lamps"); }
};

TEST_F(Devices, LampPatternsBySelectMask) {
    struct { int mask; const char* lamps; } cases[] = {
        {1, "2=1\n3=0\n4=0\n5=0\n"}, {2, "2=0\n3=1\n4=0\n5=0\n"}, {4, "2=0\n3=0\n4=1\n5=0\n"},
        {8, "2=0\n3=0\n4=0\n5=1\n"}, {0, "2=0\n3=0\n4=0\n5=0\n"}, {3, "2=0\n3=0\n4=0\n5=0\n"},
    };
    LED_Set(6, 1);
    for (const auto& c : cases) {
        LED_Select(c.mask);
        // Lamp 6 is not part of the pattern and keeps its state.
        EXPECT_EQ(Lamps(), std::string(c.lamps) + "6=1\n") << "mask " << c.mask;
    }
    LED_Set(6, 0);
    LED_Set(7, 1);  // no such lamp
    LED_Set(1, 1);
    EXPECT_EQ(Lamps(), "2=0\n3=0\n4=0\n5=0\n6=0\n");
}

TEST_F(Devices, BacklightLevelsAreClampedToTheTable) {
    struct { int level, value; } cases[] = {{0, 25}, {-3, 25}, {1, 25}, {2, 55}, {5, 130}, {10, 255}, {12, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(SYS_SetBacklight(c.level), c.value) << c.level;
        EXPECT_EQ(ReadRealFile(TestRoot() + "/run/backlight"), std::to_string(c.value) + "\n");
    }
}

TEST_F(Devices, ClockSetThenReadRoundTrips) {
    // Up to two seconds may pass between set and read. The clock runs past
    // 19 January 2038 03:14:07 UTC, where a 32-bit time_t ends.
    struct { const char* set; const char* next[2]; } cases[] = {
        {"20240229235958", {"20240229235959", "20240301000000"}},
        {"20380119031406", {"20380119031407", "20380119031408"}},
        {"20380119031410", {"20380119031411", "20380119031412"}},
        {"20991231235958", {"20991231235959", "21000101000000"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SYS_SetClock(c.set), 0) << c.set;
        char text[15] = {};
        ASSERT_EQ(SYS_ReadClock(text), 0);
        std::string t(text);
        EXPECT_TRUE(t == c.set || t == c.next[0] || t == c.next[1]) << c.set << " read back as " << t;
    }
    for (const char* bad : {"2024", "2024022923595x", "20241329235958", ""})
        EXPECT_EQ(SYS_SetClock(bad), -1) << bad;
}

TEST_F(Devices, MissingClockDeviceReportsAndLeavesTheTextAlone) {
    std::string rtc = TestRoot() + "/dev/rtc0";
    std::remove(rtc.c_str());
    char text[15] = "untouched";
    testing::internal::CaptureStdout();
    EXPECT_EQ(SYS_ReadClock(text), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "g_hRtc Error !!\nRTC Loc_RtcOpen Error!!\n");
    EXPECT_STREQ(text, "untouched");
    WriteRealFile(rtc, "");
}

TEST(DevicesMissing, NoIoDeviceMeansLampsDoNothing) {
    // Run in a fresh process state: close what the fixture opened.
    TestRoot();
    std::string kvlio = TestRoot() + "/dev/kvlio";
    std::remove(kvlio.c_str());
    std::remove((TestRoot() + "/run/lamps").c_str());
    testing::internal::CaptureStdout();
    SYS_DeviceStart();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "open /dev/kvlio error!\n");
    LED_Select(1);
    struct stat st{};
    EXPECT_NE(::stat((TestRoot() + "/run/lamps").c_str(), &st), 0);
    testing::internal::CaptureStdout();
    SYS_DeviceStop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "step --- 4-1\nstep --- 4-2\n");
    WriteRealFile(kvlio, "");
}

TEST(Files, ReadLineStripsLineEndsAndReportsTheEnd) {
    std::string longLine(2000, 'x');
    std::string nul("nul\0byte\n", 9);
    WriteRealFile(TestRoot() + "/kvlpro/lines.txt", "abc\r\n\r\nlf only\n" + longLine + "\n" + nul + "last");
    SYS_FilePtr f(SYS_FileOpenRead("/kvlpro/lines.txt"));
    ASSERT_TRUE(f);
    char buf[2048];
    struct { int result; std::string text; } expected[] = {
        {3, "abc"}, {0, ""}, {7, "lf only"},
        {1023, std::string(1023, 'x')},  // the rest of an over-long line is skipped
        {3, "nul"}, {4, "last"}, {-1, ""},
    };
    for (const auto& e : expected) {
        int r = SYS_FileReadLine(f.get(), buf, sizeof buf);
        EXPECT_EQ(r, e.result);
        if (r >= 0) {
            EXPECT_EQ(std::string(buf), e.text);
        }
    }
    // A small buffer gets the start of the line, terminated.
    SYS_FileSeek(f.get(), 0, SEEK_SET);
    char small[3];
    EXPECT_EQ(SYS_FileReadLine(f.get(), small, sizeof small), 2);
    EXPECT_STREQ(small, "ab");
}

TEST(Files, WriteLinesCloseSizeAndRemove) {
    SYS_File* f = SYS_FileCreateOpen("/kvlpro/out.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SYS_FileWriteLine(f, "KEY = 1"), 0);
    EXPECT_EQ(SYS_FileWriteLineLF(f, "B"), 0);
    EXPECT_EQ(SYS_FileWrite(f, "xyz", 3), 3u);
    EXPECT_EQ(SYS_FileClose(f), 0);
    EXPECT_EQ(ReadRealFile(TestRoot() + "/kvlpro/out.txt"), "KEY = 1\r\nB\nxyz");
    int64_t size = -1;
    EXPECT_EQ(SYS_FileSize("/kvlpro/out.txt", &size), 1);
    EXPECT_EQ(size, 14);
    // Past 4 GiB (a sparse file): the whole size, also on the 32-bit unit.
    {
        const std::string big = TestRoot() + "/kvlpro/big.bin";
        FILE* fp = std::fopen(big.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(fp), INT64_C(5) << 30), 0);
        std::fclose(fp);
        EXPECT_EQ(SYS_FileSize("/kvlpro/big.bin", &size), 1);
        EXPECT_EQ(size, INT64_C(5) << 30);
        SYS_FilePtr g(SYS_FileOpenRead("/kvlpro/big.bin"));
        ASSERT_TRUE(g);
        EXPECT_EQ(SYS_FileSeek(g.get(), (INT64_C(5) << 30) - 1, SEEK_SET), 0);
        char last = 'x';
        EXPECT_EQ(SYS_FileRead(g.get(), &last, 1), 1u);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(SYS_FileRemove("/kvlpro/big.bin"), 0);
    }
    EXPECT_EQ(SYS_FileExists("/kvlpro/out.txt"), 1);
    EXPECT_EQ(SYS_FileRemove("/kvlpro/out.txt"), 0);
    EXPECT_EQ(SYS_FileExists("/kvlpro/out.txt"), 0);
    EXPECT_EQ(SYS_FileSize("/kvlpro/out.txt", &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(SYS_FileOpenUpdate("/kvlpro/out.txt"), nullptr);
    EXPECT_EQ(SYS_DirExists("/kvlpro"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SYS_FileCreateOpen("/kvlpro/no/such/dir.txt"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SYS_FileCreateOpen Error [/kvlpro/no/such/dir.txt]\n");
}

TEST(Files, DirectoryListLooksAtTheFirstTenEntriesOnly) {
    PLAT_MakeDir("/kvlpro/AD1", false);
    for (const char* n : {"a.jpg", "b.jpg", "c.png"}) WriteRealFile(TestRoot() + "/kvlpro/AD1/" + n, "x");
    PLAT_MakeDir("/kvlpro/AD1/d.jpg", false);  // a folder is not listed
    SYS_DirList list{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SYS_GetDirectoryList(&list, "/kvlpro/AD1", ".jpg"), -2);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(list.count, 2);
    std::string both = std::string(list.path[0]) + " " + list.path[1];
    EXPECT_TRUE(both == "/kvlpro/AD1/a.jpg /kvlpro/AD1/b.jpg" || both == "/kvlpro/AD1/b.jpg /kvlpro/AD1/a.jpg") << both;
    EXPECT_NE(out.find("SYS_GetDirectoryList(844): szFilename(0) = /kvlpro/AD1/"), std::string::npos) << out;

    PLAT_MakeDir("/kvlpro/AD2", false);
    for (int i = 0; i < 12; ++i) WriteRealFile(TestRoot() + "/kvlpro/AD2/" + std::to_string(i) + ".jpg", "x");
    SYS_DirList many{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SYS_GetDirectoryList(&many, "/kvlpro/AD2", "jpg"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(many.count, 8);  // ten entries examined, "." and ".." among them
    EXPECT_EQ(SYS_GetDirectoryList(&many, "/kvlpro/none", "jpg"), -1);
}

TEST(Text, EucKrToUtf8AndBack) {
    SYS_DeviceStart();
    const char euc[] = "\xB0\xA1";
    char out[16];
    EXPECT_EQ(__ConvertCharEncode("EUC-KR", "UTF-8", euc, 2, out, sizeof out), 3);
    EXPECT_EQ(std::string(out), "\xEA\xB0\x80");  // U+AC00
    char back[16];
    EXPECT_EQ(__ConvertCharEncode("UTF-8", "EUC-KR", out, 3, back, sizeof back), 2);
    EXPECT_EQ(std::string(back), euc);
    // The result is cut to the output size.
    char two[2];
    EXPECT_EQ(__ConvertCharEncode("EUC-KR", "UTF-8", euc, 2, two, sizeof two), 2);
    EXPECT_EQ(std::string(two, 2), "\xEA\xB0");
    // An invalid sequence leaves the output untouched.
    char keep[8] = "keep";
    EXPECT_EQ(__ConvertCharEncode("UTF-8", "EUC-KR", "\xFF\xFE", 2, keep, sizeof keep), -2);
    EXPECT_STREQ(keep, "keep");
    EXPECT_EQ(__ConvertCharEncode("EUC-KR", "UTF-8", nullptr, 2, out, sizeof out), 0);
    SYS_DeviceStop();
}

TEST(Text, ConverterCacheHoldsFourPairs) {
    testing::internal::CaptureStdout();
    SYS_DeviceStart();  // opens two pairs
    testing::internal::GetCapturedStdout();
    char out[16];
    EXPECT_EQ(__ConvertCharEncode("ISO-8859-1", "UTF-8", "A", 1, out, sizeof out), 1);
    EXPECT_EQ(__ConvertCharEncode("UTF-8", "UTF-16LE", "A", 1, out, sizeof out), 2);
    EXPECT_EQ(__ConvertCharEncode("UTF-8", "ASCII", "A", 1, out, sizeof out), -1);  // no free entry
    testing::internal::CaptureStdout();
    EXPECT_EQ(__ConvertCharEncode("NO-SUCH-SET", "UTF-8", "A", 1, out, sizeof out), -1);
    testing::internal::GetCapturedStdout();
    SYS_DeviceStop();
    testing::internal::CaptureStdout();
    SYS_DeviceStart();  // a stop empties the cache
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(__ConvertCharEncode("UTF-8", "ASCII", "A", 1, out, sizeof out), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(__ConvertCharEncode("NO-SUCH-SET", "UTF-8", "A", 1, out, sizeof out), -1);
    std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.rfind("iconv_open(UTF-8,NO-SUCH-SET) error(22) : ", 0), 0u) << msg;
    SYS_DeviceStop();
}

TEST(Text, EucKrSafeCopyNeverSplitsAPair) {
    const char text[] = "\xB0\xA1\x41";
    struct { int n, count; const char* out; } cases[] = {
        {0, 0, ""}, {1, 0, ""}, {2, 2, "\xB0\xA1"}, {3, 3, "\xB0\xA1\x41"}, {9, 3, "\xB0\xA1\x41"}};
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(SYS_CopyEucKr(out, text, c.n), c.count) << c.n;
        EXPECT_STREQ(out, c.out) << c.n;
    }
}

TEST(Text, PaddedNumberDecimalFieldAndDelimitedCopy) {
    struct { long value; char fill; int width; const char* out; } pads[] = {
        {-42, '0', 6, "000-42"}, {42, ' ', 5, "   42"}, {12345, '0', 3, "12345"}, {0, '0', 2, "00"},
        // The most negative long: 32 bits on the unit, 64 on a PC.
        {LONG_MIN, '0', 1, LONG_MIN == INT32_MIN ? "-2147483648" : "-9223372036854775808"},
        {LONG_MAX, ' ', 12, LONG_MAX == INT32_MAX ? "  2147483647" : "9223372036854775807"},
    };
    for (const auto& p : pads) {
        char out[32];
        EXPECT_EQ(SYS_PadNumber(p.value, p.fill, p.width, out), static_cast<int>(std::strlen(p.out)));
        EXPECT_STREQ(out, p.out);
    }
    EXPECT_EQ(SYS_DecimalField(4, "20241231"), 2024);
    EXPECT_EQ(SYS_DecimalField(2, "0512"), 5);
    EXPECT_EQ(SYS_DecimalField(6, "12"), 12);  // shorter text: no read past its end
    const char fields[] = "AB\x1C" "CDEFG\x1C";
    char out[8];
    const char* next = nullptr;
    EXPECT_EQ(SYS_CopyToDelimiter(out, fields, 5, '\x1C', &next), 2);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(next, fields + 3);
    EXPECT_EQ(SYS_CopyToDelimiter(out, next, 3, '\x1C', &next), 3);  // cut at n
    EXPECT_STREQ(out, "CDE");
    EXPECT_EQ(next, fields + 6);
}

TEST(Text, HexDumpRows) {
    testing::internal::CaptureStdout();
    SYS_HexDump(3, reinterpret_cast<const unsigned char*>("ABC"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  0123456789ABCDEF"), std::string::npos);
    std::string row = "\x1b[33m00000000  \x1b[0m\x1b[36m41 42 43 " + std::string(13 * 3, ' ') + " ABC\x1b[0m\n";
    EXPECT_NE(out.find(row), std::string::npos) << out;
    EXPECT_NE(out.find("\nTotal Bytes : 3\n"), std::string::npos);
}

}  // namespace
