// Touch calibration arithmetic and its file, the logo checks and copy, the
// volume screen's touch columns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "settings/logo_download.h"
#include "settings/settings_screens.h"
#include "settings/touch_calibration.h"
#include "test_root.h"

namespace {

// Raw readings of the five targets under a known affine map: screen =
// A * raw + b, inverted here by hand so the expected coefficients are the
// map's own.
struct Map {
    // Aggregate initialisation follows this declaration order, not index order, so the test's
    // Map{0.1171875, 0.002, -12.0, -0.0015, 0.0664, -8.5} sets a1, a2, a0 = -12, a4, a5, a3 =
    // -8.5.
    double a1, a2, a0, a4, a5, a3;  // sx = a0 + a1 rx + a2 ry; sy = a3 + a4 rx + a5 ry
};

// Subtracts the offsets, then solves the 2x2 system by Cramer's rule with det = a1 a5 - a2 a4, so
// the map must be invertible. For the test map, target (50, 50) gives sx = 62, sy = 58.5, det ≈
// 0.0077843, and raw ≈ (513.8, 892.6), rounded to (514, 893).
std::vector<TSCALI_Point> PointsFor(const Map& m, const int noise[5][2]) {
    const int targets[5][2] = {{50, 50}, {430, 50}, {430, 222}, {50, 222}, {240, 136}};
    std::vector<TSCALI_Point> pts;
    double det = m.a1 * m.a5 - m.a2 * m.a4;
    for (int i = 0; i < 5; ++i) {
        double sx = targets[i][0] - m.a0, sy = targets[i][1] - m.a3;
        double rx = (m.a5 * sx - m.a2 * sy) / det, ry = (-m.a4 * sx + m.a1 * sy) / det;
        // Rounding to whole raw steps already moves a target by up to half a step before the noise
        // is added. Fields are rawX, rawY, screenX, screenY.
        pts.push_back(TSCALI_Point{static_cast<int>(std::lround(rx)) + noise[i][0],
                                   static_cast<int>(std::lround(ry)) + noise[i][1], targets[i][0], targets[i][1]});
    }
    return pts;
}

// The x slope 0.1171875 is 480 / 4096: the full 12-bit range spans the 480-pixel width.
TEST(TouchCalibration, RecoversAKnownMapFromFivePoints) {
    // A 12-bit panel mounted slightly rotated: about 0.117 pixel per step.
    const Map m{0.1171875, 0.002, -12.0, -0.0015, 0.0664, -8.5};
    const int none[5][2] = {};
    const int noisy[5][2] = {{2, -1}, {-3, 2}, {1, 1}, {0, -2}, {-1, 3}};
    // Runs the same checks once on exact readings and once with a few raw steps of noise.
    for (const auto* noise : {none, noisy}) {
        auto pts = PointsFor(m, noise);
        int a[7];
        // The result is in fixed point: a[0..5] are the coefficients in index order times 65536,
        // and a[6] is that scale.
        ASSERT_EQ(TSCALI_Compute(pts.data(), a), 0);
        EXPECT_EQ(a[6], 65536);
        const double expect[6] = {m.a0, m.a1, m.a2, m.a3, m.a4, m.a5};
        // Offsets within a pixel, slopes within 1 % (noise of a few raw steps).
        EXPECT_NEAR(a[0] / 65536.0, expect[0], 1.0);
        EXPECT_NEAR(a[3] / 65536.0, expect[3], 1.0);
        // The slope tolerance 0.01 * 0.12 + 0.0005 ≈ 0.0017 is 1 % of the largest slope plus a
        // small margin.
        for (int i : {1, 2, 4, 5}) EXPECT_NEAR(a[i] / 65536.0, expect[i], 0.01 * 0.12 + 0.0005) << i;
        // Every target maps back within two pixels.
        for (const auto& p : pts) {
            // The products are taken in double, so a large coefficient times a raw reading cannot
            // exceed int range.
            double sx = (a[0] + static_cast<double>(a[1]) * p.rawX + static_cast<double>(a[2]) * p.rawY) / a[6];
            double sy = (a[3] + static_cast<double>(a[4]) * p.rawX + static_cast<double>(a[5]) * p.rawY) / a[6];
            EXPECT_NEAR(sx, p.screenX, 2.0);
            EXPECT_NEAR(sy, p.screenY, 2.0);
        }
    }
}

// In one set every reading is the same spot. In the other, rawX always equals rawY, so x and y
// cannot be told apart. Neither spans the screen, and each must give -1.
TEST(TouchCalibration, RefusesPointsThatDoNotSpanTheScreen) {
    const TSCALI_Point same[5] = {{2000, 2000, 50, 50}, {2000, 2000, 430, 50}, {2000, 2000, 430, 222},
                                  {2000, 2000, 50, 222}, {2000, 2000, 240, 136}};
    const TSCALI_Point line[5] = {{100, 100, 50, 50}, {200, 200, 430, 50}, {300, 300, 430, 222},
                                  {400, 400, 50, 222}, {500, 500, 240, 136}};
    int a[7];
    EXPECT_EQ(TSCALI_Compute(same, a), -1);
    EXPECT_EQ(TSCALI_Compute(line, a), -1);
}

// An even count averages the two middle values of the sorted data: {2, 4, 8, 10} gives (4 + 8) / 2
// = 6.
TEST(TouchCalibration, MedianOfOddAndEvenCounts) {
    int odd[] = {9, 1, 5};
    int even[] = {10, 2, 8, 4};
    int one[] = {7};
    EXPECT_EQ(TSCALI_Median(odd, 3), 5);
    EXPECT_EQ(TSCALI_Median(even, 4), 6);
    EXPECT_EQ(TSCALI_Median(one, 1), 7);
}

TEST(TouchCalibration, PointercalIsOneLineInTslibOrder) {
    TestRoot();
    ::mkdir((TestRoot() + "/etc").c_str(), 0755);
    const int a[7] = {-786432, 7680, 131, -557056, -98, 4351, 65536};
    ASSERT_EQ(TSCALI_WritePointercal(a), 0);
    // The file holds a1 a2 a0 a4 a5 a3, the scale, then the screen size 480 272. That is, indices
    // 1, 2, 0, 4, 5, 3, 6 of the array.
    EXPECT_EQ(ReadRealFile(TestRoot() + "/etc/pointercal"), "7680 131 -786432 -98 4351 -557056 65536 480 272");
    const int b[7] = {1, 2, 3, 4, 5, 6, 65536};
    ASSERT_EQ(TSCALI_WritePointercal(b), 0);  // a rewrite replaces the whole line
    EXPECT_EQ(ReadRealFile(TestRoot() + "/etc/pointercal"), "2 3 1 5 6 4 65536 480 272");
}

// ---- logo ------------------------------------------------------------------

std::string Bmp(int width, int height, int bits, size_t cut = 0, uint32_t offset = 54) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header. put32 stores
    // little-endian.
    std::string f(54, '\0');
    auto put32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    // Ignores row padding. It matches the real size at width 480, since 1440 bytes is a multiple
    // of 4.
    size_t pixels = static_cast<size_t>(std::abs(width)) * 3 * static_cast<size_t>(std::abs(height));
    put32(2, static_cast<uint32_t>(54 + pixels));
    // An offset such as 0x7FFFFFF0 points far past the end of the file, so the pixels cannot be
    // read.
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    f[26] = 1;
    f[28] = static_cast<char>(bits);
    f += std::string(pixels, '\x40');
    // Dropping trailing bytes leaves a header that promises more pixels than the file holds.
    if (cut) f.resize(f.size() - cut);
    return f;
}

