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
using screens::ItemRect;
using screens::TapItem;
using screens::WaitWindow;
using screens::Window;
namespace fs = std::filesystem;


TEST(XmodemDownload, FromTheUpgradeMenuWithSxToTheInstalledProgram) {
    ScreenUnit unit("xmodem");
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window", 15000));
    const std::string pkgPath = unit.root() + "/package.tar.gz";
    const screens::Bytes pkg = SignPackage(unit.root(), MakePackage("SKIN/XMODEM.TXT"));
    ASSERT_FALSE(pkg.empty());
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
