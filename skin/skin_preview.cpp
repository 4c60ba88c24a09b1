// Skin preview: a gallery of the unit's screens drawn by the program's own
// screen code, so that the look can be checked without running the unit.
//
// Usage: nuva-skin-preview SKIN_ROOT OUT_DIR
//
// The screens run with SDL's dummy drivers in a scratch root that links the
// skin, the prompts and the font of SKIN_ROOT; each window is put into each
// of its states the way the program does it (a button set, a question from
// the POS, a pressed button) and the screen is written as
// OUT_DIR/<window>-<state>.png. A window that waits for the customer is
// run on a helper thread and answered with a touch after its pictures are
// taken. Screens without a gallery entry yet are composed from their layout
// (background, then each present item's first picture at its place) as
// screen_<n>.png; a screen the skin leaves out is skipped.
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "host_display.h"
#include "screens/btnsel_window.h"
#include "screens/flowmsg_window.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "screens/sel_window.h"
#include "sys_util.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "ui_window.h"
#include "screens/num_window.h"
#include "screens/pin_window.h"
#include "screens/sign_window.h"
#include "settings/logo_download.h"
#include "settings/settings_screens.h"
#include "settings/touch_calibration.h"
#include "update/update_window.h"

namespace fs = std::filesystem;

namespace {

std::string g_out;
int g_written = 0;

// Sample texts (EUC-KR, as the POS and the flows hand them over).
const char* const kPaying = "\xB0\xE1\xC1\xA6\x20\xC1\xF8\xC7\xE0\x20\xC1\xDF";                 // 결제 진행 중
const char* const kInsert = "\xC4\xAB\xB5\xE5\xB8\xA6\x20\xB3\xD6\xBE\xEE\xC1\xD6\xBC\xBC\xBF\xE4";  // 카드를 넣어주세요
const char* const kCardNumber = "\xC4\xAB\xB5\xE5\xB9\xF8\xC8\xA3\xC0\xD4\xB7\xC2";  // 카드번호입력
const char* const kAmount = "\x31\x2C\x30\x30\x30\xBF\xF8";                                       // 1,000원
const char* const kCheck = "\xB1\xDD\xBE\xD7\xC0\xBB\x20\xC8\xAE\xC0\xCE\xC7\xD8\x20\xC1\xD6\xBC\xBC\xBF\xE4";  // 금액을 확인해 주세요
const char* const kCancelQ =
    "\xB0\xE1\xC1\xA6\xB8\xA6\x20\xC3\xEB\xBC\xD2\xC7\xCF\xBD\xC3\xB0\xDA\xBD\xC0\xB4\xCF\xB1\xEE\x3F";  // 결제를 취소하시겠습니까?

std::string Bytes(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}
const std::string FS = "\x1C";

// The screen as it is now, as OUT_DIR/NAME.png.
void Capture(const std::string& name) {
    const std::string answer = HOST_HandleRequest("shot preview-shot.png");
    if (answer.rfind("ok ", 0) != 0) {
        std::fprintf(stderr, "preview: %s: %s\n", name.c_str(), answer.c_str());
        return;
    }
    std::error_code ec;
    fs::copy_file(answer.substr(3), g_out + "/" + name + ".png", fs::copy_options::overwrite_existing, ec);
    fs::remove(answer.substr(3), ec);
    if (!ec) ++g_written;
}

void Touch(const char* what, int x, int y) {
    HOST_HandleRequest(std::string("touch ") + what + " " + std::to_string(x) + " " + std::to_string(y));
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the named window is current (at most 3 s).
bool WaitCurrent(const char* name) {
    for (int i = 0; i < 300; ++i) {
        const UI_Window* w = UI_System__GetCurrentWindow();
        if (w && std::strcmp(w->name, name) == 0) return true;
        Pause(10);
    }
    return false;
}

// A screen that takes its thread until answered: run it on a helper thread,
// take its picture, take it again with the finger on (x, y), release there.
void Question(const char* window, const std::string& name, const std::function<void()>& run, int x, int y,
              bool pressedShot = true) {
    std::thread t(run);
    if (WaitCurrent(window)) {
        Pause(150);
        Capture(name);
        Touch("press", x, y);
        Pause(150);
        if (pressedShot) Capture(name + "-pressed");
        Touch("release", x, y);
    } else {
        std::fprintf(stderr, "preview: %s did not come up\n", window);
    }
    t.join();
}

void IdleStates() {
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "N290000001");
    struct Variant {
        const char* name;
        int logoType, hipass, safe;
        const char* product;
    } variants[] = {
        {"IDLE_Window", 0, 0, 0, "N290000001"},
        {"IDLE_Window-hipass", 0, 1, 0, "N290000001"},
        {"IDLE_Window-logo", 1, 0, 0, "N290000001"},
        {"IDLE_Window-sn-download-notice", 0, 0, 0, "N2900001"},
        {"IDLE_Window-safe-mode", 0, 0, 1, "N290000001"},
    };
    static int safe = 0;
    g_IdleHooks.isSafeMode = [] { return safe; };
    for (const Variant& v : variants) {
        g_Config.logoType = v.logoType;
        g_Config.useHipass = v.hipass;
        safe = v.safe;
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", v.product);
        IDLE_CreateWindow();  // the buttons are fixed at creation
        IDLE_ShowWindow(1);
        Capture(v.name);
        if (v.hipass) {
            Touch("press", 56, 243);
            Pause(150);
            Capture(std::string(v.name) + "-pressed");
            Touch("release", 56, 243);
            Pause(100);
        }
        IDLE_ShowWindow(0);
        IDLE_DestroyWindow();
    }
    g_IdleHooks.isSafeMode = nullptr;
}

void MessageStates() {
    MSG_CreateWindow();
    struct Set {
        int code;
        const char* name;
    } sets[] = {
        {MSG_BUTTONS_NONE, "MSG_Window-text"},       {MSG_BUTTONS_OK, "MSG_Window-ok"},
        {MSG_BUTTONS_CANCEL, "MSG_Window-cancel"},   {MSG_BUTTONS_CLOSE, "MSG_Window-close"},
        {MSG_BUTTONS_YES_NO, "MSG_Window-yes-no"},   {MSG_BUTTONS_OK_CANCEL, "MSG_Window-ok-cancel"},
    };
    for (const Set& s : sets) {
        MSG_ShowText(s.code, nullptr, kPaying, kCheck, kAmount);
        Capture(s.name);
        MSG_Hide();
    }
    MSG_ShowText(MSG_BUTTONS_YES_NO, nullptr, nullptr, kCancelQ);
    Touch("press", 150, 240);
    Pause(150);
    Capture("MSG_Window-yes-no-pressed");
    Touch("release", 150, 240);
    Pause(100);
    MSG_Hide();
    MSG_ShowLines(kPaying, nullptr, kInsert);
    Capture("MSG_Window-status-lines");
    MSG_ShowLinesHighlight(kPaying, nullptr, kInsert);
    Capture("MSG_Window-highlight");
    MSG_Hide();
    MSG_ShowLinesWithCancel(kPaying, nullptr, kInsert);
    Capture("MSG_Window-status-cancel");
    MSG_Hide();
    MSG_ShowOneLine(MSG_BUTTONS_OK, kInsert);
    Capture("MSG_Window-one-line");
    MSG_Hide();
    MSG_DestroyWindow();
}

void SelectionStates() {
    SEL_CreateWindow();
    BtnSel_CreateWindow();
    // 0xAB: three title lines and 1..6 answers (time limit 2 s as a
    // back-stop; a touch answers first).
    static std::string lrc;
    const char* titles[] = {"\xB0\xE1\xC1\xA6\x20\xB9\xE6\xB9\xFD\xC0\xBB\x20\xBC\xB1\xC5\xC3\xC7\xD8\x20\xC1\xD6\xBC\xBC\xBF\xE4",  // 결제 방법을 선택해 주세요
                            kAmount, ""};
    const char* answers[] = {"\xC4\xAB\xB5\xE5\x20\xB0\xE1\xC1\xA6", "\xC7\xF6\xB1\xDD\x20\xB0\xE1\xC1\xA6",
                             "\xC6\xF7\xC0\xCE\xC6\xAE\x20\xBB\xE7\xBF\xEB", "\xBF\xB9", "\xBE\xC6\xB4\xCF\xBF\xC0",
                             "\xBE\xC8\xC7\xD4"};
    for (int count : {3, 6}) {
        lrc = Bytes({"\x01\x02", titles[0], FS, titles[1], FS, titles[2], FS, std::to_string(count), FS});
        for (int a = 0; a < count; ++a) lrc += std::string(answers[a]) + (a + 1 < count ? FS : "");
        Question("SEL_Window", "SEL_Window-" + std::to_string(count) + "-answers", [] {
            uint8_t out[2];
            SEL_RunLrc(static_cast<int>(lrc.size()), reinterpret_cast<const uint8_t*>(lrc.data()), out);
        }, 136, 131, count == 3);
    }
    // 0xFD: five title lines; 2 answers on buttons 5 and 6, 4 on 3..6.
    static std::string crc;
    for (int count : {2, 4}) {
        std::string data = Bytes({"DLG", FS, "01", FS, "X", FS, kCancelQ, "\\r\\n", kAmount, FS,
                                  std::string(1, static_cast<char>(count)), FS});
        for (int a = 0; a < count; ++a) data += std::string(answers[a + 3 - (count == 4 ? 3 : 0)]) + FS;
        data += "\x03";
        crc = std::string(1, static_cast<char>(data.size() >> 8)) + std::string(1, '\x02') + data;
        Question("SEL_Window", "SEL_Window-dialog-" + std::to_string(count) + "-answers", [] {
            uint8_t out[2];
            SEL_RunCrc(static_cast<int>(crc.size()), reinterpret_cast<const uint8_t*>(crc.data()), out);
        }, 346, 235, false);
    }
    // 0xAF: agreement (type 0xF1) and own labels.
    static std::string af;
    af = Bytes({"\xF1\x02", "\xC0\xCC\xBF\xEB\x20\xBE\xE0\xB0\xFC", FS,  // 이용 약관
                "\xBE\xE0\xB0\xFC\xBF\xA1\x20\xB5\xBF\xC0\xC7\xC7\xCF\xBD\xCA\xB4\xCF\xB1\xEE\x3F", FS, ""});  // 약관에 동의하십니까?
    Question("BtnSel_Window", "BtnSel_Window-agreement", [] {
        uint8_t out[2];
        BtnSel_Run(static_cast<int>(af.size()), reinterpret_cast<const uint8_t*>(af.data()), out);
    }, 345, 195);
    af = Bytes({"\x01\x02", "\xBF\xB5\xBC\xF6\xC1\xF5\xC0\xBB\x20\xC3\xE2\xB7\xC2\xC7\xD2\xB1\xEE\xBF\xE4\x3F", FS,  // 영수증을 출력할까요?
                kAmount, FS, "", FS, "\xC3\xE2\xB7\xC2", FS, "\xBE\xC8\xC7\xD4"});                        // 출력 / 안함
    Question("BtnSel_Window", "BtnSel_Window-labels", [] {
        uint8_t out[2];
        BtnSel_Run(static_cast<int>(af.size()), reinterpret_cast<const uint8_t*>(af.data()), out);
    }, 135, 195, false);
    SEL_DestroyWindow();
    BtnSel_DestroyWindow();
}

void FlowStates() {
    static FlowMsg_Request r;
    auto fill = [](uint8_t mode) {
        std::memset(&r, 0, sizeof r);
        r.mode = mode;
        r.timeLimit = 3;
        std::strcpy(r.button1, "\xC0\xFB\xB8\xB3");            // 적립
        std::strcpy(r.button2, "\xB4\xD9\xC0\xBD\xBF\xA1");    // 다음에
        const char* lines[] = {
            "\xC6\xF7\xC0\xCE\xC6\xAE\x20\xC0\xFB\xB8\xB3\x20\xBE\xC8\xB3\xBB",  // 포인트 적립 안내
            "\xC0\xFB\xB8\xB3\xC7\xCF\xBD\xC3\xB0\xDA\xBD\xC0\xB4\xCF\xB1\xEE\x3F\x20\xC0\xFB\xB8\xB3\xC7\xCF\xBD\xC3"
            "\xB7\xC1\xB8\xE9\x20\xBE\xC6\xB7\xA1\x20\xB9\xF6\xC6\xB0\xC0\xBB\x20\xB4\xAD\xB7\xAF\x20\xC1\xD6\xBC\xBC\xBF\xE4",
            kAmount, ""};
        for (int i = 0; i < 4; ++i) {
            r.lineLength[i] = static_cast<int>(std::strlen(lines[i]));
            std::memcpy(r.lineText[i], lines[i], static_cast<size_t>(r.lineLength[i]));
        }
        r.scrollPeriod[1] = 2;
    };
    fill(2);
    Question("FlowMsg_Window", "FlowMsg_Window", [] { FlowMsg_Run(&r); }, 136, 211);
    fill(1);
    Question("FlowMsg_Window", "FlowMsg_Window-stacked", [] { FlowMsg_Run(&r); }, 136, 192, false);
}

// Centre of a layout item (-1, -1 when the skin leaves it out).
void ItemCentre(int screen, int item, int* x, int* y) {
    const UI_LayoutItem* it = RES_GetItem(screen, item);
    *x = *y = -1;
    if (it && RES_IsPresent(it)) {
        *x = it->x + it->w / 2;
        *y = it->y + it->h / 2;
    }
}

void TapItem(int screen, int item) {
    int x, y;
    ItemCentre(screen, item, &x, &y);
    if (x < 0) return;
    Touch("press", x, y);
    Pause(80);
    Touch("release", x, y);
    Pause(120);
}

// The password keypad, the number keypad (masked) and the signature screen:
// empty, with keys pressed or a stroke drawn, then ended by their own keys.
void KeypadAndSignatureStates() {
    PIN_CreateWindow();
    NUM_CreateWindow();
    SIGN_CreateWindow();
    static char out[32];
    PIN_SetLengths(4, 6);
    PIN_SetTimeout(30);
    std::thread pin([] { PIN_GetPassword(kCheck, out); });
    if (WaitCurrent("PIN_Window")) {
        Pause(150);
        Capture("PIN_Window");
        for (int item : {310, 311, 312}) TapItem(210, item);  // 1, 2, 3
        Capture("PIN_Window-three-digits");
        TapItem(210, 313);
        TapItem(210, 320);  // Enter
    }
    pin.join();
    NUM_SetMaxLength(16);
    NUM_SetMask(1);
    std::thread num([] { NUM_GetInput(kCardNumber, out); });
    if (WaitCurrent("NUM_Window")) {
        Pause(150);
        Capture("NUM_Window");
        for (int item : {310, 311, 312}) TapItem(220, item);
        Capture("NUM_Window-masked-digits");
        TapItem(220, 320);
    }
    num.join();
    static uint8_t bitmap[SIGN_BITMAP_SIZE];
    std::thread sign([] { SIGN_Capture(nullptr, bitmap); });
    if (WaitCurrent("SIGN_Window")) {
        Pause(150);
        Capture("SIGN_Window");
        const UI_LayoutItem* area = RES_GetItem(310, 110);
        if (area && RES_IsPresent(area)) {
            const int x0 = area->x + 40, y0 = area->y + area->h / 2;
            Touch("press", x0, y0);
            for (int i = 1; i <= 30; ++i) {
                Touch("move", x0 + i * 9, y0 + ((i % 10) < 5 ? -4 * (i % 5) : 4 * (i % 5) - 16));
                Pause(5);
            }
            Touch("release", x0 + 270, y0);
            Pause(200);
        }
        Capture("SIGN_Window-signed");
        TapItem(310, 210);  // OK
    }
    sign.join();
    SIGN_DestroyWindow();
    NUM_DestroyWindow();
    PIN_DestroyWindow();
}

// The settings screens with their options as the staff see them, the
// calibration screen after its run and the upgrade menu.
void SettingsStates() {
    CFG_CreateWindows();
    LogoDown_CreateWindow();
    const Config saved = g_Config;
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "N290000001");
    CFG_ShowWindow(1);
    Pause(100);
    Capture("CFG_Window");
    CFG_SETVOL_ShowWindow(1);
    Pause(100);
    Capture("CFG_SETVOL_Window");
    struct Options {
        int signCompress, cardWait, logoType;
        const char* name;
    } details[] = {{1, 0, 0, "CFG_DETAIL1_Window"}, {2, 3, 1, "CFG_DETAIL1_Window-options"}};
    for (const Options& o : details) {
        g_Config.signCompress = o.signCompress;
        g_Config.cardWait = o.cardWait;
        g_Config.logoType = o.logoType;
        CFG_DETAIL1_ShowWindow(1);
        Pause(100);
        Capture(o.name);
    }
    g_Config.usbType = 0;
    g_Config.commSpeed = 4;
    CFG_COMM_ShowWindow(1);
    Pause(100);
    Capture("CFG_COMM_Window");
    CFG_ADDITIONAL_ShowWindow(1);
    Pause(100);
    Capture("CFG_ADDITIONAL_Window");
    CFG_Rotation_ShowWindow(1);
    Pause(100);
    Capture("CFG_Rotation_Window");
    // The calibration run finds no panel here and ends at once with its
    // buttons shown.
    TSCALI_ShowWindow(1);
    Pause(300);
    Capture("TSCALI_Window-buttons");
    TSCALI_ShowWindow(0);
    LogoDown_ShowWindow(1);
    Pause(100);
    Capture("LogoDown_Window-menu");
    LogoDown_ShowWindow(0);
    g_Config = saved;
    LogoDown_DestroyWindow();
    TSCALI_DestroyWindow();
    CFG_DestroyWindows();
}

