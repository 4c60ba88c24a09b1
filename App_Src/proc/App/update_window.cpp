// The update screen (see update_window.h).
#include "update_window.h"

#include "ui_window.h"

namespace {
UI_Window* g_updateWindow = nullptr;
}

void UPDATE_CreateWindow() {
    if (g_updateWindow != nullptr) return;
    g_updateWindow = UI_Window__Create("UPDATE_Window");
    if (g_updateWindow == nullptr) return;
    UI_Window__DrawImageFromFile(g_updateWindow, "/kvlpro/SYSTEM.BMP", nullptr);
    UI_Window__Show(g_updateWindow, 1);
}

void UPDATE_DestroyWindow() {
    UI_Window__Destroy(g_updateWindow);
    g_updateWindow = nullptr;
}

UI_Window* UPDATE_GetWindow() { return g_updateWindow; }
