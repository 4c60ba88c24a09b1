// Video player of the advertisement show, in the manner of FFmpeg's ffplay:
// a demux thread fills one packet queue per stream, a video decode thread
// turns packets into pictures (a queue of two YV12 overlays), SDL's audio
// callback decodes and resamples the sound and keeps the audio clock, and
// the calling thread (the UI thread) runs the event loop: it makes the
// overlays (event 24), shows each picture when its time has come against
// the master clock (refresh event 25, from the refresh thread) and ends on
// the quit event 26, a touch, or the end of the file.
//
// The picture goes straight onto the screen surface of the UI system, kept
// to its aspect ratio, centred, with black borders. Built on libavformat,
// libavcodec (send/receive decoding), libswscale and libswresample
// (AVChannelLayout) and SDL 1.2's YUV overlay and audio device.
#pragma once

#include <atomic>
#include <cstdint>

// SDL event types of the player (SDL_USEREVENT + 0, 1, 2).
enum { AD_EVENT_ALLOC = 24, AD_EVENT_REFRESH = 25, AD_EVENT_QUIT = 26 };

// Largest picture the overlay takes (the unit's memory for two YV12
// overlays and the scaler); a bigger video is refused.
enum { AD_OVERLAY_MAX_W = 1920, AD_OVERLAY_MAX_H = 1080 };

// What one playback did.
struct AD_PlayerStats {
    int framesShown;    // pictures put on the screen
    int framesDropped;  // pictures skipped because the next one was also due
    int width, height;  // the stream's picture size (0 when no picture came)
    int hasAudio;       // 1 when an audio stream played (audio clock), else external clock
    int touched;        // 1 when a touch ended it
    double seconds;     // wall time from start to close
};

// At start (after AD_CreateWindow): FFmpeg's log level and the flush packet.
void AD_PlayerInit();

// Plays a file (a real path) on the calling thread until it ends, a quit
// event arrives, the advertisement stop flag or the UI quit flag is set, or
// the screen is touched. soundOff: open no audio stream. Returns 0 when
// the file played (to its end or until stopped), -1 when it could not be
// played at all. stats may be null.
int AD_PlayFile(const char* path, int soundOff, AD_PlayerStats* stats);

// The statistics of the last playback.
AD_PlayerStats AD_LastPlayerStats();

// Pushes the player's quit event (type 26).
void AD_PlayerPushQuit();

// The show's stop flag, installed by the show at start: a playback ends when
// it reads non-zero, and a touch that ends a playback sets it. The player
// knows nothing else of the show. Null (the default) = only quit events,
// the UI quit flag and touches end a playback.
void AD_PlayerSetStopFlag(std::atomic<int>* flag);
