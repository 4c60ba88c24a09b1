// Sound playback (see sound.h). The request slot is one word written by any
// thread; "SoundThread" takes it. The body is filled in by the UI work.
#include "sound.h"

#include <atomic>

namespace {
std::atomic<int> g_request{-1};
}

int Sound_Request(int number) {
    if (number >= 0 && number < SND_COUNT) g_request.store(number);
    return number;
}
