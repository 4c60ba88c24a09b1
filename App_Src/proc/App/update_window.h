// The update screen "UPDATE_Window": the first screen built at start. It
// shows the start-up picture /kvlpro/SYSTEM.BMP at once and stays current
// until the idle screen replaces it. Created and destroyed by the entry
// point on the main thread; this file owns the window.
#pragma once

struct UI_Window;

// Creates "UPDATE_Window", draws /kvlpro/SYSTEM.BMP over it and shows it.
void UPDATE_CreateWindow();
void UPDATE_DestroyWindow();
UI_Window* UPDATE_GetWindow();
