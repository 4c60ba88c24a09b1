// Threads, ticks and sleeping.
//
// Every long-running activity runs in a named thread object ("SoundThread",
// "SerialThread", "MXSerialThread", "MainProcThread", workers) with a
// cooperative stop flag; its loop calls SYS_ThreadShouldStop() once per turn,
// which also answers 1 once the UI system's quit flag is set. Time is the
// unsigned 32-bit millisecond tick counter, counted from the first tick
// reading of the process (taken at the very start of main, so it runs with
// the graphics library's clock). Callable from every thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

typedef void* (*SYS_ThreadFunc)(void* argument);

// Thread object. The flags are single words: the stop flag is written by the
// owner and read by the thread, the running flag the other way round.
struct SYS_Thread {
    pthread_t handle;               // set by SYS_ThreadStart
    SYS_ThreadFunc function;        // the body, called with argument
    void* argument;
    std::atomic<int> stopFlag;      // 1 = the owner asks the thread to end
    std::atomic<int> runningFlag;   // set to 1 by the body when it has started
    std::atomic<int> entered;       // 1 once the body marked itself running; never cleared
    int started;                    // 1 once pthread_create succeeded
    char name[64];                  // at most 63 characters
};

// A zeroed object with the name copied (cut to 63 characters); nullptr when
// memory runs out. Nothing runs yet.
SYS_Thread* SYS_ThreadCreate(const char* name, SYS_ThreadFunc function, void* argument);

// Starts function(argument) and returns once the body has called
// SYS_ThreadMarkRunning, also when the body has ended since (a body that
// never calls it blocks its starter). The wait
// re-tests the flag at least every 100 ms. Returns 0, or -1 when the thread
// cannot be created.
int SYS_ThreadStart(SYS_Thread* thread);

// Running flag := 1 (called first thing by the body) / := 0. No effect on
// nullptr.
void SYS_ThreadMarkRunning(SYS_Thread* thread);
void SYS_ThreadClearRunning(SYS_Thread* thread);

// The running flag; 0 for nullptr.
int SYS_ThreadIsRunning(const SYS_Thread* thread);

// 1 when the object's stop flag is 1 or the UI system's quit flag is set.
int SYS_ThreadShouldStop(const SYS_Thread* thread);

// If *thread holds an object: stop flag := 1, wait for the thread to end,
// free the object and clear the reference. Does nothing for nullptr.
void SYS_ThreadDestroy(SYS_Thread** thread);

// The UI system registers how to read its quit flag (a function that returns
// 1 once it is set). SYS_IsQuit() is 1 once that flag is set or SIGTERM /
// SIGINT arrived (SYS_InstallQuitSignals); the UI system's run loop ends on
// either, so "nuva-run down" and the unit's shutdown run the normal stop
// sequence.
void SYS_SetQuitQuery(int (*isQuit)());
int SYS_IsQuit();

// Installs the SIGTERM and SIGINT handlers that set the quit request
// (called once by the entry point before any thread starts).
void SYS_InstallQuitSignals();

// Sets the quit request by hand (tests; the same flag the signals set).
void SYS_RequestQuit(int on);

// Quit wake-up: a descriptor (eventfd) that turns readable once quit is
// asked, by a signal, SYS_RequestQuit(1) or SYS_NotifyQuit(). Loops that wait
// in poll() add it to their set so quit ends their wait at once instead of
// at the next look at the flag. It stays readable while quit is asked;
// SYS_QuitWakeReset() empties it again once neither flag is set (a new
// start of the UI system, tests). -1 only when no eventfd can be made.
int SYS_QuitWakeFd();
void SYS_NotifyQuit();  // the UI system calls it after setting its quit flag
void SYS_QuitWakeReset();

// Longest sleep of a thread that waits on wake-up descriptors: whatever it
// watches wakes it, so this only bounds a wake-up that was somehow missed.
// Long enough that an idle unit stays asleep (each wake-up costs CPU while
// nothing happens), short enough that a lost one is not lost for good.
constexpr int SYS_WAKE_BACKSTOP_MS = 10000;

// Sleeps ms milliseconds; a signal does not shorten the sleep.
void SYS_Sleep(unsigned int ms);

// The tick counter: milliseconds since the counter started (wraps after
// about 49 days).
uint32_t SYS_GetTicks();

// -5 when the tick counter has reached start + ms (wrap-safe), else 0.
int SYS_Expired(uint32_t start, uint32_t ms);

// Lock record: a mutex and a condition variable with default attributes.
struct SYS_Lock {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

SYS_Lock* SYS_LockCreate();               // nullptr when memory runs out
void SYS_LockLock(SYS_Lock* lock);        // no effect on nullptr
void SYS_LockUnlock(SYS_Lock* lock);
void SYS_LockDestroy(SYS_Lock* lock);     // destroys both and frees

// Holds a lock record for a scope.
class SYS_LockGuard {
public:
    explicit SYS_LockGuard(SYS_Lock* lock) : lock_(lock) { SYS_LockLock(lock_); }
    ~SYS_LockGuard() { SYS_LockUnlock(lock_); }
    SYS_LockGuard(const SYS_LockGuard&) = delete;
    SYS_LockGuard& operator=(const SYS_LockGuard&) = delete;

private:
    SYS_Lock* lock_;
};

// Waits for data on the POS port. Returns 1 as soon as data is ready;
// otherwise, once the system clock (whole seconds) has advanced by more than
// ms / 1000 seconds since the call, returns the current clock value (never 1).
// Waits without spinning through the POS port's waiter (below).
std::time_t SYS_WaitPosData(int ms);

// The POS port registers a function that waits up to timeoutMs for received
// data (poll() on its descriptor) and returns 1 when data is ready, 0 on
// time-out, -1 when the port is closed. Without one, SYS_WaitPosData only sleeps out its time.
void SYS_SetPosDataWaiter(int (*waitReady)(int timeoutMs));
