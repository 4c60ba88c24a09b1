// Frame codec: check algorithms, builders and the receive-buffer parser of
// the POS and module links (see frame_codec.h). Stateless; any thread.
#include "frame_codec.h"

#include <array>
#include <cstring>

namespace {

// 256-entry table of an MSB-first CRC-16 with the given polynomial.
constexpr std::array<uint16_t, 256> MakeCrcTable(uint16_t poly) {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ poly : (c << 1));
        t[i] = c;
    }
    return t;
}

constexpr auto kUmtsTable = MakeCrcTable(0x8005);
constexpr auto kXmodemTable = MakeCrcTable(0x1021);

inline uint16_t CrcWithTable(const std::array<uint16_t, 256>& t, const uint8_t* p, size_t n,
                             uint16_t crc) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>(t[((crc >> 8) ^ p[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

inline bool IsControl(uint8_t b) {
    return b == FRAME_EOT || b == FRAME_ENQ || b == FRAME_ACK || b == FRAME_NAK;
}

// Consumes `consumed` bytes: the rest moves to the buffer start.
inline int Consume(uint8_t* buffer, int count, int consumed) {
    if (consumed > 0 && consumed < count)
        std::memmove(buffer, buffer + consumed, static_cast<size_t>(count - consumed));
    return consumed;
}

}  // namespace

uint16_t Crc16Umts(const uint8_t* data, size_t len, uint16_t crc) {
    return data ? CrcWithTable(kUmtsTable, data, len, crc) : crc;
}

uint16_t Crc16Xmodem(const uint8_t* data, size_t len, uint16_t crc) {
    return data ? CrcWithTable(kXmodemTable, data, len, crc) : crc;
}

uint8_t Lrc(const uint8_t* data, size_t len) {
    uint8_t x = 0;
    for (size_t i = 0; data && i < len; ++i) x ^= data[i];
    return x;
}

size_t SealCrcFrame(uint8_t* out, size_t cap, uint8_t id, const uint8_t addr[4], uint8_t cmd,
                    size_t len) {
    if (!out || !addr || len > 0xFFFF || cap < len + CRC_FRAME_OVERHEAD) return 0;
    out[0] = FRAME_STX;
    out[1] = id;
    std::memcpy(out + 2, addr, 4);
    out[6] = cmd;
    out[7] = static_cast<uint8_t>(len >> 8);
    out[8] = static_cast<uint8_t>(len);
    const uint16_t crc = Crc16Umts(out + 1, 8 + len);
    out[9 + len] = static_cast<uint8_t>(crc >> 8);
    out[10 + len] = static_cast<uint8_t>(crc);
    out[11 + len] = FRAME_ETX;
    return len + CRC_FRAME_OVERHEAD;
}

size_t BuildCrcFrame(uint8_t* out, size_t cap, uint8_t id, const uint8_t addr[4], uint8_t cmd,
                     const uint8_t* data, size_t len) {
    if (!out || !addr || len > 0xFFFF || (len && !data) || cap < len + CRC_FRAME_OVERHEAD) return 0;
    if (len) std::memmove(out + CRC_FRAME_HEADER, data, len);
    return SealCrcFrame(out, cap, id, addr, cmd, len);
}

size_t BuildLrcFrame(uint8_t* out, size_t cap, uint8_t code, const uint8_t* data, size_t len) {
    if (!out || (len && !data) || len + 2 > LRC_FRAME_MAX_LEN || cap < len + LRC_FRAME_OVERHEAD)
        return 0;
    const size_t wireLen = len + 2;
    out[0] = FRAME_STX;
    out[1] = static_cast<uint8_t>(wireLen >> 8);
    out[2] = static_cast<uint8_t>(wireLen);
    out[3] = code;
    if (len) std::memcpy(out + 4, data, len);
    out[4 + len] = FRAME_ETX;
    out[5 + len] = Lrc(out + 1, 4 + len);
    return len + LRC_FRAME_OVERHEAD;
}

size_t BuildLrcCodeFrame(uint8_t out[6], uint8_t code) {
    out[0] = FRAME_STX;
    out[1] = 0x00;
    out[2] = 0x02;
    out[3] = code;
    out[4] = FRAME_ETX;
    out[5] = static_cast<uint8_t>(0x00 ^ 0x02 ^ code ^ FRAME_ETX);
    return LRC_CODE_FRAME_SIZE;
}

int BuildKeyFrame(uint8_t x, uint8_t y, uint8_t* out) {
    if (!out) return 0;
    out[0] = FRAME_STX;
    out[1] = 0xB1;
    out[2] = x;
    out[3] = y;
    out[4] = FRAME_ETX;
    out[5] = static_cast<uint8_t>(0xB1 ^ x ^ y ^ FRAME_ETX);
    return static_cast<int>(KEY_FRAME_SIZE);
}

long FrameMarkerLength(const uint8_t* marker) {
    long v = 0;
    for (size_t i = 10; i < FRAME_MARKER_HEADER; ++i) {
        const uint8_t c = marker[i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

int ParseFrame(int count, uint8_t* buffer, int* frameLen, uint8_t* frame, FrameParseInfo* info) {
    FrameParseInfo local;
    FrameParseInfo& in = info ? *info : local;
    in = FrameParseInfo{};
    if (frameLen) *frameLen = 0;
    if (!buffer || !frameLen || !frame || count <= 0) return 0;

    const size_t n = static_cast<size_t>(count);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = buffer[i];
        const size_t avail = n - i;  // bytes from this position to the end

        if (b == FRAME_STX) {
            in.startSeen = true;
            // Offsets 2..5 decide between a CRC and an LRC frame.
            if (avail < 6) return Consume(buffer, count, static_cast<int>(i));
            const uint8_t* s = buffer + i;
            if (std::memcmp(s + 2, FRAME_ADDR_POS_TO_UNIT, 4) == 0) {
                if (avail < CRC_FRAME_HEADER) return Consume(buffer, count, static_cast<int>(i));
                const size_t len = (static_cast<size_t>(s[7]) << 8) | s[8];
                // A frame longer than the receive buffer can never arrive
                // whole; waiting for it would only stall the line.
                if (len + CRC_FRAME_OVERHEAD > FRAME_RECV_BUFFER_SIZE) continue;
                if (avail < len + CRC_FRAME_OVERHEAD) return Consume(buffer, count, static_cast<int>(i));
                const size_t itemLen = len + CRC_FRAME_HEADER;
                std::memcpy(frame, s, itemLen);
                *frameLen = static_cast<int>(itemLen);
                in.kind = (s[11 + len] == FRAME_ETX) ? FRAME_KIND_CRC : FRAME_KIND_BAD_END;
                in.crcReceived = static_cast<uint16_t>((s[9 + len] << 8) | s[10 + len]);
                in.crcComputed = Crc16Umts(s + 1, 8 + len);
                return Consume(buffer, count, static_cast<int>(i + len + CRC_FRAME_OVERHEAD));
            }
            const size_t len = (static_cast<size_t>(s[1]) << 8) | s[2];
            // LEN counts code and ETX: below 2 or above 254 this is no frame.
            if (len > LRC_FRAME_MAX_LEN || len < 2) continue;
            const size_t total = len + 4;
            if (avail < total) return Consume(buffer, count, static_cast<int>(i));
            *frameLen = static_cast<int>(total);
            if (Lrc(s + 1, total - 1) != 0) {
                in.kind = FRAME_KIND_BAD_LRC;
            } else {
                std::memcpy(frame, s, total);
                in.kind = FRAME_KIND_LRC;
            }
            return Consume(buffer, count, static_cast<int>(i + total));
        }

        if (IsControl(b)) {
            size_t run = 1;
            while (run < avail && buffer[i + run] == b) ++run;
            std::memcpy(frame, buffer + i, run);
            *frameLen = static_cast<int>(run);
            in.kind = FRAME_KIND_CONTROL;
            return Consume(buffer, count, static_cast<int>(i + run));
        }

        if (b == '@') {
            // Only ten decimal digits up to 1024 make a marker. A "@" whose
            // length characters already show otherwise is garbage at once,
            // so that a stray "@" does not hold up the frames behind it.
            bool digits = true;
            for (size_t k = 10; k < FRAME_MARKER_HEADER && k < avail && digits; ++k)
                digits = buffer[i + k] >= '0' && buffer[i + k] <= '9';
            if (!digits) continue;
            in.startSeen = true;
            if (avail < FRAME_MARKER_HEADER) return Consume(buffer, count, static_cast<int>(i));
            const long l = FrameMarkerLength(buffer + i);
            if (l < 0 || static_cast<size_t>(l) > FRAME_MARKER_MAX_CONTENT) continue;
            if (avail < static_cast<size_t>(l) + FRAME_MARKER_HEADER)
                return Consume(buffer, count, static_cast<int>(i));
            std::memcpy(frame, buffer + i, avail);
            *frameLen = static_cast<int>(avail);
            in.kind = FRAME_KIND_MARKER;
            return count;
        }
        // Anything else before a start is garbage.
    }
    // No start found: everything is discarded.
    return count;
}

size_t DecodeFrame(const uint8_t* buf, size_t n, FrameDecoded* out) {
    FrameDecoded d;
    if (!buf || !out || n == 0) return 0;
    const uint8_t b = buf[0];
    if (IsControl(b)) {
        size_t run = 1;
        while (run < n && buf[run] == b) ++run;
        d.kind = FRAME_KIND_CONTROL;
        d.code = b;
        d.size = run;
        d.checkOk = true;
        *out = d;
        return run;
    }
    if (b == '@') {
        if (n < FRAME_MARKER_HEADER) return 0;
        const long l = FrameMarkerLength(buf);
        if (l >= 0 && static_cast<size_t>(l) <= FRAME_MARKER_MAX_CONTENT) {
            if (n < FRAME_MARKER_HEADER + static_cast<size_t>(l)) return 0;
            d.kind = FRAME_KIND_MARKER;
            d.size = FRAME_MARKER_HEADER + static_cast<size_t>(l);
            d.data = buf + FRAME_MARKER_HEADER;
            d.dataLen = static_cast<size_t>(l);
            d.checkOk = true;
            *out = d;
            return d.size;
        }
    }
    if (b != FRAME_STX) {
        d.kind = FRAME_KIND_GARBAGE;
        d.code = b;
        d.size = 1;
        *out = d;
        return 1;
    }
    if (n < 6) return 0;
    const bool toUnit = std::memcmp(buf + 2, FRAME_ADDR_POS_TO_UNIT, 4) == 0;
    const bool toPos = std::memcmp(buf + 2, FRAME_ADDR_UNIT_TO_POS, 4) == 0;
    if (toUnit || toPos) {
        if (n < CRC_FRAME_HEADER) return 0;
        const size_t len = (static_cast<size_t>(buf[7]) << 8) | buf[8];
        const size_t total = len + CRC_FRAME_OVERHEAD;
        if (n < total) return 0;
        d.kind = FRAME_KIND_CRC;
        d.towardsUnit = toUnit;
        d.size = total;
        d.id = buf[1];
        d.code = buf[6];
        d.data = buf + CRC_FRAME_HEADER;
        d.dataLen = len;
        d.check = static_cast<uint16_t>((buf[9 + len] << 8) | buf[10 + len]);
        d.checkOk = buf[11 + len] == FRAME_ETX && Crc16Umts(buf + 1, 8 + len) == d.check;
        *out = d;
        return total;
    }
    if (buf[1] == 0xB1 && buf[4] == FRAME_ETX) {
        d.kind = FRAME_KIND_KEY;
        d.size = KEY_FRAME_SIZE;
        d.code = 0xB1;
        d.data = buf + 2;
        d.dataLen = 2;
        d.check = buf[5];
        d.checkOk = Lrc(buf + 1, 5) == 0;
        *out = d;
        return KEY_FRAME_SIZE;
    }
    const size_t len = (static_cast<size_t>(buf[1]) << 8) | buf[2];
    if (len < 2 || len > 4094) {
        d.kind = FRAME_KIND_GARBAGE;
        d.code = b;
        d.size = 1;
        *out = d;
        return 1;
    }
    const size_t total = len + 4;
    if (n < total) return 0;
    d.kind = FRAME_KIND_LRC;
    d.size = total;
    d.code = buf[3];
    d.data = buf + 4;
    d.dataLen = len - 2;
    d.check = buf[3 + len];
    d.checkOk = buf[2 + len] == FRAME_ETX && Lrc(buf + 1, total - 1) == 0;
    *out = d;
    return total;
}
