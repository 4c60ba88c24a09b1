// Skin generator: draws our own skin for the terminal at build time.
//
// Usage: nuva-skin-gen OUT_DIR REGULAR_TTF BOLD_TTF
// Writes, under OUT_DIR (a tree that mirrors the unit's root):
//   kvlpro/SKIN/NUVA_SKIN.TXT   the resource file (one line per screen/item)
//   kvlpro/SKIN/VNQ/...         every picture the resource file names (BMP)
//   kvlpro/SYSTEM.BMP           the start-up picture
//   kvlpro/SND/*.WAV            the ten prompts (tones made here)
// Every known screen/item pair gets a line; items that no screen of this
// system draws are written as absent (x = y = 9999).
//
// The look: a dark navy ground, white text, light keys with dark digits, a
// teal accent for the main action, red for cancelling. All pictures are
// drawn here from rectangles, circles and the distribution's NanumGothic.
#include <SDL/SDL.h>
#include <SDL/SDL_ttf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui_resource.h"

namespace fs = std::filesystem;

namespace {

struct Col {
    Uint8 r, g, b;
};

// Palette.
constexpr Col kNavy{0x16, 0x24, 0x3A};
constexpr Col kNavy2{0x22, 0x38, 0x57};
constexpr Col kInk{0x1B, 0x2A, 0x41};
constexpr Col kWhite{0xFF, 0xFF, 0xFF};
constexpr Col kKey{0xF3, 0xF5, 0xF9};
constexpr Col kKeyEdge{0xC9, 0xD2, 0xDF};
constexpr Col kKeyDown{0xC6, 0xE9, 0xEC};
constexpr Col kTeal{0x12, 0x9C, 0xA8};
constexpr Col kTealDown{0x0B, 0x6E, 0x78};
constexpr Col kRed{0xD6, 0x48, 0x48};
constexpr Col kRedDown{0xA3, 0x31, 0x31};
constexpr Col kSlate{0x5A, 0x6C, 0x86};
constexpr Col kSlateDown{0x42, 0x51, 0x67};
constexpr Col kAmber{0xF2, 0xB1, 0x34};
constexpr Col kTitle{0x2F, 0x7F, 0xB8};
constexpr Col kPaper{0xF5, 0xF7, 0xFA};
constexpr Col kMuted{0x9F, 0xB0, 0xC7};
constexpr Col kArea{0x0D, 0x17, 0x26};

std::string g_out;
TTF_Font* g_fontCache[2][128] = {};
std::string g_fontPath[2];

TTF_Font* Font(int pt, bool bold) {
    if (pt < 8 || pt >= 128) pt = 20;
    TTF_Font*& f = g_fontCache[bold ? 1 : 0][pt];
    if (f == nullptr) {
        f = TTF_OpenFont(g_fontPath[bold ? 1 : 0].c_str(), pt);
        if (f == nullptr) {
            std::fprintf(stderr, "skin: cannot open font %s: %s\n", g_fontPath[bold ? 1 : 0].c_str(), TTF_GetError());
            std::exit(1);
        }
    }
    return f;
}

// ------------------------------------------------------------- drawing

class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3, 0) {}
    int w() const { return w_; }
    int h() const { return h_; }

    // Blends colour c with coverage a (0..1) into pixel (x, y).
    void Blend(int x, int y, Col c, double a) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_ || a <= 0) return;
        if (a > 1) a = 1;
        Uint8* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
        p[0] = static_cast<Uint8>(p[0] + (c.r - p[0]) * a + 0.5);
        p[1] = static_cast<Uint8>(p[1] + (c.g - p[1]) * a + 0.5);
        p[2] = static_cast<Uint8>(p[2] + (c.b - p[2]) * a + 0.5);
    }

    // The pixels of a rectangle as a picture of its own.
    Canvas Crop(int x, int y, int w, int h) const {
        Canvas c(w, h);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                if (x + i >= 0 && y + j >= 0 && x + i < w_ && y + j < h_)
                    std::memcpy(&c.px_[(static_cast<size_t>(j) * w + i) * 3],
                                &px_[(static_cast<size_t>(y + j) * w_ + x + i) * 3], 3);
        return c;
    }

    void Fill(int x, int y, int w, int h, Col c) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) Blend(i, j, c, 1);
    }

    void VGradient(int x, int y, int w, int h, Col top, Col bottom) {
        for (int j = 0; j < h; ++j) {
            const double t = h > 1 ? static_cast<double>(j) / (h - 1) : 0;
            Col c{static_cast<Uint8>(top.r + (bottom.r - top.r) * t), static_cast<Uint8>(top.g + (bottom.g - top.g) * t),
                  static_cast<Uint8>(top.b + (bottom.b - top.b) * t)};
            for (int i = x; i < x + w; ++i) Blend(i, y + j, c, 1);
        }
    }

    // Rounded rectangle with anti-aliased corners (4 x 4 samples per pixel).
    void RoundRect(double x, double y, double w, double h, double r, Col c, double alpha = 1) {
        for (int j = static_cast<int>(y); j < static_cast<int>(std::ceil(y + h)); ++j)
            for (int i = static_cast<int>(x); i < static_cast<int>(std::ceil(x + w)); ++i) {
                int in = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        const double px = i + (sx + 0.5) / 4, py = j + (sy + 0.5) / 4;
                        if (px < x || py < y || px > x + w || py > y + h) continue;
                        const double cx = px < x + r ? x + r : (px > x + w - r ? x + w - r : px);
                        const double cy = py < y + r ? y + r : (py > y + h - r ? y + h - r : py);
                        if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r) ++in;
                    }
                Blend(i, j, c, alpha * in / 16.0);
            }
    }

    // Filled circle / ring with anti-aliased edges.
    void Disc(double cx, double cy, double r, Col c, double inner = 0) {
        for (int j = static_cast<int>(cy - r - 1); j <= static_cast<int>(cy + r + 1); ++j)
            for (int i = static_cast<int>(cx - r - 1); i <= static_cast<int>(cx + r + 1); ++i) {
                int in = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        const double dx = i + (sx + 0.5) / 4 - cx, dy = j + (sy + 0.5) / 4 - cy;
                        const double d2 = dx * dx + dy * dy;
                        if (d2 <= r * r && d2 >= inner * inner) ++in;
                    }
                Blend(i, j, c, in / 16.0);
            }
    }

    // Thick anti-aliased segment (for icons).
    void Line(double x1, double y1, double x2, double y2, double width, Col c) {
        const double minx = std::min(x1, x2) - width, maxx = std::max(x1, x2) + width;
        const double miny = std::min(y1, y2) - width, maxy = std::max(y1, y2) + width;
        const double dx = x2 - x1, dy = y2 - y1, len2 = dx * dx + dy * dy;
        for (int j = static_cast<int>(miny); j <= static_cast<int>(maxy); ++j)
            for (int i = static_cast<int>(minx); i <= static_cast<int>(maxx); ++i) {
                int in = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        const double px = i + (sx + 0.5) / 4, py = j + (sy + 0.5) / 4;
                        double t = len2 > 0 ? ((px - x1) * dx + (py - y1) * dy) / len2 : 0;
                        t = t < 0 ? 0 : (t > 1 ? 1 : t);
                        const double qx = x1 + t * dx - px, qy = y1 + t * dy - py;
                        if (qx * qx + qy * qy <= width * width / 4) ++in;
                    }
                Blend(i, j, c, in / 16.0);
            }
    }

    // UTF-8 text inside a box; align 0 centre, 1 left, 2 right.
    void Text(const std::string& text, int pt, bool bold, Col c, int x, int y, int w, int h, int align = 0) {
        if (text.empty()) return;
        SDL_Color col{c.r, c.g, c.b, 0};
        SDL_Surface* s = TTF_RenderUTF8_Blended(Font(pt, bold), text.c_str(), col);
        if (s == nullptr) return;
        int tx = align == 1 ? x : align == 2 ? x + w - s->w : x + (w - s->w) / 2;
        int ty = y + (h - s->h) / 2;
        SDL_LockSurface(s);
        for (int j = 0; j < s->h; ++j)
            for (int i = 0; i < s->w; ++i) {
                Uint32 v = static_cast<Uint32*>(s->pixels)[j * (s->pitch / 4) + i];
                Uint8 r, g, b, a;
                SDL_GetRGBA(v, s->format, &r, &g, &b, &a);
                Blend(tx + i, ty + j, c, a / 255.0);
            }
        SDL_UnlockSurface(s);
        SDL_FreeSurface(s);
    }

    void Save(const std::string& unitPath) const {
        const fs::path real = fs::path(g_out) / unitPath.substr(1);
        fs::create_directories(real.parent_path());
        SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w_, h_, 24, 0xFF0000, 0xFF00, 0xFF, 0);
        SDL_LockSurface(s);
        for (int j = 0; j < h_; ++j)
            for (int i = 0; i < w_; ++i) {
                const Uint8* p = &px_[(static_cast<size_t>(j) * w_ + i) * 3];
                Uint8* d = static_cast<Uint8*>(s->pixels) + j * s->pitch + i * 3;
                const Uint32 v = SDL_MapRGB(s->format, p[0], p[1], p[2]);
                d[0] = static_cast<Uint8>(v);
                d[1] = static_cast<Uint8>(v >> 8);
                d[2] = static_cast<Uint8>(v >> 16);
            }
        SDL_UnlockSurface(s);
        if (SDL_SaveBMP(s, real.c_str()) != 0) {
            std::fprintf(stderr, "skin: cannot write %s\n", real.c_str());
            std::exit(1);
        }
        SDL_FreeSurface(s);
    }

