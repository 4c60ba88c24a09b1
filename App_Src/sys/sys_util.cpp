// Devices, files and text conversion (see sys_util.h). Owns the descriptors
// of the I/O and buzzer devices and the converter cache; the device work goes
// through the platform layer, which stands in for the unit's drivers in host
// mode. Called from every thread: lamps from "SerialThread" after each POS
// command, conversions from the UI thread and the command handlers.
#include "sys_util.h"

#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

int g_hKvlio = -1;
int g_hBuzzer = -1;

// ---- devices -----------------------------------------------------------------

namespace {

// Lamp requests of the I/O device driver: {lamp, on, off}.
struct LampRequest {
    int lamp;
    unsigned long on, off;
};
constexpr LampRequest kLamps[] = {{2, 0xA2, 0xA3}, {3, 0xA0, 0xA1}, {4, 0xA6, 0xA7},
                                  {5, 0xA8, 0xA9}, {6, 0xA4, 0xA5}};

void OpenConverters();
void CloseConverters();

}  // namespace

void SYS_DeviceStart() {
    g_hKvlio = PLAT_OpenDevice("/dev/kvlio", O_RDWR);
    if (g_hKvlio < 0) std::printf("open /dev/kvlio error!\n");
    g_hBuzzer = PLAT_OpenDevice("/dev/buzzer", O_RDWR);
    if (g_hBuzzer < 0) std::printf("open /dev/buzzer error!\n");
    OpenConverters();
}

void SYS_DeviceStop() {
    CloseConverters();
    std::printf("step --- 4-1\n");
    std::printf("step --- 4-2\n");
    if (g_hKvlio >= 0) ::close(g_hKvlio);
    if (g_hBuzzer >= 0) ::close(g_hBuzzer);
    g_hKvlio = g_hBuzzer = -1;
}

void LED_Set(int lamp, int on) {
    if (g_hKvlio < 0) return;
    for (const auto& l : kLamps) {
        if (l.lamp == lamp) {
            PLAT_KvlioIoctl(g_hKvlio, on == 1 ? l.on : l.off);
            return;
        }
    }
}

void LED_Select(int mask) {
    int lit = 0;  // the lamp to switch on, 0 = none
    switch (mask) {
        case 1: lit = 2; break;
        case 2: lit = 3; break;
        case 4: lit = 4; break;
        case 8: lit = 5; break;
        default: break;
    }
    for (int lamp = 2; lamp <= 5; ++lamp) LED_Set(lamp, lamp == lit ? 1 : 0);
}

int SYS_BacklightValue(int level) {
    static const int kValues[10] = {25, 55, 80, 105, 130, 155, 180, 205, 230, 255};
    if (level < 1) return 25;
    if (level > 10) return 255;
    return kValues[level - 1];
}

int SYS_SetBacklight(int level) {
    int value = SYS_BacklightValue(level);
    return PLAT_SetBacklightValue(value) == 0 ? value : -1;
}

