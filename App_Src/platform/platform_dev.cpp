// Device stand-ins of the platform layer (see platform.h): lamps on the I/O
// device, the real-time clock, the backlight and reboot. On the unit these
// are the real ioctls and sysfs writes; in host mode they keep their state in
// $NUVA_ROOT/run/ so that tests and people can watch it. Called from any
// thread (lamps after every POS command on "SerialThread", the clock from the
// command handlers, the backlight from the settings screens).
#include "platform.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_devLock;                 // guards the host state below
std::array<int, 7> g_lamps{};         // host lamp states, index 2..6
bool g_lampsWritten = false;          // run/lamps holds g_lamps

// Writes text to path through a temporary file and rename, so a reader never
// sees a half-written state file.
int WriteStateFile(const std::string& path, const std::string& text) {
    if (path.empty()) return -1;
    std::string tmp = path + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "w");
    if (!fp) return -1;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

// Lamp and on/off of a lamp request; false for an unknown request.
bool DecodeLampRequest(unsigned long request, int* lamp, int* on) {
    static const struct { unsigned long on, off; int lamp; } kTable[] = {
        {0xA2, 0xA3, 2}, {0xA0, 0xA1, 3}, {0xA6, 0xA7, 4}, {0xA8, 0xA9, 5}, {0xA4, 0xA5, 6}};
    for (const auto& e : kTable) {
        if (request == e.on || request == e.off) {
            *lamp = e.lamp;
            *on = request == e.on ? 1 : 0;
            return true;
        }
    }
    return false;
}

// Host clock: local wall time seen as if it were UTC, in seconds.
long long HostLocalSeconds() {
    std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    return static_cast<long long>(timegm(&lt));
}

long long ReadRtcOffset() {
    std::string path = PLAT_RunPath("rtc_offset");
    FILE* fp = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!fp) return 0;
    long long off = 0;
    if (std::fscanf(fp, "%lld", &off) != 1) off = 0;
    std::fclose(fp);
    return off;
}

}  // namespace

int PLAT_OpenDevice(std::string_view unitPath, int flags) {
    std::string path = PLAT_MapPath(unitPath);
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

int PLAT_KvlioIoctl(int fd, unsigned long request) {
    if (fd < 0) return -1;
    if (!PLAT_IsHostMode()) return ::ioctl(fd, request) < 0 ? -1 : 0;
    int lamp = 0, on = 0;
    if (!DecodeLampRequest(request, &lamp, &on)) return -1;
    std::lock_guard<std::mutex> lock(g_devLock);
    // The idle pattern is set again after every POS command: only a change
    // is written.
    if (g_lampsWritten && g_lamps[lamp] == on) return 0;
    g_lamps[lamp] = on;
    std::string text;
    for (int i = 2; i <= 6; ++i) text += std::to_string(i) + "=" + std::to_string(g_lamps[i]) + "\n";
    int rc = WriteStateFile(PLAT_RunPath("lamps"), text);
    g_lampsWritten = rc == 0;
    return rc;
}

int PLAT_LampState(int lamp) {
    if (!PLAT_IsHostMode() || lamp < 2 || lamp > 6) return -1;
    std::lock_guard<std::mutex> lock(g_devLock);
    return g_lamps[lamp];
}

int PLAT_RtcReadTime(int fd, std::tm* out) {
    if (fd < 0 || !out) return -1;
    if (!PLAT_IsHostMode()) {
        struct rtc_time rt{};
        if (::ioctl(fd, RTC_RD_TIME, &rt) < 0) return -1;
        *out = std::tm{};
        out->tm_sec = rt.tm_sec;
        out->tm_min = rt.tm_min;
        out->tm_hour = rt.tm_hour;
        out->tm_mday = rt.tm_mday;
        out->tm_mon = rt.tm_mon;
        out->tm_year = rt.tm_year;
        out->tm_wday = rt.tm_wday;
        out->tm_yday = rt.tm_yday;
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_devLock);
    std::time_t t = static_cast<std::time_t>(HostLocalSeconds() + ReadRtcOffset());
    return gmtime_r(&t, out) ? 0 : -1;
}

int PLAT_RtcSetTime(int fd, const std::tm& in) {
    if (fd < 0) return -1;
    if (!PLAT_IsHostMode()) {
        struct rtc_time rt{};
        rt.tm_sec = in.tm_sec;
        rt.tm_min = in.tm_min;
        rt.tm_hour = in.tm_hour;
        rt.tm_mday = in.tm_mday;
        rt.tm_mon = in.tm_mon;
        rt.tm_year = in.tm_year;
        return ::ioctl(fd, RTC_SET_TIME, &rt) < 0 ? -1 : 0;
    }
    // Like the driver, refuse a time that is not a calendar time.
    if (in.tm_mon < 0 || in.tm_mon > 11 || in.tm_mday < 1 || in.tm_mday > 31 || in.tm_hour < 0 ||
        in.tm_hour > 23 || in.tm_min < 0 || in.tm_min > 59 || in.tm_sec < 0 || in.tm_sec > 59 ||
        in.tm_year < 70)
        return -1;
    std::tm copy = in;
    long long wanted = static_cast<long long>(timegm(&copy));
    std::lock_guard<std::mutex> lock(g_devLock);
    long long offset = wanted - HostLocalSeconds();
    return WriteStateFile(PLAT_RunPath("rtc_offset"), std::to_string(offset) + "\n");
}

int PLAT_SetBacklightValue(int value) {
    std::string text = std::to_string(value) + "\n";
    if (PLAT_IsHostMode()) {
        std::lock_guard<std::mutex> lock(g_devLock);
        return WriteStateFile(PLAT_RunPath("backlight"), text);
    }
    int fd = ::open("/sys/class/backlight/backlight/device/backlight/backlight/brightness",
                    O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (::close(fd) == 0) && ok;
    return ok ? 0 : -1;
}

void PLAT_NoteSound(const char* file) {
    if (!PLAT_IsHostMode()) return;
    static unsigned long played = 0;
    std::lock_guard<std::mutex> lock(g_devLock);
    ++played;
    WriteStateFile(PLAT_RunPath("sound"), std::to_string(played) + " " + (file ? file : "") + "\n");
}

void PLAT_Reboot() {
    std::fflush(nullptr);
    ::sync();
    if (PLAT_IsHostMode()) std::_Exit(75);
    static const char* const argv[] = {"/sbin/reboot", "-f", nullptr};
    PLAT_RunProgram(argv);
    // reboot -f does not come back; if it could not be started, stop here
    // rather than run on in a state that expected a restart.
    std::_Exit(75);
}
