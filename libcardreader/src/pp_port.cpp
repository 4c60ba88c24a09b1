// Port layer of libcardreader (PP_): opens one of the unit's serial lines
// /dev/ttymxc1..4 in raw mode with two stop bits, writes and reads bytes with
// a time-out. Called by the mapping layer (vp_map.cpp) on the caller's
// thread; owns the process-wide record `ioport`.
//
// In host mode (NUVA_ROOT set) the device path is looked up under that folder,
// where a test or a simulator puts a link to a pseudo-terminal. The library
// links nothing of the program, so the mapping is repeated here.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cr_internal.h"

namespace cr {

IoPort ioport;

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0x00;
    for (size_t i = 0; i < n; ++i) b[i] = 0xFF;
    for (size_t i = 0; i < n; ++i) b[i] = 0x00;
}

namespace {

// /dev/ttymxcN, with $NUVA_ROOT in front in host mode. False when it does not fit.
bool DevicePath(unsigned port, char* out, size_t cap) {
    const char* root = std::getenv("NUVA_ROOT");
    size_t rootLen = root ? std::strlen(root) : 0;
    while (rootLen > 1 && root[rootLen - 1] == '/') --rootLen;
    int n = std::snprintf(out, cap, "%.*s/dev/ttymxc%u", static_cast<int>(rootLen), rootLen ? root : "", port);
    return n > 0 && static_cast<size_t>(n) < cap;
}

bool SpeedConstant(uint32_t speed, speed_t* out) {
    switch (speed) {
        case 9600: *out = B9600; return true;
        case 19200: *out = B19200; return true;
        case 38400: *out = B38400; return true;
        case 57600: *out = B57600; return true;
        case 115200: *out = B115200; return true;
        case 230400: *out = B230400; return true;
        default: return false;
    }
}

bool SizeConstant(uint8_t bits, tcflag_t* out) {
    switch (bits) {
        case 5: *out = CS5; return true;
        case 6: *out = CS6; return true;
        case 7: *out = CS7; return true;
        case 8: *out = CS8; return true;
        default: return false;
    }
}

// Waits for input for at most ms; true when a byte can be read (or the line
// hung up, which the following read reports as end of file).
bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

int ReceiveUntil(uint16_t* count, uint8_t* buffer, PP_FrameTest test, uint32_t timeoutMs, int64_t deadline) {
    if (!count || !buffer || ioport.fd < 0) return 1;
    const uint16_t wanted = *count;
    uint16_t got = 0;
    while (got < wanted) {
        if (test && got > 0 && test(buffer, got)) break;
        int64_t wait = timeoutMs;
        if (deadline >= 0) {
            // The deadline is strict: a line that never stops talking still
            // runs out of time.
            int64_t left = deadline - NowMs();
            if (left <= 0) {
                tcflush(ioport.fd, TCIFLUSH);
                *count = got;
                return 2;
            }
            if (left < wait) wait = left;
        }
        if (wait > INT32_MAX) wait = INT32_MAX;
        if (!WaitReadable(ioport.fd, static_cast<int>(wait))) {
            tcflush(ioport.fd, TCIFLUSH);
            *count = got;
            return 2;
        }
        // With a frame test read one byte at a time so that nothing after the
        // frame (a notification, the next frame) is taken from the line.
        size_t want = test ? 1 : static_cast<size_t>(wanted - got);
        ssize_t r = read(ioport.fd, buffer + got, want);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
            *count = got;
            return 1;
        }
        got = static_cast<uint16_t>(got + r);
    }
    *count = got;
    return 0;
}

void Drain(uint32_t ms) {
    if (ioport.fd < 0) return;
    const int64_t end = NowMs() + ms;
    uint8_t sink[64];
    for (;;) {
        int64_t left = end - NowMs();
        if (left <= 0 || !WaitReadable(ioport.fd, static_cast<int>(left))) break;
        ssize_t r = read(ioport.fd, sink, sizeof sink);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
    }
    tcflush(ioport.fd, TCIFLUSH);
}

}  // namespace cr

using cr::ioport;

extern "C" {

int PP_Open(uint32_t speed, uint8_t dataBits, char parity, uint8_t port) {
    // Only one port per process: a second open replaces the first.
    if (ioport.fd >= 0) PP_Close();
    speed_t sp;
    tcflag_t size;
    if (port < 1 || port > 4 || !cr::SpeedConstant(speed, &sp) || !cr::SizeConstant(dataBits, &size)) return 0;
    tcflag_t par;
    tcflag_t inpck = 0;
    switch (parity) {
        case 'N': par = 0; break;
        case 'O': par = PARENB | PARODD; break;
        case 'E': par = PARENB; inpck = INPCK; break;
        default: return 0;
    }
    char path[512];
    if (!cr::DevicePath(port, path, sizeof path)) return 0;
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return 0;
    }
    // Raw input and output, no translation; a break reads as a 0 byte.
    t.c_iflag = inpck;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = size | CSTOPB | CREAD | CLOCAL | par;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, sp) != 0 || cfsetospeed(&t, sp) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return 0;
    }
    tcflush(fd, TCIOFLUSH);
    ioport.fd = fd;
    ioport.speed = speed;
    ioport.dataBits = dataBits;
    ioport.stopBits = 2;
    ioport.parity = parity;
    return 1;
}

int PP_Close(void) {
    if (ioport.fd < 0) return 0;
    int rc = close(ioport.fd);
    ioport.fd = -1;
    return rc == 0 ? 1 : 0;
}

int PP_Send(uint16_t count, const uint8_t* bytes) {
    if (ioport.fd < 0 || (count && !bytes)) return 0;
    for (uint16_t i = 0; i < count; ++i) {
        // A stale byte (an old notification, noise) must not be taken for
        // the start of the answer.
        tcflush(ioport.fd, TCIFLUSH);
        for (;;) {
            ssize_t r = write(ioport.fd, bytes + i, 1);
            if (r == 1) break;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) {
                pollfd p{ioport.fd, POLLOUT, 0};
                poll(&p, 1, static_cast<int>(ioport.timeoutMs));
                continue;
            }
            return 0;
        }
    }
    return 1;
}

int PP_Receive(uint16_t* count, uint8_t* buffer, PP_FrameTest test) {
    return cr::ReceiveUntil(count, buffer, test, ioport.timeoutMs, -1);
}

int PP_SetTimeOut(uint32_t ms) {
    ioport.timeoutMs = ms;
    return 1;
}

int PP_GetTimeOut(uint32_t* ms) {
    if (!ms) return 0;
    *ms = ioport.timeoutMs;
    return 1;
}

int PP_SetCommState(const void*) { return 0; }
int PP_GetCommState(void*) { return 0; }
int PP_SetRICommEvent(void*) { return 0; }
int PP_ClearRICommEvent(void*) { return 0; }

}  // extern "C"
