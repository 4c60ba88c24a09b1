// The program download over XMODEM end to end: the running program under
// nuva-run, the way a technician goes (settings button, service code, the
// detailed settings, the upgrade menu, "프로그램", port button 2), lrzsz's sx
// on the download line (`nuva-run sx`), the restart, the installer and the
// installed program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../screens/screen_harness.h"
#include "package_fixture.h"

namespace {

using screens::ScreenUnit;
namespace fs = std::filesystem;

struct Rect {
    int x = -1, y = -1, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// A layout item of the root's skin file.
Rect ItemRect(const ScreenUnit& unit, int screen, int item) {
    std::ifstream in(unit.root() + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::string line;
    Rect r;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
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

TEST(XmodemDownload, FromTheUpgradeMenuWithSxToTheInstalledProgram) {
    ScreenUnit unit("xmodem");
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window", 15000));
    const std::string pkgPath = unit.root() + "/package.tar.gz";
    const screens::Bytes pkg = MakePackage("SKIN/XMODEM.TXT");
    std::ofstream(pkgPath, std::ios::binary).write(reinterpret_cast<const char*>(pkg.data()), static_cast<std::streamsize>(pkg.size()));

    // Settings, the service code of the detailed settings (factory value),
    // the upgrade menu, "프로그램".
    ASSERT_TRUE(TapItem(unit, 10, 150));
    ASSERT_TRUE(WaitWindow(unit, "CFG_Window"));
    ASSERT_TRUE(TapItem(unit, 510, 140));
    ASSERT_TRUE(WaitWindow(unit, "PIN_Window"));
    for (char c : std::string("481526")) ASSERT_TRUE(TapItem(unit, 210, c == '0' ? 319 : 310 + (c - '1')));
    ASSERT_TRUE(TapItem(unit, 210, 320));
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    ASSERT_TRUE(TapItem(unit, 550, 711));
    ASSERT_TRUE(WaitWindow(unit, "LogoDown_Window"));
    ScreenUnit::Sleep(300);
    ASSERT_TRUE(unit.Tap(135, 185));  // "프로그램"
    ASSERT_TRUE(WaitWindow(unit, "DNL_Window"));
    unit.Shot("DNL_Window-from-upgrade-menu");

    // Port button 2: the unit listens on line 2; sx sends the package.
    std::ifstream pidIn(unit.root() + "/run/program.pid");
    std::string firstPid;
    pidIn >> firstPid;
    ASSERT_TRUE(TapItem(unit, 570, 112));
    unit.WaitScreen([](const screens::ScreenShot&) { return true; }, 500, "DNL_Window-receiving");
    EXPECT_EQ(unit.Tool({"sx", "--1k", pkgPath}), 0) << unit.Log();

    // Received, renamed, restart, installed, restart into the new program.
    bool installed = false;
    for (int i = 0; i < 600 && !installed; ++i) {
        installed = unit.Log().find("starting the installed program") != std::string::npos;
        if (!installed) ScreenUnit::Sleep(100);
    }
    EXPECT_TRUE(installed) << unit.Log();
    EXPECT_NE(unit.Log().find("PgmDownThread: XMODEM result"), std::string::npos);
    EXPECT_NE(unit.Log().find("update: installing /kvlpro/DOWN/NUVA-2900P.tar.gz"), std::string::npos);
    EXPECT_TRUE(fs::exists(unit.root() + "/kvlpro/SKIN/XMODEM.TXT"));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/DOWN/NUVA-2900P.tar.gz"));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/DOWN/NUVA-2900P.tar.gz.bin"));
}

}  // namespace
