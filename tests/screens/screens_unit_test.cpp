// The customer screens inside one process: the real UI system (dummy
// drivers) with the generated skin, the real POS port and receive loop on a
// pseudo-terminal, the screens' handlers wired as the program wires them.
// Covers what the POS cannot reach from outside (the message screen's
// button sets and window order), the payload parsers with malformed input
// and random payloads through the dispatcher.
#include <SDL/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../poslink/pos_peer.h"
#include "card/dialog_answers.h"
#include "config.h"
#include "platform.h"
#include "host_display.h"
#include "screens/btnsel_window.h"
#include "screens/flowmsg_window.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "screens/sel_window.h"
#include "serial.h"
#include "serial_recv.h"
#include "startup.h"
#include "sys_util.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

namespace fs = std::filesystem;
// ASCII file-separator control byte; every payload built below splits its fields with it, and the
// parsers split on it.
constexpr uint8_t FS_ = 0x1C;

// Per-process root directory, set in the environment's SetUp, exported as NUVA_ROOT and removed
// again in TearDown.
std::string g_root;
// Pseudo-terminal end that plays the POS; created in SetUp before the port is opened, deleted in
// TearDown, and used by the dispatcher tests to write frames and read the unit's answers.
PtyPeer* g_peer = nullptr;

// Falls back to the current directory when NUVA_BUILD_DIR is unset; making the path absolute and
// normalised keeps every path joined onto it stable whatever the working directory.
std::string BuildDir() {
    const char* b = std::getenv("NUVA_BUILD_DIR");
    return fs::absolute(b ? b : ".").lexically_normal().string();
}

// Registered as a global environment, so SetUp runs once before all tests of the binary and
// TearDown once after them; every test shares one UI system, one port and one set of windows.
class ScreensEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The pid in the name keeps concurrent runs apart; remove_all first clears anything left
        // by an earlier run that had the same pid.
        g_root = BuildDir() + "/test-roots/screens-unit-" + std::to_string(::getpid());
        fs::remove_all(g_root);
        // The directories the program expects under its root; SKIN and SND are not created here
        // because they are symlinked next.
        for (const char* d : {"/dev", "/run", "/kvlpro", "/kvlpro/FONT", "/kvlpro/ORva"})
            fs::create_directories(g_root + d);
        const std::string share = BuildDir() + "/share/nuva-root/kvlpro";
        // The generated skin and sounds are linked from the build's share tree rather than copied.
        fs::create_directory_symlink(share + "/SKIN", g_root + "/kvlpro/SKIN");
        fs::create_directory_symlink(share + "/SND", g_root + "/kvlpro/SND");
        // The skin's font name is mapped onto the system Nanum Gothic file.
        fs::create_symlink("/usr/share/fonts/truetype/nanum/NanumGothic.ttf", g_root + "/kvlpro/FONT/NANUM_GOTHIC.TTF");
        // Creates an empty file; the temporary stream closes it at the end of the statement.
        std::ofstream(g_root + "/dev/kvlio");
        ::setenv("NUVA_ROOT", g_root.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Created under the root before PortOpen at the end of SetUp, so the port has a peer to
        // talk to.
        g_peer = new PtyPeer(g_root + "/dev/ttymxc3");
        // ASSERT_* returns from SetUp on failure, so nothing after this runs without a working
        // pty.
        ASSERT_TRUE(g_peer->ok());
        // Config is filled in before SYS_DeviceStart and the port open that follow.
        g_Config.usbType = 0;
        g_Config.commSpeed = 2;
        SYS_DeviceStart();
        // The skin description is loaded before UI_System__Init and before the windows that draw
        // from it are created.
        RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
        ASSERT_EQ(UI_System__Init(), 0);
        MSG_CreateWindow();
        SEL_CreateWindow();
        BtnSel_CreateWindow();
        // The receive loop reaches the screens only through these hooks; they are wired as the
        // program wires them. msgShowEmpty shows the message screen with button set 0, which has
        // no buttons.
        SerialRecv_Hooks& h = g_SerialRecvHooks;
        h.msgShowEmpty = [] { MSG_ShowText(0); };
        h.msgHide = MSG_Hide;
        h.lrcDeviceInfo = DLG_DeviceInfoCommand;
        h.lrcSelection = DLG_SelectionCommand;
        h.crcDialogSelect = DLG_DialogSelectCommand;
        h.lrcFlowMessage = DLG_FlowMessageCommand;
        // Locks are created before PortOpen starts receiving.
        APP_CreateLocks();
        ASSERT_EQ(PortOpen(), 0);
    }
    // The port is closed first, then the remaining steps undo SetUp roughly in reverse.
    void TearDown() override {
        PortClose();
        APP_DestroyLocks();
        MSG_DestroyWindow();
        SEL_DestroyWindow();
        BtnSel_DestroyWindow();
        UI_System__UnInit();
        SYS_DeviceStop();
        delete g_peer;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
};

