// The XMODEM-CRC receiver of the program download: the input is what the
// sender puts on the line (then it falls silent). The file gets exactly the
// bytes the receiver counts, in whole blocks.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fuzz_support.h"
#include "update/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;  // fits the socket's buffer in one write
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The sender: everything at once, then silence (the same every run);
    // its side drains the receiver's answers so that it never blocks on them.
    if (size && send(sv[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[0], SHUT_WR);
    std::thread sender([fd = sv[0]] {
        uint8_t sink[512];
        while (read(fd, sink, sizeof sink) > 0) {
        }
    });
    const int out = memfd_create("xmodem-out", 0);
    std::atomic<int> cancel{0};
    XMODEM_Timing timing;
    timing.waitMs = 0;  // the line is silent once the input is used up
    timing.retryMs = 0;
    timing.startTries = 2;
    const int rc = XMODEM_Receive(sv[1], out, &cancel, timing);
    shutdown(sv[1], SHUT_RDWR);
    sender.join();
    struct stat st {};
    fstat(out, &st);
    if (rc > 0) FUZZ_CHECK(st.st_size == rc && rc % 128 == 0);
    if (rc <= 0) FUZZ_CHECK(st.st_size % 128 == 0);
    close(out);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
