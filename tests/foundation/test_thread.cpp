// Threads, ticks and sleeping: the start hand-shake, stop and quit flags,
// time-outs, sleeps across signals, waiting for POS data.
#include "sys_thread.h"
#include "test_root.h"
#include "../program_command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <type_traits>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A body that marks itself running after a delay and loops until told to stop.
void* LateStarter(void* arg) {
    auto* self = static_cast<SYS_Thread*>(arg);
    SYS_Sleep(150);
    SYS_ThreadMarkRunning(self);
    while (!SYS_ThreadShouldStop(self)) SYS_Sleep(5);
    SYS_ThreadClearRunning(self);
    return nullptr;
}

TEST(ThreadObject, StartReturnsOnlyOnceTheBodyRunsAndDestroyStopsIt) {
    SYS_Thread* t = SYS_ThreadCreate("SerialThread-with-a-name-longer-than-the-kernel-allows-and-more", LateStarter, nullptr);
    ASSERT_NE(t, nullptr);
    t->argument = t;
    EXPECT_EQ(std::string(t->name).size(), 63u);
    EXPECT_EQ(SYS_ThreadIsRunning(t), 0);
    auto t0 = Clock::now();
    ASSERT_EQ(SYS_ThreadStart(t), 0);
    EXPECT_GE(ElapsedMs(t0), 150);
    EXPECT_LT(ElapsedMs(t0), 400);  // woken by the body, not by a long poll
    EXPECT_EQ(SYS_ThreadIsRunning(t), 1);
    SYS_ThreadDestroy(&t);
    EXPECT_EQ(t, nullptr);
    SYS_ThreadDestroy(&t);  // a reference that holds none: nothing happens
    EXPECT_EQ(SYS_ThreadIsRunning(nullptr), 0);
}

std::atomic<int> g_quit{0};

// A body that is over at once: it marks itself running and clears the flag
// again, often before its starter looks at it.
void* ShortBody(void* arg) {
    auto* self = static_cast<SYS_Thread*>(arg);
    SYS_ThreadMarkRunning(self);
    SYS_ThreadClearRunning(self);
    return nullptr;
}

TEST(ThreadObject, StartReturnsAlsoWhenTheBodyHasAlreadyEnded) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread starter([&done] {
        for (int i = 0; i < 300; ++i) {
            SYS_Thread* t = SYS_ThreadCreate("short", ShortBody, nullptr);
            if (!t) break;
            t->argument = t;
            SYS_ThreadStart(t);
            SYS_ThreadDestroy(&t);
        }
        done.set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(nuvatest::Patience(30000))) != std::future_status::ready) {
        // The starter waits for ever: nothing can end it, so neither can the test.
        std::fprintf(stderr, "SYS_ThreadStart did not return for a body that had already ended\n");
        std::_Exit(1);
    }
    starter.join();
}

TEST(ThreadObject, QuitFlagStopsEveryThread) {
    SYS_Thread* t = SYS_ThreadCreate("MainProcThread", LateStarter, nullptr);
    t->argument = t;
    EXPECT_EQ(SYS_ThreadShouldStop(t), 0);
    SYS_SetQuitQuery([] { return g_quit.load(); });
    ASSERT_EQ(SYS_ThreadStart(t), 0);
    g_quit = 1;
    EXPECT_EQ(SYS_ThreadShouldStop(t), 1);
    EXPECT_EQ(SYS_ThreadShouldStop(nullptr), 1);
    // The body ends by itself on the quit flag; destroy only collects it.
    auto t0 = Clock::now();
    while (SYS_ThreadIsRunning(t) && ElapsedMs(t0) < 2000) SYS_Sleep(5);
    EXPECT_EQ(SYS_ThreadIsRunning(t), 0);
    SYS_ThreadDestroy(&t);
    g_quit = 0;
    SYS_SetQuitQuery(nullptr);
}

TEST(Ticks, ExpiredAtExactlyTheTimeOutAndAcrossTheWrap) {
    // The counter starts near 0 at first use, so now - 5000 wraps below 0.
    // Each reading is kept only when the counter did not move during it.
    for (uint32_t d : {4999u, 5000u}) {
        for (;;) {
            uint32_t before = SYS_GetTicks();
            int r = SYS_Expired(before - d, 5000);
            if (SYS_GetTicks() != before) continue;
            EXPECT_EQ(r, d == 5000 ? -5 : 0) << d;
            break;
        }
    }
    // Ticks are milliseconds.
    uint32_t t0 = SYS_GetTicks();
    SYS_Sleep(20);
    uint32_t elapsed = SYS_GetTicks() - t0;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 200u);
}

