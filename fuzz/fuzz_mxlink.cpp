// The card-module link: bytes from the module (the input, in pieces whose
// size the first byte of each sets) reach the real "MXSerialThread" over a
// pseudo-terminal, which takes key packets and card notices and fills the
// ring; MX_RecvFrame then takes every frame out of the ring. A frame handed
// out is whole (its LEN, CRC and ETX inside the given size); the card-data
// handlers get no more bytes than were read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "frame_codec.h"
#include "fuzz_support.h"
#include "mx_link.h"

namespace {

int g_master = -1;

void Notice(uint8_t, const uint8_t* frame, int len) {
    FUZZ_CHECK(len >= 0 && len <= MX_RECV_SIZE);
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
}

void Store(const uint8_t* data, int len) {
    FUZZ_CHECK(len >= 0 && len <= MX_CARD_DATA_SIZE);
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + data[i]);
}

void Wipe() {}

bool Open() {
    const std::string root = Fuzz_Root();
    g_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) return false;
    std::filesystem::remove(root + "/dev/ttymxc1");
    std::filesystem::create_symlink(ptsname(g_master), root + "/dev/ttymxc1");
    static const MX_CardHandlers handlers{Notice, Store, Wipe};
    MX_SetCardHandlers(&handlers);
    return MX_Open() == 0;
}

// Bytes still on their way to the thread.
int Pending() {
    int n = 0;
    ioctl(g_MxLink.port.descriptor.load(), FIONREAD, &n);
    return n;
}

void Drain(int outSize) {
    static uint8_t out[MX_RING_SIZE];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        int len = 0;
        if (MX_RecvFrame(out, outSize, &len)) {
            FUZZ_CHECK(len >= static_cast<int>(CRC_FRAME_OVERHEAD) && len <= outSize);
            FUZZ_CHECK(out[0] == FRAME_STX && len == ((out[7] << 8) | out[8]) + static_cast<int>(CRC_FRAME_OVERHEAD));
            continue;
        }
        while (MX_TakeKey() >= 0) {
        }
        if (Pending() == 0 && !MX_WaitData(3)) break;
        if (Pending() == 0) {
            // Only a fragment is left: it waits for the rest that never comes.
            int again = 0;
            if (!MX_RecvFrame(out, outSize, &again)) break;
            FUZZ_CHECK(again <= outSize);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool open = Open();
    if (!open) std::abort();
    if (size < 1 || size > 6000) return 0;
    const int outSize = 64 + (data[0] << 3);  // 64..2104 bytes for the reader
    MX_FlushRing();
    size_t pos = 1;
    while (pos < size) {
        const size_t piece = std::min<size_t>(size - pos, 1 + data[pos] * 8);
        size_t off = 0;
        while (off < piece) {
            const ssize_t w = write(g_master, data + pos + off, piece - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        pos += piece;
        Drain(outSize);
    }
    return 0;
}
