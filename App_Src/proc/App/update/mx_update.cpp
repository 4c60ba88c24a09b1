// Firmware update of the RF module (see mx_update.h).
#include "update/mx_update.h"

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kLog[] = "MX_Update";
constexpr char kStart[] = "@@@8051@@@";

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void SleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // After a signal, nanosleep resumes with the time that was left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so a change of the wall clock does not move the answer deadlines.
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// /dev/ttymxc1 at 115200 bps, 8 data bits, receiver on, modem lines and
// parity errors ignored, raw, non-blocking; both queues flushed.
int OpenPort() {
    int fd = PLAT_OpenDevice("/dev/ttymxc1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    // These assignments replace the flags set by cfmakeraw entirely: input keeps only IGNPAR, and
    // there is no flow control.
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    // Together with O_NONBLOCK, read returns at once; all waiting is done with poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    // Bytes left over from before are dropped ahead of the start command.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

enum class Send { Ok, Failed, PortError };

// What the sender does with one answer byte.
enum class Answer { Accepted, Wait, Again };

// 'Y' and '!' accept. '>' accepts only the start command; after any other send it is waited past.
// '@' and unknown bytes cause a resend. For example, '>' after "<" leads to a wait for another
// byte.
Answer Classify(uint8_t b, bool startCommand) {
    switch (b) {
        case 'Y':
        case '!': return Answer::Accepted;
        case '>': return startCommand ? Answer::Accepted : Answer::Wait;
        case '@': return Answer::Again;
        case 0: case 'N': case 'R': case 'C': case 'D': case 'E': case 'F':
        case '_': case 'A': case 'p': case 'f': case '4': case 'T':
            return Answer::Wait;
        default: return Answer::Again;
    }
}

// On EAGAIN from the non-blocking port, it waits up to one second for room and tries again; a
// write of 0 bytes returns false.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, 1000) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

// One send with its answers: send, wait for answer bytes, repeat as the
// answer says; at most timings.sends sends.
Send SendWithAnswer(int fd, const uint8_t* data, size_t n, int number, bool startCommand,
                    const MX_UpdateTimings& timings) {
    int sends = 0;
    for (;;) {
        // sends counts every write, the first one included, so sends = 10 allows at most 10 writes
        // of the same data.
        if (sends >= timings.sends) {
            std::printf("Packet '%d' failed with '%d' retries. \n", number, sends);
            return Send::Failed;
        }
        if (!WriteAll(fd, data, n)) {
            std::printf("Error in megabinload\n");
            return Send::PortError;
        }
        ++sends;
        // The pause comes only after the start command, before any answer is read.
        if (startCommand) SleepMs(timings.pauseMs);
        bool again = false;
        while (!again) {
            // Up to answerMs for the next answer byte.
            const int64_t end = NowMs() + timings.answerMs;
            int ready = 0;
            for (;;) {
                int64_t left = end - NowMs();
                if (left < 0) left = 0;
                pollfd pf{fd, POLLIN, 0};
                ready = poll(&pf, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) {
                    std::printf("ERROR with timer recvfromTimeOut()\n");
                    return Send::PortError;
                }
                // An error or invalid descriptor on the port ends the transfer as a port error,
                // not with a resend.
                if (ready > 0 && (pf.revents & (POLLERR | POLLNVAL))) {
                    std::printf("Error in protocol\n");
                    return Send::PortError;
                }
                break;
            }
            // A timeout leaves the inner loop, and the outer loop writes the same data again.
            if (ready == 0) {
                std::printf("Packet '%d' ******Timed Out*****, %d retries left\n", number, timings.sends - sends);
                break;  // send again
            }
            uint8_t b = 0;
            ssize_t r = read(fd, &b, 1);
            // EAGAIN after a ready poll just starts another wait with a fresh deadline.
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                std::printf("Error in protocol\n");
                return Send::PortError;
            }
            switch (Classify(b, startCommand)) {
                case Answer::Accepted: return Send::Ok;
                case Answer::Wait: break;
                case Answer::Again: again = true; break;
            }
        }
    }
}

}  // namespace