void OnSignal(int) {}

TEST(Sleep, ASignalDoesNotShortenIt) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;  // no SA_RESTART: nanosleep returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread kicker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGUSR1);
    });
    auto t0 = Clock::now();
    SYS_Sleep(1500);
    long ms = ElapsedMs(t0);
    kicker.join();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 1800);
}

std::atomic<int> g_dataAfterMs{-1};

// Stand-in for the POS port's waiter: data "arrives" g_dataAfterMs after the
// test started waiting (never when -1).
Clock::time_point g_waitStart;
int FakeWaiter(int timeoutMs) {
    int after = g_dataAfterMs.load();
    long now = ElapsedMs(g_waitStart);
    if (after >= 0 && now + timeoutMs >= after) {
        if (after > now) std::this_thread::sleep_for(std::chrono::milliseconds(after - now));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return 0;
}

TEST(WaitPosData, ReturnsOneWhenDataArrivesElseTheClockAfterTheWholeSeconds) {
    SYS_SetPosDataWaiter(FakeWaiter);
    g_dataAfterMs = 300;
    g_waitStart = Clock::now();
    EXPECT_EQ(SYS_WaitPosData(2500), 1);
    long ms = ElapsedMs(g_waitStart);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 600);

    g_dataAfterMs = -1;
    g_waitStart = Clock::now();
    std::time_t before = std::time(nullptr);
    // The clock as it is, also past 2038 on a 32-bit unit.
    static_assert(std::is_same_v<decltype(SYS_WaitPosData(0)), std::time_t> && sizeof(std::time_t) >= 8);
    std::time_t v = SYS_WaitPosData(2500);
    ms = ElapsedMs(g_waitStart);
    EXPECT_NE(v, 1);
    EXPECT_EQ(v, before + 3);  // the clock advanced by 3 seconds
    EXPECT_GE(ms, 1990);
    EXPECT_LE(ms, 3100);
    SYS_SetPosDataWaiter(nullptr);
}

// 1 when the quit wake-up is readable within ms milliseconds.
int QuitWakeReadable(int ms) {
    pollfd p{SYS_QuitWakeFd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) ? 1 : 0;
}

// Every way of asking quit wakes a loop that waits on the quit wake-up, and
// the wake-up stays set until quit is no longer asked.
TEST(QuitWakeUp, EveryQuitRequestWakesWaitersUntilQuitIsWithdrawn) {
    ASSERT_GE(SYS_QuitWakeFd(), 0);
    static std::atomic<int> uiQuit{0};
    SYS_SetQuitQuery([] { return uiQuit.load(); });
    SYS_InstallQuitSignals();
    SYS_RequestQuit(0);
    EXPECT_EQ(QuitWakeReadable(0), 0) << "nothing asked";

    struct Case {
        const char* how;
        void (*ask)();
        void (*withdraw)();
    } cases[] = {
        {"SIGTERM", [] { ::raise(SIGTERM); }, [] { SYS_RequestQuit(0); }},
        {"SIGINT", [] { ::raise(SIGINT); }, [] { SYS_RequestQuit(0); }},
        {"request", [] { SYS_RequestQuit(1); }, [] { SYS_RequestQuit(0); }},
        {"UI quit flag", [] { uiQuit = 1; SYS_NotifyQuit(); }, [] { uiQuit = 0; SYS_QuitWakeReset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A waiter already asleep wakes on the request, not at the end of its
        // wait. (Timed from before the thread starts: a busy machine may
        // start it late, and may run it late after the wake-up, so the bound
        // only has to stay clear of the wait's end.)
        std::atomic<long> wokeAfter{-1};
        const int waitMs = nuvatest::Patience(4000);
        const auto t0 = Clock::now();
        std::thread waiter([&] {
            if (QuitWakeReadable(waitMs)) wokeAfter = ElapsedMs(t0);
        });
        SYS_Sleep(50);
        c.ask();
        waiter.join();
        EXPECT_GE(wokeAfter.load(), 50);
        EXPECT_LT(wokeAfter.load(), waitMs / 2);
        EXPECT_EQ(SYS_IsQuit(), 1);
        // Still set for every later waiter, even after a reset while asked.
        SYS_QuitWakeReset();
        EXPECT_EQ(QuitWakeReadable(0), 1);
        c.withdraw();
        EXPECT_EQ(SYS_IsQuit(), 0);
        EXPECT_EQ(QuitWakeReadable(0), 0);
    }
    SYS_SetQuitQuery(nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

}  // namespace