private:
    int w_, h_;
    std::vector<Uint8> px_;
};

// ------------------------------------------------------------- pictures

// A full-screen background: navy ground, optional title text in a band.
Canvas Background(const std::string& title, const std::string& footer = "") {
    Canvas c(480, 272);
    c.VGradient(0, 0, 480, 272, kNavy2, kNavy);
    if (!title.empty()) {
        c.Fill(0, 0, 480, 40, kTitle);
        c.Fill(0, 40, 480, 2, kTeal);
        c.Text(title, 22, true, kWhite, 0, 0, 480, 40);
    }
    if (!footer.empty()) c.Text(footer, 16, false, kMuted, 0, 248, 480, 22);
    return c;
}

enum class Style { Key, Primary, Secondary, Danger, Option };

void StyleColours(Style s, bool down, Col* fill, Col* edge, Col* text) {
    switch (s) {
    case Style::Key:
        *fill = down ? kKeyDown : kKey;
        *edge = down ? kTeal : kKeyEdge;
        *text = kInk;
        break;
    case Style::Primary:
        *fill = down ? kTealDown : kTeal;
        *edge = *fill;
        *text = kWhite;
        break;
    case Style::Secondary:
        *fill = down ? kSlateDown : kSlate;
        *edge = *fill;
        *text = kWhite;
        break;
    case Style::Danger:
        *fill = down ? kRedDown : kRed;
        *edge = *fill;
        *text = kWhite;
        break;
    case Style::Option:
        *fill = down ? kNavy : kNavy2;
        *edge = down ? kAmber : kTeal;
        *text = kWhite;
        break;
    }
}

// A button picture: a rounded plate (over a patch of the background so the
// corners blend) with an optional label. Labels that screens draw
// themselves are left out.
// inset: ground left above and below the plate, for buttons that a screen
// places edge to edge (the stacked answers of the flowing message).
Canvas Button(int w, int h, Style s, bool down, const std::string& label, int pt = 22, int inset = 0) {
    Canvas c(w, h);
    c.Fill(0, 0, w, h, kNavy);
    Col fill, edge, text;
    StyleColours(s, down, &fill, &edge, &text);
    const int ph = h - 2 * inset;
    const double r = std::min(10.0, std::min(w, ph) / 4.0);
    c.RoundRect(0, inset, w, ph, r, edge);
    c.RoundRect(2, inset + 2, w - 4, ph - 4, r - 2 > 1 ? r - 2 : 1, fill);
    if (!down && s != Style::Key && s != Style::Option)
        c.RoundRect(2, inset + 2, w - 4, (ph - 4) / 2.0, r - 2, kWhite, 0.08);
    c.Text(label, pt, true, text, 0, down ? 1 : 0, w, h);
    return c;
}

