// The password and number keypads in one process: the real UI system with
// the generated skin (dummy video), touches through the host control
// channel as `nuva-run touch` sends them, and the POS line as a
// pseudo-terminal. Each entry runs on its own thread, as it does on
// "SerialThread". Screens are kept as build/<cfg>/screens/NAME.png.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "../poslink/pos_peer.h"
#include "../ui/test_root.h"
#include "config.h"
#include "host_display.h"
#include "screens/num_window.h"
#include "screens/pin_window.h"
#include "serial.h"
#include "serial_recv.h"
#include "sys_util.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;
PtyPeer* g_pos = nullptr;

std::string BuildDir() {
    const char* b = std::getenv("NUVA_BUILD_DIR");
    return b ? b : ".";
}

class KeypadEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = MakeTestRoot("keypads");
        fs::copy(BuildDir() + "/share/nuva-root", g_root,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(g_root + "/dev");
        g_pos = new PtyPeer(g_root + "/dev/ttymxc3");
        ASSERT_TRUE(g_pos->ok());
        SYS_DeviceStart();
        RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
        ASSERT_EQ(UI_System__Init(), 0);
        // The port alone: in the program the entry runs on the thread that
        // would otherwise read it.
        ASSERT_EQ(Serial_Open(&g_PosPort, 3, 38400), 0);
        PIN_CreateWindow();
        NUM_CreateWindow();
        ASSERT_NE(PIN_GetWindow(), nullptr);
        ASSERT_NE(NUM_GetWindow(), nullptr);
    }
    void TearDown() override {
        PIN_DestroyWindow();
        NUM_DestroyWindow();
        Serial_Close(&g_PosPort);
        UI_System__UnInit();
        SYS_DeviceStop();
        delete g_pos;
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeypadEnvironment);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitFor(const std::function<bool()>& f, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        Sleep(5);
    }
    return f();
}

// Centre of a key of a screen (item id = key id).
void TapItem(int screen, int item) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    ASSERT_TRUE(it && RES_IsPresent(it)) << screen << "/" << item;
    const int x = it->x + it->w / 2, y = it->y + it->h / 2;
    ASSERT_EQ(HOST_HandleRequest("touch press " + std::to_string(x) + " " + std::to_string(y)), "ok");
    ASSERT_EQ(HOST_HandleRequest("touch release " + std::to_string(x) + " " + std::to_string(y)), "ok");
}

// Taps a digit key and waits until the keypad counted it.
void Digit(int screen, char d, int (*count)()) {
    const int before = count();
    TapItem(screen, d == '0' ? 319 : 310 + (d - '1'));
    WaitFor([&] { return count() != before; }, 2000);
}

void Keep(const std::string& name) {
    const std::string dir = BuildDir() + "/screens";
    fs::create_directories(dir);
    Sleep(30);  // the UI thread finished drawing the last key
    HOST_WritePNG(g_UISystem.screen, (dir + "/" + name + ".png").c_str());
}

struct Entry {
    std::future<int> result;
    char out[32] = {};
};