// Screens that no gallery entry covers yet: background and items composed
// from the layout.
void ComposedScreens(const std::string& skinRoot, const std::set<int>& covered) {
    std::set<int> screens;
    RES_ForEachKnown([](int s, int, void* ctx) { static_cast<std::set<int>*>(ctx)->insert(s); }, &screens);
    for (int screen : screens) {
        if (covered.count(screen)) continue;
        const UI_LayoutItem* bg = RES_GetItem(screen, 0);
        if (!bg || !RES_IsPresent(bg) || bg->image1[0] == '\0') continue;  // left out of the skin
        SDL_Surface* canvas = SDL_CreateRGBSurface(SDL_SWSURFACE, 480, 272, 24, 0xFF0000, 0xFF00, 0xFF, 0);
        struct Ctx {
            int screen;
            SDL_Surface* canvas;
            std::string root;
        } ctx{screen, canvas, skinRoot};
        RES_ForEachKnown(
            [](int s, int item, void* p) {
                auto* c = static_cast<Ctx*>(p);
                if (s != c->screen) return;
                const UI_LayoutItem* it = RES_GetItem(s, item);
                if (!RES_IsPresent(it) || it->image1[0] == '\0') return;
                SDL_Surface* img = IMG_Load((c->root + it->image1).c_str());
                if (img == nullptr) {
                    std::fprintf(stderr, "preview: %d/%d: cannot load %s\n", s, item, it->image1);
                    return;
                }
                SDL_Rect at{static_cast<Sint16>(it->x), static_cast<Sint16>(it->y), 0, 0};
                SDL_BlitSurface(img, nullptr, c->canvas, &at);
                SDL_FreeSurface(img);
            },
            &ctx);
        const std::string path = g_out + "/screen_" + std::to_string(screen) + ".png";
        if (HOST_WritePNG(canvas, path.c_str()) == 0) ++g_written;
        SDL_FreeSurface(canvas);
    }
}

