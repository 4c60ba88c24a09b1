// Signature codec (see sign_codec.h).
#include "sign_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

int Sign(int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }
// Same strict sign: both positive or both negative.
bool SameSign(int a, int b) { return Sign(a) != 0 && Sign(a) == Sign(b); }
bool Fits(int dx, int dy) { return std::abs(dx) <= 7 && std::abs(dy) <= 7; }

uint8_t MoveByte(int dx, int dy) {
    return static_cast<uint8_t>((dx >= 0 ? 0x80 : 0) | (std::abs(dx) << 4) | (dy >= 0 ? 0x08 : 0) | std::abs(dy));
}

void Fail(SignStrokeEncoder* e, int code) {
    e->phase = SIGN_STROKE_FAILED;
    e->error = code;
}

// Writes the number of move bytes behind the open count byte into it.
void CloseCount(SignStrokeEncoder* e) {
    if (e->countPosition > 0)
        e->record[e->countPosition] = static_cast<uint8_t>(e->position - e->countPosition - 1);
}

// Does the step (dx, dy) continue the last step (l, h) in the same direction?
bool Continues(int dx, int dy, int l, int h) {
    if (dx == 0 && l == 0) return SameSign(dy, h);
    if (dy == 0 && h == 0) return SameSign(dx, l);
    if (dx == 0 || dy == 0 || l == 0 || h == 0) return false;
    if (!SameSign(dx, l) || !SameSign(dy, h)) return false;
    return (100 * l) / h == (100 * dx) / dy;
}

// A line of dots from (c0, r0) to (c1, r1) into the bitmap.
void DrawDots(uint8_t* bitmap, int c0, int r0, int c1, int r1) {
    const int n = std::max(std::abs(c1 - c0), std::abs(r1 - r0));
    for (int i = 0; i <= n; ++i) {
        const int c = n == 0 ? c0 : c0 + ((c1 - c0) * i + (c1 >= c0 ? n / 2 : -(n / 2))) / n;
        const int r = n == 0 ? r0 : r0 + ((r1 - r0) * i + (r1 >= r0 ? n / 2 : -(n / 2))) / n;
        if (c >= 0 && c < SIGN_CODEC_COLUMNS && r >= 0 && r < SIGN_CODEC_ROWS) SignBitmap_Set(bitmap, c, r);
    }
}

}  // namespace

void SignStroke_ResetEncoder(SignStrokeEncoder* e) {
    std::memset(e, 0, sizeof *e);
    e->record[0] = 'a';
    e->position = 1;
    e->phase = SIGN_STROKE_BETWEEN;
    e->error = SIGN_STROKE_OK;
    e->lastColumn = e->lastRow = -1;
}

int SignStroke_AddEvent(SignStrokeEncoder* e, int event, int column, int row) {
    if (e->phase == SIGN_STROKE_FAILED) return e->error;
    if (row < 0 || row >= SIGN_CODEC_ROWS || column < 0 || column >= SIGN_CODEC_COLUMNS) {
        Fail(e, SIGN_STROKE_ERR_RANGE);
        return e->error;
    }
    if (e->position > SIGN_STROKE_MAX_POSITION) {
        Fail(e, SIGN_STROKE_ERR_FULL);
        return e->error;
    }
    if (e->phase == SIGN_STROKE_BETWEEN) {
        if (event != 1) {
            Fail(e, SIGN_STROKE_ERR_ORDER);
            return e->error;
        }
        // A count byte left open by a pen-up jump keeps its zero count.
        CloseCount(e);
        e->record[e->position] = static_cast<uint8_t>(column);
        e->record[e->position + 1] = static_cast<uint8_t>(row);
        e->countPosition = e->position + 2;
        e->position += 3;
        e->stepX = e->stepY = 0;
        e->lastWasJump = 0;
        e->phase = SIGN_STROKE_IN;
    } else if (event == 2 || event == 3) {
        int dx = column - e->lastColumn, dy = row - e->lastRow;
        if (event == 2 && dx == 0 && dy == 0) return e->error;
        if (Continues(dx, dy, e->stepX, e->stepY)) {
            // Replace the previous entry by the longer step.
            dx += e->stepX;
            dy += e->stepY;
            if (e->lastWasJump) {
                e->position -= 3;
                e->countPosition = e->previousCount;
            } else {
                e->position -= 1;
            }
        }
        e->stepX = dx;
        e->stepY = dy;
        if (Fits(dx, dy) && e->position - e->countPosition <= 255) {
            e->record[e->position++] = MoveByte(dx, dy);
            e->lastWasJump = 0;
            if (event == 3) {
                CloseCount(e);
                e->countPosition = 0;
                e->phase = SIGN_STROKE_BETWEEN;
            }
        } else {
            CloseCount(e);
            e->previousCount = e->countPosition;
            e->record[e->position] = static_cast<uint8_t>(column | 0x80);
            e->record[e->position + 1] = static_cast<uint8_t>(row);
            e->countPosition = e->position + 2;
            e->record[e->countPosition] = 0;
            e->position += 3;
            e->lastWasJump = 1;
            e->phase = event == 3 ? SIGN_STROKE_BETWEEN : SIGN_STROKE_IN;
        }
    } else {
        Fail(e, SIGN_STROKE_ERR_ORDER);
        return e->error;
    }
    e->lastColumn = column;
    e->lastRow = row;
    return e->error;
}

