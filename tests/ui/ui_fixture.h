// Shared fixture: one UI system for the whole test program (SDL is started
// once), pixel readers, and a helper that fills a picture file.
#pragma once

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "test_root.h"
#include "ui_system.h"
#include "ui_window.h"

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

inline Rgb PixelAt(SDL_Surface* s, int x, int y) {
    SDL_LockSurface(s);
    const auto* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
    Uint32 v = 0;
    if (s->format->BytesPerPixel == 2) v = *reinterpret_cast<const Uint16*>(p);
    else if (s->format->BytesPerPixel == 4) v = *reinterpret_cast<const Uint32*>(p);
    else v = p[0] | (p[1] << 8) | (p[2] << 16);
    SDL_UnlockSurface(s);
    Uint8 r, g, b;
    SDL_GetRGB(v, s->format, &r, &g, &b);
    return Rgb{r, g, b};
}

// A colour as a surface of this format stores it (RGB565 on the unit keeps
// 5/6/5 bits; a host display may keep all eight).
inline Rgb AsStored(SDL_Surface* s, Uint8 r, Uint8 g, Uint8 b) {
    Uint8 rr, gg, bb;
    SDL_GetRGB(SDL_MapRGB(s->format, r, g, b), s->format, &rr, &gg, &bb);
    return Rgb{rr, gg, bb};
}

// Writes a w x h BMP of one colour under the root and returns its unit path.
inline std::string SolidPicture(const std::string& unitPath, int w, int h, Uint8 r, Uint8 g, Uint8 b) {
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 24, 0xFF0000, 0xFF00, 0xFF, 0);
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, r, g, b));
    const std::string real = std::string(std::getenv("NUVA_ROOT")) + unitPath;
    SDL_SaveBMP(s, real.c_str());
    SDL_FreeSurface(s);
    return unitPath;
}

class UiEnvironment : public ::testing::Environment {
public:
    explicit UiEnvironment(const char* name) : name_(name) {}
    void SetUp() override {
        root_ = MakeTestRoot(name_);
        ASSERT_EQ(UI_System__Init(), 0);
    }
    void TearDown() override {
        UI_System__UnInit();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    const char* name_;
    std::string root_;
};
