// Resource file loader (see ui_resource.h). Runs once on the main thread at
// start; afterwards the records are only read.
//
// Line format: screen,item,id,image1,image2,x,y,w,h. Lines longer than the
// 1023-character line buffer and lines with fewer than nine fields are not
// part of the format; they are skipped whole, so a field is never read from
// outside its line and the tail of a long line never becomes a line of its
// own.
#include "ui_resource.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "sys_util.h"

namespace {

struct Range {
    int screen, first, last;
};

// Known screen/item pairs; a range includes both ends.
constexpr Range kKnown[] = {
    {10, 0, 1}, {10, 110, 112}, {10, 120, 120}, {10, 130, 130}, {10, 140, 140}, {10, 150, 150}, {10, 160, 160},
    {10, 170, 170},
    {210, 0, 0}, {210, 110, 110}, {210, 210, 223}, {210, 310, 323},
    {220, 0, 0}, {220, 110, 110}, {220, 210, 225}, {220, 310, 321}, {220, 330, 331}, {220, 340, 341},
    {220, 410, 420},
    {230, 0, 0}, {230, 110, 110}, {230, 120, 120}, {230, 210, 222}, {230, 310, 321}, {230, 410, 421},
    {310, 0, 0}, {310, 110, 110}, {310, 210, 210}, {310, 220, 220},
    {410, 0, 0}, {410, 101, 103}, {410, 111, 116}, {410, 120, 120}, {410, 211, 212}, {410, 221, 223}, {410, 301, 305},
    {420, 0, 0}, {420, 110, 120}, {420, 210, 219}, {420, 310, 310},
    {430, 0, 0}, {430, 111, 117}, {430, 210, 211},
    {440, 0, 0}, {440, 110, 112}, {440, 210, 215},
    {450, 0, 0}, {450, 120, 120}, {450, 220, 220},
    {510, 0, 0}, {510, 10, 10}, {510, 111, 116}, {510, 120, 120}, {510, 140, 140}, {510, 150, 150},
    {510, 200, 200},
    {530, 0, 0}, {530, 110, 110}, {530, 120, 120}, {530, 310, 319}, {530, 410, 419}, {530, 511, 516},
    {530, 611, 612},
    {550, 0, 0}, {550, 111, 111}, {550, 210, 210}, {550, 311, 311}, {550, 511, 513}, {550, 611, 616},
    {550, 711, 711}, {550, 811, 811}, {550, 901, 902}, {550, 911, 911},
    {560, 0, 0}, {560, 211, 212}, {560, 811, 815}, {560, 911, 911}, {560, 920, 920},
    {570, 0, 0}, {570, 111, 113},
    {580, 0, 0}, {580, 111, 112},
    {590, 0, 0}, {590, 111, 112}, {590, 211, 211}, {590, 311, 312}, {590, 911, 911},
    {600, 0, 0}, {600, 111, 113}, {600, 120, 120}, {600, 130, 130}, {600, 140, 140}, {600, 150, 150},
    {600, 160, 160},
    {610, 0, 0}, {610, 111, 115}, {610, 120, 120}, {610, 130, 130}, {610, 140, 140}, {610, 411, 412},
    {610, 911, 911},
    {620, 0, 0}, {620, 111, 112}, {620, 120, 120}, {620, 130, 130}, {620, 150, 150}, {620, 911, 911},
    {640, 0, 0}, {640, 101, 110}, {640, 200, 200}, {640, 210, 210}, {640, 220, 220}, {640, 230, 230},
    {640, 301, 310}, {640, 400, 400}, {640, 900, 900},
    {650, 0, 0}, {650, 101, 103}, {650, 900, 900},
    {690, 0, 0}, {690, 101, 101}, {690, 900, 900},
};

constexpr int CountKnown() {
    int n = 0;
    for (const Range& r : kKnown) n += r.last - r.first + 1;
    return n;
}

constexpr int kRecordCount = CountKnown();
UI_LayoutItem g_records[kRecordCount];

// Index of a known pair's storage, or -1. 690/900 is stored in 650/900.
int IndexOf(int screen, int item) {
    if (screen == 690 && item == 900) screen = 650;
    int base = 0;
    for (const Range& r : kKnown) {
        if (r.screen == screen && item >= r.first && item <= r.last) return base + (item - r.first);
        base += r.last - r.first + 1;
    }
    return -1;
}

// Decimal integer as the format reads it: leading blanks and a sign, then
// digits; the rest of the field is ignored. Saturates instead of overflowing.
int ParseInt(const char* s, size_t n) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

void CopyText(char (&dst)[64], const char* s, size_t n) {
    if (n > sizeof dst - 1) n = sizeof dst - 1;
    std::memcpy(dst, s, n);
    dst[n] = '\0';
}

// Parses one line (without its line end). Returns false when it has fewer
// than nine fields.
bool ParseLine(const char* line, size_t len, UI_LayoutItem* out) {
    const char* field[9];
    size_t flen[9];
    size_t start = 0;
    int n = 0;
    for (size_t i = 0; i <= len && n < 9; ++i) {
        if (i == len || line[i] == ',') {
            field[n] = line + start;
            flen[n] = i - start;
            ++n;
            start = i + 1;
        }
    }
    if (n < 9) return false;
    std::memset(out, 0, sizeof *out);
    out->screen = ParseInt(field[0], flen[0]);
    out->item = ParseInt(field[1], flen[1]);
    out->id = ParseInt(field[2], flen[2]);
    CopyText(out->image1, field[3], flen[3]);
    CopyText(out->image2, field[4], flen[4]);
    out->x = ParseInt(field[5], flen[5]);
    out->y = ParseInt(field[6], flen[6]);
    out->w = ParseInt(field[7], flen[7]);
    out->h = ParseInt(field[8], flen[8]);
    return true;
}

void Store(const UI_LayoutItem& rec) {
    const int idx = IndexOf(rec.screen, rec.item);
    if (idx < 0) return;
    g_records[idx] = rec;
    // A line for 650/0 or 650/101 also fills 690's record of the same item.
    if (rec.screen == 650 && (rec.item == 0 || rec.item == 101)) {
        UI_LayoutItem twin = rec;
        twin.screen = 690;
        g_records[IndexOf(690, rec.item)] = twin;
    }
}

}  // namespace