// Each case must give both the return code and the exact message. A top-down (negative height)
// image is refused, and a 0 x 0 image is reported by its width first.
TEST(LogoDownload, ChecksTheHeaderAndThatThePixelsAreThere) {
    const std::string dir = TestRoot() + "/logos";
    ::mkdir(dir.c_str(), 0755);
    struct Case {
        const char* name;
        std::string content;
        int rc;
        const char* message;
    } cases[] = {
        {"good.bmp", Bmp(480, 272, 24), 0, "이미지 정보 : 480 x 272, 24 Bit"},
        {"depth16.bmp", Bmp(480, 272, 16), -1, "이미지 색 깊이가 다름(16)"},
        {"wide.bmp", Bmp(640, 272, 24), -1, "이미지 넓이가 다름(640)"},
        {"topdown.bmp", Bmp(480, -272, 24), -1, "이미지 높이가 다름(-272)"},
        {"zero.bmp", Bmp(0, 0, 24), -1, "이미지 넓이가 다름(0)"},
        {"notbmp.bmp", std::string("GIF89a") + std::string(60, 'x'), -1, "BMP 파일 아님"},
        {"short.bmp", std::string("BM") + std::string(20, '\0'), -1, "로고 이미지 파일 읽기 실패"},
        {"cut.bmp", Bmp(480, 272, 24, 1000), -1, "로고 이미지 파일 읽기 실패"},
        {"offset.bmp", Bmp(480, 272, 24, 0, 0x7FFFFFF0u), -1, "로고 이미지 파일 읽기 실패"},
        {"empty.bmp", "", -1, "로고 이미지 파일 읽기 실패"},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        WriteRealFile(path, c.content);
        // The same 96-byte buffer is used for every message. The expected texts fit in it.
        char msg[96];
        int w, h, bits;
        EXPECT_EQ(LogoDown_CheckFile(path.c_str(), msg, sizeof msg, &w, &h, &bits), c.rc) << c.name;
        EXPECT_STREQ(msg, c.message) << c.name;
    }
    // Things named like a logo that are not files: never opened for reading
    // as one (a FIFO would block the search thread).
    const std::string fifo = dir + "/fifo.bmp";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The folder itself, a FIFO and a missing path all get the open-failure message, not the
    // read-failure one.
    for (const std::string& path : {dir, fifo, dir + "/missing.bmp"}) {
        char msg[96];
        int w, h, bits;
        EXPECT_EQ(LogoDown_CheckFile(path.c_str(), msg, sizeof msg, &w, &h, &bits), -1) << path;
        EXPECT_STREQ(msg, "로고 이미지 파일 열기 실패") << path;
    }
}