int SignStroke_FinishRecord(SignStrokeEncoder* e, uint8_t* out, size_t cap) {
    if (e->phase == SIGN_STROKE_FAILED) return -1;
    if (e->phase == SIGN_STROKE_IN) {
        CloseCount(e);  // an unfinished stroke ends at its last dot
        e->phase = SIGN_STROKE_BETWEEN;
    }
    CloseCount(e);
    e->countPosition = 0;
    uint8_t check = 0;
    for (int i = 1; i < e->position; ++i) check ^= e->record[i];
    const size_t len = static_cast<size_t>(e->position) + 1;
    if (!out || cap < len) return -1;
    std::memcpy(out, e->record, static_cast<size_t>(e->position));
    out[e->position] = check;
    return static_cast<int>(len);
}

int SignStroke_DecodeRecord(const uint8_t* rec, size_t len, uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE]) {
    std::memset(bitmap, 0, SIGN_CODEC_BITMAP_SIZE);
    if (!rec || len < 2 || rec[0] != 'a') return -1;
    uint8_t check = 0;
    for (size_t i = 1; i + 1 < len; ++i) check ^= rec[i];
    if (check != rec[len - 1]) return -1;
    const size_t end = len - 1;
    size_t i = 1;
    int c = -1, r = -1;
    while (i < end) {
        if (i + 3 > end) return -1;
        const int nc = rec[i] & 0x7F, nr = rec[i + 1];
        const bool jump = (rec[i] & 0x80) != 0;
        const size_t count = rec[i + 2];
        i += 3;
        if (nr >= SIGN_CODEC_ROWS || count > end - i) return -1;
        if (jump && c >= 0) DrawDots(bitmap, c, r, nc, nr);
        else DrawDots(bitmap, nc, nr, nc, nr);
        c = nc;
        r = nr;
        for (size_t k = 0; k < count; ++k, ++i) {
            const uint8_t m = rec[i];
            const int dx = ((m >> 4) & 7) * ((m & 0x80) ? 1 : -1);
            const int dy = (m & 7) * ((m & 0x08) ? 1 : -1);
            const int tc = c + dx, tr = r + dy;
            if (tc < 0 || tc >= SIGN_CODEC_COLUMNS || tr < 0 || tr >= SIGN_CODEC_ROWS) return -1;
            DrawDots(bitmap, c, r, tc, tr);
            c = tc;
            r = tr;
        }
    }
    return 0;
}

int SignZeroRun_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        if (in[i] != 0) {
            if (o >= cap) return -1;
            out[o++] = in[i++];
            continue;
        }
        size_t z = 0;
        while (i < len && in[i] == 0) ++z, ++i;
        const size_t k = (z - 1) / 255;
        if (o + 2 * k + 2 > cap) return -1;
        for (size_t p = 0; p < k; ++p) {
            out[o++] = 0x00;
            out[o++] = 0xFF;
        }
        out[o++] = 0x00;
        out[o++] = static_cast<uint8_t>(z - 255 * k);
    }
    return static_cast<int>(o);
}

int SignZeroRun_Decode(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        if (in[i] != 0) {
            if (o >= cap) return -1;
            out[o++] = in[i];
            continue;
        }
        if (i + 1 >= len) return -1;
        const size_t z = in[++i];
        if (z == 0 || o + z > cap) return -1;
        std::memset(out + o, 0, z);
        o += z;
    }
    return static_cast<int>(o);
}

int SignRunLength_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        if (i + 1 < len && in[i] == in[i + 1]) {
            size_t n = 2;
            while (i + n < len && n < 127 && in[i + n] == in[i]) ++n;
            if (o + 2 > cap) return -1;
            out[o++] = static_cast<uint8_t>(n);
            out[o++] = in[i];
            i += n;
            continue;
        }
        // Copy group: ends at 127 bytes or where three equal bytes begin.
        size_t n = 1;
        while (i + n < len && n < 127 &&
               !(i + n + 2 < len && in[i + n] == in[i + n + 1] && in[i + n] == in[i + n + 2]))
            ++n;
        if (o + 1 + n > cap) return -1;
        out[o++] = static_cast<uint8_t>(-static_cast<int>(n));
        std::memcpy(out + o, in + i, n);
        o += n;
        i += n;
    }
    return static_cast<int>(o);
}

