// Part of crypto_bench: ORVA_DUKPT_AES_Encrypt as the program runs it for every card read: import
// the stored 542-byte state, one DUKPT transaction, AES-128-CBC of the card
// data under the data request key, export the advanced state. Reports
// transactions per second, and refuses to report when the path touches the
// heap (malloc, calloc and realloc of the process are counted).
#include "orva_dukpt_cli.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#ifndef NUVA_NO_MALLOC_COUNT
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static std::atomic<unsigned long> g_allocations{0};
extern "C" void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
static unsigned long Allocations() { return g_allocations.load(); }
#else
static unsigned long Allocations() { return 0; }
#endif

namespace {

// Test values only (ANSI X9.24-1 Annex A.4 initial key); the secret is a
// bench setting, not a unit's.
const unsigned char kInitialKey[16] = {0x6A, 0xC2, 0x92, 0xFA, 0xA1, 0x31, 0x5B, 0x4D,
                                       0x85, 0x8A, 0xB3, 0xA3, 0xD7, 0xD5, 0x93, 0x3A};
const unsigned char kKsn[10] = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x00};
const unsigned char kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool FreshState(char* info) {
    return ORVA_DUKPT_Load_Initial_Key(kInitialKey, 16, kKsn, 10) == 0 && ORVA_DUKPT_Export_Future_Key_Info(info) == 0;
}

void BM_DukptAesEncrypt(benchmark::State& state) {
    ORVA_DUKPT_Set_Export_Secret(kSecret, 16);
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    if (!FreshState(info)) {
        state.SkipWithError("cannot load the initial key");
        return;
    }
    // Track 2 equivalent data of a card read.
    const unsigned char card[40] = "4012345678909=25121011234567890000";
    unsigned char out[48], ksn[10], key[16];
    unsigned int outLen = 0, ksnLen = 0;

    unsigned long before = Allocations();
    for (int i = 0; i < 100; ++i)
        ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, card, sizeof card, info, key);
    unsigned long allocations = Allocations() - before;
    if (allocations != 0) {
        state.SkipWithError("ORVA_DUKPT_AES_Encrypt allocates on the heap");
        return;
    }

    for (auto _ : state) {
        int rc = ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, card, sizeof card, info, key);
        if (rc != 0) {
            // End of the key's life: start a new one outside the timing.
            state.PauseTiming();
            bool ok = FreshState(info);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("cannot reload the initial key");
                break;
            }
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["transactions/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
    state.counters["heap_allocations"] = static_cast<double>(allocations);
    ORVA_DUKPT_Set_Export_Secret(nullptr, 0);
}
BENCHMARK(BM_DukptAesEncrypt)->Name("DUKPT_AES_Encrypt/transaction");

}  // namespace
