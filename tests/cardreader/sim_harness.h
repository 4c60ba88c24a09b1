// Test harness: starts ccid-sim on a pseudo-terminal linked at
// $NUVA_ROOT/dev/ttymxc1 of a fresh temporary root and reads back the frames
// it logged, so a test can compare the exact bytes on the line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "03 06 0A" -> {0x03, 0x06, 0x0A}; spaces optional.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& b);

class CcidSim {
public:
    explicit CcidSim(const std::vector<std::string>& args);
    ~CcidSim();
    CcidSim(const CcidSim&) = delete;
    CcidSim& operator=(const CcidSim&) = delete;

    bool Started() const { return pid_ > 0; }
    // Every frame the simulator received / sent, in order.
    std::vector<Bytes> Received() const;
    std::vector<Bytes> Sent() const;
    // CCID messages of the ACK frames received (SYNC, CTRL and LRC removed).
    std::vector<Bytes> Commands() const;
    // Data of the escape commands received (header removed).
    std::vector<Bytes> Escapes() const;

private:
    std::vector<Bytes> Lines(const char* tag) const;
    std::string root_;
    std::string log_;
    pid_t pid_ = -1;
};

// Milliseconds of a monotonic clock.
int64_t MonoMs();
