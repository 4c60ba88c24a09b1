// Settings screens, safe mode, touch calibration and the logo download, end
// to end: the program under nuva-run, touches through the screen channel,
// raw panel samples through the panel stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "screen_harness.h"

namespace {

using screens::ScreenUnit;
using screens::ItemRect;
using screens::TapItem;
using screens::WaitWindow;
using screens::Window;


// Keys of the service password keypad: 1..9 are 310..318, 0 is 319, Enter 320.
bool EnterServiceCode(ScreenUnit& unit, const std::string& code) {
    if (!TapItem(unit, 10, 150) || !WaitWindow(unit, "CFG_Window")) return false;
    if (!TapItem(unit, 510, 140) || !WaitWindow(unit, "PIN_Window")) return false;
    for (char c : code)
        if (!TapItem(unit, 210, c == '0' ? 319 : 310 + (c - '1'))) return false;
    return TapItem(unit, 210, 320);
}

bool OpenDetailed(ScreenUnit& unit) {
    return EnterServiceCode(unit, "481526") && WaitWindow(unit, "CFG_DETAIL1_Window");
}

std::string ConfigValue(const ScreenUnit& unit, const std::string& key) {
    std::ifstream in(unit.root() + "/kvlpro/CONFIG.TXT");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 3);
    }
    return "";
}

std::string ProgramPid(const ScreenUnit& unit) {
    std::ifstream in(unit.root() + "/run/program.pid");
    std::string pid;
    in >> pid;
    return pid;
}

// Waits until nuva-run started the program again (a reboot of the unit) and
// its idle screen is up.
bool WaitRestart(ScreenUnit& unit, const std::string& before, int timeoutMs = 15000) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        const std::string now = ProgramPid(unit);
        if (!now.empty() && now != before) return WaitWindow(unit, "IDLE_Window", 15000);
        ScreenUnit::Sleep(100);
    }
    return false;
}

void RawTouch(const ScreenUnit& unit, int x, int y) {
    ASSERT_EQ(unit.Tool({"touch", "raw", std::to_string(x), std::to_string(y)}), 0);
    ScreenUnit::Sleep(150);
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
    ScreenUnit::Sleep(300);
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
    ASSERT_TRUE(unit.Up(30000, false));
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
    // POS commands are read but not parsed: a link test goes unanswered.
    unit.pos().Clear();
    unit.Send(screens::PosCrc(0x00, 0x40));
    EXPECT_TRUE(unit.pos().Read(13, 1500).empty());
}

TEST(SettingsE2E, VolumeZeroSilencesTheAdvertisements) {
    ScreenUnit unit("settings-volume", {{"ADWAIT", "2"}, {"ADTYPE", "0"}, {"ADMUTE", "0"}});
    ASSERT_EQ(unit.Tool({"prepare", "--ads"}), 0);
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window")) << Window(unit);
    ASSERT_TRUE(TapItem(unit, 10, 150));
    ASSERT_TRUE(WaitWindow(unit, "CFG_Window")) << Window(unit);
    ASSERT_TRUE(TapItem(unit, 510, 120));
    ASSERT_TRUE(WaitWindow(unit, "CFG_SETVOL_Window"));
    ASSERT_TRUE(unit.Tap(330, 235));  // volume level 0
    ASSERT_TRUE(TapItem(unit, 530, 611));  // OK
    ASSERT_TRUE(WaitWindow(unit, "CFG_Window"));
    std::ifstream sysfig(unit.root() + "/kvlpro/SYSFIG.TXT");
    std::stringstream text;
    text << sysfig.rdbuf();
    EXPECT_NE(text.str().find("SOUNDVOLUME = 0"), std::string::npos) << text.str();
    ASSERT_TRUE(TapItem(unit, 510, 150));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    // After the advertisement wait a video plays, without its sound.
    std::string log;
    for (int waited = 0; waited < 25000; waited += 200) {
        log = unit.Log();
        if (log.find("audio stream") != std::string::npos) break;
        ScreenUnit::Sleep(200);
    }
    const size_t at = log.find("audio stream");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("(sound off)", at), std::string::npos) << log.substr(at);
}

