// Skin preview: composes each screen of a generated skin the way the
// screens first draw it (background, then every present item's normal
// picture at its place, text rectangles outlined) and writes one PNG per
// screen, so the look can be checked without running the program.
//
// Usage: nuva-skin-preview SKIN_ROOT OUT_DIR
#include <SDL/SDL.h>
#include <SDL/SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host_display.h"
#include "ui_resource.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SKIN_ROOT OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1], out = argv[2];
    setenv("NUVA_ROOT", root.c_str(), 1);
    RES_LoadFile("/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::filesystem::create_directories(out);
    std::set<int> screens;
    RES_ForEachKnown([](int s, int, void* ctx) { static_cast<std::set<int>*>(ctx)->insert(s); }, &screens);
    for (int screen : screens) {
        SDL_Surface* canvas = SDL_CreateRGBSurface(SDL_SWSURFACE, 480, 272, 24, 0xFF0000, 0xFF00, 0xFF, 0);
        struct Ctx {
            int screen;
            SDL_Surface* canvas;
            std::string root;
        } ctx{screen, canvas, root};
        RES_ForEachKnown(
            [](int s, int item, void* p) {
                auto* c = static_cast<Ctx*>(p);
                if (s != c->screen) return;
                const UI_LayoutItem* it = RES_GetItem(s, item);
                if (!RES_IsPresent(it)) return;
                if (it->image1[0] != '\0') {
                    SDL_Surface* img = IMG_Load((c->root + it->image1).c_str());
                    if (img == nullptr) {
                        std::fprintf(stderr, "preview: %d/%d: cannot load %s\n", s, item, it->image1);
                        return;
                    }
                    SDL_Rect at{static_cast<Sint16>(it->x), static_cast<Sint16>(it->y), 0, 0};
                    SDL_BlitSurface(img, nullptr, c->canvas, &at);
                    SDL_FreeSurface(img);
                } else if (it->w > 0 && it->h > 0) {
                    const Uint32 edge = SDL_MapRGB(c->canvas->format, 255, 200, 0);
                    SDL_Rect r[4] = {{static_cast<Sint16>(it->x), static_cast<Sint16>(it->y), static_cast<Uint16>(it->w), 1},
                                     {static_cast<Sint16>(it->x), static_cast<Sint16>(it->y + it->h - 1), static_cast<Uint16>(it->w), 1},
                                     {static_cast<Sint16>(it->x), static_cast<Sint16>(it->y), 1, static_cast<Uint16>(it->h)},
                                     {static_cast<Sint16>(it->x + it->w - 1), static_cast<Sint16>(it->y), 1, static_cast<Uint16>(it->h)}};
                    for (auto& e : r) SDL_FillRect(c->canvas, &e, edge);
                }
            },
            &ctx);
        const std::string path = out + "/screen_" + std::to_string(screen) + ".png";
        if (HOST_WritePNG(canvas, path.c_str()) != 0) std::fprintf(stderr, "preview: cannot write %s\n", path.c_str());
        SDL_FreeSurface(canvas);
    }
    SDL_Surface* sys = IMG_Load((root + "/kvlpro/SYSTEM.BMP").c_str());
    if (sys != nullptr) {
        HOST_WritePNG(sys, (out + "/system.png").c_str());
        SDL_FreeSurface(sys);
    }
    return 0;
}