// ------------------------------------------------------------- resource file

struct Line {
    int id;
    std::string img1, img2;
    int x, y, w, h;
};

std::map<std::pair<int, int>, Line> g_items;
std::set<std::string> g_saved;

void Put(int screen, int item, int id, const std::string& img1, const std::string& img2, int x, int y, int w,
         int h) {
    g_items[{screen, item}] = Line{id, img1, img2, x, y, w, h};
}

// Saves a picture once under /kvlpro/SKIN/VNQ/<dir>/<name>.BMP and returns
// its unit path.
std::string Pic(const std::string& dir, const std::string& name, const Canvas& c) {
    const std::string path = "/kvlpro/SKIN/VNQ/" + dir + "/" + name + ".BMP";
    if (g_saved.insert(path).second) c.Save(path);
    return path;
}

// A button item with normal and pressed pictures.
void ButtonItem(int screen, int item, int id, const std::string& dir, const std::string& name, Style s,
                const std::string& label, int x, int y, int w, int h, int pt = 22) {
    Put(screen, item, id, Pic(dir, name + "_N", Button(w, h, s, false, label, pt)),
        Pic(dir, name + "_P", Button(w, h, s, true, label, pt)), x, y, w, h);
}

// A text rectangle (no picture).
void TextItem(int screen, int item, int x, int y, int w, int h) { Put(screen, item, 0, "", "", x, y, w, h); }

// ------------------------------------------------------------- screens

// Both idle backgrounds end in the same navy band that carries the buttons.
void IdleFooter(Canvas& c) {
    c.Fill(0, 216, 480, 56, kNavy);
    c.Fill(0, 216, 480, 2, kTeal);
}

void IdleScreen() {
    // 10/0: the background when LOGOTYPE is 0; 10/1: the shop logo (LOGOTYPE
    // 1), replaced by the logo download.
    Canvas bg = Background("");
    bg.VGradient(0, 0, 480, 272, kNavy2, kNavy);
    for (int i = 0; i < 6; ++i) bg.Disc(420, 40, 40.0 + i * 36, kTeal, 38.0 + i * 36);
    bg.Text("NUVA", 50, true, kWhite, 40, 60, 400, 60, 1);
    bg.Text("카드 결제 단말기", 26, true, kMuted, 42, 120, 400, 40, 1);
    bg.Text("결제는 계산대에서 안내해 드립니다", 18, false, kMuted, 42, 160, 400, 30, 1);
    IdleFooter(bg);
    Put(10, 0, 0, Pic("IDLE", "BGR_UP", bg), "", 0, 0, 480, 272);
    // The shop's own logo goes here by logo download; until then a finished
    // welcome picture in the light style of the start-up picture.
    Canvas logo(480, 272);
    logo.VGradient(0, 0, 480, 272, kPaper, Col{0xDC, 0xE4, 0xEE});
    logo.Fill(0, 0, 480, 6, kTeal);
    for (int i = 0; i < 4; ++i) logo.Disc(84, 104, 20.0 + i * 12, kTeal, 16.0 + i * 12);
    logo.Text("어서 오세요", 38, true, kInk, 150, 62, 310, 56, 1);
    logo.Text("카드 결제는 이 단말기에서 하실 수 있습니다", 17, false, kSlate, 152, 118, 320, 30, 1);
    logo.Text("NUVA", 20, true, kTitle, 152, 150, 200, 30, 1);
    IdleFooter(logo);
    Put(10, 1, 0, Pic("IDLE", "BGR_DOWN", logo), "", 0, 0, 480, 272);
    // Hi-Pass row: a balance button and five picture-only tiles, all of one
    // width and one label size, so that every label fits inside its plate.
    const char* labels[] = {"잔액조회", "하이패스", "충전", "이용내역", "고객센터", "안내"};
    const int rowItems[] = {110, 111, 112, 120, 130, 140};
    for (int i = 0; i < 6; ++i)
        ButtonItem(10, rowItems[i], rowItems[i], "IDLE", i == 0 ? std::string("HP_BAL") : "HP_" + std::to_string(rowItems[i]),
                   i == 0 ? Style::Primary : Style::Secondary, labels[i], 8 + i * 69, 222, 64, 42, 14);
    // Settings button (normal and safe mode).
    for (int safe = 0; safe < 2; ++safe) {
        const int item = safe ? 160 : 150;
        Canvas n(42, 42), p(42, 42);
        for (Canvas* c : {&n, &p}) {
            const bool down = c == &p;
            c->Fill(0, 0, 42, 42, kNavy);
            // Safe mode marks the gear amber (a notice, not an error).
            const Col plate = safe ? (down ? Col{0xC2, 0x8A, 0x22} : kAmber) : (down ? kTealDown : kSlate);
            const Col spokes = safe ? kInk : kWhite;
            c->Disc(21, 21, 20, plate);
            for (int k = 0; k < 8; ++k) {
                const double a = k * M_PI / 4;
                c->Line(21 + 7 * std::cos(a), 21 + 7 * std::sin(a), 21 + 13 * std::cos(a), 21 + 13 * std::sin(a), 4.5,
                        spokes);
            }
            c->Disc(21, 21, 10, spokes, 4.5);
        }
        Put(10, item, item, Pic("IDLE", safe ? "SET_SAFE_N" : "SET_N", n), Pic("IDLE", safe ? "SET_SAFE_P" : "SET_P", p),
            430, 222, 42, 42);
    }
}