// Registration happens during static initialisation, before main runs the tests; gtest owns the
// environment object, and kEnv only keeps the returned pointer.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

// Keeps the current screen as build/<cfg>/screens/NAME.png.
void Shot(const std::string& name) {
    // The host display answers "ok " followed by the path of the written picture; rfind at
    // position 0 is a prefix check, and substr(3) extracts the path.
    const std::string answer = HOST_HandleRequest("shot " + name + ".png");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    fs::create_directories(BuildDir() + "/screens");
    std::error_code ec;
    // rename fails across filesystems, so on error the file is copied over any older shot and the
    // original removed.
    fs::rename(answer.substr(3), BuildDir() + "/screens/" + name + ".png", ec);
    if (ec) {
        fs::copy_file(answer.substr(3), BuildDir() + "/screens/" + name + ".png",
                      fs::copy_options::overwrite_existing, ec);
        fs::remove(answer.substr(3), ec);
    }
}

void Tap(int x, int y) {
    // Press and release at the same point make one tap; the UI thread handles it asynchronously,
    // so callers wait afterwards.
    HOST_HandleRequest("touch press " + std::to_string(x) + " " + std::to_string(y));
    HOST_HandleRequest("touch release " + std::to_string(x) + " " + std::to_string(y));
}

// Waits until the condition holds (the UI thread handles touches on its own).
template <typename F>
bool Eventually(F f, int ms = 2000) {
    // Polls every 10 ms and returns false once the deadline has passed with f still false; with
    // the default 2000 ms that is roughly 200 checks.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// EUC-KR of "결제 진행 중" and "카드를 넣어주세요".
const char* const kPaying = "\xB0\xE1\xC1\xA6 \xC1\xF8\xC7\xE0 \xC1\xDF";
const char* const kInsertCard = "\xC4\xAB\xB5\xE5\xB8\xA6 \xB3\xD6\xBE\xEE\xC1\xD6\xBC\xBC\xBF\xE4";

// The colour of a pixel of a skin picture file.
SDL_Color PictureAt(const char* unitPath, int x, int y) {
    SDL_Surface* s = UI_Image__Load(unitPath);
    SDL_Color c{0, 0, 0, 0};
    if (!s) return c;
    SDL_LockSurface(s);
    Uint32 v = 0;
    // Rows are pitch bytes apart and pixels BytesPerPixel apart; for example, y 60, pitch 1440, x
    // 20 and 3 bytes per pixel read from offset 86460. Only BytesPerPixel bytes are copied into
    // the zeroed value.
    std::memcpy(&v, static_cast<Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
    SDL_GetRGB(v, s->format, &c.r, &c.g, &c.b);
    SDL_UnlockSurface(s);
    UI_Image__Free(s);
    return c;
}

// The screen's pixel, as a shot sees it.
SDL_Color ScreenAt(int x, int y) {
    // Reads the same way as PictureAt, but from the video surface, which SDL owns, so nothing is
    // freed.
    SDL_Surface* screen = SDL_GetVideoSurface();
    SDL_Color c{0, 0, 0, 0};
    SDL_LockSurface(screen);
    Uint32 v = 0;
    std::memcpy(&v, static_cast<Uint8*>(screen->pixels) + y * screen->pitch + x * screen->format->BytesPerPixel,
                screen->format->BytesPerPixel);
    SDL_GetRGB(v, screen->format, &c.r, &c.g, &c.b);
    SDL_UnlockSurface(screen);
    return c;
}

// The channel differences are computed as int, so abs handles either order. Each channel must
// differ by at most 11: 200 against 189 is near, 200 against 188 is not.
bool Near(SDL_Color a, SDL_Color b) { return std::abs(a.r - b.r) < 12 && std::abs(a.g - b.g) < 12 && std::abs(a.b - b.b) < 12; }

// ---- message screen ----------------------------------------------------------------

TEST(MessageScreen, OkCancelSetReactsOnlyOnItsTwoButtons) {
    // Kept so the test can check that answering the message screen returns to this window.
    UI_Window* before = UI_System__GetCurrentWindow();
    MSG_ShowText(MSG_BUTTONS_OK_CANCEL, nullptr, kPaying, nullptr, kInsertCard);
    Shot("MSG_Window-ok-cancel");
    // Where the single OK/cancel/close buttons would be (between the two of
    // this set): nothing happens.
    Tap(240, 240);
    // When nothing should happen there is no state to wait for, so a fixed pause gives the UI
    // thread time to handle the tap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(MSG_GetResult(), MSG_RESULT_WAITING);
    EXPECT_EQ(MSG_IsShown(), 1);
    // 410/211, on the spot of 410/221 (yes) which is not in the set.
    Tap(100, 240);
    // Waits until the UI thread has set a result; MSG_WaitResult then returns it without blocking
    // long.
    ASSERT_TRUE(Eventually([] { return MSG_GetResult() != MSG_RESULT_WAITING; }));
    EXPECT_EQ(MSG_WaitResult(), MSG_RESULT_OK);
    EXPECT_EQ(MSG_IsShown(), 0);
    EXPECT_EQ(UI_System__GetCurrentWindow(), before) << "back to the window before";
    // 410/212 gives 2.
    MSG_ShowText(MSG_BUTTONS_OK_CANCEL, kPaying);
    Tap(330, 240);
    ASSERT_TRUE(Eventually([] { return MSG_GetResult() != MSG_RESULT_WAITING; }));
    EXPECT_EQ(MSG_GetResult(), MSG_RESULT_CANCEL);
}

// Each row pairs a button set with a tap point and the result code it must give. YES_NO appears
// twice so that both answers are checked, with an empty shot name on the second row so it is
// photographed only once.
TEST(MessageScreen, EachButtonSetAnswersWithItsCode) {
    struct Row {
        int set;
        const char* shot;
        int x, y, result;
    } rows[] = {
        {MSG_BUTTONS_OK, "MSG_Window-ok", 240, 240, MSG_RESULT_OK},
        {MSG_BUTTONS_CANCEL, "MSG_Window-cancel", 240, 240, MSG_RESULT_CANCEL},
        {MSG_BUTTONS_CLOSE, "MSG_Window-close", 240, 240, MSG_RESULT_CLOSE},
        {MSG_BUTTONS_YES_NO, "MSG_Window-yes-no", 100, 240, MSG_RESULT_YES},
        {MSG_BUTTONS_YES_NO, "", 330, 240, MSG_RESULT_NO},
    };
    for (const Row& r : rows) {
        // Tags any failure with the set number, since the rows share a loop.
        SCOPED_TRACE(r.set);
        MSG_ShowText(r.set, nullptr, kPaying, nullptr, kInsertCard);
        // An empty name skips the shot.
        if (r.shot[0]) Shot(r.shot);
        Tap(r.x, r.y);
        ASSERT_TRUE(Eventually([] { return MSG_GetResult() != MSG_RESULT_WAITING; }));
        EXPECT_EQ(MSG_GetResult(), r.result);
    }
    // Without buttons nothing answers; a null line leaves the background.
    MSG_ShowText(0, kPaying);
    Shot("MSG_Window-text");
    int same = 0;
    // x runs from 20 to 456 in steps of 4, giving 110 samples on row 60; the expected 110 means
    // every sample matches the background picture.
    for (int x = 20; x < 460; x += 4)
        same += Near(ScreenAt(x, 60), PictureAt("/kvlpro/SKIN/VNQ/MSG/BG.BMP", x, 60));
    EXPECT_EQ(same, 110) << "line 2's rectangle shows the background";
    Tap(240, 240);
    Tap(100, 240);
    // No button exists, so neither tap may produce a result; the pause gives the UI thread time to
    // prove it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(MSG_GetResult(), MSG_RESULT_WAITING);
    // Nothing else closes this buttonless screen, and leaving it shown would change the current
    // window for later tests.
    MSG_Hide();
}

TEST(MessageScreen, StatusLinesRedrawInPlaceAndOneHideGoesBack) {
    // Used after the hides to check that the window order returns to where it began.
    UI_Window* before = UI_System__GetCurrentWindow();
    MSG_ShowLines(kPaying);
    // Remembered so the redraw below can be shown to reuse the same window instead of pushing a
    // new one.
    UI_Window* msg = UI_System__GetCurrentWindow();
    EXPECT_EQ(MSG_GetResult(), MSG_RESULT_WAITING);
    MSG_ShowLines(nullptr, nullptr, kInsertCard);
    Shot("MSG_Window-status-lines");
    EXPECT_EQ(MSG_GetResult(), MSG_RESULT_NONE) << "a redraw sets the result 0";
    EXPECT_EQ(UI_System__GetCurrentWindow(), msg);
    MSG_ShowLinesHighlight(kPaying, nullptr, kInsertCard);
    Shot("MSG_Window-highlight");
    MSG_Hide();
    // A single hide returns to the earlier window even though the status lines were shown three
    // times.
    EXPECT_EQ(UI_System__GetCurrentWindow(), before);
    MSG_Hide();  // not shown: nothing
    EXPECT_EQ(UI_System__GetCurrentWindow(), before);
    // With the cancel button: result 7.
    MSG_ShowLinesWithCancel(kPaying, nullptr, kInsertCard);
    Shot("MSG_Window-status-cancel");
    Tap(240, 240);
    // The cancel tap ends the screen on its own, with no hide call.
    ASSERT_TRUE(Eventually([] { return MSG_GetResult() == MSG_RESULT_STOP; }));
    EXPECT_EQ(UI_System__GetCurrentWindow(), before);
}

// ---- idle screen --------------------------------------------------------------------

struct IdleCalls {
    // Atomics, because the hooks run on the UI or receive-loop thread while the test thread reads
    // them; txIdle stays -1 until setTransactionIdle is first called.
    std::atomic<int> settings{0}, balance{0}, txIdle{-1};
};
IdleCalls g_idle;
// The value the isSafeMode hook returns, set per test before the idle window is created.
int g_safeMode = 0;

// Replaces the idle-related hooks with counters for each test and puts the environment's serial
// hooks back afterwards, so later tests see the program's wiring.
class IdleScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole hook struct is copied, so TearDown can restore every member, not only the two
        // replaced here.
        saved_ = g_SerialRecvHooks;
        g_SerialRecvHooks.setTransactionIdle = [](int on) { g_idle.txIdle = on; };
        g_SerialRecvHooks.hipassBalanceInquiry = [] { ++g_idle.balance; };
        g_IdleHooks.showSettings = [] { ++g_idle.settings; };
        g_IdleHooks.isSafeMode = [] { return g_safeMode; };
        g_idle.settings = 0;
        g_idle.balance = 0;
        g_idle.txIdle = -1;
        g_Config.logoType = 0;
        g_Config.useHipass = 0;
        g_safeMode = 0;
        // snprintf truncates to the buffer and always terminates it.
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "N290000001");
    }
    void TearDown() override {
        // The window is destroyed before the hooks it may call are reset.
        IDLE_DestroyWindow();
        g_SerialRecvHooks = saved_;
        g_IdleHooks = IDLE_Hooks{};
    }
    SerialRecv_Hooks saved_{};
};

