// The service-code menu in one process: "MainProcThread" takes request 164,
// the service password keypad (real UI, generated skin, dummy video) gets its
// digits by touch through the host control channel, and the codes come from
// the protected settings file. Screens are kept as build/<cfg>/screens/NAME.png.
#include <SDL/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../poslink/pos_peer.h"
#include "../ui/test_root.h"
#include "card/main_proc.h"
#include "host_display.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "screens/pin_window.h"
#include "secrets.h"
#include "serial.h"
#include "sys_util.h"
#include "ui_resource.h"
#include "ui_system.h"

namespace {

namespace fs = std::filesystem;
std::string g_root;
PtyPeer* g_pos = nullptr;

std::string BuildDir() {
    const char* b = std::getenv("NUVA_BUILD_DIR");
    return b ? b : ".";
}

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = MakeTestRoot("service-menu");
        fs::copy(BuildDir() + "/share/nuva-root", g_root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(g_root + "/dev");
        fs::create_directories(g_root + "/kvlpro/ORva");
        const std::string conf = g_root + "/kvlpro/ORva/program.conf";
        std::ofstream(conf) << "SERVICE_CODE_VERSION=5913\nSERVICE_CODE_QUIT=62057\nSERVICE_CODE_ERASE=2094\n";
        ::chmod(conf.c_str(), 0600);
        ASSERT_EQ(Secrets_LoadFile(conf.c_str()), SECRETS_OK);
        g_pos = new PtyPeer(g_root + "/dev/ttymxc3");
        ASSERT_TRUE(g_pos->ok());
        SYS_DeviceStart();
        RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
        ASSERT_EQ(UI_System__Init(), 0);
        ASSERT_EQ(Serial_Open(&g_PosPort, 3, 38400), 0);
        MSG_CreateWindow();
        PIN_CreateWindow();
        IDLE_CreateWindow();
        IDLE_ShowWindow(1);
        ASSERT_EQ(MainProc_Start(), 0);
    }
    void TearDown() override {
        MainProc_Stop();
        IDLE_DestroyWindow();
        PIN_DestroyWindow();
        MSG_DestroyWindow();
        Serial_Close(&g_PosPort);
        UI_System__UnInit();
        SYS_DeviceStop();
        delete g_pos;
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
bool WaitFor(const std::function<bool()>& f, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        Sleep(10);
    }
    return f();
}

void TapItem(int screen, int item) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    ASSERT_TRUE(it && RES_IsPresent(it)) << screen << "/" << item;
    const int x = it->x + it->w / 2, y = it->y + it->h / 2;
    ASSERT_EQ(HOST_HandleRequest("touch press " + std::to_string(x) + " " + std::to_string(y)), "ok");
    ASSERT_EQ(HOST_HandleRequest("touch release " + std::to_string(x) + " " + std::to_string(y)), "ok");
}

void Keep(const std::string& name) {
    const std::string dir = BuildDir() + "/screens";
    fs::create_directories(dir);
    Sleep(50);
    HOST_WritePNG(g_UISystem.screen, (dir + "/" + name + ".png").c_str());
}

// Posts 164 and keys the digits on the service password keypad (then Enter).
void EnterCode(const std::string& digits) {
    MainProc_PostRequest(MAIN_REQUEST_SERVICE_MENU);
    // Taps go to the current window: wait until the keypad is on screen, not
    // only running (a slow machine shows it a moment later).
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 1 && UI_System__GetCurrentWindow() == PIN_GetWindow(); }, 10000));
    for (char d : digits) {
        const int before = PIN_GetKeyedCount();
        TapItem(210, d == '0' ? 319 : 310 + (d - '1'));
        ASSERT_TRUE(WaitFor([&] { return PIN_GetKeyedCount() != before; }, 5000)) << d;
    }
    Keep("PIN_Window-service-code");
    TapItem(210, 320);
}

TEST(ServiceMenu, VersionCodeWithMoreDigitsShowsTheVersionForFiveSeconds) {
    EnterCode("591377");
    ASSERT_TRUE(WaitFor([] { return MSG_IsShown() == 1; }, 10000));
    const auto shown = std::chrono::steady_clock::now();
    Keep("MSG_Window-software-version");
    ASSERT_TRUE(WaitFor([] { return MSG_IsShown() == 0; }, 8000));
    const auto gone = std::chrono::steady_clock::now() - shown;
    EXPECT_GE(gone, std::chrono::milliseconds(4800));
    EXPECT_FALSE(PIN_IsRunning());
    EXPECT_EQ(UI_System__IsQuit(), 0);
}

TEST(ServiceMenu, TimeOutWithoutDigitsDoesNothing) {
    MainProc_PostRequest(MAIN_REQUEST_SERVICE_MENU);
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 1; }, 10000));
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 0; }, 15000));  // 10 s limit
    Sleep(300);
    EXPECT_EQ(MSG_IsShown(), 0);
    EXPECT_EQ(UI_System__IsQuit(), 0);
    EXPECT_TRUE(fs::exists(g_root + "/kvlpro/ORva/program.conf"));
}

TEST(ServiceMenu, UnknownCodeGoesBackToIdle) {
    EnterCode("1234");
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 0; }, 10000));
    Sleep(300);
    EXPECT_EQ(MSG_IsShown(), 0);
    EXPECT_EQ(UI_System__IsQuit(), 0);
}

}  // namespace
