// Brings a unit up under the screen harness and waits for its idle screen,
// so that nothing of the start-up (the public-key wait, the idle screen's
// first showing) comes over a screen a test opens.
#pragma once

#include "../screens/screen_harness.h"

inline bool UpToIdle(screens::ScreenUnit& unit) {
    if (!unit.Up() || !unit.InstallPublicKey()) return false;
    const screens::ScreenShot bg = screens::LoadPicture(unit.root() + "/kvlpro/SKIN/VNQ/IDLE/BGR_UP.BMP");
    if (!bg.ok()) return false;
    const screens::ScreenShot s =
        unit.WaitScreen([&](const screens::ScreenShot& s) { return s.Same(bg, 0, 0, 480, 200) > 0.98; }, 15000);
    if (s.Same(bg, 0, 0, 480, 200) <= 0.98) return false;
    unit.pos().Collect(100);
    return true;
}