TEST(SettingsE2E, LineSpeedWrapsAndTheCalibrationIsKeptOrReplaced) {
    ScreenUnit unit("settings-line", {{"COMMSPEED", "4"}});
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    ASSERT_TRUE(OpenDetailed(unit)) << Window(unit);
    unit.Shot("CFG_DETAIL1_Window");

    // 115200 -> 9600: the speed option wraps; saving stores the line and
    // opens the POS port again at the new speed.
    ASSERT_TRUE(TapItem(unit, 550, 210));
    ASSERT_TRUE(WaitWindow(unit, "CFG_COMM_Window"));
    ASSERT_TRUE(TapItem(unit, 560, 811));
    ScreenUnit::Sleep(300);
    unit.Shot("CFG_COMM_Window");
    ASSERT_TRUE(TapItem(unit, 560, 920));
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    EXPECT_EQ(ConfigValue(unit, "COMMSPEED"), "0");
    EXPECT_EQ(ConfigValue(unit, "COMMDATA"), "SERIAL 9600bps");
    speed_t speed = 0;
    for (int waited = 0; waited < 5000 && speed != B9600; waited += 100) {
        int fd = ::open((unit.root() + "/dev/ttymxc3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) speed = ::cfgetospeed(&tio);
        if (fd >= 0) ::close(fd);
        ScreenUnit::Sleep(100);
    }
    EXPECT_EQ(speed, static_cast<speed_t>(B9600));
    unit.pos().Clear();
    unit.Send(screens::PosCrc(0x00, 0x40));
    EXPECT_EQ(unit.pos().Read(13, 3000).size(), 13u) << "the reopened line answers";

    // Five touches on one spot: no fit, the message, the old file kept.
    const std::string pointercal = unit.root() + "/etc/pointercal";
    std::ofstream(pointercal) << "65536 0 0 0 65536 0 65536 480 272";
    ASSERT_TRUE(TapItem(unit, 550, 311));
    ASSERT_TRUE(WaitWindow(unit, "TSCALI_Window"));
    ScreenUnit::Sleep(300);
    unit.Shot("TSCALI_Window-first-cross");
    for (int i = 0; i < 5; ++i) RawTouch(unit, 2000, 2000);
    screens::ItemArea save = ItemRect(unit, 580, 111), cancel = ItemRect(unit, 580, 112);
    ScreenUnit::Sleep(300);
    unit.Shot("TSCALI_Window-done");
    ASSERT_TRUE(unit.Tap(save.cx(), save.cy() + 50));
    ASSERT_TRUE(WaitWindow(unit, "MSG_Window"));
    unit.Shot("MSG_Window-recalibration");
    EXPECT_NE(unit.Log().find("determinant is too small"), std::string::npos);
    std::ifstream kept(pointercal);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "65536 0 0 0 65536 0 65536 480 272");
    ASSERT_TRUE(TapItem(unit, 410, 101));  // OK
    ASSERT_TRUE(WaitWindow(unit, "TSCALI_Window"));
    ASSERT_TRUE(unit.Tap(cancel.cx(), cancel.cy() + 50));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));

    // A good run: raw readings twice the screen position plus 100.
    ASSERT_TRUE(OpenDetailed(unit));
    ASSERT_TRUE(TapItem(unit, 550, 311));
    ASSERT_TRUE(WaitWindow(unit, "TSCALI_Window"));
    ScreenUnit::Sleep(300);
    for (auto [x, y] : {std::pair{50, 50}, {430, 50}, {430, 222}, {50, 222}, {240, 136}})
        RawTouch(unit, 2 * x + 100, 2 * y + 100);
    ScreenUnit::Sleep(300);
    ASSERT_TRUE(unit.Tap(save.cx(), save.cy() + 50));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    std::ifstream written(pointercal);
    long a[9] = {};
    for (long& v : a) written >> v;
    // screen = (raw - 100) / 2: a1 = a5 = 32768, a2 = a4 = 0, a0 = a3 = -50 * 65536.
    EXPECT_NEAR(a[0], 32768, 64);
    EXPECT_NEAR(a[1], 0, 64);
    EXPECT_NEAR(a[2], -50 * 65536, 65536);
    EXPECT_NEAR(a[3], 0, 64);
    EXPECT_NEAR(a[4], 32768, 64);
    EXPECT_NEAR(a[5], -50 * 65536, 65536);
    EXPECT_EQ(a[6], 65536);
    EXPECT_EQ(a[7], 480);
    EXPECT_EQ(a[8], 272);
    EXPECT_NE(unit.Log().find("update file : /etc/pointercal"), std::string::npos);
}

