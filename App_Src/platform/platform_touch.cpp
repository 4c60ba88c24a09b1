// Raw touch samples (see platform.h): tslib on the unit, a FIFO of text
// samples in host mode.
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tslib.h>

namespace {
constexpr const char* kTouchDevice = "/dev/input/event1";
}

struct PLAT_Touch {
    bool host;
    bool nonBlocking;
    int fd;               // host: the FIFO
    struct tsdev* ts;     // unit: the tslib device
    char line[256];       // host: a partly received line
    size_t used;
};

PLAT_Touch* PLAT_TouchOpen(bool nonBlocking) {
    auto* t = new PLAT_Touch{};
    t->nonBlocking = nonBlocking;
    t->fd = -1;
    if (PLAT_IsHostMode()) {
        t->host = true;
        std::string path = PLAT_MapPath(kTouchDevice);
        struct stat st;
        // Only a FIFO stands in for the device; a plain file would never end.
        if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
            delete t;
            return nullptr;
        }
        // Opened for reading and writing: the open never waits for a
        // writer, and since this side counts as one the FIFO never reports
        // an end, so poll() sleeps until a sample line arrives.
        t->fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (t->fd < 0) {
            delete t;
            return nullptr;
        }
        return t;
    }
    t->ts = ts_open(kTouchDevice, nonBlocking ? 1 : 0);
    if (!t->ts || ts_config(t->ts) != 0) {
        if (t->ts) ts_close(t->ts);
        delete t;
        return nullptr;
    }
    return t;
}

namespace {

// Host: one complete line out of the buffer, parsed. 1 = sample, 0 = none
// yet, and malformed lines are skipped.
int TakeLine(PLAT_Touch* t, PLAT_TouchSample* s) {
    for (;;) {
        char* nl = static_cast<char*>(std::memchr(t->line, '\n', t->used));
        if (!nl) {
            if (t->used == sizeof t->line) t->used = 0;  // an endless line: drop it
            return 0;
        }
        *nl = 0;
        int x = 0, y = 0;
        long p = 0;
        int n = std::sscanf(t->line, "%d %d %ld", &x, &y, &p);
        size_t rest = t->used - static_cast<size_t>(nl + 1 - t->line);
        std::memmove(t->line, nl + 1, rest);
        t->used = rest;
        if (n == 3 && p >= 0 && p <= 0xFFFF) {
            s->x = x;
            s->y = y;
            s->pressure = static_cast<unsigned>(p);
            return 1;
        }
    }
}

}  // namespace

int PLAT_TouchRead(PLAT_Touch* t, PLAT_TouchSample* s, int timeoutMs, int wakeFd) {
    if (!t || !s) {
        errno = EINVAL;
        return -1;
    }
    if (!t->host) {
        struct ts_sample raw {};
        if (!t->nonBlocking) {
            pollfd fds[2] = {{ts_fd(t->ts), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
            if (r <= 0 || (fds[1].revents & POLLIN)) return r < 0 && errno != EINTR ? -1 : 0;
        }
        // One sample at a time: a tslib built with a 32-bit time_t writes a
        // shorter sample (its timestamp is 8 bytes, ours 16) with x, y and
        // pressure at the same places, so one sample always fits; the
        // timestamp is not used.
        int r = ts_read_raw(t->ts, &raw, 1);
        if (r < 0) return (errno == EAGAIN) ? 0 : -1;
        if (r == 0) return 0;
        s->x = raw.x;
        s->y = raw.y;
        s->pressure = raw.pressure;
        return 1;
    }
    for (;;) {
        if (TakeLine(t, s)) return 1;
        if (!t->nonBlocking) {
            pollfd fds[2] = {{t->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN))) return 0;
            if (!(fds[0].revents & POLLIN)) continue;
        }
        ssize_t n = ::read(t->fd, t->line + t->used, sizeof t->line - t->used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        if (n == 0) return 0;
        t->used += static_cast<size_t>(n);
    }
}

void PLAT_TouchClose(PLAT_Touch* t) {
    if (!t) return;
    if (t->host) {
        if (t->fd >= 0) ::close(t->fd);
    } else if (t->ts) {
        ts_close(t->ts);
    }
    delete t;
}