TEST_F(IdleScreen, LogoChoiceTakesEffectOnTheNextShowAndOnlyTheSettingsButtonReacts) {
    IDLE_CreateWindow();
    IDLE_ShowWindow(1);
    // Showing the idle screen reports the transaction as idle through the hook and also marks the
    // link idle.
    EXPECT_EQ(g_idle.txIdle.load(), 1);
    EXPECT_EQ(SerialRecv_IsLinkIdle(), 1);
    // Compared at a single point against the logo picture chosen by logoType 0.
    EXPECT_TRUE(Near(ScreenAt(240, 100), PictureAt("/kvlpro/SKIN/VNQ/IDLE/BGR_UP.BMP", 240, 100)));
    // LOGOTYPE changed on the settings screen: the next show has the other picture.
    g_Config.logoType = 1;
    IDLE_ShowWindow(1);
    EXPECT_TRUE(Near(ScreenAt(240, 100), PictureAt("/kvlpro/SKIN/VNQ/IDLE/BGR_DOWN.BMP", 240, 100)));
    Shot("IDLE_Window-logo");
    // Without USEHIPASS the balance place does nothing; the gear opens the
    // settings and leaves both idle flags cleared.
    Tap(40, 243);
    // The balance spot must not react without USEHIPASS; the pause lets the UI thread handle the
    // tap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_idle.balance.load(), 0);
    Tap(451, 243);
    ASSERT_TRUE(Eventually([] { return g_idle.settings.load() == 1; }));
    // The settings tap clears both flags that showing the screen had set.
    EXPECT_EQ(g_idle.txIdle.load(), 0);
    EXPECT_EQ(SerialRecv_IsLinkIdle(), 0);
}

