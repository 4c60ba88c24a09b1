// Sound playback: the ten prompts and beeps of the unit.
//
// Any thread asks for a sound by its number with Sound_Request(); the thread
// "SoundThread" owns the loaded sounds and starts the requested one on a free
// mixer channel, so a caller never waits for audio. The sound level (0..128,
// the mixer's scale) is owned here and is also the music volume of the UI
// system.
#pragma once

struct Mix_Chunk;

// Sound numbers, as requested by the flows.
enum {
    SND_BANG = 0,
    SND_DING = 1,
    SND_REQSIGN = 2,
    SND_START = 3,
    SND_TICK = 4,
    SND_FINDCARD = 5,
    SND_PROCCARD = 6,
    SND_ENDCARD = 7,
    SND_REQICCARD = 8,
    SND_NOREJECT = 9,
    SND_COUNT = 10
};

// One loaded sound.
struct UI_Sound_t {
    Mix_Chunk* chunk;   // the loaded sample
    int volume;         // sound level used at the last play
    int state;          // 0 = loaded, 1 = playing was started
    char name[64];      // file name, at most 63 characters
    int channel;        // mixer channel of the last play (-1 before)
};

// Asks "SoundThread" to play sound `number` (0..9 only; a request not yet
// taken is replaced). Returns the number. Safe from any thread.
int Sound_Request(int number);

// The pending request (-1 = none), without taking it.
int Sound_PendingRequest();

// Sound level := value x 1.28 truncated, at most 128 (value is the configured
// volume x 10, 0..100).
void UI_Sound__SetVolume(int value);

// The current sound level (0..128).
int UI_Sound__GetLevel();

// A new sound read from a WAV file, or nullptr when memory or the file fails.
UI_Sound_t* UI_Sound__LoadWAV(const char* path);

// Starts the sound once on the first free mixer channel at the current sound
// level. Returns 0, or -1 for nullptr.
int UI_Sound__Play(UI_Sound_t* sound);

// Frees the sample and the object; nullptr is ignored.
void UI_Sound__Free(UI_Sound_t* sound);

// Starts "SoundThread" (returns once it has loaded the sounds and marked
// itself running) and stops it again (frees the sounds). Called by the entry
// point in its start and stop sequence.
void Sound_StartThread();
void Sound_StopThread();
