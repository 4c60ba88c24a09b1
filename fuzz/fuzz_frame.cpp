// POS-link frames: the receive loop's buffer logic around ParseFrame (bytes
// arrive in pieces; a full buffer drops its oldest bytes) and the peer
// tools' DecodeFrame over the same bytes. Items never reach past what was
// received, and a frame built by the codec decodes to itself.
#include <cstring>
#include <vector>

#include "frame_codec.h"
#include "fuzz_support.h"

namespace {

void ReceiveLoop(const uint8_t* data, size_t size) {
    static uint8_t buffer[FRAME_RECV_BUFFER_SIZE];
    static uint8_t frame[FRAME_RECV_BUFFER_SIZE];
    int count = 0;
    size_t pos = 0;
    while (pos < size) {
        // The first byte of each piece sets the piece's size (1..256).
        const size_t piece = std::min<size_t>(size - pos - 0, 1 + data[pos]);
        const uint8_t* in = data + pos;
        pos += piece;
        const int space = static_cast<int>(FRAME_RECV_BUFFER_SIZE) - count;
        int n = static_cast<int>(piece);
        if (space >= n) {
            std::memcpy(buffer + count, in, piece);
        } else {
            // Drop the oldest bytes for the new ones.
            const int drop = n - space;
            std::memmove(buffer, buffer + drop, static_cast<size_t>(count - drop));
            std::memcpy(buffer + count - drop, in, piece);
            count -= drop;
        }
        count += n;
        for (;;) {
            int frameLen = -1;
            FrameParseInfo info;
            const int consumed = ParseFrame(count, buffer, &frameLen, frame, &info);
            FUZZ_CHECK(consumed >= 0 && consumed <= count);
            FUZZ_CHECK(frameLen >= 0 && frameLen <= count);
            if (info.kind == FRAME_KIND_CRC) {
                FUZZ_CHECK(frameLen >= static_cast<int>(CRC_FRAME_HEADER));
                FUZZ_CHECK(static_cast<size_t>(frameLen) == CRC_FRAME_HEADER + ((frame[7] << 8) | frame[8]));
            }
            if (info.kind == FRAME_KIND_LRC) FUZZ_CHECK(Lrc(frame + 1, static_cast<size_t>(frameLen) - 1) == 0);
            count -= consumed;
            if (frameLen == 0 || count <= 0) break;
        }
        if (count < 0) count = 0;
    }
}

void Decode(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        FrameDecoded d;
        const size_t used = DecodeFrame(data + pos, size - pos, &d);
        if (used == 0) break;
        FUZZ_CHECK(used <= size - pos && used == d.size);
        if (d.data) FUZZ_CHECK(d.data >= data + pos && d.data + d.dataLen <= data + pos + used);
        pos += used;
    }
}

void RoundTrip(const uint8_t* data, size_t size) {
    if (size < 2) return;
    std::vector<uint8_t> out(size + CRC_FRAME_OVERHEAD);
    const size_t n = BuildCrcFrame(out.data(), out.size(), data[0], FRAME_ADDR_POS_TO_UNIT, data[1], data + 2, size - 2);
    FUZZ_CHECK(n == size - 2 + CRC_FRAME_OVERHEAD);
    FrameDecoded d;
    FUZZ_CHECK(DecodeFrame(out.data(), n, &d) == n);
    FUZZ_CHECK(d.kind == FRAME_KIND_CRC && d.checkOk && d.towardsUnit && d.code == data[1]);
    FUZZ_CHECK(d.dataLen == size - 2 && std::memcmp(d.data, data + 2, d.dataLen) == 0);
    if (size - 2 + LRC_FRAME_OVERHEAD <= LRC_FRAME_MAX_LEN + 4) {
        const size_t m = BuildLrcFrame(out.data(), out.size(), data[1], data + 2, size - 2);
        FUZZ_CHECK(m == size - 2 + LRC_FRAME_OVERHEAD);
        // Length 0x000B or 0x000E, code 01 and data 0E 01 or 0B 01 read as
        // the addresses of a CRC frame: both sets share the start byte and
        // the CRC set wins.
        if (std::memcmp(out.data() + 2, FRAME_ADDR_POS_TO_UNIT, 4) != 0 &&
            std::memcmp(out.data() + 2, FRAME_ADDR_UNIT_TO_POS, 4) != 0) {
            FUZZ_CHECK(DecodeFrame(out.data(), m, &d) == m);
            FUZZ_CHECK(d.kind == FRAME_KIND_LRC && d.checkOk && d.dataLen == size - 2);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReceiveLoop(data, size);
    Decode(data, size);
    RoundTrip(data, size);
    return 0;
}
