// The terminal-management download (0xE3 'F' start, 'G' blocks, and the
// version and capability queries) as a series of requests: each is a
// selector byte, a two-byte length and the request data (sub-command first).
// Answers go to a line that takes everything; the package file never holds
// more than the start announced.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <csetjmp>
#include <cstring>
#include <string>

#include "card/tms.h"
#include "fuzz_support.h"
#include "platform.h"
#include "serial.h"

// The unit's pauses (a second after a failed block, for the message) would
// make every input take seconds: time stands still inside the handler; the
// fuzzer's own threads sleep as usual.
namespace {
thread_local bool t_inHandler = false;
}
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (t_inHandler) return 0;
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

// A whole, good package ends in the unit's restart (exit status 75 in host
// mode): here the handler returns to the next request instead.
namespace {
sigjmp_buf g_restart;
int g_restarts = 0;
}
extern "C" void _Exit(int status) noexcept {
    if (t_inHandler && status == 75) siglongjmp(g_restart, 1);
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static const bool ready = [] {
        Fuzz_Root();
        g_PosPort.descriptor = ::open("/dev/null", O_WRONLY);
        g_PosPort.open = 1;
        return true;
    }();
    (void)ready;
    static const uint8_t kSubs[4] = {0x46, 0x47, 0x45, 0x43};
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t sub = kSubs[data[pos] & 3];
        const size_t len = std::min<size_t>(size - pos - 3, (size_t{data[pos + 1]} << 8) | data[pos + 2]);
        // In a buffer of exactly its size (nothing on the heap: a restart
        // jumps over this frame).
        static uint8_t req[65536 + 1];
        req[0] = sub;
        std::memcpy(req + 1, data + pos + 3, len);
        pos += 3 + len;
        t_inHandler = true;
        if (sigsetjmp(g_restart, 0) == 0) {
            TMS_Command(0xE3, sub, static_cast<int>(len + 1), req);
        } else {
            ++g_restarts;  // the package is in place; the unit would restart now
            FUZZ_CHECK(::access(PLAT_MapPath(TMS_PACKAGE_PATH).c_str(), F_OK) == 0);
        }
        t_inHandler = false;
        if (g_TmsDownload.path[0]) {
            struct stat st {};
            if (::stat(PLAT_MapPath(g_TmsDownload.path).c_str(), &st) == 0)
                FUZZ_CHECK(static_cast<uint64_t>(st.st_size) <= g_TmsDownload.totalSize);
        }
    }
    return 0;
}