// A scratch root that links the skin's files, the font and stand-ins.
std::string MakeRoot(const std::string& skinRoot) {
    char tmpl[] = "/tmp/nuva-skin-preview-XXXXXX";
    if (!::mkdtemp(tmpl)) return "";
    const std::string root = tmpl;
    std::error_code ec;
    for (const char* d : {"/dev", "/run", "/kvlpro/FONT"}) fs::create_directories(root + d, ec);
    for (const char* l : {"/kvlpro/SKIN", "/kvlpro/SND", "/kvlpro/SYSTEM.BMP"})
        fs::create_symlink(fs::absolute(skinRoot + l), root + l, ec);
    std::string font = skinRoot + "/kvlpro/FONT/NANUM_GOTHIC.TTF";
    if (!fs::exists(font)) font = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";
    fs::create_symlink(fs::absolute(font), root + "/kvlpro/FONT/NANUM_GOTHIC.TTF", ec);
    std::ofstream(root + "/dev/kvlio");
    // The kernel release the information screen shows, as nuva-run prepare
    // gives a root.
    fs::create_directories(root + "/proc", ec);
    std::ofstream(root + "/proc/version") << std::ifstream("/proc/version").rdbuf();
    return root;
}

}  // namespace

const char kHelp[] =
    "usage: nuva-skin-preview SKIN_ROOT OUT_DIR\n"
    "\n"
    "Draws every screen of a skin with the program's own screen code, without a unit:\n"
    "one PNG per window and state in OUT_DIR, named <window>-<state>.png\n"
    "(MSG_Window-ok-cancel.png, NUM_Window-masked-digits.png, SIGN_Window-pressed.png, ...;\n"
    "a -pressed picture has a finger on a button). Screens without a gallery entry are\n"
    "composed from their layout as screen_<n>.png.\n"
    "  SKIN_ROOT  a folder laid out as the unit's root, holding kvlpro/SKIN/NUVA_SKIN.TXT and\n"
    "             its pictures, e.g. build/release/share/nuva-root (made by the skin target)\n"
    "  OUT_DIR    where the pictures go (made when missing)\n"
    "Example: nuva-skin-preview build/release/share/nuva-root /tmp/skin\n"
    "It runs with SDL's dummy drivers in a scratch root; the program's console lines are not\n"
    "shown. Exit status 0 when pictures were written, 1 when none, 2 on a usage error.\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
        std::fputs(kHelp, stderr);
        return 2;
    }
    if (!fs::is_regular_file(fs::path(argv[1]) / "kvlpro/SKIN/NUVA_SKIN.TXT")) {
        std::fprintf(stderr, "nuva-skin-preview: %s holds no kvlpro/SKIN/NUVA_SKIN.TXT (build the skin target;\n"
                             "  the skin is in build/release/share/nuva-root)\n", argv[1]);
        return 2;
    }
    const std::string skinRoot = fs::absolute(argv[1]).string();
    g_out = fs::absolute(argv[2]).string();
    fs::create_directories(g_out);
    const std::string root = MakeRoot(skinRoot);
    if (root.empty()) {
        std::fprintf(stderr, "preview: cannot make a scratch root\n");
        return 1;
    }
    // The program's console lines (devices a scratch root does not have:
    // no POS port, no buzzer, no touch panel) are not the preview's output.
    std::fflush(stdout);
    const int console = ::dup(1);
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
    setenv("NUVA_ROOT", root.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("DISPLAY");
    SYS_DeviceStart();
    // The configuration record as the program has it after start (in the
    // scratch root: factory values and the identity texts the information
    // screen shows).
    Config_LoadAll();
    RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
    if (UI_System__Init() != 0) {
        std::fprintf(stderr, "preview: the UI system does not start\n");
        return 1;
    }
    UPDATE_CreateWindow();  // the start-up picture
    Capture("UPDATE_Window-startup");
    IdleStates();
    MessageStates();
    SelectionStates();
    FlowStates();
    KeypadAndSignatureStates();
    SettingsStates();
    UPDATE_DestroyWindow();
    ComposedScreens(skinRoot, {10, 210, 220, 230, 310, 410, 430, 440, 510, 530, 550, 560, 580, 590, 650});
    UI_System__UnInit();
    SYS_DeviceStop();
    std::error_code ec;
    fs::remove_all(root, ec);
    std::fflush(stdout);
    if (console >= 0) {
        ::dup2(console, 1);
        ::close(console);
    }
    std::printf("preview: %d pictures in %s\n", g_written, g_out.c_str());
    return g_written > 0 ? 0 : 1;
}