// Digit box pictures shared by the keypads: empty, digit d, hidden.
constexpr int kBoxW = 26, kBoxH = 36;

Canvas Box(const std::string& digit, bool hidden, bool lit) {
    Canvas c(kBoxW, kBoxH);
    c.Fill(0, 0, kBoxW, kBoxH, kNavy);
    c.RoundRect(0, 0, kBoxW, kBoxH, 5, lit || hidden || !digit.empty() ? kTeal : kSlate);
    c.RoundRect(2, 2, kBoxW - 4, kBoxH - 4, 3, kKey);
    if (hidden) c.Disc(kBoxW / 2.0, kBoxH / 2.0, 6, kInk);
    c.Text(digit, 22, true, kInk, 0, 0, kBoxW, kBoxH);
    return c;
}

// The key grid of both keypads: digits 1..9 in three columns, 0 in the
// middle of the fourth row, special keys in the right column.
void KeyGrid(int screen, const std::string& dir, bool withCancel, bool withShortcut) {
    const int colX[3] = {20, 124, 228}, rowY[4] = {104, 146, 188, 230};
    const int kw = 100, kh = 40;
    for (int d = 1; d <= 9; ++d) {
        const int item = 310 + d - 1;
        ButtonItem(screen, item, item, dir, "KEY" + std::to_string(d), Style::Key, std::to_string(d),
                   colX[(d - 1) % 3], rowY[(d - 1) / 3], kw, kh, 26);
    }
    ButtonItem(screen, 319, 319, dir, "KEY0", Style::Key, "0", colX[1], rowY[3], kw, kh, 26);
    ButtonItem(screen, 321, 321, dir, "KEY_BS", Style::Secondary, "정정", 340, rowY[0], 120, kh);
    if (withCancel) ButtonItem(screen, 322, 322, dir, "KEY_CAN", Style::Danger, "취소", 340, rowY[1], 120, kh);
    ButtonItem(screen, 320, 320, dir, "KEY_OK", Style::Primary, "확인", 340, rowY[2], 120, 82, 24);
    if (withShortcut) ButtonItem(screen, 331, 331, dir, "KEY_010", Style::Key, "010", colX[0], rowY[3], kw, kh, 24);
}

Canvas TitleBar() {
    Canvas c(480, 48);
    c.VGradient(0, 0, 480, 48, kTitle, Col{0x27, 0x6C, 0x9C});
    c.Fill(0, 46, 480, 2, kTeal);
    return c;
}

void PinScreen() {
    Canvas bg = Background("");
    bg.Fill(0, 0, 480, 48, kTitle);
    bg.Fill(0, 46, 480, 2, kTeal);
    bg.RoundRect(30, 54, 420, 44, 8, kArea);
    Put(210, 0, 0, Pic("PIN", "BG", bg), "", 0, 0, 480, 272);
    TextItem(210, 110, 10, 4, 460, 40);
    // 14 indicators: off picture, lit picture. The lit picture of the first
    // ten is also the hidden digit of the number keypad.
    const std::string off = Pic("PIN", "IND_OFF", Box("", false, false));
    const std::string lit = Pic("PIN", "IND_ON", Box("", true, true));
    for (int i = 0; i < 14; ++i) Put(210, 210 + i, 210 + i, off, lit, 44 + i * 28, 58, kBoxW, kBoxH);
    KeyGrid(210, "PIN", true, false);
    Put(210, 323, 323, Pic("PIN", "TITLEBAR", TitleBar()), "", 0, 0, 480, 48);
}

void NumScreen() {
    Canvas bg = Background("");
    bg.Fill(0, 0, 480, 48, kTitle);
    bg.Fill(0, 46, 480, 2, kTeal);
    bg.RoundRect(24, 54, 432, 44, 8, kArea);
    Put(220, 0, 0, Pic("NUM", "BG", bg), "", 0, 0, 480, 272);
    TextItem(220, 110, 10, 4, 460, 40);
    // The keypad draws a box only for a digit keyed; a digit taken back
    // gets the empty-box picture, which here is the plain ground of the
    // digit area: no row of 16 boxes stands beside a 4-digit entry.
    const std::string empty = Pic("NUM", "BOX_EMPTY", bg.Crop(32, 58, kBoxW, kBoxH));
    for (int i = 0; i < 16; ++i) Put(220, 210 + i, 210 + i, empty, "", 32 + i * 26, 58, kBoxW, kBoxH);
    for (int d = 0; d <= 9; ++d)
        Put(220, 410 + d, 410 + d, Pic("NUM", "DIGIT" + std::to_string(d), Box(std::to_string(d), false, true)), "",
            9999, 9999, kBoxW, kBoxH);
    KeyGrid(220, "NUM", false, true);
    Put(220, 420, 420, Pic("NUM", "TITLEBAR", TitleBar()), "", 0, 0, 480, 48);
}

void SignScreen() {
    Canvas bg = Background("");
    bg.Text("서명해 주세요", 22, true, kWhite, 8, 4, 384, 36, 1);
    bg.RoundRect(4, 40, 392, 200, 8, kTeal);
    bg.Fill(8, 44, 384, 192, kArea);
    bg.Line(24, 210, 376, 210, 1, kSlate);
    // The hint is read at arm's length: bold, white on the navy ground.
    bg.Text("서명 후 [확인]을 눌러 주세요", 20, true, kWhite, 8, 242, 384, 28, 1);
    Put(310, 0, 0, Pic("SIGN", "BG", bg), "", 0, 0, 480, 272);
    Put(310, 110, 0, "", "", 8, 44, 384, 192);
    ButtonItem(310, 210, 210, "SIGN", "OK", Style::Primary, "확인", 402, 44, 72, 92, 24);
    ButtonItem(310, 220, 220, "SIGN", "CLEAR", Style::Secondary, "지우기", 402, 144, 72, 92, 20);
}