void StartPin(Entry& e, const char* title = nullptr) {
    e.result = std::async(std::launch::async, [&e, title] { return PIN_GetPassword(title, e.out); });
    // Taps go to the current window: wait until the keypad is on screen.
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 1 && UI_System__GetCurrentWindow() == PIN_GetWindow(); }));
}
void StartNum(Entry& e, const char* title = nullptr) {
    e.result = std::async(std::launch::async, [&e, title] { return NUM_GetInput(title, e.out); });
    // Taps go to the current window: wait until the keypad is on screen.
    ASSERT_TRUE(WaitFor([] { return NUM_IsRunning() == 1 && UI_System__GetCurrentWindow() == NUM_GetWindow(); }));
}
int Finish(Entry& e, int ms = 3000) {
    if (e.result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return 1000;
    return e.result.get();
}
bool StillRunning(Entry& e) { return e.result.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready; }

Bytes Lrc(uint8_t code, Bytes data) {
    Bytes f(data.size() + 6);
    f.resize(BuildLrcFrame(f.data(), f.size(), code, data.data(), data.size()));
    return f;
}

// Colour of a screen pixel.
SDL_Color ScreenAt(int x, int y) {
    SDL_Surface* s = g_UISystem.screen;
    SDL_LockSurface(s);
    Uint32 v = 0;
    std::memcpy(&v, static_cast<Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    SDL_UnlockSurface(s);
    SDL_Color c{};
    SDL_GetRGB(v, s->format, &c.r, &c.g, &c.b);
    return c;
}

// Share of the rectangle of an item where the screen shows the picture file.
double ScreenShowsPicture(const UI_LayoutItem* box, const char* unitPath) {
    SDL_Surface* pic = IMG_Load((g_root + unitPath).c_str());
    if (!pic) return 0;
    SDL_Surface* conv = SDL_ConvertSurface(pic, g_UISystem.screen->format, SDL_SWSURFACE);
    SDL_FreeSurface(pic);
    int same = 0, all = 0;
    for (int y = 0; y < box->h; ++y)
        for (int x = 0; x < box->w; ++x) {
            SDL_LockSurface(conv);
            Uint32 v = 0;
            std::memcpy(&v, static_cast<Uint8*>(conv->pixels) + y * conv->pitch + x * conv->format->BytesPerPixel,
                        conv->format->BytesPerPixel);
            SDL_UnlockSurface(conv);
            SDL_Color p{};
            SDL_GetRGB(v, conv->format, &p.r, &p.g, &p.b);
            const SDL_Color s = ScreenAt(box->x + x, box->y + y);
            same += std::abs(p.r - s.r) < 12 && std::abs(p.g - s.g) < 12 && std::abs(p.b - s.b) < 12;
            ++all;
        }
    SDL_FreeSurface(conv);
    return static_cast<double>(same) / all;
}

TEST(PinKeypad, MinimumFourIgnoresEnterAfterThreeDigits) {
    PIN_SetTimeout(30);
    PIN_SetLengths(4, 6);
    Entry e;
    StartPin(e);
    for (char d : {'1', '2', '3'}) Digit(210, d, PIN_GetKeyedCount);
    Keep("PIN_Window-three-digits");
    TapItem(210, 320);
    EXPECT_TRUE(StillRunning(e)) << "Enter below the minimum does nothing";
    Digit(210, '4', PIN_GetKeyedCount);
    TapItem(210, 320);
    EXPECT_EQ(Finish(e), 4);
    EXPECT_STREQ(e.out, "1234");
    EXPECT_NE(UI_System__GetCurrentWindow(), PIN_GetWindow()) << "back to the previous window";
}

TEST(PinKeypad, SeventhDigitIsIgnoredAtMaximumSixAndBackspaceTakesOne) {
    PIN_SetLengths(1, 6);
    Entry e;
    StartPin(e);
    for (char d : {'9', '8', '7', '6', '5', '4'}) Digit(210, d, PIN_GetKeyedCount);
    const UI_LayoutItem* seventh = RES_GetItem(210, 216);
    TapItem(210, 312);
    Sleep(150);
    EXPECT_EQ(PIN_GetKeyedCount(), 6);
    EXPECT_GT(ScreenShowsPicture(seventh, seventh->image1), 0.95) << "the seventh lamp stays off";
    EXPECT_GT(ScreenShowsPicture(RES_GetItem(210, 215), RES_GetItem(210, 215)->image2), 0.95) << "the sixth is lit";
    Keep("PIN_Window-six-digits");
    TapItem(210, 321);
    WaitFor([] { return PIN_GetKeyedCount() == 5; });
    TapItem(210, 320);
    EXPECT_EQ(Finish(e), 5);
    EXPECT_STREQ(e.out, "98765");
}

TEST(NumKeypad, MaskShowsTheHiddenPictureOfTheFormerDigit) {
    NUM_SetMaxLength(16);
    NUM_SetMask(1);
    NUM_SetShortcutKey(0);
    Entry e;
    StartNum(e);
    Digit(220, '1', NUM_GetKeyedCount);
    Digit(220, '2', NUM_GetKeyedCount);
    Sleep(50);
    Keep("NUM_Window-masked");
    const UI_LayoutItem* box0 = RES_GetItem(220, 210);
    const UI_LayoutItem* box1 = RES_GetItem(220, 211);
    EXPECT_GT(ScreenShowsPicture(box0, RES_GetItem(210, 211)->image2), 0.95) << "first box: the hidden 1";
    EXPECT_GT(ScreenShowsPicture(box1, RES_GetItem(220, 412)->image1), 0.95) << "second box: the picture of 2";
    EXPECT_GT(ScreenShowsPicture(RES_GetItem(220, 212), RES_GetItem(220, 210)->image1), 0.95) << "third box empty";
    TapItem(220, 320);
    EXPECT_EQ(Finish(e), 2);
    EXPECT_STREQ(e.out, "12");
}

TEST(NumKeypad, ShortcutKeysOhOneOhUpToTheMaximum) {
    NUM_SetMaxLength(2);
    NUM_SetMask(0);
    NUM_SetShortcutKey(1);
    Entry e;
    StartNum(e);
    Keep("NUM_Window-shortcut");
    TapItem(220, 331);
    WaitFor([] { return NUM_GetKeyedCount() == 2; });
    Sleep(100);
    EXPECT_EQ(NUM_GetKeyedCount(), 2);
    TapItem(220, 320);
    EXPECT_EQ(Finish(e), 2);
    EXPECT_STREQ(e.out, "01");
    NUM_SetShortcutKey(0);
    NUM_SetMaxLength(16);
}

TEST(NumKeypad, KeyboardDigitsBackspaceCancel) {
    NUM_SetMask(0);
    auto key = [](int sym) {
        SDL_Event ev{};
        ev.type = SDL_KEYDOWN;
        ev.key.keysym.sym = static_cast<SDLKey>(sym);
        SDL_PushEvent(&ev);
        UI_System__Wake();
    };
    Entry e;
    StartNum(e);
    key('5');
    key(8);
    key('7');
    key('3');
    WaitFor([] { return NUM_GetKeyedCount() == 2; });
    key(13);
    EXPECT_EQ(Finish(e), 2);
    EXPECT_STREQ(e.out, "73");
    Entry c;
    StartNum(c);
    key('1');
    key(12);
    EXPECT_EQ(Finish(c), NUM_CANCELLED);
    EXPECT_STREQ(c.out, "");
}

// POS frames that end an entry, for both keypads.
TEST(Keypads, PosFramesEndTheEntry) {
    Bytes crc31(13);
    crc31.resize(BuildCrcFrame(crc31.data(), crc31.size(), 1, FRAME_ADDR_POS_TO_UNIT, 0x31, nullptr, 0));
    struct Case {
        const char* what;
        Bytes frame;
        int pin, num;  // results; 1000 = still running
    } cases[] = {
        {"A0", Lrc(0xA0, {}), ENTRY_POS_CANCEL, ENTRY_POS_CANCEL},
        {"F1 3", Lrc(0xF1, {3}), ENTRY_POS_CANCEL, ENTRY_POS_CANCEL},
        {"F7 6", Lrc(0xF7, {6}), ENTRY_POS_ABORT, ENTRY_POS_ABORT},
        {"F7 11", Lrc(0xF7, {11}), ENTRY_POS_STOP, ENTRY_POS_STOP},
        {"F7 12 (digits so far)", Lrc(0xF7, {12}), 2, 2},
        {"CRC 31", crc31, 1000, ENTRY_POS_CANCEL},
        {"F7 7 (other)", Lrc(0xF7, {7}), 1000, 1000},
        {"garbage", {0x02, 0x00, 0x03, 0xF7, 0x0C, 0x03, 0x00}, 1000, 1000},  // bad LRC
    };
    NUM_SetMask(1);
    for (const Case& c : cases) {
        for (int pad = 0; pad < 2; ++pad) {
            Entry e;
            if (pad == 0) StartPin(e); else StartNum(e);
            const int screen = pad == 0 ? 210 : 220;
            int (*count)() = pad == 0 ? PIN_GetKeyedCount : NUM_GetKeyedCount;
            Digit(screen, '4', count);
            Digit(screen, '2', count);
            g_pos->Write(c.frame);
            const int want = pad == 0 ? c.pin : c.num;
            int got = Finish(e, want == 1000 ? 400 : 3000);
            if (got == 1000) {
                TapItem(screen, 320);  // end it for the next case
                Finish(e);
            }
            EXPECT_EQ(got, want) << c.what << (pad == 0 ? " password" : " number");
            if (want == 2) {
                EXPECT_STREQ(e.out, "42") << c.what;
            } else if (want < 0) {
                EXPECT_STREQ(e.out, "") << c.what;
            }
        }
    }
    g_pos->Collect(50);
}

// The service password: at most six digits, no minimum, and the POS
// cannot end it.
TEST(PinKeypad, ServicePasswordTakesSixDigitsAndIgnoresThePos) {
    PIN_SetLengths(4, 14);
    PIN_SetTimeout(10);
    Entry e;
    e.result = std::async(std::launch::async, [&e] { return PIN_GetServicePassword(nullptr, e.out); });
    ASSERT_TRUE(WaitFor([] { return PIN_IsRunning() == 1; }));
    g_pos->Write(Lrc(0xA0, {}));
    for (char d : {'3', '1', '4', '1', '5', '9'}) Digit(210, d, PIN_GetKeyedCount);
    TapItem(210, 311);  // a seventh digit
    EXPECT_TRUE(StillRunning(e)) << "POS frames do not end it";
    TapItem(210, 320);
    EXPECT_EQ(Finish(e), 6);
    EXPECT_STREQ(e.out, "314159");
    // The frame it left unread goes, so that the next entry does not see it.
    uint8_t junk[64];
    while (Serial_IsDataReady(&g_PosPort) == 1 && Serial_Recv(&g_PosPort, junk, sizeof junk) > 0) {
    }
    PIN_SetTimeout(30);
}

// A frame that came right behind the request is still in the receive
// buffer: the password keypad looks there first. F7 6 found there ends it
// with -3 instead of -4.
TEST(PinKeypad, FrameStillPendingInTheReceiveBuffer) {
    const Bytes f76 = Lrc(0xF7, {6});
    std::memcpy(g_SerialRecv.buffer, f76.data(), f76.size());
    g_SerialRecv.count = static_cast<int>(f76.size());
    g_SerialRecv.pending = static_cast<int>(f76.size());
    Entry e;
    e.result = std::async(std::launch::async, [&e] { return PIN_GetPassword(nullptr, e.out); });
    EXPECT_EQ(Finish(e), ENTRY_POS_CANCEL);
    EXPECT_EQ(g_SerialRecv.pending, 0) << "taken whole";
    g_SerialRecv.count = 0;
}

TEST(PinKeypad, TimeLimitEndsWithTheDigitsKeyedAndIsRestartedByKeys) {
    PIN_SetTimeout(1);
    PIN_SetLengths(1, 6);
    Entry e;
    StartPin(e);
    for (int i = 0; i < 3; ++i) {  // a key every 600 ms keeps a 1 s limit from firing
        Digit(210, '5', PIN_GetKeyedCount);
        EXPECT_TRUE(StillRunning(e));
        Sleep(450);
    }
    EXPECT_EQ(Finish(e, 3000), 3);
    EXPECT_STREQ(e.out, "555");
    Entry none;
    StartPin(none);
    EXPECT_EQ(Finish(none, 3000), 0) << "no key: nothing keyed";
    PIN_SetTimeout(30);
}

TEST(PinKeypad, TwoTitlesAlternateEverySecond) {
    // "첫째" and "둘째" in EUC-KR.
    const char t1[] = "\xC3\xB9\xC2\xB0", t2[] = "\xB5\xD1\xC2\xB0";
    PIN_SetTitles(t1, 4, t2, 4);
    Entry e;
    StartPin(e);
    const UI_LayoutItem* bar = RES_GetItem(210, 110);
    auto titleArea = [&] {
        std::string sig;
        for (int y = bar->y; y < bar->y + bar->h; y += 2)
            for (int x = bar->x; x < bar->x + bar->w; x += 2) sig += static_cast<char>(ScreenAt(x, y).r > 200);
        return sig;
    };
    Sleep(100);
    const std::string first = titleArea();
    Keep("PIN_Window-title1");
    EXPECT_TRUE(WaitFor([&] { return titleArea() != first; }, 2500)) << "the second title replaces the first";
    Keep("PIN_Window-title2");
    Digit(210, '1', PIN_GetKeyedCount);  // the minimum of the former test is 1
    TapItem(210, 320);
    EXPECT_EQ(Finish(e), 1);
    // The titles are cleared when the entry ends: the next run shows the default.
    Entry d;
    StartPin(d);
    Sleep(100);
    Keep("PIN_Window");
    const std::string def = titleArea();
    Sleep(1300);
    EXPECT_EQ(titleArea(), def);
    Digit(210, '1', PIN_GetKeyedCount);
    TapItem(210, 320);
    EXPECT_EQ(Finish(d), 1);
}

}  // namespace
