// `nuva-pos tms` (see tms_cmd.h). Its own small reader of the unit's answers,
// so that 4 KiB blocks are not printed as hex one by one.
#include "tms_cmd.h"

#include "frame_codec.h"

#include <mbedtls/sha256.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Packages are cut into blocks of this size: a 10000-byte package gives (10000 + 4095) / 4096 = 3
// blocks, the last one 10000 - 8192 = 1808 bytes long.
constexpr size_t kBlock = 4096;
// Sent unchanged in the download start and in every block request; Append copies its 16 characters
// and no terminator.
constexpr char kModel[] = "#####XR-K31T1101";

// The fields ParseAnswer fills; result keeps 0xFF and more keeps 'N' until an answer has been
// parsed.
struct Answer {
    uint8_t result = 0xFF;
    std::string next, size;
    char more = 'N';
};

class Link {
public:
    explicit Link(int fd) : fd_(fd) {}

    // Wraps data in one CRC frame towards the unit and writes all of it, waiting up to 100 ms for
    // room whenever the non-blocking line is full; a frame the builder could not make counts as a
    // failed send.
    bool Send(uint8_t cmd, const Bytes& data) {
        Bytes f(data.size() + CRC_FRAME_OVERHEAD);
        f.resize(BuildCrcFrame(f.data(), f.size(), id_, FRAME_ADDR_POS_TO_UNIT, cmd, data.data(), data.size()));
        // Each frame gets the next id; as uint8_t it wraps from 255 to 0.
        id_ = static_cast<uint8_t>(id_ + 1);
        size_t done = 0;
        while (done < f.size()) {
            ssize_t w = ::write(fd_, f.data() + done, f.size() - done);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return !f.empty();
    }

    // The next 0xE3 answer whose data starts with sub.
    bool Receive(uint8_t sub, Bytes& data, int timeoutMs) {
        // Frames already buffered are decoded first; every whole frame is consumed whether it
        // matches or not, so answers with another sub-command, bad checks or other codes are
        // dropped.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!buf_.empty()) {
                FrameDecoded d;
                size_t used = DecodeFrame(buf_.data(), buf_.size(), &d);
                // Zero used means the buffer holds only part of a frame: read more bytes.
                if (used == 0) break;
                const bool mine = d.kind == FRAME_KIND_CRC && d.checkOk && d.code == 0xE3 && d.dataLen > 0 && d.data[0] == sub;
                if (mine) data.assign(d.data, d.data + d.dataLen);
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(used));
                if (mine) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // On a poll timeout or interruption the loop recomputes the time left and returns
            // false once the deadline has passed.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t tmp[8192];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            // An end of file or a real read error sleeps 20 ms instead of spinning.
            if (n > 0) buf_.insert(buf_.end(), tmp, tmp + n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) usleep(20000);
        }
    }

private:
    int fd_;
    uint8_t id_ = 1;
    // Bytes kept between calls, so a frame that arrives behind an answer is decoded by the next
    // Receive.
    Bytes buf_;
};

// Layout: d[0] the sub-command, d[1] the result, d[2..9] the next block (8 digits), d[10..19] the
// size held (10 digits), d[20] 'Y' or 'N' for more; 23 bytes are required although only 21 are
// read.
bool ParseAnswer(const Bytes& d, Answer& a) {
    if (d.size() < 23) return false;
    a.result = d[1];
    a.next.assign(d.begin() + 2, d.begin() + 10);
    a.size.assign(d.begin() + 10, d.begin() + 20);
    a.more = static_cast<char>(d[20]);
    return true;
}

void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Zero-padded decimal: Digits(42, 8) gives "00000042"; a value wider than width is not cut.
std::string Digits(uint64_t v, int width) {
    char t[24];
    std::snprintf(t, sizeof t, "%0*llu", width, static_cast<unsigned long long>(v));
    return t;
}

// CRC-16/XMODEM: polynomial 0x1021, start value 0, no reflection and no final XOR; "123456789"
// gives 0x31C3.
uint16_t BitwiseCrc16Xmodem(const uint8_t* p, size_t n) {
    // Written out here, bit by bit, so the tool does not check the unit with
    // the unit's own code.
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

}  // namespace

