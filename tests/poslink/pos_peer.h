// Test side of the POS line: a pseudo-terminal whose unit end is linked
// where the program looks for its POS port, a reader thread that collects
// everything the unit sends, and helpers to wait for exact bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "../program_command.h"

using Bytes = std::vector<uint8_t>;

class PtyPeer {
public:
    // Creates the pseudo-terminal and links its unit end at linkPath. With
    // readerThread false nothing reads in the background: use ReadDirect
    // (one wake-up less per answer, for latency measurements).
    explicit PtyPeer(const std::string& linkPath, bool readerThread = true) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (!name) return;
        slaveName_ = name;
        // Held open so that the master never sees a hang-up between opens.
        holder_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (holder_ >= 0 && tcgetattr(holder_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(holder_, TCSANOW, &t);
        }
        ::unlink(linkPath.c_str());
        if (::symlink(name, linkPath.c_str()) != 0) return;
        if (readerThread) reader_ = std::thread([this] { ReadLoop(); });
        ok_ = true;
    }

    ~PtyPeer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (holder_ >= 0) ::close(holder_);
        if (master_ >= 0) ::close(master_);
    }

    bool ok() const { return ok_; }

    void Write(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Waits until n bytes have arrived (or the time-out) and takes them.
    Bytes Read(size_t n, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(nuvatest::Patience(timeoutMs)), [&] { return rx_.size() >= n; });
        const size_t take = std::min(n, rx_.size());
        Bytes out(rx_.begin(), rx_.begin() + static_cast<long>(take));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(take));
        return out;
    }

    // Reads n bytes on the calling thread (no reader thread), or fewer
    // after the time-out.
    Bytes ReadDirect(size_t n, int timeoutMs) {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count();
            if (left < 0) break;
            struct pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
            uint8_t buf[512];
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // Everything that arrives within ms.
    Bytes Collect(int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> lock(mu_);
        Bytes out;
        out.swap(rx_);
        return out;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        rx_.clear();
    }

private:
    void ReadLoop() {
        uint8_t buf[4096];
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            rx_.insert(rx_.end(), buf, buf + n);
            cv_.notify_all();
        }
    }

    int master_ = -1;
    int holder_ = -1;
    std::string slaveName_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    Bytes rx_;
};

// Requests from the POS, built with the shared codec (inputs only: the
// expected answers are written out in the tests).
inline Bytes PosCrc(uint8_t id, uint8_t cmd, const Bytes& data = {}) {
    Bytes f(data.size() + CRC_FRAME_OVERHEAD);
    f.resize(BuildCrcFrame(f.data(), f.size(), id, FRAME_ADDR_POS_TO_UNIT, cmd, data.data(), data.size()));
    return f;
}

inline Bytes PosLrc(uint8_t code, const Bytes& data = {}) {
    Bytes f(data.size() + LRC_FRAME_OVERHEAD);
    f.resize(BuildLrcFrame(f.data(), f.size(), code, data.data(), data.size()));
    return f;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