TEST_F(IdleScreen, SafeModeGearAndHipassBalanceThroughTheReceiveLoop) {
    g_safeMode = 1;
    g_Config.useHipass = 1;
    IDLE_CreateWindow();
    IDLE_ShowWindow(1);
    Shot("IDLE_Window-safe-mode-hipass");
    // The gear picture is expected with its top-left corner at 430/222, so screen 451/230
    // corresponds to picture point 21/8.
    EXPECT_TRUE(Near(ScreenAt(451, 230), PictureAt("/kvlpro/SKIN/VNQ/IDLE/SET_SAFE_N.BMP", 21, 8)))
        << "the gear of item 10/160";
    Tap(451, 243);
    ASSERT_TRUE(Eventually([] { return g_idle.settings.load() == 1; }));
    // The balance button hands the inquiry to the receive loop's thread.
    IDLE_ShowWindow(1);
    Tap(40, 243);
    ASSERT_TRUE(Eventually([] { return g_idle.balance.load() == 1; }));
    // The balance tap must not also count as a settings tap.
    EXPECT_EQ(g_idle.settings.load(), 1);
    // A tile that only shows a picture does nothing.
    Tap(110, 243);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The count stays at 1 from the earlier balance tap.
    EXPECT_EQ(g_idle.balance.load(), 1);
}

// ---- flowing message text ----------------------------------------------------------

