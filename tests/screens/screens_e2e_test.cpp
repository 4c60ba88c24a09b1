// The customer screens end to end: the program under nuva-run, the POS
// sending its questions, a finger answering them, the answers on the line.
// Expected answers are written out byte for byte; every screen reached here
// leaves its picture in build/<cfg>/screens/.
#include <gtest/gtest.h>

#include <memory>

#include "screen_harness.h"

using namespace screens;

namespace {

constexpr uint8_t FS = 0x1C;

// The skin's own pictures, as the unit's root holds them.
std::string SkinPicture(const ScreenUnit& unit, const std::string& unitPath) { return unit.root() + unitPath; }

// Bitwise CRC-16/UMTS (poly 0x8005, init 0), written here from its
// definition so that a codec fault cannot hide behind the same codec.
uint16_t CrcUmts(const Bytes& b, size_t from, size_t to) {
    uint16_t crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint16_t>(b[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Centre of a layout rectangle.
struct Spot {
    int x, y;
};
Spot Centre(int x, int y, int w, int h) { return Spot{x + w / 2, y + h / 2}; }

// ---- idle screen -------------------------------------------------------------------

TEST(IdleScreenE2E, ShowsOurBackgroundAndTheNoticeOnlyForAShortProductNumber) {
    const Rgb red{255, 0, 0};
    {
        ScreenUnit unit("idle", {}, {{"PRODUCTNUMBER", "1234567890"}});
        ASSERT_TRUE(unit.Up()) << unit.Log();
        ASSERT_TRUE(unit.InstallPublicKey()) << unit.Log();
        const ScreenShot bg = LoadPicture(SkinPicture(unit, "/kvlpro/SKIN/VNQ/IDLE/BGR_UP.BMP"));
        ASSERT_TRUE(bg.ok());
        // Everything above the button row is the background of item 10/0.
        const ScreenShot s = unit.WaitScreen([&](const ScreenShot& s) { return s.Same(bg, 0, 0, 480, 200) > 0.98; },
                                             10000, "IDLE_Window");
        EXPECT_GT(s.Same(bg, 0, 0, 480, 200), 0.98);
        EXPECT_EQ(s.Count(125, 200, 232, 40, red, 40), 0) << "no notice for ten characters";
        // The settings button of item 10/150 is drawn.
        const ScreenShot gear = LoadPicture(SkinPicture(unit, "/kvlpro/SKIN/VNQ/IDLE/SET_N.BMP"));
        ASSERT_TRUE(gear.ok());
        int same = 0;
        for (int y = 0; y < 42; ++y)
            for (int x = 0; x < 42; ++x) same += s.At(430 + x, 222 + y).Near(gear.At(x, y));
        EXPECT_GT(same, 42 * 42 * 9 / 10);
        // USERF 0: the module's contactless reader is switched off (0xC4 "F").
        const std::string log = unit.Log();
        EXPECT_NE(log.find("<- frame C4 id=00 len=1 crc=ok data=46"), std::string::npos);
        EXPECT_EQ(log.find("<- frame C4 id=00 len=1 crc=ok data=45"), std::string::npos);
    }
    {
        ScreenUnit unit("idle-sn", {}, {{"PRODUCTNUMBER", "123456789"}});
        ASSERT_TRUE(unit.Up()) << unit.Log();
        ASSERT_TRUE(unit.InstallPublicKey()) << unit.Log();
        const ScreenShot s = unit.WaitScreen(
            [&](const ScreenShot& s) { return s.Count(125, 200, 232, 40, red, 40) > 50; }, 10000,
            "IDLE_Window-sn-download-notice");
        EXPECT_GT(s.Count(125, 200, 232, 40, red, 40), 50) << "the red notice for nine characters";
    }
}

TEST(IdleScreenE2E, HipassRowAndReaderOnWithUseHipassAndUseRf) {
    ScreenUnit unit("idle-hipass", {{"USEHIPASS", "1"}, {"USERF", "1"}}, {{"PRODUCTNUMBER", "1234567890"}});
    ASSERT_TRUE(unit.Up()) << unit.Log();
    ASSERT_TRUE(unit.InstallPublicKey()) << unit.Log();
    const ScreenShot plate = LoadPicture(SkinPicture(unit, "/kvlpro/SKIN/VNQ/IDLE/HP_BAL_N.BMP"));
    ASSERT_TRUE(plate.ok());
    auto drawn = [&](const ScreenShot& s) {
        int same = 0;
        for (int y = 0; y < plate.surface()->h; ++y)
            for (int x = 0; x < plate.surface()->w; ++x) same += s.At(8 + x, 222 + y).Near(plate.At(x, y));
        return same > plate.surface()->w * plate.surface()->h * 9 / 10;
    };
    const ScreenShot s = unit.WaitScreen(drawn, 10000, "IDLE_Window-hipass");
    EXPECT_TRUE(drawn(s)) << "the balance button of item 10/110";
    // USERF 1: every show switches the module's contactless reader on (0xC4 "E").
    EXPECT_NE(unit.Log().find("<- frame C4 id=00 len=1 crc=ok data=45"), std::string::npos);
}

// ---- questions from the POS --------------------------------------------------------

class QuestionsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unit_ = new ScreenUnit("questions", {}, {{"PRODUCTNUMBER", "NUVA000123"}});
        if (!unit_->Up()) {
            delete unit_;
            unit_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete unit_;
        unit_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(unit_, nullptr) << "the unit did not come up";
        unit_->pos().Clear();
    }
    // Waits until the named window's picture is up: a pixel inside the first
    // plate of the given rectangle changed from what the idle screen shows.
    ScreenShot WaitFor(const std::function<bool(const ScreenShot&)>& check, const std::string& name) {
        return unit_->WaitScreen(check, 10000, name);
    }
    static ScreenUnit* unit_;
};
ScreenUnit* QuestionsE2E::unit_ = nullptr;

// Answer plates of screen 440: button i (1..6).
Spot SelButton(int i) { return Centre((i - 1) % 2 ? 245 : 35, 112 + 52 * ((i - 1) / 2), 202, 39); }

// A plate of screen 440 is drawn at button i (its pressed or normal picture
// differs from the ground around it).
bool SelPlateAt(const ScreenShot& s, const ScreenShot& plate, int i) {
    const int x0 = (i - 1) % 2 ? 245 : 35, y0 = 112 + 52 * ((i - 1) / 2);
    // The plate's edge column, where no label is drawn.
    int same = 0;
    for (int y = 0; y < 39; ++y) same += s.At(x0 + 3, y0 + y).Near(plate.At(3, y));
    return same > 35;
}

TEST_F(QuestionsE2E, ButtonSelectionWithThreeAnswersAnswersTheSecond) {
    const ScreenShot plate = LoadPicture(unit_->root() + "/kvlpro/SKIN/VNQ/SEL/ANS_N.BMP");
    ASSERT_TRUE(plate.ok());
    // Sub-command 0x02, no time limit, three title lines, count '3'.
    unit_->Send(PosLrc(0xAB, Cat({{0x02, 0x00}, Text("Pay by"), {FS}, Text("card or cash?"), {FS},
                                  Text("Choose one"), {FS}, Text("3"), {FS}, Text("Card"), {FS},
                                  Text("Cash"), {FS}, Text("Points")})));
    const ScreenShot s = WaitFor([&](const ScreenShot& s) { return SelPlateAt(s, plate, 3); },
                                 "SEL_Window-three-answers");
    EXPECT_TRUE(SelPlateAt(s, plate, 1) && SelPlateAt(s, plate, 2) && SelPlateAt(s, plate, 3));
    EXPECT_FALSE(SelPlateAt(s, plate, 4)) << "buttons 4 to 6 carry no answer";
    const Spot b2 = SelButton(2);
    ASSERT_TRUE(unit_->Tap(b2.x, b2.y));
    EXPECT_EQ(unit_->pos().Read(8), (Bytes{0x02, 0x00, 0x04, 0xBB, 0x02, 0x02, 0x03, 0xBC}));
    // The screen has gone back: a press where the buttons were answers nothing.
    ASSERT_TRUE(unit_->Tap(b2.x, b2.y));
    EXPECT_TRUE(unit_->pos().Collect(300).empty());
}

TEST_F(QuestionsE2E, ButtonSelectionEndsWithoutAnswerOnTimeLimitAndOnPosData) {
    const ScreenShot plate = LoadPicture(unit_->root() + "/kvlpro/SKIN/VNQ/SEL/ANS_N.BMP");
    const Bytes question = Cat({{0x01, 0x01}, {FS, FS, FS}, Text("2"), {FS}, Text("A"), {FS}, Text("B")});
    // Time limit 1 s: nothing is sent, the next command is answered.
    unit_->Send(PosLrc(0xAB, question));
    EXPECT_TRUE(unit_->pos().Collect(1600).empty());
    unit_->Send(PosCrc(0x10, 0x40));
    EXPECT_EQ(unit_->pos().Read(13).size(), 13u);
    // No time limit, interrupted by a link test: no selection answer, and
    // the link test is answered.
    Bytes noLimit = question;
    noLimit[1] = 0x00;
    unit_->Send(PosLrc(0xAB, noLimit));
    WaitFor([&](const ScreenShot& s) { return SelPlateAt(s, plate, 2); }, "");
    unit_->Send(PosCrc(0x10, 0x40));
    const Bytes a = unit_->pos().Read(13);
    ASSERT_EQ(a.size(), 13u) << Hex(a);
    EXPECT_EQ(a[6], 0x40);
}

TEST_F(QuestionsE2E, DialogSelectionPutsTwoAnswersOnButtonsFiveAndSix) {
    const ScreenShot plate = LoadPicture(unit_->root() + "/kvlpro/SKIN/VNQ/SEL/ANS_N.BMP");
    const Bytes data = Cat({Text("DLG"), {FS}, Text("01"), {FS}, Text("X"), {FS},
                            Text("Cancel the payment?\\r\\nThe amount is returned"), {FS}, {0x02}, {FS},
                            Text("Yes"), {FS}, Text("No"), {0x03}});
    unit_->Send(PosCrc(0x30, 0xFD, data));
    const ScreenShot s = WaitFor([&](const ScreenShot& s) { return SelPlateAt(s, plate, 6); },
                                 "SEL_Window-dialog-two-answers");
    EXPECT_TRUE(SelPlateAt(s, plate, 5) && SelPlateAt(s, plate, 6));
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(SelPlateAt(s, plate, i)) << "button " << i;
    const Spot b6 = SelButton(6);
    ASSERT_TRUE(unit_->Tap(b6.x, b6.y));
    const Bytes a = unit_->pos().Read(39);
    ASSERT_EQ(a.size(), 39u) << Hex(a);
    // 02 id 0E 01 0B 01 FD 00 1B "Select Dialog Box" 1C 00 1C 00 0B 00 00 1C 02 1C CRC 03
    const Bytes head{0x02, 0x31, 0x0E, 0x01, 0x0B, 0x01, 0xFD, 0x00, 0x1B};
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), head);
    EXPECT_EQ(Bytes(a.begin() + 9, a.begin() + 36),
              Cat({Text("Select Dialog Box"), {0x1C, 0x00, 0x1C, 0x00, 0x0B, 0x00, 0x00, 0x1C, 0x02, 0x1C}}));
    const uint16_t crc = CrcUmts(a, 1, 36);
    EXPECT_EQ(a[36], crc >> 8);
    EXPECT_EQ(a[37], crc & 0xFF);
    EXPECT_EQ(a[38], 0x03);
}

TEST_F(QuestionsE2E, AgreementQuestionShowsItsLabelsAndAnswersTheSecond) {
    const ScreenShot plate = LoadPicture(unit_->root() + "/kvlpro/SKIN/VNQ/SEL/BTN2B_N.BMP");
    ASSERT_TRUE(plate.ok());
    auto secondPlate = [&](const ScreenShot& s) {
        int same = 0;
        for (int y = 0; y < 90; ++y) same += s.At(253, 150 + y).Near(plate.At(3, y));
        return same > 80;
    };
    // The labels are drawn in white on the plates: white pixels inside both.
    const Rgb white{255, 255, 255};
    unit_->Send(PosLrc(0xAF, Cat({{0xF1, 0x00}, Text("Terms of use"), {FS}, Text("Do you agree?"), {FS},
                                  Text("")})));
    const ScreenShot s = WaitFor(secondPlate, "BtnSel_Window-agreement");
    EXPECT_GT(s.Count(40, 150, 190, 90, white, 30), 40);
    EXPECT_GT(s.Count(250, 150, 190, 90, white, 30), 40);
    // Without type 0xF1 the labels come from segments 4 and 5: other texts.
    ASSERT_TRUE(unit_->Tap(345, 195));
    EXPECT_EQ(unit_->pos().Read(8), (Bytes{0x02, 0x00, 0x04, 0xBF, 0xF1, 0x02, 0x03, 0x4B}));

    unit_->Send(PosLrc(0xAF, Cat({{0x01, 0x00}, Text("Receipt"), {FS}, Text("print it?"), {FS}, {FS},
                                  Text("Print"), {FS}, Text("Skip")})));
    const ScreenShot t = WaitFor(secondPlate, "BtnSel_Window-labels");
    EXPECT_LT(t.Same(s, 40, 150, 400, 90), 0.99) << "the labels differ from the agreement labels";
    ASSERT_TRUE(unit_->Tap(135, 195));
    EXPECT_EQ(unit_->pos().Read(8), (Bytes{0x02, 0x00, 0x04, 0xBF, 0x01, 0x01, 0x03, 0xB8}));
    // Type 0xF3 is not asked at all.
    unit_->Send(PosLrc(0xAF, Cat({{0xF3, 0x00}, Text("x")})));
    EXPECT_TRUE(unit_->pos().Collect(400).empty());
}

TEST_F(QuestionsE2E, FlowMessageAnswersTheButtonOrZeroAfterItsTimeLimit) {
    // Sub-command 0x02 (buttons side by side), 5 s, two labels, three lines
    // (the first scrolls every 100 ms), a last line.
    const Bytes longLine = Text("A long line that is wider than the screen line");
    const Bytes data = Cat({{0x02, 0x05}, {FS}, Text("OK"), {FS}, Text("Later"), {FS}, Text("1"), longLine, {FS},
                            Text("0"), Text("second line"), {FS}, Text("0"), Text("third line"), {FS},
                            Text("last"), {0x03}});
    unit_->Send(PosLrc(0xCA, data));
    const ScreenShot plate = LoadPicture(unit_->root() + "/kvlpro/SKIN/VNQ/SEL/ANS_N.BMP");
    auto buttons = [&](const ScreenShot& s) {
        int same = 0;
        for (int y = 0; y < 39; ++y) same += s.At(248, 192 + y).Near(plate.At(3, y));
        return same > 35;
    };
    const ScreenShot first = WaitFor(buttons, "FlowMsg_Window");
    // The long line moves; the others stand still.
    ScreenUnit::Sleep(400);
    const ScreenShot later = unit_->Shot("FlowMsg_Window-scrolled");
    EXPECT_LT(later.Same(first, 35, 43, 400, 35), 0.999) << "line 1 scrolls";
    EXPECT_GT(later.Same(first, 35, 78, 400, 35), 0.999) << "line 2 stands";
    ASSERT_TRUE(unit_->Tap(35 + 101, 192 + 19));
    EXPECT_EQ(unit_->pos().Read(8), (Bytes{0x02, 0x00, 0x04, 0xDA, 0x02, 0x01, 0x03, 0xDE}));

    // Mode 1 (buttons stacked), one second: the time limit answers 0.
    Bytes quick = data;
    quick[0] = 0x01;
    quick[1] = 0x01;
    unit_->Send(PosLrc(0xCA, quick));
    WaitFor([&](const ScreenShot& s) {
        int same = 0;
        for (int y = 0; y < 39; ++y) same += s.At(38, 212 + y).Near(plate.At(3, y));
        return same > 35;
    }, "FlowMsg_Window-stacked");
    EXPECT_EQ(unit_->pos().Read(8, 3000), (Bytes{0x02, 0x00, 0x04, 0xDA, 0x01, 0x00, 0x03, 0xDC}));

    // Data from the POS ends it at once without an answer; the data itself
    // (a link test) is answered.
    unit_->Send(PosLrc(0xCA, data));
    WaitFor(buttons, "");
    unit_->Send(PosCrc(0x10, 0x40));
    const Bytes a = unit_->pos().Read(13, 3000);
    ASSERT_EQ(a.size(), 13u) << Hex(a);
    EXPECT_EQ(a[6], 0x40);
    EXPECT_TRUE(unit_->pos().Collect(300).empty());
}

TEST_F(QuestionsE2E, DeviceAndVersionInformation) {
    unit_->Send(PosLrc(0xD0));
    const Bytes a = unit_->pos().Read(187);
    ASSERT_EQ(a.size(), 187u) << Hex(a);
    // 02, LEN 00 B7 (181 + 2), code D1, 181 bytes, 03, LRC.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x02, 0x00, 0xB7, 0xD1}));
    const Bytes info(a.begin() + 4, a.begin() + 185);
    const std::string text(info.begin(), info.end());
    EXPECT_EQ(text.substr(0, 3), "K31");
    EXPECT_EQ(text.substr(4, 10), "NUVA000123");
    EXPECT_EQ(text.substr(15, 6), "E52001");
    EXPECT_EQ(text.substr(22, 6), "221117");
    for (int off : {3, 14, 21, 28}) EXPECT_EQ(info[off], FS) << off;
    for (int i = 0; i < 8; ++i) {
        char idx[4];
        std::snprintf(idx, sizeof idx, "%03d", i + 1);
        EXPECT_EQ(text.substr(29 + 19 * i, 19), std::string(idx) + std::string(16, ' '));
    }
    EXPECT_EQ(a[185], 0x03);
    uint8_t lrc = 0;
    for (int i = 1; i <= 185; ++i) lrc ^= a[i];
    EXPECT_EQ(a[186], lrc);

    unit_->Send(PosLrc(0xD2));
    const Bytes v = unit_->pos().Read(228);
    ASSERT_EQ(v.size(), 228u) << Hex(v);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{0x02, 0x00, 0xE0, 0xD3}));
    EXPECT_EQ(Bytes(v.begin() + 4, v.begin() + 185), info);
    EXPECT_EQ(std::string(v.begin() + 185, v.begin() + 226),
              "\x1C#####XR-K31T1101\x1CP0\x1C" "11110011100000000000");
}

}  // namespace
