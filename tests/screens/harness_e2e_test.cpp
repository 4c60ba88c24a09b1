// The screen harness itself: the unit comes up under nuva-run, answers on
// the POS line, and the screen channel gives pictures and takes touches.
#include <gtest/gtest.h>

#include "screen_harness.h"

using namespace screens;

TEST(ScreenHarness, UnitAnswersAndShowsAScreen) {
    ScreenUnit unit("harness");
    ASSERT_TRUE(unit.Up()) << unit.Log();
    // Link test 0x40 with id 0x21: status 00 under reply id 0x22.
    unit.Send(PosCrc(0x21, 0x40));
    const Bytes a = unit.pos().Read(13);
    ASSERT_EQ(a.size(), 13u) << Hex(a);
    EXPECT_EQ(a[1], 0x22);
    EXPECT_EQ(a[6], 0x40);
    EXPECT_EQ(a[9], 0x00);
    const ScreenShot s = unit.Shot();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.surface()->w, 480);
    EXPECT_EQ(s.surface()->h, 272);
    EXPECT_TRUE(unit.Tap(240, 136));
}
