// Sound playback (see sound.h). Owns the request slot, the sound level and
// "SoundThread", which loads the ten prompts, plays whatever is requested and
// frees them at stop.
//
// The request slot keeps its one-word, replace-the-pending-request meaning;
// instead of testing it every millisecond the thread sleeps in poll() on a
// wake-up that Sound_Request and the stop write, and on the quit wake-up, so
// an idle unit spends no CPU here. After a quiet second it lets the mixer
// give the audio device up (SDL's audio thread would otherwise mix silence
// every 23 ms); the next play opens it again.
//
// Kept cross-call: the prompts play through the UI system's mixer under its
// mixer lock (ui_system.h, ui_trace.h): the UI framework owns the audio
// device, which it also hands to the video player.
#include "sound.h"

#include <SDL/SDL_mixer.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "platform.h"
#include "sys_thread.h"
#include "ui_system.h"
#include "ui_trace.h"

namespace {

constexpr const char* kSoundFiles[SND_COUNT] = {
    "/kvlpro/SND/BANG.WAV",     "/kvlpro/SND/DING.WAV",     "/kvlpro/SND/REQSIGN.WAV", "/kvlpro/SND/START.WAV",
    "/kvlpro/SND/TICK.WAV",     "/kvlpro/SND/FINDCARD.WAV", "/kvlpro/SND/PROCCARD.WAV", "/kvlpro/SND/ENDCARD.WAV",
    "/kvlpro/SND/REQICCARD.WAV", "/kvlpro/SND/NOREJECT.WAV",
};

std::atomic<int> g_request{-1};  // -1 = nothing requested
std::atomic<int> g_level{0};     // 0..128

// Longest sleep of the thread: requests, stop and quit all wake it, this
// only bounds a missed wake-up.
constexpr int kBackstopMs = 10000;
// The quiet time after which the mixer gives the audio device up.
constexpr int kRestMs = 1000;

struct SoundThreadState {
    int wakeFd = -1;              // eventfd: written by Sound_Request and at stop
    SYS_Thread* thread = nullptr; // "SoundThread"
    UI_Sound_t* sounds[SND_COUNT] = {};  // owned by the thread
};

SoundThreadState& State() {
    static SoundThreadState* s = [] {
        auto* made = new SoundThreadState;
        made->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return made;
    }();
    return *s;
}

void Wake(SoundThreadState& st) {
    if (st.wakeFd < 0) return;
    const uint64_t one = 1;
    if (::write(st.wakeFd, &one, sizeof one) < 0) { /* already readable */ }
}

// Sleeps until a wake-up, quit or timeoutMs, then empties the wake-up.
// True when the time ran out with nothing to wake it.
bool WaitForRequest(SoundThreadState& st, int timeoutMs) {
    if (st.wakeFd < 0) {
        SYS_Sleep(10);
        return false;
    }
    pollfd fds[2] = {{st.wakeFd, POLLIN, 0}, {SYS_QuitWakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        if (::read(st.wakeFd, &count, sizeof count) < 0) { /* emptied already */ }
    }
    return ready == 0;
}

void* SoundThreadBody(void* arg) {
    SoundThreadState* st = &State();
    auto* self = static_cast<SYS_Thread*>(arg);
    for (int i = 0; i < SND_COUNT; ++i) st->sounds[i] = UI_Sound__LoadWAV(kSoundFiles[i]);
    UI_Sound__SetVolume(g_Config.soundVolume * 10);
    SYS_ThreadMarkRunning(self);
    bool mixerOpen = true;  // until a quiet second lets it rest
    while (!SYS_ThreadShouldStop(self)) {
        const int n = g_request.exchange(-1);
        if (n >= 0 && n < SND_COUNT) {
            UI_Sound__Play(st->sounds[n]);
            mixerOpen = true;
            PLAT_NoteSound(kSoundFiles[n]);
            continue;
        }
        // A quiet second: the mixer gives the audio device up until the
        // next sound (the next play opens it again).
        if (WaitForRequest(*st, mixerOpen ? kRestMs : kBackstopMs)) mixerOpen = UI_System__MixerRest() == 0;
    }
    for (auto*& s : st->sounds) {
        UI_Sound__Free(s);
        s = nullptr;
    }
    return nullptr;
}

}  // namespace

int Sound_Request(int number) {
    if (number >= 0 && number < SND_COUNT) {
        g_request.store(number);
        Wake(State());
    }
    return number;
}

int Sound_PendingRequest() { return g_request.load(); }

void UI_Sound__SetVolume(int value) {
    int level = static_cast<int>(value * 1.28);
    if (level > 128) level = 128;
    if (level < 0) level = 0;
    g_level = level;
}

int UI_Sound__GetLevel() { return g_level.load(); }

UI_Sound_t* UI_Sound__LoadWAV(const char* path) {
    auto* s = static_cast<UI_Sound_t*>(std::calloc(1, sizeof(UI_Sound_t)));
    if (s == nullptr) {
        UI_TRACE("[%s:%d] Couldn't create UI_Sound_t : %s\n", __FILE__, __LINE__, "out of memory");
        return nullptr;
    }
    const std::string real = PLAT_MapPath(path != nullptr ? path : "");
    UI_System__LockMixer();
    s->chunk = Mix_LoadWAV(real.c_str());
    UI_System__UnlockMixer();
    if (s->chunk == nullptr) {
        UI_TRACE("[%s:%d] Couldn't load %s : %s\n", __FILE__, __LINE__, path ? path : "", Mix_GetError());
        std::free(s);
        return nullptr;
    }
    std::snprintf(s->name, sizeof s->name, "%s", path);
    s->channel = -1;
    return s;
}

int UI_Sound__Play(UI_Sound_t* sound) {
    if (sound == nullptr) return -1;
    sound->state = 1;
    sound->volume = g_level.load();
    // A play that falls into a mixer hand-over is lost (the mixer is closed).
    UI_System__LockMixer();
    if (UI_System__MixerOpenLocked() == 0) {
        Mix_VolumeChunk(sound->chunk, sound->volume);
        sound->channel = Mix_PlayChannel(-1, sound->chunk, 0);
    } else {
        sound->channel = -1;
    }
    UI_System__UnlockMixer();
    return 0;
}

void UI_Sound__Free(UI_Sound_t* sound) {
    if (sound == nullptr) return;
    UI_System__LockMixer();
    if (sound->chunk != nullptr) Mix_FreeChunk(sound->chunk);
    UI_System__UnlockMixer();
    std::free(sound);
}

void Sound_StartThread() {
    SoundThreadState& st = State();
    if (st.thread != nullptr) return;
    st.thread = SYS_ThreadCreate("SoundThread", SoundThreadBody, nullptr);
    if (st.thread == nullptr) return;
    st.thread->argument = st.thread;
    if (SYS_ThreadStart(st.thread) != 0) SYS_ThreadDestroy(&st.thread);
}

void Sound_StopThread() {
    SoundThreadState& st = State();
    if (st.thread == nullptr) return;
    st.thread->stopFlag = 1;
    Wake(st);
    SYS_ThreadDestroy(&st.thread);
}
