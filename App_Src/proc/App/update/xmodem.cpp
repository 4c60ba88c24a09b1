// XMODEM-CRC receiver (see xmodem.h).
#include "update/xmodem.h"

#include "frame_codec.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18, kC = 'C';

void SleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Waits up to waitMs for data. 1 readable, 0 time-out, -1 line failure.
int Wait(int fd, int waitMs) {
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (pf.revents & POLLNVAL) return -1;
        return 1;
    }
}

// Reads exactly n bytes, each wait for data up to waitMs; a readable line
// that gives nothing is read again once after retryMs. 1 done, 0 time-out,
// -1 line failure.
int ReadExact(int fd, uint8_t* p, size_t n, const XMODEM_Timing& t) {
    size_t got = 0;
    while (got < n) {
        int w = Wait(fd, t.waitMs);
        if (w <= 0) return w;
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0 && errno != EAGAIN) return -1;
            SleepMs(t.retryMs);
            r = read(fd, p + got, n - got);
            if (r <= 0) {
                if (r < 0 && errno != EAGAIN && errno != EINTR) return -1;
                return 0;
            }
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

void TellSenderToStop(int fd) {
    const uint8_t can[2] = {kCan, kCan};
    WriteAll(fd, can, sizeof can);
}

}  // namespace

int XMODEM_Receive(int port, int out, const std::atomic<int>* cancel, const XMODEM_Timing& t, long maxBytes) {
    uint8_t response = kC;
    int tries = 0;
    uint8_t expected = 1;  // block number expected next (wraps)
    long total = 0;
    uint8_t block[1024 + 4];
    for (;;) {
        if (cancel && cancel->load()) {
            TellSenderToStop(port);
            return XMODEM_ERR_CANCELLED;
        }
        if (!WriteAll(port, &response, 1)) return XMODEM_ERR_PORT;
        uint8_t head = 0;
        int r = ReadExact(port, &head, 1, t);
        if (r < 0) return XMODEM_ERR_PORT;
        if (r == 0) {
            if (response != kC) return XMODEM_ERR_TIMEOUT;
            if (++tries >= t.startTries) return 0;
            continue;
        }
        if (head == kEot) {
            const uint8_t ack = kAck;
            WriteAll(port, &ack, 1);
            return static_cast<int>(total);
        }
        if (head == kCan) return XMODEM_ERR_CANCELLED_BY_SENDER;
        if (head != kSoh && head != kStx) continue;  // noise: answer again
        const size_t size = head == kSoh ? 128 : 1024;

        uint8_t number = 0, complement = 0, crcHigh = 0, crcLow = 0;
        if ((r = ReadExact(port, &number, 1, t)) <= 0) return r < 0 ? XMODEM_ERR_PORT : XMODEM_ERR_BLOCK_NUMBER;
        if ((r = ReadExact(port, &complement, 1, t)) <= 0) return r < 0 ? XMODEM_ERR_PORT : XMODEM_ERR_COMPLEMENT;
        if ((r = ReadExact(port, block, size, t)) <= 0) return r < 0 ? XMODEM_ERR_PORT : XMODEM_ERR_DATA;
        if ((r = ReadExact(port, &crcHigh, 1, t)) <= 0) return r < 0 ? XMODEM_ERR_PORT : XMODEM_ERR_CRC_HIGH;
        if ((r = ReadExact(port, &crcLow, 1, t)) <= 0) return r < 0 ? XMODEM_ERR_PORT : XMODEM_ERR_CRC_LOW;

        const uint16_t crc = static_cast<uint16_t>(crcHigh << 8 | crcLow);
        const bool good = crc == Crc16Xmodem(block, size) && static_cast<uint8_t>(~number) == complement;
        if (!good) {
            response = kNak;
            continue;
        }
        if (number == expected) {
            if (total + static_cast<long>(size) > maxBytes) {
                TellSenderToStop(port);
                return XMODEM_ERR_TOO_LARGE;
            }
            if (!WriteAll(out, block, size)) {
                TellSenderToStop(port);
                return XMODEM_ERR_WRITE;
            }
            total += static_cast<long>(size);
            ++expected;
        } else if (number != static_cast<uint8_t>(expected - 1)) {
            // A whole block lost: acknowledging this one would leave a hole
            // in the file.
            TellSenderToStop(port);
            return XMODEM_ERR_SEQUENCE;
        }
        // The next block, or the last one again (our ACK was lost): ACK.
        response = kAck;
    }
}