TEST(FlowingMessage, VisibleTextNeverSplitsADoubleByteCharacter) {
    // Forty distinct ASCII bytes, so any wrong offset or wrap shows in the compared text.
    const std::string ascii40 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    // 32 ASCII bytes then a Korean character (B0 A1): the character does not
    // fit the 33rd byte and is left out.
    const std::string cut = std::string(32, 'x') + "\xB0\xA1" + "yz";
    struct Row {
        const char* name;
        std::string text;
        int offset;
        std::string visible;
    } rows[] = {
        {"short line drawn once", "hello", 0, "hello"},
        {"33 bytes whole", ascii40.substr(0, 33), 0, ascii40.substr(0, 33)},
        {"first 33 of 40", ascii40, 0, ascii40.substr(0, 33)},
        {"near the end goes on from the start", ascii40, 30, ascii40.substr(30) + ascii40.substr(0, 23)},
        {"lead byte at the cut is dropped", cut, 0, std::string(32, 'x')},
        {"after one step the character fits", cut, 1, std::string(31, 'x') + "\xB0\xA1"},
        {"the wrap takes what fits", std::string(34, 'a') + "\xB0\xA1", 4, std::string(30, 'a') + "\xB0\xA1" + "a"},
        {"the wrap does not split either", "\xB0\xA1" + std::string(34, 'b'), 4, std::string(32, 'b')},
    };
    // The rows imply a 33-byte window. At offset 30 of the 40-byte line, 10 bytes remain and 23
    // more come from the start. In "the wrap does not split either", bytes 4..35 give 32 'b', and
    // the lead byte at 0 would need 2 of the 1 byte left, so it is dropped.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        char out[FLOWMSG_VISIBLE + 1];
        // n is the number of bytes written; the comparison uses exactly n bytes rather than
        // relying on a terminator.
        const int n = FlowMsg_VisibleText(r.text.data(), static_cast<int>(r.text.size()), r.offset, out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.visible);
        EXPECT_LE(n, FLOWMSG_VISIBLE);
    }
    // A step moves one character: two bytes over a Korean character, and
    // back to 0 at the end.
    EXPECT_EQ(FlowMsg_NextOffset(cut.data(), static_cast<int>(cut.size()), 31), 32);
    EXPECT_EQ(FlowMsg_NextOffset(cut.data(), static_cast<int>(cut.size()), 32), 34);
    EXPECT_EQ(FlowMsg_NextOffset(cut.data(), static_cast<int>(cut.size()), 35), 0);
    // A length past the 60-byte buffer is held to it.
    const std::string sixty(60, 'q');
    char out[FLOWMSG_VISIBLE + 1];
    // The 5000 length is held to the 60-byte buffer, so offset 59 has one byte left and the wrap
    // fills the rest of the visible window.
    EXPECT_EQ(FlowMsg_VisibleText(sixty.data(), 5000, 59, out), FLOWMSG_VISIBLE);
    EXPECT_EQ(FlowMsg_NextOffset(sixty.data(), 5000, 59), 0);
}

// ---- payload parsers ---------------------------------------------------------------

