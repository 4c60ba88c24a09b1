// keypad_latency: touch-to-screen latency of the password keypad, measured
// from outside the program the way a person or a test sees it. The program
// runs under `nuva-run up` in a throw-away root; the POS asks for a PIN
// (LRC 0xF7 sub-code 0, entry type 0); then each key press goes in through
// the control channel (touch press + release) and screenshots are taken
// through the same channel until the indicator lamp of that digit is lit
// (or, for backspace, off again). Reported: the time from sending the
// release until the first screenshot that shows the change, and the
// screenshot round trip alone (the resolution of the measurement).
//
//   build/release/bin/keypad_latency [ROUNDS]     (default 5 rounds of 6 digits + 6 backspaces)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "screen_harness.h"

using namespace screens;
using Clock = std::chrono::steady_clock;

namespace {

struct Item {
    int x = 0, y = 0, w = 0, h = 0;
};

// One item of the generated resource file (screen,item,id,pic1,pic2,x,y,w,h).
Item FindItem(const std::string& root, int screen, int item) {
    std::ifstream in(root + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string t; std::getline(ss, t, ',');) f.push_back(t);
        if (f.size() >= 9 && std::atoi(f[0].c_str()) == screen && std::atoi(f[1].c_str()) == item)
            return Item{std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), std::atoi(f[8].c_str())};
    }
    return Item{};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    std::printf("%-34s n=%-3zu min %6.1f  median %6.1f  p90 %6.1f  max %6.1f ms\n", what, v.size(), v.front(), at(0.5),
                at(0.9), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ScreenUnit unit("keypad-latency");
    if (!unit.Up() || !unit.InstallPublicKey()) {
        std::fprintf(stderr, "keypad_latency: the unit did not come up\n%s", unit.Log().c_str());
        return 1;
    }
    const ScreenShot idle = LoadPicture(unit.root() + "/kvlpro/SKIN/VNQ/IDLE/BGR_UP.BMP");
    unit.WaitScreen([&](const ScreenShot& s) { return idle.ok() && s.Same(idle, 0, 0, 480, 200) > 0.98; }, 15000);

    const ScreenShot lit = LoadPicture(unit.root() + "/kvlpro/SKIN/VNQ/PIN/IND_ON.BMP");
    const ScreenShot off = LoadPicture(unit.root() + "/kvlpro/SKIN/VNQ/PIN/IND_OFF.BMP");
    if (!lit.ok() || !off.ok()) {
        std::fprintf(stderr, "keypad_latency: indicator pictures missing\n");
        return 1;
    }
    // How much of indicator i looks like the picture.
    auto looks = [&](const ScreenShot& s, int i, const ScreenShot& pic) {
        const Item it = FindItem(unit.root(), 210, 210 + i);
        int same = 0;
        for (int y = 0; y < it.h; ++y)
            for (int x = 0; x < it.w; ++x) same += s.At(it.x + x, it.y + y).Near(pic.At(x, y), 12);
        return it.w * it.h > 0 && same > it.w * it.h * 9 / 10;
    };

    // The POS asks for a PIN: the password keypad comes up.
    unit.Send(PosLrc(0xF7, {0x00, 0x00}));
    ScreenShot s = unit.WaitScreen([&](const ScreenShot& s) { return looks(s, 0, off); }, 10000);
    if (!looks(s, 0, off)) {
        std::fprintf(stderr, "keypad_latency: the password keypad did not come up\n");
        return 1;
    }
    const Item five = FindItem(unit.root(), 210, 314);       // digit 5
    const Item backspace = FindItem(unit.root(), 210, 321);
    auto centre = [](const Item& it) { return std::make_pair(it.x + it.w / 2, it.y + it.h / 2); };

    std::vector<double> press, release, shot;
    // The screenshot round trip alone.
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        s = unit.Shot();
        shot.push_back(Ms(Clock::now() - t0));
    }
    auto measure = [&](const Item& key, int indicator, const ScreenShot& want, std::vector<double>& out) {
        const auto [x, y] = centre(key);
        unit.Touch("press", x, y);
        const auto t0 = Clock::now();
        unit.Touch("release", x, y);
        for (int tries = 0; tries < 400; ++tries) {
            const ScreenShot now = unit.Shot();
            if (looks(now, indicator, want)) {
                out.push_back(Ms(Clock::now() - t0));
                return;
            }
        }
        std::fprintf(stderr, "keypad_latency: indicator %d did not change\n", indicator + 1);
    };
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 6; ++i) measure(five, i, lit, press);
        for (int i = 5; i >= 0; --i) measure(backspace, i, off, release);
    }
    unit.Send(PosLrc(0xA0));  // the POS ends the entry
    std::printf("Password keypad, touch through the control channel until the screenshot shows it:\n");
    Report("digit key -> indicator lit", press);
    Report("backspace -> indicator off", release);
    Report("screenshot round trip alone", shot);
    return 0;
}
