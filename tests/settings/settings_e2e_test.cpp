// Settings screens, safe mode, touch calibration and the logo download, end
// to end: the program under nuva-run, touches through the screen channel,
// raw panel samples through the panel stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "screen_harness.h"

namespace {

using screens::ScreenUnit;

struct Rect {
    int x = -1, y = -1, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// Rectangle of a layout item in the root's skin file.
Rect ItemRect(const ScreenUnit& unit, int screen, int item) {
    std::ifstream in(unit.root() + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::string line;
    Rect r;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ',')) f.push_back(field);
        if (f.size() < 9 || std::atoi(f[0].c_str()) != screen || std::atoi(f[1].c_str()) != item) continue;
        r = Rect{std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), std::atoi(f[8].c_str())};
    }
    return r;
}

std::string Window(const ScreenUnit& unit) {
    std::string a = unit.Ask("window");
    return a.rfind("ok ", 0) == 0 ? a.substr(3) : a;
}

bool WaitWindow(const ScreenUnit& unit, const std::string& name, int timeoutMs = 5000) {
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        if (Window(unit) == name) return true;
        ScreenUnit::Sleep(50);
    }
    return false;
}

bool TapItem(ScreenUnit& unit, int screen, int item) {
    Rect r = ItemRect(unit, screen, item);
    return r.x >= 0 && unit.Tap(r.cx(), r.cy());
}

TEST(SettingsE2E, InformationAndVolumeScreensAndTheirInactivityTimers) {
    ScreenUnit unit("settings-info");
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    ASSERT_TRUE(TapItem(unit, 10, 150));
    ASSERT_TRUE(WaitWindow(unit, "CFG_Window")) << Window(unit);
    unit.Shot("CFG_Window");

    // The volume screen: a press on a column counts as use, so the screen
    // stays past its 10 s; the chosen brightness reaches the backlight.
    ASSERT_TRUE(TapItem(unit, 510, 120));
    ASSERT_TRUE(WaitWindow(unit, "CFG_SETVOL_Window"));
    ASSERT_TRUE(unit.Tap(240, 20));  // brightness level 9
    unit.Shot("CFG_SETVOL_Window");
    ScreenUnit::Sleep(11000);
    EXPECT_EQ(Window(unit), "CFG_SETVOL_Window");
    std::ifstream backlight(unit.root() + "/run/backlight");
    int value = 0;
    backlight >> value;
    EXPECT_EQ(value, 230) << "brightness level 9";
    ASSERT_TRUE(TapItem(unit, 530, 612));  // cancel: back to the information screen
    ASSERT_TRUE(WaitWindow(unit, "CFG_Window"));

    // Left alone, the information screen goes back to the idle screen after
    // 20 s, and not before.
    ScreenUnit::Sleep(17000);
    EXPECT_EQ(Window(unit), "CFG_Window");
    EXPECT_TRUE(WaitWindow(unit, "IDLE_Window", 5000)) << Window(unit);
}

TEST(SettingsE2E, FingerOnThePanelAtStartEntersSafeMode) {
    ScreenUnit unit("settings-safe");
    ASSERT_EQ(unit.Tool({"prepare"}), 0);
    // A finger held on the panel: samples with full pressure wait in the
    // panel's FIFO before the program starts (this end keeps them alive).
    const std::string fifo = unit.root() + "/dev/input/event1";
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string held = "2000 2000 255\n";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    // The broken calibration in use is replaced by the factory one.
    {
        std::ofstream(unit.root() + "/etc/pointercal") << "1 2 3 4 5 6 7 480 272";
        std::ofstream(unit.root() + "/kvlpro/pointercal") << "65536 0 0 0 65536 0 65536 480 272";
    }
    ASSERT_TRUE(unit.Up());
    ::close(fd);
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    std::ifstream in(unit.root() + "/etc/pointercal");
    std::string cal;
    std::getline(in, cal);
    EXPECT_EQ(cal, "65536 0 0 0 65536 0 65536 480 272");
    EXPECT_NE(unit.Log().find("safe mode"), std::string::npos);
    unit.Shot("IDLE_Window-safe-mode");
    // The settings button of safe mode (10/160) opens the settings.
    ASSERT_TRUE(TapItem(unit, 10, 160));
    EXPECT_TRUE(WaitWindow(unit, "CFG_Window"));
}

}  // namespace