void MX_UpdateFillPacket(uint8_t packet[MX_UPDATE_PACKET_SIZE], uint16_t number, const uint8_t* data,
                         size_t size) {
    // Callers hand at most one piece; anything longer is cut to it.
    if (size > MX_UPDATE_PAYLOAD_SIZE) size = MX_UPDATE_PAYLOAD_SIZE;
    // Zero filling pads a short last piece up to 256 data bytes.
    std::memset(packet, 0, MX_UPDATE_PACKET_SIZE);
    packet[0] = static_cast<uint8_t>(number >> 8);
    packet[1] = static_cast<uint8_t>(number);
    if (size) std::memcpy(packet + 2, data, size);
    unsigned sum = 0;
    // The checksum covers all 256 data bytes, padding included, and keeps the low 8 bits. For data
    // 0x80 0x90 the sum is 0x110, so 0x10 is stored; number 0x0102 gives packet[0] = 0x01 and
    // packet[1] = 0x02.
    for (size_t i = 0; i < MX_UPDATE_PAYLOAD_SIZE; ++i) sum += packet[2 + i];
    packet[MX_UPDATE_PACKET_SIZE - 1] = static_cast<uint8_t>(sum);
}

int MX_UpdateWithTimings(const char* path, const MX_UpdateTimings& timings) {
    if (!path) return 2;
    std::printf("%s UPdate begin!\n", kLog);
    // The file is opened before the port; if either cannot be opened, the result is 2.
    Fd file{open(PLAT_MapPath(path).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        std::printf("%s failed to open \n", kLog);
        return 2;
    }
    Fd port{OpenPort()};
    if (port.fd < 0) {
        std::printf("failed to open\n");
        std::printf("update fail!\n");
        return 2;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        std::printf("error stating file!\n");
        std::printf("update fail!\n");
        return 2;
    }
    std::printf("File '%s' of size '%d' bytes opened and ready to send filename\n", path, static_cast<int>(st.st_size));

    auto fail = [](Send s) {
        if (s == Send::Failed) std::printf("Time out..\n");
        std::printf("update fail!\n");
        std::fflush(stdout);
        return 2;
    };
    // The start command is sent without its terminating zero and is reported as packet 0.
    Send s = SendWithAnswer(port.fd, reinterpret_cast<const uint8_t*>(kStart), sizeof kStart - 1, 0, true, timings);
    if (s != Send::Ok) return fail(s);
    const uint8_t lt = '<';
    // The '<' byte must be answered with 'Y' or '!'; '>' only makes the sender wait.
    if ((s = SendWithAnswer(port.fd, &lt, 1, 0, false, timings)) != Send::Ok) return fail(s);

    uint8_t piece[MX_UPDATE_PAYLOAD_SIZE];
    uint8_t packet[MX_UPDATE_PACKET_SIZE];
    uint16_t number = 0;
    for (;;) {
        size_t got = 0;
        // Reads until the piece is full or the file ends, so a short piece means the end of the
        // file.
        while (got < sizeof piece) {
            ssize_t r = read(file.fd, piece + got, sizeof piece - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                std::printf("Could not open file for reading!\n");
                return fail(Send::PortError);
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        if (got == 0) break;
        MX_UpdateFillPacket(packet, number, piece, got);
        std::printf(".");
        std::fflush(stdout);
        if ((s = SendWithAnswer(port.fd, packet, sizeof packet, number, false, timings)) != Send::Ok) return fail(s);
        ++number;
        // A short piece ends the loop at once. A file whose size is a multiple of 256 ends with a
        // read of 0 bytes, and an empty file sends only the end mark.
        if (got < sizeof piece) break;
    }
    // The end mark is two 0xFF bytes, reported with the next packet number.
    const uint8_t end[2] = {0xFF, 0xFF};
    if ((s = SendWithAnswer(port.fd, end, sizeof end, number, false, timings)) != Send::Ok) return fail(s);
    std::printf("\nfinish\n");
    std::printf("update ok!\n");
    std::fflush(stdout);
    return 1;
}

int MX_Update(const char* path) { return MX_UpdateWithTimings(path, MX_UpdateTimings{}); }