int SYS_ReadClock(char* out) {
    if (!out) return -1;
    int fd = PLAT_OpenDevice("/dev/rtc0", O_RDONLY);
    if (fd < 0) {
        std::printf("g_hRtc Error !!\n");
        std::printf("RTC Loc_RtcOpen Error!!\n");
        return -1;
    }
    std::tm tm{};
    int rc = PLAT_RtcReadTime(fd, &tm);
    ::close(fd);
    if (rc != 0) {
        std::printf("RTC read ioctl Error!!\n");
        return -1;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text[14] = '\0';
    std::memcpy(out, text, 15);
    return 0;
}

int SYS_SetClock(const char* text) {
    // The text comes from the POS: take it only when it is 14 digits.
    if (!text) return -1;
    for (int i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return -1;
    std::tm tm{};
    tm.tm_year = static_cast<int>(SYS_DecimalField(4, text)) - 1900;
    tm.tm_mon = static_cast<int>(SYS_DecimalField(2, text + 4)) - 1;
    tm.tm_mday = static_cast<int>(SYS_DecimalField(2, text + 6));
    tm.tm_hour = static_cast<int>(SYS_DecimalField(2, text + 8));
    tm.tm_min = static_cast<int>(SYS_DecimalField(2, text + 10));
    tm.tm_sec = static_cast<int>(SYS_DecimalField(2, text + 12));
    int fd = PLAT_OpenDevice("/dev/rtc0", O_RDONLY);
    if (fd < 0) {
        std::printf("g_hRtc Error !!\n");
        std::printf("RTC Loc_RtcOpen Error!!\n");
        return -1;
    }
    int rc = PLAT_RtcSetTime(fd, tm);
    ::close(fd);
    if (rc != 0) {
        std::printf("RTC write ioctl Error!!\n");
        return -1;
    }
    return 0;
}

// ---- files -------------------------------------------------------------------

namespace {

SYS_File* OpenWith(const char* path, const char* mode, int written) {
    if (!path) return nullptr;
    std::string real = PLAT_MapPath(path);
    FILE* fp = std::fopen(real.c_str(), mode);
    if (!fp) return nullptr;
    SYS_File* f = new (std::nothrow) SYS_File{fp, written};
    if (!f) std::fclose(fp);
    return f;
}

// Flushes the folder holding path, so that a new, renamed or deleted entry is
// on storage.
void SyncFolderOf(const std::string& realPath) {
    size_t slash = realPath.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : realPath.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

SYS_File* SYS_FileCreateOpen(const char* path) {
    SYS_File* f = OpenWith(path, "w+", 1);
    if (!f) std::printf("SYS_FileCreateOpen Error [%s]\n", path ? path : "");
    return f;
}

SYS_File* SYS_FileOpenUpdate(const char* path) { return OpenWith(path, "r+", 1); }
SYS_File* SYS_FileOpenRead(const char* path) { return OpenWith(path, "r", 0); }
SYS_File* SYS_FileOpenAppend(const char* path) { return OpenWith(path, "a", 1); }

int SYS_FileExists(const char* path) {
    SYS_FilePtr f(SYS_FileOpenRead(path));
    return f ? 1 : 0;
}

int SYS_DirExists(const char* path) {
    if (!path) return 0;
    struct stat st{};
    std::string real = PLAT_MapPath(path);
    return ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int SYS_FileSize(const char* path, int64_t* size) {
    if (size) *size = 0;
    SYS_FilePtr f(SYS_FileOpenRead(path));
    if (!f || !size) return 0;
    struct stat st{};
    if (::fstat(::fileno(f->fp), &st) != 0) return 0;
    *size = st.st_size;
    return 1;
}

int SYS_FileSeek(SYS_File* f, int64_t offset, int whence) {
    if (!f || whence < 0 || whence > 2) return -1;
    return ::fseeko(f->fp, offset, whence) == 0 ? 0 : -1;
}

size_t SYS_FileRead(SYS_File* f, void* buffer, size_t n) {
    if (!f || !buffer) return 0;
    return std::fread(buffer, 1, n, f->fp) == n ? n : 0;
}

size_t SYS_FileWrite(SYS_File* f, const void* data, size_t n) {
    if (!f || !data) return 0;
    return std::fwrite(data, 1, n, f->fp) == n ? n : 0;
}

int SYS_FileEof(SYS_File* f) { return !f || std::feof(f->fp) ? 1 : 0; }

int SYS_FileReadLine(SYS_File* f, char* buffer, int size) {
    if (!f) return -1;
    char line[1024];
    int len = 0, c = 0;
    bool any = false;
    while ((c = std::getc(f->fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (len < 1023) line[len++] = static_cast<char>(c);  // the rest of a long line is skipped
    }
    if (!any) return -1;
    if (len > 0 && line[len - 1] == '\r' && c == '\n') --len;
    line[len] = '\0';
    if (!buffer || size <= 0) return 0;
    int n = static_cast<int>(::strnlen(line, static_cast<size_t>(len)));
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, line, static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

int SYS_FileWriteLine(SYS_File* f, const char* text) {
    if (!f || !text) return -1;
    return std::fputs(text, f->fp) >= 0 && std::fputs("\r\n", f->fp) >= 0 ? 0 : -1;
}

int SYS_FileWriteLineLF(SYS_File* f, const char* text) {
    if (!f || !text) return -1;
    return std::fputs(text, f->fp) >= 0 && std::fputc('\n', f->fp) != EOF ? 0 : -1;
}

int SYS_FileSync(SYS_File* f) {
    if (!f) return -1;
    if (std::fflush(f->fp) != 0) return -1;
    return ::fsync(::fileno(f->fp)) == 0 ? 0 : -1;
}

int SYS_FileClose(SYS_File* f) {
    if (!f) return -1;
    int rc = 0;
    if (f->written && SYS_FileSync(f) != 0) rc = -1;
    if (std::fclose(f->fp) != 0) rc = -1;
    delete f;
    return rc;
}

int SYS_FileRemove(const char* path) {
    if (!path) return -1;
    std::string real = PLAT_MapPath(path);
    if (::unlink(real.c_str()) != 0) {
        SYS_Trace(37, "[%s:%d] remove(%s) : %s\n", "SYS_FileRemove", __LINE__, path, std::strerror(errno));
        return -1;
    }
    SyncFolderOf(real);
    return 0;
}

void SYS_SyncFolder(const char* path) {
    if (path) SyncFolderOf(PLAT_MapPath(path));
}

// ---- directory listing -------------------------------------------------------

int SYS_GetDirectoryList(SYS_DirList* list, const char* directory, const char* pattern) {
    if (!list || !directory) return -1;
    std::string real = PLAT_MapPath(directory);
    DIR* d = ::opendir(real.c_str());
    if (!d) return -1;
    int result = 0;
    for (int examined = 0; examined < SYS_DIRLIST_MAX; ++examined) {
        struct dirent* e = ::readdir(d);
        if (!e) {
            result = -2;
            break;
        }
        if (pattern && !std::strstr(e->d_name, pattern)) continue;
        std::string full = real + "/" + e->d_name;
        struct stat st{};
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (list->count < 0 || list->count >= SYS_DIRLIST_MAX) continue;
        char* slot = list->path[list->count];
        std::string entry = std::string(directory) + "/" + e->d_name;
        std::snprintf(slot, SYS_DIRLIST_NAME, "%s", entry.c_str());  // at most 63 characters
        std::printf("%s(%d): szFilename(%d) = %s\n", "SYS_GetDirectoryList", 844, list->count, slot);
        ++list->count;
    }
    if (::closedir(d) != 0) return -3;
    return result;
}

// ---- text conversion ---------------------------------------------------------

namespace {

struct Converter {
    char from[32];
    char to[32];
    iconv_t cd;
    bool used;
};

std::mutex g_convLock;       // guards the cache and every use of a converter
Converter g_conv[4];

// The cached converter for the pair, opened into a free entry on first use.
// Returns nullptr (after its message) when there is none. Lock held.
Converter* RequestConverter(const char* from, const char* to) {
    for (auto& c : g_conv)
        if (c.used && std::strcmp(c.from, from) == 0 && std::strcmp(c.to, to) == 0) return &c;
    for (auto& c : g_conv) {
        if (c.used) continue;
        if (std::strlen(from) >= sizeof c.from || std::strlen(to) >= sizeof c.to) return nullptr;
        iconv_t cd = ::iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            int err = errno;
            std::printf("iconv_open(%s,%s) error(%d) : %s\n", to, from, err, std::strerror(err));
            return nullptr;
        }
        std::strcpy(c.from, from);
        std::strcpy(c.to, to);
        c.cd = cd;
        c.used = true;
        return &c;
    }
    SYS_Trace(31, "__RequestCharEncoder() error\n");
    return nullptr;
}

void OpenConverters() {
    std::lock_guard<std::mutex> lock(g_convLock);
    RequestConverter("EUC-KR", "UTF-8");
    RequestConverter("UTF-8", "EUC-KR");
}

void CloseConverters() {
    std::lock_guard<std::mutex> lock(g_convLock);
    for (auto& c : g_conv) {
        if (c.used) ::iconv_close(c.cd);
        c = Converter{};
    }
}

}  // namespace

int __ConvertCharEncode(const char* from, const char* to, const char* text, int length, char* out,
                        int out_size) {
    if (!text) return 0;
    if (!from || !to || length < 0) return -1;
    std::lock_guard<std::mutex> lock(g_convLock);
    Converter* c = RequestConverter(from, to);
    if (!c) return -1;
    char work[1024];
    ::iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text);
    size_t inLeft = static_cast<size_t>(length);
    char* op = work;
    size_t outLeft = sizeof work;
    size_t r = ::iconv(c->cd, &in, &inLeft, &op, &outLeft);
    if (r == static_cast<size_t>(-1)) {
        int err = errno;
        SYS_Trace(31, "[%s:%d] 1st iconv()=%d, error(%d) : %s\n", "__ConvertCharEncode", 534, -1, err,
                  std::strerror(err));
        return -2;
    }
    int result = 0;
    r = ::iconv(c->cd, nullptr, nullptr, &op, &outLeft);
    if (r == static_cast<size_t>(-1)) {
        int err = errno;
        SYS_Trace(31, "[%s:%d] 2nd iconv()=%d, error(%d) : %s\n", "__ConvertCharEncode", 541, -1, err,
                  std::strerror(err));
        result = -2;
    }
    int converted = static_cast<int>(op - work);
    if (!out || out_size <= 0) return result ? result : 0;
    std::memset(out, 0, static_cast<size_t>(out_size));
    int n = converted < out_size ? converted : out_size;
    std::memcpy(out, work, static_cast<size_t>(n));
    return result ? result : n;
}

// ---- trace, hex dump, text helpers -------------------------------------------

void SYS_Trace(int, const char*, ...) {}

void SYS_HexDump(int length, const unsigned char* data) {
    static const char kYellow[] = "\x1b[33m", kCyan[] = "\x1b[36m", kReset[] = "\x1b[0m";
    if (!data || length < 0) length = 0;
    std::printf("%s\n          00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  0123456789ABCDEF%s\n",
                kYellow, kReset);
    std::printf("%s--------  ------------------------------------------------  ----------------%s\n",
                kYellow, kReset);
    for (int row = 0; row < length; row += 16) {
        std::printf("%s%08X  %s%s", kYellow, static_cast<unsigned>(row), kReset, kCyan);
        for (int i = 0; i < 16; ++i) {
            if (row + i < length)
                std::printf("%02X ", data[row + i]);
            else
                std::printf("   ");
        }
        std::printf(" ");
        for (int i = 0; i < 16 && row + i < length; ++i) {
            unsigned char ch = data[row + i];
            std::putchar(ch >= 0x21 && ch <= 0x7E ? ch : ' ');
        }
        std::printf("%s\n", kReset);
    }
    std::printf("%s\nTotal Bytes : %d\n%s", kYellow, length, kReset);
}

int SYS_CopyEucKr(char* out, const char* text, int n) {
    if (!out) return 0;
    int i = 0;
    while (text && i < n && text[i]) {
        if (static_cast<unsigned char>(text[i]) & 0x80) {
            // First byte of a pair: copy the pair whole or not at all.
            if (i + 1 >= n || !text[i + 1]) break;
            out[i] = text[i];
            out[i + 1] = text[i + 1];
            i += 2;
        } else {
            out[i] = text[i];
            ++i;
        }
    }
    out[i] = '\0';
    return i;
}

long SYS_DecimalField(int n, const char* text) {
    if (!text || n <= 0) return 0;
    std::string field(text, ::strnlen(text, static_cast<size_t>(n)));
    return std::strtol(field.c_str(), nullptr, 10);
}

int SYS_PadNumber(long value, char fill, int width, char* out) {
    if (!out) return 0;
    char digits[24];
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    int nd = std::snprintf(digits, sizeof digits, "%s%lu", value < 0 ? "-" : "", magnitude);
    int pad = width > nd ? width - nd : 0;
    std::memset(out, fill, static_cast<size_t>(pad));
    std::memcpy(out + pad, digits, static_cast<size_t>(nd) + 1);
    return pad + nd;
}

int SYS_CopyToDelimiter(char* out, const char* text, int n, char delimiter, const char** next) {
    int i = 0;
    if (text) {
        while (i < n && text[i] && text[i] != delimiter) {
            if (out) out[i] = text[i];
            ++i;
        }
    }
    if (out) out[i] = '\0';
    if (next) *next = text ? text + i + (text[i] == delimiter && delimiter ? 1 : 0) : text;
    return i;
}

// ---- process ------------------------------------------------------------------

int SYS_NoCoreDumps() {
    int rc = 0;
    const struct rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) rc = -1;
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) rc = -1;
    return rc;
}

int SYS_ExcludeFromCoreDump(const void* p, size_t n) {
    if (!p || n == 0) return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return -1;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + mask) & ~mask;
    return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP) == 0 ? 0 : -1;
}