void MessageScreen() {
    Canvas bg = Background("");
    bg.RoundRect(10, 10, 460, 198, 12, kArea);
    Put(410, 0, 0, Pic("MSG", "BG", bg), "", 0, 0, 480, 272);
    // Line 3 carries the main message (the one-line form draws there) and is
    // the highlighted line: a teal band on which both the white text and the
    // dark highlight colour (0, 32, 39) read well. The band is a picture of
    // its own (410/120), drawn behind line 3 only when the line has text, so
    // a screen whose line 3 is blank shows no empty bar.
    Canvas banded = bg;
    banded.RoundRect(16, 78, 448, 34, 8, kTeal, 0.85);
    Put(410, 120, 0, Pic("MSG", "BAND3", banded.Crop(16, 78, 448, 34)), "", 16, 78, 448, 34);
    for (int i = 0; i < 6; ++i) TextItem(410, 111 + i, 20, 16 + 32 * i, 440, 30);
    ButtonItem(410, 101, 101, "MSG", "OK", Style::Primary, "확인", 165, 216, 150, 48);
    ButtonItem(410, 102, 102, "MSG", "CANCEL", Style::Danger, "취소", 165, 216, 150, 48);
    ButtonItem(410, 103, 103, "MSG", "CLOSE", Style::Secondary, "닫기", 165, 216, 150, 48);
    ButtonItem(410, 211, 211, "MSG", "OK2", Style::Primary, "확인", 70, 216, 160, 48);
    ButtonItem(410, 212, 212, "MSG", "CANCEL2", Style::Danger, "취소", 250, 216, 160, 48);
    ButtonItem(410, 221, 221, "MSG", "YES", Style::Primary, "예", 70, 216, 160, 48);
    ButtonItem(410, 222, 222, "MSG", "NO", Style::Secondary, "아니오", 250, 216, 160, 48);
    ButtonItem(410, 223, 223, "MSG", "STOP", Style::Danger, "취소", 165, 216, 150, 48);
}

void SelectionScreens() {
    // 430: the two-button question (and the upgrade window's ground).
    Canvas bg = Background("");
    bg.RoundRect(10, 8, 460, 130, 12, kArea);
    Put(430, 0, 0, Pic("SEL", "BG2", bg), "", 0, 0, 480, 272);
    for (int i = 0; i < 3; ++i) TextItem(430, 111 + i, 20, 14 + 40 * i, 440, 36);
    for (int i = 0; i < 4; ++i) TextItem(430, 114 + i, 20, 140 + 2 * i, 440, 2);
    // Label-less plates: the screens draw their labels onto them.
    Put(430, 210, 210, Pic("SEL", "BTN2A_N", Button(190, 90, Style::Primary, false, "")),
        Pic("SEL", "BTN2A_P", Button(190, 90, Style::Primary, true, "")), 40, 150, 190, 90);
    Put(430, 211, 211, Pic("SEL", "BTN2B_N", Button(190, 90, Style::Secondary, false, "")),
        Pic("SEL", "BTN2B_P", Button(190, 90, Style::Secondary, true, "")), 250, 150, 190, 90);
    // 440: up to six answers under a title of up to three (five) lines.
    Canvas bg6 = Background("");
    bg6.RoundRect(10, 4, 460, 100, 12, kArea);
    Put(440, 0, 0, Pic("SEL", "BG6", bg6), "", 0, 0, 480, 272);
    for (int i = 0; i < 3; ++i) TextItem(440, 110 + i, 20, 8 + 30 * i, 440, 30);
    // The flowing message stacks two of these without a gap (y 173 and 212,
    // 39 high): the plate keeps 3 pixels of ground above and below.
    const std::string n = Pic("SEL", "ANS_N", Button(202, 39, Style::Primary, false, "", 22, 3));
    const std::string p = Pic("SEL", "ANS_P", Button(202, 39, Style::Primary, true, "", 22, 3));
    for (int i = 0; i < 6; ++i) Put(440, 210 + i, 210 + i, n, p, i % 2 ? 245 : 35, 112 + 52 * (i / 2), 202, 39);
    // 450: no screen of the program draws it (the selection and line
    // screens use 430, 440 and 560), so, like every item no screen draws,
    // it is left out rather than shown as two plates without labels.
    for (int item : {0, 120, 220}) Put(450, item, 0, "", "", 9999, 9999, 0, 0);
}

// Option pictures: one picture per value, all at the same rectangle.
void Options(int screen, int firstItem, const std::string& dir, const std::string& name, const std::string& caption,
             const std::vector<std::string>& values, int x, int y, int w, int h) {
    for (size_t i = 0; i < values.size(); ++i) {
        const int item = firstItem + static_cast<int>(i);
        const std::string label = caption + " : " + values[i];
        ButtonItem(screen, item, item, dir, name + std::to_string(i), Style::Option, label, x, y, w, h, 18);
    }
}

// The small close / save mark at the top right (also used by the upgrade window).
void CloseItem(int screen, int item, const std::string& dir) {
    Canvas n(29, 27), p(29, 27);
    for (Canvas* c : {&n, &p}) {
        c->Fill(0, 0, 29, 27, kTitle);
        c->RoundRect(0, 0, 29, 27, 6, c == &p ? kRedDown : kRed);
        c->Line(9, 8, 20, 19, 3, kWhite);
        c->Line(20, 8, 9, 19, 3, kWhite);
    }
    Put(screen, item, item, Pic(dir, "CLOSE_N", n), Pic(dir, "CLOSE_P", p), 446, 7, 29, 27);
}