Bytes B(std::initializer_list<Bytes> parts) { return Cat(parts); }
// Bytes of a C string without its terminator.
Bytes T(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(SelectionPayloads, ButtonSelectionTitleCountAndAnswers) {
    SEL_Question q;
    // The first two bytes are the type and a time limit of 5, followed by three title fields, the
    // answer count as an ASCII digit and the answers. The second answer follows a 0x03 byte rather
    // than a separator and still parses as "B".
    const Bytes ok = B({{0x01, 0x05}, T("t1"), {FS_}, T("0123456789012345678901234567890123"), {FS_},
                        T("t3"), {FS_}, T("2"), {FS_}, T("first answer 123"), {0x03}, T("B")});
    ASSERT_TRUE(SEL_ParseLrc(static_cast<int>(ok.size()), ok.data(), &q));
    EXPECT_EQ(q.timeLimit, 5);
    EXPECT_STREQ(q.title[0], "t1");
    EXPECT_STREQ(q.title[1], "012345678901234567890123456789") << "cut at 30 bytes";
    EXPECT_EQ(q.count, 2);
    EXPECT_STREQ(q.labels[0], "first answer") << "cut at 12 bytes";
    EXPECT_STREQ(q.labels[1], "B");

    // Each of these payloads must be rejected outright.
    struct Bad {
        const char* name;
        Bytes data;
    } bad[] = {
        {"empty", {}},
        {"type only", {0x01}},
        {"two separators", B({{0x01, 0x00}, T("a"), {FS_}, T("b"), {FS_}, T("c")})},
        {"no count", B({{0x01, 0x00}, {FS_, FS_, FS_}})},
        {"count 0", B({{0x01, 0x00}, {FS_, FS_, FS_}, T("0"), {FS_}, T("A")})},
        {"count not a digit", B({{0x01, 0x00}, {FS_, FS_, FS_}, {0x02}, {FS_}, T("A")})},
        {"no separator after the count", B({{0x01, 0x00}, {FS_, FS_, FS_}, T("1"), T("A")})},
        {"count larger than the answers", B({{0x01, 0x00}, {FS_, FS_, FS_}, T("3"), {FS_}, T("A"), {FS_}, T("B")})},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(SEL_ParseLrc(static_cast<int>(b.data.size()), b.data.data(), &q));
    }
    // A count above six keeps six answers.
    Bytes nine = B({{0x01, 0x00}, {FS_, FS_, FS_}, T("9"), {FS_}});
    // Appends nine answers, each followed by a separator, after the count field of 9.
    for (int i = 0; i < 9; ++i) nine = B({nine, T("x"), {FS_}});
    ASSERT_TRUE(SEL_ParseLrc(static_cast<int>(nine.size()), nine.data(), &q));
    EXPECT_EQ(q.count, 6);
}

TEST(SelectionPayloads, DialogTitleLinesCountAndButtonArrangement) {
    // From the length field on: LEN (2), then the data.
    auto frame = [](const Bytes& data) {
        // Two-byte big-endian length before the data; a 300-byte payload gets 0x01 0x2C.
        return B({{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF)}, data});
    };
    SEL_Question q;
    // The source escapes the backslashes, so the bytes are a literal backslash, r, backslash, n,
    // and the parser splits the title on that four-byte text.
    const Bytes title = T("one\\r\\ntwo\\r\\nthree");
    const Bytes ok = frame(B({T("a"), {FS_}, T("b"), {FS_}, T("c"), {FS_}, title, {FS_}, {0x03}, {FS_}, T("Y"),
                              {FS_}, T("N"), {FS_}, T("Maybe 0123456789ABC"), {0x03}}));
    ASSERT_TRUE(SEL_ParseCrc(static_cast<int>(ok.size()), ok.data(), &q));
    // The data here is 52 bytes, so the length bytes are 0x00 0x34 and the expected time limit is
    // 52.
    EXPECT_EQ(q.timeLimit, static_cast<int>(ok.size() - 2) & 0xFF) << "the byte before the data";
    ASSERT_EQ(q.titleLines, 3);
    EXPECT_STREQ(q.title[0], "one");
    EXPECT_STREQ(q.title[1], "two");
    EXPECT_STREQ(q.title[2], "three");
    EXPECT_EQ(q.count, 3);
    EXPECT_STREQ(q.labels[2], "Maybe 0123456789") << "cut at 16 bytes";

    struct Bad {
        const char* name;
        Bytes frame;
    } bad[] = {
        {"nothing", {}},
        {"length only", {0x00, 0x00}},
        {"three fields only", frame(B({T("a"), {FS_}, T("b"), {FS_}, T("c")}))},
        {"no title end", frame(B({{FS_, FS_, FS_}, T("title")}))},
        {"no count", frame(B({{FS_, FS_, FS_}, T("t"), {FS_}}))},
        {"count 0", frame(B({{FS_, FS_, FS_}, T("t"), {FS_}, {0x00}, {FS_}, T("A")}))},
        {"count over the answers", frame(B({{FS_, FS_, FS_}, T("t"), {FS_}, {0x04}, {FS_}, T("A"), {FS_}, T("B")}))},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(SEL_ParseCrc(static_cast<int>(b.frame.size()), b.frame.data(), &q));
    }
    // More than five title lines keep five; a long one is cut at 50 bytes.
    const Bytes many = frame(B({{FS_, FS_, FS_}, T("1\\r\\n2\\r\\n3\\r\\n4\\r\\n"), Bytes(70, 'L'), T("\\r\\n6"),
                                {FS_}, {0x01}, {FS_}, T("A")}));
    ASSERT_TRUE(SEL_ParseCrc(static_cast<int>(many.size()), many.data(), &q));
    EXPECT_EQ(q.titleLines, 5);
    EXPECT_EQ(std::strlen(q.title[4]), 50u);

    // Answers on buttons: 2 -> 5, 6; 3 -> 3, 4, 5; 4 -> 3..6; 1, 5, 6 -> 1..n;
    // and back.
    const int expected[7][7] = {{}, {0, 1}, {0, 5, 6}, {0, 3, 4, 5}, {0, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5},
                                {0, 1, 2, 3, 4, 5, 6}};
    // Each mapping is checked in both directions, so the two functions must stay inverses for
    // every count from 1 to 6.
    for (int count = 1; count <= 6; ++count)
        for (int a = 1; a <= count; ++a) {
            EXPECT_EQ(SEL_CrcButtonOfAnswer(count, a), expected[count][a]) << count << "/" << a;
            EXPECT_EQ(SEL_CrcAnswerOfButton(count, expected[count][a]), a);
        }
    EXPECT_EQ(SEL_CrcAnswerOfButton(2, 1), 0) << "a button without an answer";
}

