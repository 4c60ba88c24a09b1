// The resource file: line parsing, known pairs, the shared 650/690 records
// and malformed lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_root.h"
#include "ui_resource.h"

namespace {

struct ResourceFixture : ::testing::Test {
    static std::string root;
    static void SetUpTestSuite() { root = MakeTestRoot("ui_resource"); }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void SetUp() override { RES_Clear(); }
    // Writes the file and loads it by its unit path.
    void Load(const std::string& text) {
        std::ofstream(root + "/kvlpro/skin.txt", std::ios::binary) << text;
        RES_LoadFile("/kvlpro/skin.txt");
    }
};
std::string ResourceFixture::root;

TEST_F(ResourceFixture, ALineFillsItsRecord) {
    Load("10,150,7,/kvlpro/SKIN/VNQ/IDLE/SET_N.BMP,,400,220,70,40\n");
    const UI_LayoutItem* r = RES_GetItem(10, 150);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->screen, 10);
    EXPECT_EQ(r->item, 150);
    EXPECT_EQ(r->id, 7);
    EXPECT_STREQ(r->image1, "/kvlpro/SKIN/VNQ/IDLE/SET_N.BMP");
    EXPECT_STREQ(r->image2, "");
    EXPECT_EQ(r->x, 400);
    EXPECT_EQ(r->y, 220);
    EXPECT_EQ(r->w, 70);
    EXPECT_EQ(r->h, 40);
}

TEST_F(ResourceFixture, CommentsEmptyLinesAndLineEndsChangeNothing) {
    Load("10,0,1,a.bmp,b.bmp,1,2,3,4\r\n"
         "\n"
         "# 10,1,9,x,x,9,9,9,9\n"
         "\r\n"
         "10,1,2, c.bmp ,d.bmp, 5,-6,+7,8px");  // no line end on the last line
    EXPECT_EQ(RES_GetItem(10, 0)->h, 4);
    EXPECT_STREQ(RES_GetItem(10, 0)->image2, "b.bmp") << "CR LF removed";
    const UI_LayoutItem* r = RES_GetItem(10, 1);
    EXPECT_EQ(r->id, 2);
    EXPECT_STREQ(r->image1, " c.bmp ") << "blanks belong to a text field";
    EXPECT_EQ(r->x, 5);
    EXPECT_EQ(r->y, -6);
    EXPECT_EQ(r->w, 7);
    EXPECT_EQ(r->h, 8) << "characters after the digits are ignored";
}

TEST_F(ResourceFixture, SharedRecordsOf650And690) {
    Load("650,0,1,a,,1,1,1,1\n690,0,2,b,,2,2,2,2\n");
    EXPECT_EQ(RES_GetItem(650, 0)->id, 1);
    EXPECT_EQ(RES_GetItem(690, 0)->id, 2) << "650 then 690: each keeps its own";
    RES_Clear();
    Load("690,0,2,b,,2,2,2,2\n650,0,1,a,,1,1,1,1\n");
    EXPECT_EQ(RES_GetItem(690, 0)->id, 1) << "690 then 650: 690 gets 650's values";
    EXPECT_EQ(RES_GetItem(690, 0)->screen, 690);
    RES_Clear();
    Load("650,101,3,a,,1,1,1,1\n650,900,4,a,,1,1,1,1\n");
    EXPECT_EQ(RES_GetItem(690, 101)->id, 3);
    EXPECT_EQ(RES_GetItem(690, 900)->id, 4);
    Load("690,900,5,a,,1,1,1,1\n");
    EXPECT_EQ(RES_GetItem(650, 900)->id, 5) << "650/900 and 690/900 are one record";
    EXPECT_EQ(RES_GetItem(650, 101)->id, 3) << "a line for 690/101 does not exist in 650";
}

TEST_F(ResourceFixture, UnknownPairsAreIgnored) {
    Load("999,0,1,a,,1,1,1,1\n10,2,1,a,,1,1,1,1\n690,102,1,a,,1,1,1,1\n");
    EXPECT_EQ(RES_GetItem(999, 0), nullptr);
    EXPECT_EQ(RES_GetItem(10, 2), nullptr);
    EXPECT_EQ(RES_GetItem(690, 102), nullptr);
    // Range ends are included; a later line replaces an earlier one.
    Load("220,410,1,a,,1,1,1,1\n220,420,2,a,,1,1,1,1\n220,420,3,a,,1,1,1,1\n");
    EXPECT_EQ(RES_GetItem(220, 410)->id, 1);
    EXPECT_EQ(RES_GetItem(220, 420)->id, 3);
}

TEST_F(ResourceFixture, MalformedLinesAreSkippedWhole) {
    const std::string longPath(100, 'p');
    const std::string overlong = "10,150,1,/" + std::string(1100, 'x') + ",,1,2,3,4";
    Load("10,0,5,a,b,1,2\n"                                   // fewer than nine fields
         "10,1,6," + longPath + ",,1,2,3,4,extra,fields\n" +  // long path cut, extra fields ignored
         overlong + "\n"                                      // longer than a line may be
         "10,110,7,a,,9999,9999,0,0\n");
    EXPECT_EQ(RES_GetItem(10, 0)->id, 0) << "a short line leaves the record zero";
    const UI_LayoutItem* r = RES_GetItem(10, 1);
    EXPECT_EQ(std::string(r->image1), longPath.substr(0, 63));
    EXPECT_EQ(r->h, 4);
    EXPECT_EQ(RES_GetItem(10, 150)->id, 0) << "the overlong line and its tail are skipped";
    EXPECT_EQ(RES_GetItem(10, 110)->id, 7) << "the line after it is read";
    EXPECT_FALSE(RES_IsPresent(RES_GetItem(10, 110)));
    EXPECT_TRUE(RES_IsPresent(RES_GetItem(10, 1)));
}

TEST_F(ResourceFixture, MissingFileIsCreatedEmpty) {
    const std::string path = root + "/kvlpro/none.txt";
    std::remove(path.c_str());
    RES_LoadFile("/kvlpro/none.txt");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(RES_GetItem(10, 150)->x, 0);
}

}  // namespace