// The first copy must leave the target byte-for-byte equal to the source.
TEST(LogoDownload, CopyReplacesTheLogoWholeOrNotAtAll) {
    const std::string idle = TestRoot() + "/kvlpro/SKIN/VNQ/IDLE";
    ASSERT_EQ(PLAT_MakeDir("/kvlpro/SKIN/VNQ/IDLE", true), 0);
    const std::string logo = idle + "/BGR_DOWN.BMP";
    WriteRealFile(logo, "old logo");
    const std::string source = TestRoot() + "/new.bmp";
    const std::string content = Bmp(480, 272, 24);
    WriteRealFile(source, content);
    char msg[96] = {};
    ASSERT_EQ(LogoDown_CopyFile(source.c_str(), msg, sizeof msg), 0) << msg;
    EXPECT_EQ(ReadRealFile(logo), content);

    // A target folder that cannot be written: the message, the logo kept,
    // no temporary file left.
    WriteRealFile(logo, "old logo");
    ASSERT_EQ(::chmod(idle.c_str(), 0555), 0);
    if (::access(idle.c_str(), W_OK) != 0) {  // root ignores the mode
        EXPECT_EQ(LogoDown_CopyFile(source.c_str(), msg, sizeof msg), -1);
        EXPECT_STREQ(msg, "저장할 이미지 파일 열기 실패");
        EXPECT_EQ(ReadRealFile(logo), "old logo");
    }
    ::chmod(idle.c_str(), 0755);
    // A source that cannot be read whole (a folder).
    EXPECT_EQ(LogoDown_CopyFile((TestRoot() + "/kvlpro").c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(ReadRealFile(logo), "old logo");
    // No leftover "<logo>.new" may remain after a failed copy.
    EXPECT_NE(::access((logo + ".new").c_str(), F_OK), 0);
}

// Each column has a band of heights. Outside the band the level is -1, and the top slice gives the
// highest level (9, or 5 for column 2). Column 3 has no band, so every height there gives -1.
TEST(VolumeScreen, TouchColumnsMapHeightsToLevels) {
    struct Case {
        int column, y, level;
    } cases[] = {
        {0, 30, 9}, {0, 55, 9}, {0, 56, 8}, {0, 222, 0}, {0, 249, 0}, {0, 250, -1}, {0, 29, -1},
        {1, 10, 9}, {1, 34, 9}, {1, 35, 8}, {1, 202, 0}, {1, 229, 0}, {1, 230, -1},
        {2, 20, 5}, {2, 51, 5}, {2, 52, 4}, {2, 173, 0}, {2, 203, 0}, {2, 204, -1}, {3, 100, -1},
    };
    // Each failure prints the column and the height.
    for (const Case& c : cases) EXPECT_EQ(CFG_VolumeLevelAt(c.column, c.y), c.level) << c.column << " " << c.y;
}

}  // namespace
