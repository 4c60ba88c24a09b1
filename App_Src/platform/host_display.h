// Host display and control channels (host mode only, see platform.h).
//
// On a host the unit's screen is SDL's X11 window when a display exists and
// SDL's dummy video and audio drivers when none does. While the UI system
// runs, a control socket $NUVA_ROOT/run/ui.sock accepts one-line requests
// from the same user (tools/nuva-run):
//   "shot NAME"                    the screen surface as run/NAME (.png or .bmp)
//   "touch press|move|release X Y" the SDL events a finger at (X, Y) produces
//   "window"                       the name of the current window
//   "watch"                        "ok watching", then the connection stays
//                                  open and gets a line "f MICROSECONDS" (wall
//                                  clock) at every screen update
// and answers "ok ..." or "err ...". Nothing of this exists on the unit: the
// control channel and the X11 set-up do nothing when NUVA_ROOT is not set;
// only the sound fallback below also serves a unit without a sound device.
#pragma once

#include <string>

struct SDL_Surface;

// Before SDL starts: pick the dummy drivers when headless, make Xlib
// thread-safe when a display is used; on the unit, the dummy audio driver
// when there is no sound device (SDL would refuse to start at all) and no
// fbcon rotation on a frame buffer that is not 16 bits per pixel (SDL's
// rotating copy handles that depth only and would refuse the video mode).
void HOST_PrepareDisplay();

// After a failed mixer open (host or unit): switch SDL's audio to the dummy
// driver and return true so the caller opens the mixer again.
bool HOST_AudioFallback();

// Starts and stops the control socket's thread (UI system init / uninit); on
// the unit, the touch panel's thread (tslib samples as pointer events).
void HOST_StartControl();
void HOST_StopControl();

// Tells the screen watcher (if any) that the screen surface was updated.
// Costs one atomic load while nobody watches; never blocks.
void HOST_NoteScreenChange();

// Handles one request line and returns the answer line (used by the control
// thread; public for tests).
std::string HOST_HandleRequest(const std::string& line);
// The UI system registers how to name the current window ("window" request).
void HOST_SetWindowNameQuery(const char* (*query)());

// Writes a surface as a PNG file (8-bit RGB). Returns 0 or -1.
int HOST_WritePNG(SDL_Surface* surface, const char* path);
