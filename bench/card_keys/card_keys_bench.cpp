// Protected card-data blocks per second: each block opens the stored DUKPT
// state (decrypt, digest check), takes the next data key, encrypts the
// track, and writes and protects the advanced state and the counter record
// before the block is ready, with every flush to storage the unit makes.
// fsync and fdatasync are timed through this program's own, which call the
// C library's; the share of the block time spent there is printed.
//
//   card_keys_bench [--blocks N] [--dir FOLDER]   (default 300 blocks in /tmp)
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "card/card_keys.h"
#include "config.h"
#include "kek_store.h"
#include "orva_dukpt_cli.h"

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<long long> g_fsyncNs{0};
std::atomic<long> g_fsyncCalls{0};
}  // namespace

namespace {
// Times one flush through the C library's function of that name.
int TimedFlush(const char* name, int fd) {
    using Fn = int (*)(int);
    const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    const auto t0 = Clock::now();
    const int rc = real(fd);
    g_fsyncNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++g_fsyncCalls;
    return rc;
}
}  // namespace

extern "C" int fsync(int fd) { return TimedFlush("fsync", fd); }
extern "C" int fdatasync(int fd) { return TimedFlush("fdatasync", fd); }

int main(int argc, char** argv) {
    int blocks = 300;
    std::string base = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    }
    const std::string root = base + "/nuva-card-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(root + "/kvlpro/ORva");
    ::setenv("NUVA_ROOT", root.c_str(), 1);
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "NV12345678");
    const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t ikey[16] = {0x6A, 0xC2, 0x92, 0xFA, 0xA1, 0x31, 0x5B, 0x4D, 0x85, 0x8A, 0xB3, 0xA3, 0xD7, 0xD5, 0x93, 0x3A};
    const uint8_t ksn[10] = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x00};
    char fki[KEYS_FKI_SIZE];
    if (ORVA_DUKPT_Set_Export_Secret(secret, 16) != 0 || KEK_Generate(16, 1) != 1 ||
        ORVA_DUKPT_Load_Initial_Key(ikey, 16, ksn, 10) != 0 || ORVA_DUKPT_Export_Future_Key_Info(fki) != 0 ||
        KEK_WriteFileAtomic(KEYS_FUTURE_KEY, fki, sizeof fki) != 0 || KEK_ProtectFile(KEYS_FUTURE_KEY) != 1) {
        std::fprintf(stderr, "card_keys_bench: set-up failed\n");
        return 1;
    }
    g_KeyDnInfo.bytes[0] = 'Y';
    g_fsyncNs = 0;
    g_fsyncCalls = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < blocks; ++i) {
        char track[KEYS_TRACK_MAX] = "1234567890123456=2512101123456789012";
        const CardDataInput in{track, static_cast<int>(std::strlen(track)), 'C', ' ', nullptr};
        static uint8_t block[KEYS_BLOCK_AREA];
        std::memset(block, 0, sizeof block);
        int n = 0;
        if (KEYS_BuildCardDataBlock(in, block, &n) != 1) {
            std::fprintf(stderr, "card_keys_bench: block %d failed\n", i);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fsyncSeconds = static_cast<double>(g_fsyncNs.load()) / 1e9;
    std::printf("blocks            %d\n", blocks);
    std::printf("blocks per second %.1f\n", blocks / seconds);
    std::printf("ms per block      %.2f\n", 1000.0 * seconds / blocks);
    std::printf("syncs per block   %.1f calls, %.2f ms\n", static_cast<double>(g_fsyncCalls.load()) / blocks,
                1000.0 * fsyncSeconds / blocks);
    std::printf("share in syncs    %.1f %%\n", 100.0 * fsyncSeconds / seconds);
    std::filesystem::remove_all(root);
    return 0;
}
