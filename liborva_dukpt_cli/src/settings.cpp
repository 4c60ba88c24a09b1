// Settings of liborva_dukpt_cli-3.0: the export secret that protects the
// DUKPT registers in the future key info, and the pre-shared key of the
// symmetric scheme. The program sets them once at start, on its main thread,
// before any DUKPT call; they are never built into the code, and a missing
// one is an explicit error of the functions that need it. Also home of the
// library's wipe and constant-time comparison.
#include "orva_dukpt_cli.h"

#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva_dukpt {
namespace {

struct Secret {
    uint8_t value[ORVA_DUKPT_SECRET_LEN];
    bool set;
};
Secret g_exportSecret;
Secret g_psk;

int Store(Secret& s, const unsigned char* v, unsigned int len) {
    if (!v) {
        Wipe(s.value, sizeof s.value);
        s.set = false;
        return 0;
    }
    if (len != ORVA_DUKPT_SECRET_LEN) return ORVA_DUKPT_ERR_SETTING;
    std::memcpy(s.value, v, sizeof s.value);
    s.set = true;
    return 0;
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// value: exactly 32 hex digits, optionally followed by spaces / CR.
bool ParseSecret(const char* text, uint8_t out[ORVA_DUKPT_SECRET_LEN]) {
    for (int i = 0; i < ORVA_DUKPT_SECRET_LEN; ++i) {
        int hi = HexNibble(text[2 * i]), lo = hi < 0 ? -1 : HexNibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    for (const char* p = text + 2 * ORVA_DUKPT_SECRET_LEN; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

}  // namespace

void Wipe(void* p, size_t n) {
    // explicit_bzero is a memset the compiler may not drop (a byte-wise
    // volatile loop costs a cycle a byte on every transaction); the empty asm
    // keeps the stores should the call ever be inlined.
    explicit_bzero(p, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ConstTimeCompare(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff != 0;
}

const uint8_t* ExportSecret() { return g_exportSecret.set ? g_exportSecret.value : nullptr; }
const uint8_t* PreSharedKey() { return g_psk.set ? g_psk.value : nullptr; }

}  // namespace orva_dukpt

using namespace orva_dukpt;

extern "C" int ORVA_DUKPT_Set_Export_Secret(const unsigned char* secret, unsigned int length) {
    return Store(g_exportSecret, secret, length);
}

extern "C" int ORVA_DUKPT_Set_PSK(const unsigned char* psk, unsigned int length) { return Store(g_psk, psk, length); }

extern "C" int ORVA_DUKPT_Load_Settings(const char* path) {
    if (!path || !*path) return ORVA_DUKPT_ERR_SETTINGS_FILE;
    // O_NONBLOCK: a FIFO in its place opens at once and is refused below
    // instead of holding the caller until someone writes to it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ORVA_DUKPT_ERR_SETTINGS_FILE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ORVA_DUKPT_ERR_SETTINGS_FILE;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) || st.st_uid != geteuid()) {
        close(fd);
        return ORVA_DUKPT_ERR_SETTINGS_ACCESS;
    }
    char text[1024];
    WipeOnExit wipeText(text, sizeof text);
    size_t len = 0;
    for (;;) {
        if (len == sizeof text - 1) {  // a settings file is a few lines; anything longer is not one
            close(fd);
            return ORVA_DUKPT_ERR_SETTINGS_FORMAT;
        }
        ssize_t n = read(fd, text + len, sizeof text - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ORVA_DUKPT_ERR_SETTINGS_FILE;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    text[len] = 0;

    uint8_t secret[ORVA_DUKPT_SECRET_LEN], psk[ORVA_DUKPT_SECRET_LEN];
    WipeOnExit wipeSecret(secret, sizeof secret), wipePsk(psk, sizeof psk);
    bool haveSecret = false, havePsk = false;
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        while (*line == ' ' || *line == '\t') ++line;
        if (*line == 0 || *line == '#' || *line == '\r') continue;
        static const char kSecret[] = "DUKPT_EXPORT_SECRET=", kPsk[] = "DUKPT_PSK=";
        if (std::strncmp(line, kSecret, sizeof kSecret - 1) == 0) {
            if (!ParseSecret(line + sizeof kSecret - 1, secret)) return ORVA_DUKPT_ERR_SETTINGS_FORMAT;
            haveSecret = true;
        } else if (std::strncmp(line, kPsk, sizeof kPsk - 1) == 0) {
            if (!ParseSecret(line + sizeof kPsk - 1, psk)) return ORVA_DUKPT_ERR_SETTINGS_FORMAT;
            havePsk = true;
        } else {
            return ORVA_DUKPT_ERR_SETTINGS_FORMAT;
        }
    }
    // Only a file that parsed completely changes the settings.
    if (haveSecret) Store(g_exportSecret, secret, sizeof secret);
    if (havePsk) Store(g_psk, psk, sizeof psk);
    return 0;
}