// Marks of the settings screens at the same place: "back" (the detailed
// screen's save-and-leave, also the upgrade window's close) and "save"
// (line and additional settings), teal so they do not read as cancel.
void MarkItem(int screen, int item, const std::string& dir, bool save) {
    Canvas n(29, 27), p(29, 27);
    for (Canvas* c : {&n, &p}) {
        c->Fill(0, 0, 29, 27, kTitle);
        c->RoundRect(0, 0, 29, 27, 6, c == &p ? kTealDown : kTeal);
        if (save) {
            c->Line(7, 14, 12, 19, 3, kWhite);
            c->Line(12, 19, 21, 8, 3, kWhite);
        } else {
            c->Line(7, 13, 21, 13, 3, kWhite);
            c->Line(7, 13, 13, 7, 3, kWhite);
            c->Line(7, 13, 13, 19, 3, kWhite);
        }
    }
    const std::string name = save ? "MARK_SAVE" : "MARK_BACK";
    Put(screen, item, item, Pic(dir, name + "_N", n), Pic(dir, name + "_P", p), 446, 7, 29, 27);
}

void SettingsScreens() {
    // 510: information.
    Put(510, 0, 0, Pic("CFG", "INFO_BG", Background("단말기 정보")), "", 0, 0, 480, 272);
    // The longest line, "SW/TMS/HW 버전 : 221117,E103,E52001", needs about
    // 450 pixels at the screen's text size.
    for (int i = 0; i < 5; ++i) TextItem(510, 111 + i, 10, 48 + 27 * i, 460, 27);
    TextItem(510, 116, 50, 186, 390, 29);
    Canvas strip(390, 29);
    strip.Fill(0, 0, 390, 29, kNavy);
    strip.RoundRect(0, 0, 390, 29, 6, kArea);
    Put(510, 200, 0, Pic("CFG", "INFO_STRIP", strip), "", 50, 186, 390, 29);
    ButtonItem(510, 120, 120, "CFG", "VOLUME", Style::Primary, "음량/밝기", 20, 222, 140, 44, 20);
    ButtonItem(510, 140, 140, "CFG", "SERVICE", Style::Secondary, "서비스", 170, 222, 140, 44, 20);
    ButtonItem(510, 150, 150, "CFG", "BACK", Style::Secondary, "닫기", 320, 222, 140, 44, 20);
    Put(510, 10, 0, "", "", 9999, 9999, 0, 0);

    // 530: volume, brightness, advertisement wait (touch columns). The
    // touch bands of the three columns are fixed by the screen and differ;
    // every level plate has the same height, centred in its band, so the
    // steps read evenly, and the three titles share one line under them.
    Canvas vol = Background("");
    vol.Text("밝기", 16, true, kWhite, 195, 250, 88, 20);
    vol.Text("음량", 16, true, kWhite, 284, 250, 93, 20);
    vol.Text("광고대기", 16, true, kWhite, 378, 250, 95, 20);
    vol.Text("설정 후 [확인]", 18, true, kMuted, 10, 10, 180, 30, 1);
    Put(530, 0, 0, Pic("CFG", "VOL_BG", vol), "", 0, 0, 480, 272);
    const int volTop[10] = {222, 201, 181, 160, 139, 118, 98, 78, 56, 30};
    const int volBot[10] = {247, 221, 200, 180, 159, 138, 117, 97, 77, 55};
    const int brTop[10] = {202, 180, 160, 138, 118, 97, 77, 56, 35, 10};
    const int brBot[10] = {229, 201, 179, 159, 137, 117, 96, 76, 55, 34};
    const int adTop[6] = {173, 142, 112, 82, 52, 20};
    const int adBot[6] = {203, 172, 141, 111, 81, 51};
    auto level = [&](int item, const std::string& name, int x, int top, int bot, int w, const std::string& label) {
        const int h = bot - top + 1;
        const int plate = 18, py = (h - plate) / 2;
        Canvas on(w, h), off(w, h);
        for (Canvas* c : {&on, &off}) {
            c->Fill(0, 0, w, h, kNavy);
            c->RoundRect(4, py, w - 8, plate, 4, c == &on ? kTeal : kNavy2);
            c->Text(label, 14, true, c == &on ? kWhite : kMuted, 0, py, w, plate);
        }
        Put(530, item, item, Pic("CFG", name + "_ON", on), Pic("CFG", name + "_OFF", off), x, top, w, h);
    };
    for (int l = 0; l < 10; ++l) {
        level(310 + l, "VOL" + std::to_string(l), 284, volTop[l], volBot[l], 93, std::to_string(l));
        level(410 + l, "BRI" + std::to_string(l), 195, brTop[l], brBot[l], 88, std::to_string(l));
    }
    // ADWAIT levels as the idle time before the show.
    static const char* const kAdWaitLabels[6] = {"끔", "5초", "10초", "15초", "20초", "30초"};
    for (int l = 0; l < 6; ++l)
        level(511 + l, "ADW" + std::to_string(l), 378, adTop[l], adBot[l], 95, kAdWaitLabels[l]);
    Options(530, 110, "CFG", "ADTYPE", "광고", {"동영상"}, 10, 60, 175, 44);
    ButtonItem(530, 120, 120, "CFG", "ADTYPE_PIC", Style::Option, "광고 : 사진", 10, 60, 175, 44, 18);
    ButtonItem(530, 611, 611, "CFG", "VOL_OK", Style::Primary, "확인", 10, 160, 175, 44);
    ButtonItem(530, 612, 612, "CFG", "VOL_CANCEL", Style::Danger, "취소", 10, 212, 175, 44);

    // 550: detailed settings.
    Put(550, 0, 0, Pic("CFG", "DETAIL_BG", Background("상세 설정")), "", 0, 0, 480, 272);
    // Options in words and units: SIGNCOMPRESS 0 sends the shorter of both
    // methods, 1 the dot bitmap, 2 the stroke record; CARDWAIT in seconds.
    Options(550, 511, "CFG", "SIGNCOMP", "서명압축", {"자동", "비트맵", "획 기록"}, 20, 50, 215, 40);
    Options(550, 611, "CFG", "CARDWAIT", "카드대기", {"없음", "1초", "2초", "3초", "4초", "5초"}, 245, 50, 215, 40);
    Options(550, 901, "CFG", "LOGOTYPE", "로고", {"기본", "사용자"}, 20, 96, 215, 40);
    ButtonItem(550, 111, 111, "CFG", "MEMINIT", Style::Danger, "메모리 초기화", 245, 96, 215, 40, 18);
    ButtonItem(550, 210, 210, "CFG", "LINE", Style::Secondary, "통신 설정", 20, 142, 215, 40, 18);
    ButtonItem(550, 311, 311, "CFG", "TSCALI", Style::Secondary, "터치 보정", 245, 142, 215, 40, 18);
    ButtonItem(550, 711, 711, "CFG", "UPGRADE", Style::Secondary, "업그레이드", 20, 188, 215, 40, 18);
    ButtonItem(550, 811, 811, "CFG", "ADDITIONAL", Style::Secondary, "추가 설정", 245, 188, 215, 40, 18);
    MarkItem(550, 911, "CFG", false);

    // 560: line type and speed.
    Put(560, 0, 0, Pic("CFG", "LINE_BG", Background("통신 설정")), "", 0, 0, 480, 272);
    Options(560, 211, "CFG", "USBTYPE", "통신방식", {"SERIAL", "USB"}, 40, 60, 400, 44);
    Options(560, 811, "CFG", "SPEED", "통신속도", {"9600 bps", "19200 bps", "38400 bps", "57600 bps", "115200 bps"},
            40, 116, 400, 44);
    MarkItem(560, 911, "CFG", true);
    ButtonItem(560, 920, 920, "CFG", "LINE_SAVE", Style::Primary, "저장", 140, 180, 200, 44);

    // 590: additional settings.
    Put(590, 0, 0, Pic("CFG", "ADD_BG", Background("추가 설정")), "", 0, 0, 480, 272);
    Options(590, 111, "CFG", "HIPASS", "하이패스", {"사용 안함", "사용"}, 40, 56, 400, 44);
    Options(590, 311, "CFG", "NUMTYPE", "번호입력 010키", {"없음", "있음"}, 40, 108, 400, 44);
    ButtonItem(590, 211, 211, "CFG", "ROTATION", Style::Secondary, "화면 회전", 40, 160, 400, 44, 20);
    MarkItem(590, 911, "CFG", true);

    // 650 (and 690 through the shared records): rotation.
    Put(650, 0, 0, Pic("CFG", "ROT_BG", Background("화면 회전")), "", 0, 0, 480, 272);
    ButtonItem(650, 101, 101, "CFG", "ROT_NORMAL", Style::Option, "기본 방향", 40, 60, 400, 50, 20);
    ButtonItem(650, 102, 102, "CFG", "ROT_FLIP", Style::Option, "화면상하반전", 40, 122, 400, 50, 20);
    Put(650, 103, 0, "", "", 9999, 9999, 0, 0);
    CloseItem(650, 900, "CFG");

    // 640: read by the resource loader, drawn by no screen of this program
    // (rotation is 650, additional settings 590): left out of the skin.
    Put(640, 0, 0, "", "", 9999, 9999, 0, 0);
    for (int i = 0; i < 10; ++i) {
        Put(640, 101 + i, 0, "", "", 9999, 9999, 0, 0);
        Put(640, 301 + i, 0, "", "", 9999, 9999, 0, 0);
    }
    for (int item : {200, 210, 220, 230, 400, 900}) Put(640, item, 0, "", "", 9999, 9999, 0, 0);
}