// Options may stand anywhere among the words; a number option without a following word is a usage
// error, and atoi turns a non-number into 0.
bool ParseTms(int argc, char** argv, int first, TmsOptions& o) {
    std::vector<std::string> pos;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        auto num = [&](int& v) {
            if (i + 1 >= argc) return false;
            v = std::atoi(argv[++i]);
            return true;
        };
        if (a == "--stop-after") {
            if (!num(o.stopAfter)) return false;
        } else if (a == "--bad-crc") {
            if (!num(o.badCrcBlock)) return false;
        } else if (a == "--answer-timeout") {
            if (!num(o.timeoutMs)) return false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (!a.empty() && a[0] != '-') {
            pos.push_back(a);
        } else {
            std::fprintf(stderr, "nuva-pos tms: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    // Exactly two plain words, FILE then VERSION of 1 to 8 characters.
    if (pos.size() != 2 || pos[1].empty() || pos[1].size() > 8) {
        std::fprintf(stderr, "nuva-pos tms: give FILE and VERSION (at most 8 characters)\n");
        return false;
    }
    o.file = pos[0];
    o.version = pos[1];
    return true;
}

int RunTms(int fd, const TmsOptions& o) {
    std::ifstream in(o.file, std::ios::binary);
    if (!in) return std::fprintf(stderr, "nuva-pos tms: cannot read %s\n", o.file.c_str()), 1;
    const Bytes pkg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pkg.empty()) return std::fprintf(stderr, "nuva-pos tms: %s is empty\n", o.file.c_str()), 1;
    uint8_t digest[32];
    // The last argument 0 selects SHA-256, not SHA-224.
    mbedtls_sha256_ret(pkg.data(), pkg.size(), digest, 0);

    std::string version = o.version;
    // Padded to the fixed 8-character field: "E104" becomes "E104    ".
    version.resize(8, ' ');
    Link link(fd);
    const auto t0 = Clock::now();

    // Download start: sub-command, mode, size, digest, model, version.
    Bytes start{'F', 0x00};
    // The start payload is 'F', 0, 10 size digits, the 32-byte digest, the 16-character model and
    // the version: 68 bytes.
    Append(start, Digits(pkg.size(), 10));
    start.insert(start.end(), digest, digest + 32);
    Append(start, kModel);
    Append(start, version);
    Bytes data;
    Answer a;
    if (!link.Send(0xE3, start) || !link.Receive('F', data, o.timeoutMs) || !ParseAnswer(data, a))
        return std::fprintf(stderr, "nuva-pos tms: no answer to the download start\n"), 1;
    std::fprintf(stderr, "tms: start: result %u, next block \"%s\", size \"%s\", %c\n", a.result, a.next.c_str(),
                 a.size.c_str(), a.more);
    if (a.result != 0) return std::printf("tms: refused with result %u\n", a.result), 1;
    if (a.more == 'N') return std::printf("tms: the unit has the whole package already (%s bytes)\n", a.size.c_str()), 0;

    // The unit names the next block; a number at or beyond blocks ends the loop without sending.
    const size_t blocks = (pkg.size() + kBlock - 1) / kBlock;
    size_t block = std::strtoul(a.next.c_str(), nullptr, 10);
    if (block)
        std::fprintf(stderr, "tms: resuming at block %zu (%s bytes already there)\n", block, a.size.c_str());
    int sent = 0;
    bool spoilt = false;
    while (block < blocks) {
        // Every block sent counts, resends after a CRC refusal included.
        if (o.stopAfter >= 0 && sent >= o.stopAfter) {
            std::printf("tms: stopped after %d blocks, next block %zu\n", sent, block);
            return 1;
        }
        // Block 2 of a 10000-byte package gives off 8192 and n 1808.
        const size_t off = block * kBlock, n = std::min(kBlock, pkg.size() - off);
        Bytes req{'G', 0x00};
        Append(req, kModel);
        Append(req, version);
        Append(req, Digits(block, 8));
        Append(req, Digits(n, 10));
        req.insert(req.end(), pkg.begin() + static_cast<long>(off), pkg.begin() + static_cast<long>(off + n));
        uint16_t crc = BitwiseCrc16Xmodem(pkg.data() + off, n);
        // Only the first send of this block is spoilt, so the resend after the refusal carries the
        // right CRC.
        if (static_cast<int>(block) == o.badCrcBlock && !spoilt) {
            crc = static_cast<uint16_t>(crc ^ 0x0101);
            spoilt = true;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04X", crc);
        // The CRC goes as four uppercase hex characters after the block's data.
        Append(req, hex);
        if (!link.Send(0xE3, req) || !link.Receive('G', data, o.timeoutMs) || !ParseAnswer(data, a))
            return std::fprintf(stderr, "nuva-pos tms: no answer to block %zu\n", block), 1;
        ++sent;
        // Result 149 with more 'Y' leaves block unchanged, so the same block is sent again.
        if (a.result == 149 && a.more == 'Y') {
            std::fprintf(stderr, "tms: block %zu: CRC refused, sending it again\n", block);
            continue;
        }
        if (a.result != 0) return std::printf("tms: block %zu refused with result %u\n", block, a.result), 1;
        // 'N' ends the download even if blocks remain by this count.
        if (a.more == 'N') break;
        block = std::strtoul(a.next.c_str(), nullptr, 10);
        // Progress on every 16th block and on the last one.
        if (!o.quiet && (block % 16 == 0 || block == blocks - 1))
            std::fprintf(stderr, "tms: %zu/%zu blocks, %s bytes\n", block, blocks, a.size.c_str());
    }
    // Elapsed time counts from before the download start request.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("tms: package complete (%zu bytes in %.2f s); the unit restarts\n", pkg.size(), s);
    return 0;
}