TEST(SelectionPayloads, AgreementAndFlowMessage) {
    BtnSel_Question b;
    // Type byte 0xF1 with a time limit of 0, then three lines and two label fields.
    const Bytes f1 = B({{0xF1, 0x00}, T("l1"), {FS_}, T("l2"), {FS_}, T("l3"), {FS_}, T("x"), {FS_}, T("y")});
    ASSERT_TRUE(BtnSel_Parse(static_cast<int>(f1.size()), f1.data(), &b));
    EXPECT_EQ(b.timeLimit, 30) << "0 means 30 s";
    EXPECT_STREQ(b.lines[2], "l3");
    // With type 0xF1, the labels are fixed strings regardless of the payload's x and y.
    EXPECT_STREQ(b.labels[0], "\xEB\x8F\x99\xEC\x9D\x98");
    EXPECT_STREQ(b.labels[1], "\xEB\x8F\x99\xEC\x9D\x98\xEC\x95\x88\xED\x95\xA8");
    // Same payload with type 0x01 and time 7, so the payload's own labels are used.
    Bytes other = f1;
    other[0] = 0x01;
    other[1] = 0x07;
    ASSERT_TRUE(BtnSel_Parse(static_cast<int>(other.size()), other.data(), &b));
    EXPECT_EQ(b.timeLimit, 7);
    EXPECT_STREQ(b.labels[0], "x");
    EXPECT_STREQ(b.labels[1], "y");
    // A single 40-byte line with no separators is accepted and cut to 30 bytes.
    const Bytes longSeg = B({{0x01, 0x00}, Bytes(40, 'S')});
    ASSERT_TRUE(BtnSel_Parse(static_cast<int>(longSeg.size()), longSeg.data(), &b));
    EXPECT_EQ(std::strlen(b.lines[0]), 30u);
    // A length of 1, holding only the type byte, is rejected.
    EXPECT_FALSE(BtnSel_Parse(1, f1.data(), &b));

    FlowMsg_Request r;
    // After mode and time, the two button labels and four line groups follow. A group's first byte
    // is its scroll period: '3' gives 3, a 0x00 byte gives 0, and "0" alone leaves an empty line.
    // The last group runs up to the 0x03.
    const Bytes ok = B({{0x01, 0x00}, {FS_}, T("OK"), {FS_}, T("NO"), {FS_}, T("3line one"), {FS_}, {0x00},
                        T("line two"), {FS_}, T("0"), {FS_}, T("last"), {0x03}});
    ASSERT_TRUE(DLG_ParseFlowMessage(static_cast<int>(ok.size()), ok.data(), &r));
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.timeLimit, 30);
    EXPECT_STREQ(r.button1, "OK");
    EXPECT_EQ(r.scrollPeriod[0], 3);
    EXPECT_EQ(std::string(r.lineText[0], static_cast<size_t>(r.lineLength[0])), "line one");
    EXPECT_EQ(r.scrollPeriod[1], 0);
    EXPECT_EQ(r.lineLength[2], 0);
    EXPECT_EQ(std::string(r.lineText[3], static_cast<size_t>(r.lineLength[3])), "last");
    // Each is rejected: too few fields, a label over 16 bytes, an empty group or a line over 60
    // bytes.
    struct Bad {
        const char* name;
        Bytes data;
    } bad[] = {
        {"too short", {0x01, 0x00}},
        {"missing separators", B({{0x01, 0x00}, {FS_}, T("OK"), {FS_}, T("NO")})},
        {"label over 16", B({{0x01, 0x00}, {FS_}, Bytes(17, 'L'), {FS_}, T("N"), {FS_}, T("1a"), {FS_}, T("1b"),
                             {FS_}, T("1c"), {FS_}, T("d")})},
        {"group without type", B({{0x01, 0x00}, {FS_}, T("O"), {FS_}, T("N"), {FS_}, {FS_}, T("1b"), {FS_},
                                  T("1c"), {FS_}, T("d")})},
        {"line over 60", B({{0x01, 0x00}, {FS_}, T("O"), {FS_}, T("N"), {FS_}, T("1"), Bytes(61, 'x'), {FS_},
                            T("1b"), {FS_}, T("1c"), {FS_}, T("d")})},
        {"last over 60", B({{0x01, 0x00}, {FS_}, T("O"), {FS_}, T("N"), {FS_}, T("1a"), {FS_}, T("1b"), {FS_},
                            T("1c"), {FS_}, Bytes(61, 'x')})},
    };
    for (const Bad& x : bad) {
        SCOPED_TRACE(x.name);
        EXPECT_FALSE(DLG_ParseFlowMessage(static_cast<int>(x.data.size()), x.data.data(), &r));
    }
}

// ---- through the dispatcher ----------------------------------------------------------

const Bytes kNak = {0x02, 0x00, 0x02, 0x15, 0x03, 0x14};
// Six-byte negative answer; only the 0xAF row below expects it instead of kNak.
const Bytes kBC = {0x02, 0x00, 0x02, 0xBC, 0x03, 0xBD};
// Link test with id 0x01 and its answer.
const Bytes kLinkAnswer = {0x02, 0x02, 0x0E, 0x01, 0x0B, 0x01, 0x40, 0x00, 0x01, 0x00, 0xA3, 0x98, 0x03};

