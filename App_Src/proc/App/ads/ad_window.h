// Advertisement player: the picture show and the video sequence that run
// while the idle screen is current and nobody uses the unit.
//
// "AD_WorkerThread" (started by AD_CreateWindow) watches the idle time and,
// after the ADWAIT threshold, starts a show from "/kvlpro/AD": pictures are
// drawn by the worker into "AD_Window" (a full-screen button on it ends the
// show), videos are handed to the UI thread as a play request, which the UI
// thread takes through the audio hand-over hook (mixer closed, AD_PlayVideo
// run to its end, mixer opened again). The POS-link dispatcher ends a show
// with AD_Stop on "SerialThread". This file owns the process-wide record
// g_AD. The player (ad_player.h) sits below the show: it knows only the
// stop flag the show installs (AD_PlayerSetStopFlag), never this file.
//
// The idle screen is reached through two hooks the entry point installs
// (AD_SetIdleScreen), so the player does not depend on how that screen is
// built.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys_util.h"

struct UI_Window;
struct UI_Button;
struct SYS_Thread;

enum { AD_LIST_MAX = SYS_DIRLIST_MAX, AD_PATH_LEN = SYS_DIRLIST_NAME };
enum { AD_MODE_PICTURES = 1, AD_MODE_VIDEOS = 2 };
enum { AD_BUTTON_ID = 1 };

// Where the advertisement media live (a unit path).
#define AD_DIRECTORY "/kvlpro/AD"

// Advertisement state (one instance). The flags are single words shared
// between the worker, the UI thread and the POS receive thread.
struct AD_State {
    UI_Window* window = nullptr;          // "AD_Window": the picture show draws here
    UI_Button* button = nullptr;         // id 1, 0,0,480,272, release handler AD_OnTouch
    SYS_DirList pictures{};              // regular files with "BMP" in the name (first 10 entries)
    SYS_DirList videos{};                // the same for "AVI"
    int pictureIndex = 0;                // next picture; advances (index + 1) mod count
    int videoIndex = 0;                  // next video
    std::atomic<int> showMode{0};        // 1 pictures, 2 videos
    std::atomic<int> windowShown{0};     // 1 while "AD_Window" is current
    std::atomic<int> stopFlag{0};        // 1 = end the show (touch, AD_Stop, touch on the video)
    std::atomic<int> showRunning{0};     // 1 while the worker runs a show
    std::atomic<uint32_t> idleSnapshot{0};  // the last idle time the worker read (ms)
    char playPath[AD_PATH_LEN] = {};     // the video to play (unit path)
    std::atomic<int> playRequest{0};     // 1 = play it now; stays 1 while it plays
    std::atomic<int> playerRunning{0};   // 1 from player start until it has closed
    std::atomic<int> soundOff{0};        // 1 = the player opens no audio stream (ADMUTE at start, then the volume screen)
    SYS_Thread* worker = nullptr;        // "AD_WorkerThread"
};

extern AD_State g_AD;

// Idle time before a show for an ADWAIT value, in ms; 0 = never.
int AD_WaitThreshold(int adWait);

// The idle screen as the player needs it: whether it is the current window,
// and IDLE_ShowWindow. Installed by the entry point before AD_CreateWindow.
void AD_SetIdleScreen(int (*isIdleCurrent)(), void (*showIdle)(int show));

// At start: creates "AD_Window" and its full-screen button, builds the
// picture and video lists, starts "AD_WorkerThread", installs the audio
// hand-over with the UI system and prepares the video player. Returns 0, or
// -1 when the window cannot be made (the unit then runs without
// advertisements).
int AD_CreateWindow();
// At shutdown: stops the worker, removes the hand-over, frees the window.
void AD_DestroyWindow();

// Ends a running show (every POS command except 0x44 and 0xDE while ADWAIT
// is not 0). A playing video is closed and the idle screen redrawn before
// it returns, followed by a 700 ms pause; a picture show goes back to the
// idle screen. Called on "SerialThread".
void AD_Stop();

// 1 while a show runs or a video plays.
int AD_IsRunning();

// Sound switch of the volume screen: 1 = videos play without sound.
void AD_SetSoundOff(int off);

// Release handler of the full-screen button (UI thread).
void AD_OnTouch(UI_Button* button);

// The play-request flag, asked by the UI thread's audio hand-over.
int AD_IsVideoRequested();

// Plays the requested video on the UI thread with the player and returns
// when it ends or is stopped; clears the play request and the
// player-running flag.
void AD_PlayVideo();

// The idle screen as the show sees it (set by AD_SetIdleScreen).
int AD_IdleIsCurrent();
void AD_ShowIdle();
// Wakes the worker (a stop, a closed player, shutdown).
void AD_WakeWorker();