TEST(SettingsE2E, SavesThatRestartTheUnit) {
    ScreenUnit unit("settings-reboot", {{"USEHIPASS", "0"}});
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    // Additional settings saved without a change: no restart.
    std::string pid = ProgramPid(unit);
    ASSERT_TRUE(OpenDetailed(unit));
    ASSERT_TRUE(TapItem(unit, 550, 811));
    ASSERT_TRUE(WaitWindow(unit, "CFG_ADDITIONAL_Window"));
    unit.Shot("CFG_ADDITIONAL_Window");
    ASSERT_TRUE(TapItem(unit, 590, 911));
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    ScreenUnit::Sleep(2000);
    EXPECT_EQ(ProgramPid(unit), pid);

    // Hi-Pass switched on and saved: stored, and the unit restarts.
    ASSERT_TRUE(TapItem(unit, 550, 811));
    ASSERT_TRUE(WaitWindow(unit, "CFG_ADDITIONAL_Window"));
    ASSERT_TRUE(TapItem(unit, 590, 111));
    ASSERT_TRUE(TapItem(unit, 590, 911));
    ASSERT_TRUE(WaitRestart(unit, pid));
    EXPECT_EQ(ConfigValue(unit, "USEHIPASS"), "1");
    unit.Shot("IDLE_Window-hipass");

    // Rotation upside down: LOTATION 1 and a restart.
    pid = ProgramPid(unit);
    ASSERT_TRUE(OpenDetailed(unit));
    ASSERT_TRUE(TapItem(unit, 550, 811));
    ASSERT_TRUE(WaitWindow(unit, "CFG_ADDITIONAL_Window"));
    ASSERT_TRUE(TapItem(unit, 590, 211));
    ASSERT_TRUE(WaitWindow(unit, "CFG_Rotation_Window"));
    unit.Shot("CFG_Rotation_Window");
    ASSERT_TRUE(TapItem(unit, 650, 102));
    ASSERT_TRUE(WaitRestart(unit, pid));
    EXPECT_EQ(ConfigValue(unit, "LOTATION"), "1");

    // Memory initialisation: the factory line and options, then a restart.
    pid = ProgramPid(unit);
    ASSERT_TRUE(OpenDetailed(unit));
    ASSERT_TRUE(TapItem(unit, 550, 111));
    ASSERT_TRUE(WaitRestart(unit, pid));
    const std::pair<const char*, const char*> expected[] = {{"COMMSPEED", "4"}, {"USBTYPE", "1"},  {"CARDWAIT", "1"},
                                                            {"SIGNCOMPRESS", "0"}, {"SIGNWAIT", "0"}, {"ADWAIT", "0"},
                                                            {"LOGOTYPE", "0"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(ConfigValue(unit, key), value) << key;
}

std::string Bmp(int bits, uint8_t r, uint8_t g, uint8_t b) {
    const int w = 480, h = 272, bytes = bits / 8, row = (w * bytes + 3) / 4 * 4;
    std::string f(54, '\0');
    auto put32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, static_cast<uint32_t>(54 + row * h));
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    f[26] = 1;
    f[28] = static_cast<char>(bits);
    std::string px(static_cast<size_t>(row) * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w && bytes == 3; ++x) {
            px[static_cast<size_t>(y * row + x * 3)] = static_cast<char>(b);
            px[static_cast<size_t>(y * row + x * 3 + 1)] = static_cast<char>(g);
            px[static_cast<size_t>(y * row + x * 3 + 2)] = static_cast<char>(r);
        }
    return f + px;
}

// The logo page as its pictures show it: which buttons take a tap (their
// labels are white, grey while disabled, gone while hidden) and whether its
// last text row holds anything (file details, search dots).
struct LogoPage {
    bool left = false, right = false, lastRow = false;
};

LogoPage ReadLogoPage(const screens::ScreenShot& s) {
    const screens::Rgb white{255, 255, 255};
    LogoPage p;
    p.left = s.Count(60, 165, 150, 40, white) > 20;
    p.right = s.Count(270, 165, 150, 40, white) > 20;
    p.lastRow = s.Count(48, 100, 390, 46, white) > 0;
    return p;
}

// Waits until the logo page shows what `done` looks for; the shot is kept
// under NAME. With `mounted`, the stick is first waited for: the search
// mounts it after hiding the buttons, so a button seen afterwards is the one
// the search's end shows.
bool WaitLogoPage(ScreenUnit& unit, const std::function<bool(const LogoPage&)>& done, const std::string& name,
                  bool mounted = false) {
    const std::string mount = unit.root() + "/mnt/udisk";
    for (int waited = 0; mounted && !std::filesystem::is_symlink(mount); waited += 50) {
        if (waited > nuvatest::Patience(20000)) return false;
        ScreenUnit::Sleep(50);
    }
    const auto check = [&done](const screens::ScreenShot& s) { return done(ReadLogoPage(s)); };
    const screens::ScreenShot s = unit.WaitScreen(check, 40000, name);
    return s.ok() && check(s);
}

TEST(SettingsE2E, LogoFromAUsbStick) {
    ScreenUnit unit("settings-logo", {{"LOGOTYPE", "1"}});
    ASSERT_TRUE(unit.Up());
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    const screens::Rgb before = unit.Shot().At(240, 100);
    auto openLogoPage = [&unit] {
        ASSERT_TRUE(OpenDetailed(unit));
        ASSERT_TRUE(TapItem(unit, 550, 711));
        ASSERT_TRUE(WaitWindow(unit, "LogoDown_Window"));
        ScreenUnit::Sleep(300);
        ASSERT_TRUE(unit.Tap(345, 185));  // "로고이미지"
    };
    // No stick: the search gives up after 10 s and leaves its dots; "취소"
    // comes back (it is hidden while the search runs).
    openLogoPage();
    unit.Shot("LogoDown_Window-menu");
    ASSERT_TRUE(WaitLogoPage(
        unit, [](const LogoPage& p) { return p.right && p.lastRow && !p.left; }, "LogoDown_Window-not-found"));
    EXPECT_EQ(Window(unit), "LogoDown_Window");
    ASSERT_TRUE(unit.Tap(460, 20));  // close
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    ASSERT_TRUE(TapItem(unit, 550, 911));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));

    // A stick with a 16-bit logo: the depth message, no download button.
    const std::string stick = unit.root() + "/dev/sda1";
    std::filesystem::create_directories(stick);
    std::ofstream(stick + "/logo.bmp", std::ios::binary) << Bmp(16, 0, 0, 0);
    openLogoPage();
    ASSERT_TRUE(WaitLogoPage(
        unit, [](const LogoPage& p) { return p.right && !p.left && !p.lastRow; }, "LogoDown_Window-depth16",
        true));
    ASSERT_TRUE(unit.Tap(460, 20));
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    EXPECT_FALSE(std::filesystem::is_symlink(unit.root() + "/mnt/udisk")) << "unmounted on close";
    ASSERT_TRUE(TapItem(unit, 550, 911));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));

    // A good logo: download, copied whole, shown by the next idle screen.
    std::ofstream(stick + "/logo.bmp", std::ios::binary | std::ios::trunc) << Bmp(24, 200, 30, 160);
    openLogoPage();
    ASSERT_TRUE(WaitLogoPage(
        unit, [](const LogoPage& p) { return p.left && p.right && p.lastRow; }, "LogoDown_Window-found", true));
    ASSERT_TRUE(unit.Tap(135, 185));  // "다운로드"
    // Copied: "확인" alone, the last row empty.
    ASSERT_TRUE(WaitLogoPage(
        unit, [](const LogoPage& p) { return p.left && !p.right && !p.lastRow; }, "LogoDown_Window-copied"));
    ASSERT_TRUE(unit.Tap(135, 185));  // "확인"
    ASSERT_TRUE(WaitWindow(unit, "CFG_DETAIL1_Window"));
    ASSERT_TRUE(TapItem(unit, 550, 911));
    ASSERT_TRUE(WaitWindow(unit, "IDLE_Window"));
    screens::ScreenShot idle = unit.WaitScreen(
        [](const screens::ScreenShot& s) { return s.At(240, 100).Near(screens::Rgb{200, 30, 160}); }, 5000,
        "IDLE_Window-new-logo");
    EXPECT_TRUE(idle.At(240, 100).Near(screens::Rgb{200, 30, 160})) << idle.At(240, 100) << " was " << before;
}

}  // namespace
