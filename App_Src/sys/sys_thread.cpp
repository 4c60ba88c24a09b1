// Threads, ticks and sleeping (see sys_thread.h). Owns the tick base, the
// start hand-shake between a starter and its new thread, and the two hooks
// through which the UI system (quit flag) and the POS port (data waiter) are
// reached without this file depending on them. Used from every thread.
#include "sys_thread.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

std::atomic<int (*)()> g_quitQuery{nullptr};
// Set from the signal handler: a lock-free atomic store is async-signal-safe.
std::atomic<int> g_quitRequest{0};
static_assert(std::atomic<int>::is_always_lock_free, "quit flag must be lock-free");

// The quit wake-up descriptor; written from the signal handler too (write()
// is async-signal-safe).
std::atomic<int> g_quitFd{-1};

void WriteQuitWake() {
    const int fd = g_quitFd.load();
    if (fd < 0) return;
    const int saved = errno;
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) { /* already readable to the limit */ }
    errno = saved;
}

void OnQuitSignal(int) {
    g_quitRequest.store(1);
    WriteQuitWake();
}
std::atomic<int (*)(int)> g_posWaiter{nullptr};

// Start hand-shake: the starter waits here until the body marks itself
// running (a condition variable instead of a 100 ms polling sleep, with the
// 100 ms re-test kept as a bound).
std::mutex g_startLock;
std::condition_variable g_startCond;

std::chrono::steady_clock::time_point TickBase() {
    static const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    return base;
}

}  // namespace

SYS_Thread* SYS_ThreadCreate(const char* name, SYS_ThreadFunc function, void* argument) {
    SYS_Thread* t = new (std::nothrow) SYS_Thread();
    if (!t) return nullptr;
    t->function = function;
    t->argument = argument;
    if (name) {
        std::strncpy(t->name, name, sizeof t->name - 1);
        t->name[sizeof t->name - 1] = '\0';
    }
    return t;
}

int SYS_ThreadStart(SYS_Thread* thread) {
    if (!thread || !thread->function || thread->started) return -1;
    if (pthread_create(&thread->handle, nullptr, thread->function, thread->argument) != 0) return -1;
    thread->started = 1;
    // Linux thread names are at most 15 characters.
    char shortName[16];
    std::strncpy(shortName, thread->name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(thread->handle, shortName);
    // Waits for the body's first step, not for its running flag: a short
    // body may have marked itself running and cleared the flag again before
    // this thread gets here (a busy CPU), and would leave it waiting forever.
    std::unique_lock<std::mutex> lock(g_startLock);
    while (thread->entered.load() != 1) g_startCond.wait_for(lock, std::chrono::milliseconds(100));
    return 0;
}

void SYS_ThreadMarkRunning(SYS_Thread* thread) {
    if (!thread) return;
    {
        std::lock_guard<std::mutex> lock(g_startLock);
        thread->runningFlag.store(1);
        thread->entered.store(1);
    }
    g_startCond.notify_all();
}

void SYS_ThreadClearRunning(SYS_Thread* thread) {
    if (thread) thread->runningFlag.store(0);
}

int SYS_ThreadIsRunning(const SYS_Thread* thread) { return thread ? thread->runningFlag.load() : 0; }

int SYS_ThreadShouldStop(const SYS_Thread* thread) {
    if (thread && thread->stopFlag.load() == 1) return 1;
    return SYS_IsQuit();
}

void SYS_ThreadDestroy(SYS_Thread** thread) {
    if (!thread || !*thread) return;
    SYS_Thread* t = *thread;
    t->stopFlag.store(1);
    if (t->started) pthread_join(t->handle, nullptr);
    delete t;
    *thread = nullptr;
}

void SYS_SetQuitQuery(int (*isQuit)()) { g_quitQuery.store(isQuit); }

int SYS_IsQuit() {
    if (g_quitRequest.load()) return 1;
    int (*q)() = g_quitQuery.load();
    return q && q() ? 1 : 0;
}

void SYS_InstallQuitSignals() {
    SYS_QuitWakeFd();  // made before a signal can want it
    struct sigaction sa{};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void SYS_RequestQuit(int on) {
    g_quitRequest.store(on ? 1 : 0);
    if (on) WriteQuitWake();
    else SYS_QuitWakeReset();
}

int SYS_QuitWakeFd() {
    static const int fd = [] {
        const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        g_quitFd.store(made);
        return made;
    }();
    return fd;
}

void SYS_NotifyQuit() {
    SYS_QuitWakeFd();
    WriteQuitWake();
}

void SYS_QuitWakeReset() {
    const int fd = SYS_QuitWakeFd();
    if (fd < 0 || SYS_IsQuit()) return;
    uint64_t count;
    if (::read(fd, &count, sizeof count) < 0) { /* already empty */ }
}

void SYS_Sleep(unsigned int ms) {
    struct timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    struct timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

uint32_t SYS_GetTicks() {
    auto base = TickBase();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base);
    return static_cast<uint32_t>(ms.count());
}

int SYS_Expired(uint32_t start, uint32_t ms) {
    // Unsigned difference: correct across the 32-bit wrap.
    return static_cast<uint32_t>(SYS_GetTicks() - start) >= ms ? -5 : 0;
}

SYS_Lock* SYS_LockCreate() {
    SYS_Lock* l = new (std::nothrow) SYS_Lock;
    if (!l) return nullptr;
    pthread_mutex_init(&l->mutex, nullptr);
    pthread_cond_init(&l->cond, nullptr);
    return l;
}

void SYS_LockLock(SYS_Lock* lock) {
    if (lock) pthread_mutex_lock(&lock->mutex);
}

void SYS_LockUnlock(SYS_Lock* lock) {
    if (lock) pthread_mutex_unlock(&lock->mutex);
}

void SYS_LockDestroy(SYS_Lock* lock) {
    if (!lock) return;
    pthread_cond_destroy(&lock->cond);
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void SYS_SetPosDataWaiter(int (*waitReady)(int timeoutMs)) { g_posWaiter.store(waitReady); }

std::time_t SYS_WaitPosData(int ms) {
    const std::time_t start = std::time(nullptr);
    const std::time_t limit = ms > 0 ? ms / 1000 : 0;
    for (;;) {
        // Time left until the clock shows start + limit + 1 whole seconds.
        struct timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec - start > limit) return now.tv_sec;
        long long deadlineMs = (static_cast<long long>(start) + limit + 1) * 1000;
        long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        int left = static_cast<int>(deadlineMs - nowMs);
        if (left < 1) left = 1;
        int (*waiter)(int) = g_posWaiter.load();
        if (waiter) {
            uint32_t t0 = SYS_GetTicks();
            int r = waiter(left);
            if (r == 1) return 1;
            if (r < 0) {
                SYS_Sleep(static_cast<unsigned>(left));  // port closed: nothing can arrive
            } else if (SYS_GetTicks() - t0 + 5 < static_cast<uint32_t>(left)) {
                SYS_Sleep(5);  // a waiter that came back early must not make us spin
            }
        } else {
            SYS_Sleep(static_cast<unsigned>(left));
        }
    }
}
