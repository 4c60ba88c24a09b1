// Sound requests and the sound level.
#include <gtest/gtest.h>

#include "sound.h"

namespace {

TEST(Sound, RequestSlotTakesOnlyKnownNumbersAndKeepsTheLatest) {
    ASSERT_EQ(Sound_PendingRequest(), -1);
    EXPECT_EQ(Sound_Request(10), 10);
    EXPECT_EQ(Sound_Request(-1), -1);
    EXPECT_EQ(Sound_PendingRequest(), -1) << "out-of-range numbers change nothing";
    Sound_Request(3);
    Sound_Request(5);
    EXPECT_EQ(Sound_PendingRequest(), 5) << "a request not yet taken is replaced";
    Sound_Request(10);
    EXPECT_EQ(Sound_PendingRequest(), 5);
}

TEST(Sound, VolumeMapsToTheMixerScale) {
    struct Case {
        int configured, level;
    } cases[] = {{10, 128}, {5, 64}, {0, 0}, {1, 12}, {3, 38}, {7, 89}, {12, 128}};
    for (const Case& c : cases) {
        UI_Sound__SetVolume(c.configured * 10);
        EXPECT_EQ(UI_Sound__GetLevel(), c.level) << "SOUNDVOLUME " << c.configured;
    }
}

TEST(Sound, NoSoundIsHandledQuietly) {
    EXPECT_EQ(UI_Sound__Play(nullptr), -1);
    UI_Sound__Free(nullptr);
    EXPECT_EQ(UI_Sound__LoadWAV("/nonexistent/X.WAV"), nullptr);
}

}  // namespace