// Each row sends one bad frame and expects exactly its negative answer with nothing after it; a
// link test then shows the receive loop still answers.
TEST(ScreenCommands, MalformedPayloadsGetTheirNegativeAnswerAndTheNextFrameIsAnswered) {
    struct Row {
        const char* name;
        Bytes request, answer;
    } rows[] = {
        {"0xAB without data", PosLrc(0xAB), kNak},
        {"0xAB count over the answers", PosLrc(0xAB, B({{0x01, 0x00}, {FS_, FS_, FS_}, T("4"), {FS_}, T("A")})), kNak},
        {"0xAB no separators", PosLrc(0xAB, B({{0x01, 0x00}, T("title")})), kNak},
        {"0xAF type only", PosLrc(0xAF, {0x01}), kBC},
        {"0xFD too short", PosCrc(0x01, 0xFD, {0x01}), kNak},
        {"0xFD count 0", PosCrc(0x01, 0xFD, B({{FS_, FS_, FS_}, T("t"), {FS_}, {0x00}, {FS_}})), kNak},
        {"0xCA missing separators", PosLrc(0xCA, B({{0x01, 0x00}, {FS_}, T("OK")})), kNak},
        {"0xCA odd single byte", PosLrc(0xCA, {0x01}), kNak},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Discards bytes left by earlier tests, so Read sees only this request's answer.
        g_peer->Clear();
        g_peer->Write(r.request);
        EXPECT_EQ(g_peer->Read(r.answer.size(), 2000), r.answer);
        // 50 ms of silence after the negative answer means no second reply followed it.
        EXPECT_TRUE(g_peer->Collect(50).empty());
        g_peer->Write(PosCrc(0x01, 0x40));
        // 13 bytes is the size of kLinkAnswer.
        EXPECT_EQ(g_peer->Read(13, 2000), kLinkAnswer);
    }
}

// Random payloads for every parser of these screens: whatever the bytes,
// the unit answers (or not) and the link test behind them is answered. A
// payload that happens to open a screen is ended by that link test (POS data
// ends every screen run). Run under the sanitizer build for overreads.
TEST(ScreenCommands, RandomPayloadsNeverStopTheLink) {
    // A fixed seed makes every run send the same payloads, so a failing round can be reproduced
    // from the frame printed below.
    std::mt19937 rng(20261215);
    const uint8_t lrcCodes[] = {0xAB, 0xAF, 0xCA, 0xD0, 0xD2};
    // Biased towards separators, the end byte, digits, the two-byte character's bytes and the
    // escaped line break, which are the bytes the parsers branch on.
    const uint8_t alphabet[] = {0x1C, 0x03, 0x00, '1', '2', '3', '6', '9', 'A', 0xB0, 0xA1, '\\', 'r', 'n', 0xFF};
    int answered = 0;
    const int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        // Payload lengths range from 0 to 89 bytes.
        const int len = static_cast<int>(rng() % 90);
        Bytes payload(static_cast<size_t>(len));
        // Two in three bytes come from the alphabet, the rest are fully random.
        for (auto& b : payload) b = (rng() % 3) ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>(rng());
        // No time limit byte that could hold a screen: it is ended by POS data.
        const bool crc = rng() % 4 == 0;
        const Bytes frame = crc ? PosCrc(0x01, 0xFD, payload) : PosLrc(lrcCodes[rng() % sizeof lrcCodes], payload);
        g_peer->Clear();
        g_peer->Write(frame);
        // Gives the unit time to act on the payload frame before the link test arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        g_peer->Write(PosCrc(0x01, 0x40));
        // Whatever came before, the link test's answer is the last thing sent.
        Bytes got;
        // Collects for up to 5 s in 20 ms slices, stopping as soon as the last 13 bytes received
        // are the link answer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const Bytes more = g_peer->Collect(20);
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= 13 && Bytes(got.end() - 13, got.end()) == kLinkAnswer) break;
        }
        // A round counts only if the link answer is the tail of everything received; any answer to
        // the payload may come before it.
        if (got.size() >= 13 && Bytes(got.end() - 13, got.end()) == kLinkAnswer) ++answered;
        else ADD_FAILURE() << "round " << round << ": " << ::testing::PrintToString(frame);
    }
    EXPECT_EQ(answered, rounds);
    // Nothing is left on the screen: the current window is not a question.
    const UI_Window* w = UI_System__GetCurrentWindow();
    // A null current window gives an empty name, which passes all three checks.
    const std::string name = w ? w->name : "";
    EXPECT_NE(name, "SEL_Window");
    EXPECT_NE(name, "BtnSel_Window");
    EXPECT_NE(name, "FlowMsg_Window");
}

}  // namespace
