// Sound playback (see sound.h). Owns the request slot, the sound level and
// "SoundThread", which loads the ten prompts, plays whatever is requested and
// frees them at stop.
//
// The request slot keeps its one-word, replace-the-pending-request meaning;
// instead of testing it every millisecond the thread sleeps on a condition
// variable that Sound_Request signals, so an idle unit spends no CPU here.
#include "sound.h"

#include <SDL/SDL_mixer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

struct SoundThreadState {
    std::mutex m;                 // guards the wait on the request slot
    std::condition_variable cv;   // signalled by Sound_Request and at stop
    SYS_Thread* thread = nullptr; // "SoundThread"
    UI_Sound_t* sounds[SND_COUNT] = {};  // owned by the thread
};

SoundThreadState& State() {
    static SoundThreadState* s = new SoundThreadState;
    return *s;
}

void* SoundThreadBody(void* arg) {
    SoundThreadState* st = &State();
    auto* self = static_cast<SYS_Thread*>(arg);
    for (int i = 0; i < SND_COUNT; ++i) st->sounds[i] = UI_Sound__LoadWAV(kSoundFiles[i]);
    UI_Sound__SetVolume(g_Config.soundVolume * 10);
    SYS_ThreadMarkRunning(self);
    std::unique_lock<std::mutex> lk(st->m);
    while (!SYS_ThreadShouldStop(self)) {
        const int n = g_request.exchange(-1);
        if (n >= 0 && n < SND_COUNT) {
            lk.unlock();
            UI_Sound__Play(st->sounds[n]);
            lk.lock();
            continue;
        }
        // The quit flag is not signalled, so look at it now and then.
        st->cv.wait_for(lk, std::chrono::milliseconds(200),
                        [&] { return g_request.load() >= 0 || self->stopFlag.load() != 0; });
    }
    lk.unlock();
    for (auto*& s : st->sounds) {
        UI_Sound__Free(s);
        s = nullptr;
    }
    return nullptr;
}

}  // namespace

int Sound_Request(int number) {
    if (number >= 0 && number < SND_COUNT) {
        SoundThreadState& st = State();
        {
            std::lock_guard<std::mutex> lk(st.m);
            g_request.store(number);
        }
        st.cv.notify_one();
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
    Mix_VolumeChunk(sound->chunk, sound->volume);
    sound->channel = Mix_PlayChannel(-1, sound->chunk, 0);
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
    {
        std::lock_guard<std::mutex> lk(st.m);
        st.thread->stopFlag = 1;
    }
    st.cv.notify_all();
    SYS_ThreadDestroy(&st.thread);
}