int SignRunLength_Decode(const uint8_t* in, size_t len, size_t want, uint8_t* out, size_t cap) {
    if (want > cap) return -1;
    size_t o = 0, i = 0;
    while (o < want) {
        if (i >= len) return -1;
        const int h = static_cast<int8_t>(in[i++]);
        if (h >= 2) {
            if (i >= len || o + static_cast<size_t>(h) > want) return -1;
            std::memset(out + o, in[i++], static_cast<size_t>(h));
            o += static_cast<size_t>(h);
        } else if (h < 0) {
            const size_t n = static_cast<size_t>(-h);
            if (n > len - i || o + n > want) return -1;
            std::memcpy(out + o, in + i, n);
            o += n;
            i += n;
        } else {
            return -1;  // 0 and 1 are no headers
        }
    }
    return static_cast<int>(o);
}

int SignMethod1_Compress(const uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE], uint8_t* out, size_t cap) {
    // Worst case of the zero runs: every other byte zero, 1536 bytes.
    uint8_t runs[2048];
    const int z = SignZeroRun_Encode(bitmap, SIGN_CODEC_BITMAP_SIZE, runs, sizeof runs);
    if (z < 0 || z > 9999 || cap < 2) return -1;
    out[0] = static_cast<uint8_t>(((z / 1000) % 10) << 4 | ((z / 100) % 10));
    out[1] = static_cast<uint8_t>(((z / 10) % 10) << 4 | (z % 10));
    const int r = SignRunLength_Encode(runs, static_cast<size_t>(z), out + 2, cap - 2);
    return r < 0 ? -1 : r + 2;
}

int SignMethod1_Decompress(const uint8_t* in, size_t len, uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE]) {
    if (!in || len < 2) return -1;
    int digits[4] = {in[0] >> 4, in[0] & 15, in[1] >> 4, in[1] & 15};
    for (int d : digits)
        if (d > 9) return -1;
    const size_t z = static_cast<size_t>(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3]);
    uint8_t runs[2048];
    if (z > sizeof runs) return -1;
    if (SignRunLength_Decode(in + 2, len - 2, z, runs, sizeof runs) < 0) return -1;
    const int n = SignZeroRun_Decode(runs, z, bitmap, SIGN_CODEC_BITMAP_SIZE);
    return n == SIGN_CODEC_BITMAP_SIZE ? 0 : -1;
}

int SignPad_Pkcs5(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    const size_t pad = 8 - len % 8;
    if (len + pad > cap) return -1;
    if (out != in) std::memmove(out, in, len);
    std::memset(out + len, static_cast<int>(pad), pad);
    return static_cast<int>(len + pad);
}

int SignPad_Pkcs5Length(const uint8_t* in, size_t len) {
    if (len == 0 || len % 8 != 0) return -1;
    const uint8_t pad = in[len - 1];
    if (pad < 1 || pad > 8) return -1;
    for (size_t i = len - pad; i < len; ++i)
        if (in[i] != pad) return -1;
    return static_cast<int>(len - pad);
}

int SignEscape_Encode(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        if (in[i] < 0x20 || in[i] == '#') {
            if (o + 2 > cap) return -1;
            out[o++] = '#';
            out[o++] = static_cast<uint8_t>(in[i] ^ 0x40);
        } else {
            if (o + 1 > cap) return -1;
            out[o++] = in[i];
        }
    }
    return static_cast<int>(o);
}

int SignEscape_Decode(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        if (o >= cap) return -1;
        if (in[i] == '#') {
            if (i + 1 >= len) return -1;
            out[o++] = static_cast<uint8_t>(in[++i] ^ 0x40);
        } else {
            out[o++] = in[i];
        }
    }
    return static_cast<int>(o);
}

int SignFrame_Parse(const uint8_t* frame, size_t len, SignFrameFields* f) {
    if (!frame || !f || len < SIGN_FRAME_OVERHEAD) return -1;
    if (frame[0] != 0x02 || frame[3] != 0xB2) return -1;
    const size_t count = static_cast<size_t>(frame[1]) << 8 | frame[2];
    const size_t p = static_cast<size_t>(frame[20]) << 8 | frame[21];
    if (p > len - SIGN_FRAME_OVERHEAD || count != p + 53 || len != p + SIGN_FRAME_OVERHEAD) return -1;
    if (frame[22 + p] != 0x1C || frame[55 + p] != 0x03) return -1;
    uint8_t lrc = 0;
    for (size_t i = 1; i <= 55 + p; ++i) lrc ^= frame[i];
    f->header = frame + 4;
    f->compressType[0] = static_cast<char>(frame[4 + 8]);
    f->compressType[1] = static_cast<char>(frame[4 + 9]);
    f->compressType[2] = 0;
    f->payload = frame + 22;
    f->payloadLen = p;
    f->digest = frame + 23 + p;
    f->lrcOk = lrc == frame[56 + p];
    return 0;
}