void RES_Clear() { std::memset(g_records, 0, sizeof g_records); }

const UI_LayoutItem* RES_GetItem(int screen, int item) {
    const int idx = IndexOf(screen, item);
    return idx < 0 ? nullptr : &g_records[idx];
}

bool RES_IsPresent(const UI_LayoutItem* item) {
    return item != nullptr && !(item->x == RES_ABSENT && item->y == RES_ABSENT);
}

void RES_ForEachKnown(void (*fn)(int, int, void*), void* ctx) {
    for (const Range& r : kKnown)
        for (int i = r.first; i <= r.last; ++i) fn(r.screen, i, ctx);
}

void RES_LoadFile(const char* path) {
    const char* p = path != nullptr ? path : "";
    SYS_File* file = SYS_FileOpenUpdate(p);
    // A skin on read-only storage is still read; only a missing file is created.
    if (file == nullptr) file = SYS_FileOpenRead(p);
    if (file == nullptr) file = SYS_FileCreateOpen(p);
    if (file == nullptr) {
        std::printf("Resource File Open Error, (%s)", path != nullptr ? path : "");
        std::fflush(stdout);
        return;
    }
    FILE* f = file->fp;
    char line[1026];  // 1023 characters, CR LF and the terminator
    bool skipping = false;  // inside the tail of an overlong line
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t len = std::strlen(line);
        const bool complete = len > 0 && line[len - 1] == '\n';
        if (skipping) {
            if (complete) skipping = false;
            continue;
        }
        if (!complete && !std::feof(f)) {
            skipping = true;  // longer than 1023 characters: not a line of the format
            continue;
        }
        if (complete) line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        if (len > 1023) continue;
        if (len == 0 || line[0] == '#') continue;
        UI_LayoutItem rec;
        if (ParseLine(line, len, &rec)) Store(rec);
    }
    SYS_FileClose(file);  // flushed to storage ("sync")
}