void ServiceScreens() {
    // 570: download (program mode ground, serial-number mode ground).
    Put(570, 0, 0, Pic("DNL", "BG_PGM", Background("프로그램 다운로드", "다운로드 포트를 선택하세요")),
        Pic("DNL", "BG_SN", Background("시리얼 번호 다운로드", "다운로드 포트를 선택하세요")), 0, 0, 480, 272);
    // The hint line under the title stays free: ports, then restart above it.
    ButtonItem(570, 111, 111, "DNL", "PORT1", Style::Primary, "포트 1", 40, 60, 190, 60);
    ButtonItem(570, 112, 112, "DNL", "PORT2", Style::Primary, "포트 2", 250, 60, 190, 60);
    ButtonItem(570, 113, 113, "DNL", "RESTART", Style::Danger, "재시작", 165, 140, 150, 44, 20);
    // 580: touch calibration (dark, the crosses are drawn in white).
    Canvas cal(480, 272);
    cal.Fill(0, 0, 480, 272, kArea);
    cal.Text("+ 표시의 중심을 차례로 눌러 주세요", 18, true, kMuted, 0, 90, 480, 30);
    Put(580, 0, 0, Pic("CAL", "BG", cal), "", 0, 0, 480, 272);
    ButtonItem(580, 111, 111, "CAL", "SAVE", Style::Primary, "저장", 130, 150, 100, 40);
    ButtonItem(580, 112, 112, "CAL", "CANCEL", Style::Secondary, "취소", 250, 150, 100, 40);
    // 600, 610, 620: read by the resource loader, drawn by no screen of this
    // program (the service screens are 510..590 and 650): left out of the
    // skin rather than shown as plates without labels.
    const std::pair<int, std::vector<int>> service[] = {
        {600, {0, 111, 112, 113, 120, 130, 140, 150, 160}},
        {610, {0, 111, 112, 113, 114, 115, 120, 130, 140, 411, 412, 911}},
        {620, {0, 111, 112, 120, 130, 150, 911}},
    };
    for (const auto& [screen, items] : service)
        for (int item : items) Put(screen, item, 0, "", "", 9999, 9999, 0, 0);
}

void KeypadSignScreen() {
    // 230: a keypad ground that shares the number keypad's pictures.
    const auto& bg = g_items[{220, 0}];
    Put(230, 0, 0, bg.img1, "", 0, 0, 480, 272);
    TextItem(230, 110, 10, 4, 460, 40);
    Put(230, 120, 0, "", "", 8, 44, 384, 192);
    for (int i = 0; i <= 12; ++i) {
        const auto& box = g_items[{220, 210 + i}];
        Put(230, 210 + i, 210 + i, box.img1, box.img2, box.x, box.y, box.w, box.h);
    }
    for (int i = 0; i <= 11; ++i) {
        const auto& key = g_items[{220, 310 + i}];
        Put(230, 310 + i, 310 + i, key.img1, key.img2, key.x, key.y, key.w, key.h);
    }
    for (int i = 0; i <= 11; ++i) {
        const auto& d = g_items[{220, 410 + (i < 10 ? i : 10)}];
        Put(230, 410 + i, 410 + i, d.img1, d.img2, i < 10 ? 9999 : d.x, i < 10 ? 9999 : d.y, d.w, d.h);
    }
}

// The start-up picture: light, with room for the black progress texts at
// x 125..365, y 150..240.
void StartupPicture() {
    Canvas c(480, 272);
    c.VGradient(0, 0, 480, 272, kPaper, Col{0xE2, 0xE9, 0xF1});
    c.Fill(0, 0, 480, 8, kTeal);
    c.Fill(0, 264, 480, 8, kTitle);
    for (int i = 0; i < 4; ++i) c.Disc(76, 80, 22.0 + i * 12, kTeal, 18.0 + i * 12);
    c.Text("NUVA-2900P", 38, true, kInk, 150, 48, 310, 60, 1);
    c.Text("결제 단말기", 22, true, kSlate, 152, 100, 300, 34, 1);
    // The progress texts are drawn straight onto the light ground below the
    // name; a thin rule separates them from it.
    c.Fill(152, 138, 176, 2, kTeal);
    c.Save("/kvlpro/SYSTEM.BMP");
}

void WriteResourceFile() {
    // Every known pair gets a line; what no screen draws is absent.
    RES_ForEachKnown(
        [](int screen, int item, void*) {
            if (g_items.count({screen, item}) == 0) Put(screen, item, 0, "", "", 9999, 9999, 0, 0);
        },
        nullptr);
    const fs::path path = fs::path(g_out) / "kvlpro/SKIN/NUVA_SKIN.TXT";
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << "# NUVA-2900P skin: screen,item,id,picture,pressed picture,x,y,w,h\n";
    int lastScreen = -1;
    for (const auto& [key, l] : g_items) {
        if (key.first == 690) continue;  // filled through 650's shared records
        if (key.first != lastScreen) out << "\n# screen " << key.first << "\n";
        lastScreen = key.first;
        out << key.first << ',' << key.second << ',' << l.id << ',' << l.img1 << ',' << l.img2 << ',' << l.x << ','
            << l.y << ',' << l.w << ',' << l.h << '\n';
    }
}

// ------------------------------------------------------------- sounds

struct Note {
    double hz, ms, gain;  // hz 0 = rest
};

void WriteWav(const std::string& unitPath, const std::vector<Note>& notes) {
    const int rate = 44100;
    std::vector<int16_t> pcm;
    for (const Note& n : notes) {
        const int count = static_cast<int>(rate * n.ms / 1000);
        for (int i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / rate;
            // Soft attack and an exponential decay keep the tones pleasant.
            const double env = std::min(1.0, i / (rate * 0.004)) * std::exp(-3.0 * i / count);
            double v = 0;
            if (n.hz > 0) v = std::sin(2 * M_PI * n.hz * t) + 0.25 * std::sin(4 * M_PI * n.hz * t);
            const double s = 0.45 * n.gain * env * v * 32767;
            pcm.push_back(static_cast<int16_t>(s));
            pcm.push_back(static_cast<int16_t>(s));
        }
    }
    const fs::path path = fs::path(g_out) / unitPath.substr(1);
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

void Sounds() {
    WriteWav("/kvlpro/SND/BANG.WAV", {{196, 180, 1}, {147, 260, 1}});
    WriteWav("/kvlpro/SND/DING.WAV", {{1319, 160, 0.8}});
    WriteWav("/kvlpro/SND/REQSIGN.WAV", {{784, 140, 0.8}, {988, 140, 0.8}, {1175, 260, 0.8}});
    WriteWav("/kvlpro/SND/START.WAV", {{523, 110, 0.8}, {659, 110, 0.8}, {784, 110, 0.8}, {1047, 240, 0.8}});
    WriteWav("/kvlpro/SND/TICK.WAV", {{2000, 25, 0.6}});
    WriteWav("/kvlpro/SND/FINDCARD.WAV", {{880, 120, 0.8}, {0, 60, 0}, {880, 120, 0.8}});
    WriteWav("/kvlpro/SND/PROCCARD.WAV", {{660, 200, 0.6}, {0, 80, 0}, {660, 200, 0.6}});
    WriteWav("/kvlpro/SND/ENDCARD.WAV", {{1047, 130, 0.8}, {784, 130, 0.8}, {523, 260, 0.8}});
    WriteWav("/kvlpro/SND/REQICCARD.WAV", {{988, 100, 0.8}, {0, 50, 0}, {988, 100, 0.8}, {0, 50, 0}, {988, 100, 0.8}});
    WriteWav("/kvlpro/SND/NOREJECT.WAV", {{330, 160, 1}, {0, 60, 0}, {262, 300, 1}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT_DIR REGULAR_TTF BOLD_TTF\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    g_fontPath[0] = argv[2];
    g_fontPath[1] = argv[3];
    if (TTF_Init() < 0) {
        std::fprintf(stderr, "skin: TTF_Init failed: %s\n", TTF_GetError());
        return 1;
    }
    IdleScreen();
    PinScreen();
    NumScreen();
    KeypadSignScreen();
    SignScreen();
    MessageScreen();
    SelectionScreens();
    SettingsScreens();
    ServiceScreens();
    StartupPicture();
    WriteResourceFile();
    Sounds();
    for (auto& set : g_fontCache)
        for (TTF_Font*& f : set)
            if (f != nullptr) TTF_CloseFont(f);
    TTF_Quit();
    std::printf("skin: %zu pictures, %zu layout lines written to %s\n", g_saved.size() + 1, g_items.size(),
                g_out.c_str());
    return 0;
}
