// The program's protected settings file (see secrets.h).
#include "secrets.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "sys_util.h"

namespace {

// A 33rd entry makes the whole file fail with SECRETS_ERR_FORMAT, and nothing is kept.
constexpr size_t kMaxEntries = 32;
// A name has at most 39 characters, so the entry always keeps a terminating NUL for strcmp in
// Secrets_Get and Secrets_Has.
constexpr size_t kMaxName = 40;
constexpr size_t kMaxValue = 128;
// The read stops with SECRETS_ERR_FORMAT as soon as the buffer holds 8192 bytes. A file of exactly
// 8192 bytes is therefore refused, because its end is never reached.
constexpr size_t kMaxFile = 8192;

struct Entry {
    char name[kMaxName];
    char value[kMaxValue];
    size_t length;
    bool used;
};

// The values and the file text while it is parsed, on pages of their own
// that a core dump leaves out (marked on the first load).
struct alignas(4096) Storage {
    std::array<Entry, kMaxEntries> entries;
    // One byte beyond kMaxFile holds the NUL written after the last read.
    char text[kMaxFile + 1];
};
std::mutex g_lock;
Storage g_store;  // zero-initialised, no constructor
std::array<Entry, kMaxEntries>& g_entries = g_store.entries;
// Stays false while SYS_ExcludeFromCoreDump fails, so every later load tries again.
bool g_noDumpMarked = false;

// Opens a folder for openat(): not a link, a folder, owned by us or root,
// not writable by group or others. The descriptor, or -1.
int OpenCheckedFolder(const char* dir) {
    // O_NOFOLLOW fails on a final symbolic link, and O_DIRECTORY fails on anything that is not a
    // folder.
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // fstat on the open descriptor tests the very folder that openat will later use, not a path
    // that could change in between.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ClearLocked() {
    // Zeroes every entry, including the used flags, so Get and Has find nothing afterwards.
    Secrets_Wipe(g_entries.data(), sizeof(Entry) * g_entries.size());
}

bool ValidName(const char* s, size_t n) {
    if (n == 0 || n >= kMaxName) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

void Secrets_Wipe(void* p, size_t n) {
    explicit_bzero(p, n);
    // The empty asm takes p and clobbers memory, so the compiler cannot drop the zeroing as a dead
    // store.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

const void* Secrets_StorageAddress() { return &g_store; }

void Secrets_Clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    ClearLocked();
}

int Secrets_CheckFolder(const char* hostDir) {
    const int fd = hostDir && *hostDir ? OpenCheckedFolder(hostDir) : -1;
    if (fd < 0) return SECRETS_ERR_FOLDER;
    ::close(fd);
    return 0;
}

int Secrets_LoadFile(const char* hostPath) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Marked before any file text or value is written into g_store.
    if (!g_noDumpMarked) g_noDumpMarked = SYS_ExcludeFromCoreDump(&g_store, sizeof g_store) == 0;
    // Cleared first, so a failure leaves no value from an earlier load.
    ClearLocked();
    if (!hostPath || !*hostPath) return SECRETS_ERR_OPEN;
    const std::string path = hostPath;
    const size_t slash = path.find_last_of('/');
    // For example, "/a/b.conf" gives "/a" and "b.conf", "/x" gives "/" and "x", and "x" gives "."
    // and "x". "/a/" leaves an empty name and is refused.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return SECRETS_ERR_OPEN;
    const int dirFd = OpenCheckedFolder(dir.c_str());
    if (dirFd < 0) return SECRETS_ERR_FOLDER;
    // O_NONBLOCK: a FIFO opens at once (and is refused below) instead of
    // waiting for a writer; a regular file reads as ever.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    ::close(dirFd);
    if (fd < 0) return SECRETS_ERR_OPEN;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SECRETS_ERR_OPEN;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return SECRETS_ERR_OWNER;
    }
    // Any group or other bit, execute included, refuses the file; modes 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        return SECRETS_ERR_ACCESS;
    }
    char* const text = g_store.text;  // guarded by g_lock; wiped below
    size_t len = 0;
    int rc = SECRETS_OK;
    for (;;) {
        if (len == kMaxFile) {
            rc = SECRETS_ERR_FORMAT;
            break;
        }
        ssize_t n = ::read(fd, text + len, kMaxFile - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = SECRETS_ERR_OPEN;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    text[len] = 0;

    size_t count = 0;
    for (size_t pos = 0; rc == SECRETS_OK && pos < len;) {
        size_t end = pos;
        while (end < len && text[end] != '\n') ++end;
        size_t a = pos, b = end;
        // On a last line without a newline, pos becomes len + 1, which ends the loop.
        pos = end + 1;
        while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
        while (b > a && (text[b - 1] == '\r' || text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        // A line is a comment only when '#' is its first non-blank character.
        if (a == b || text[a] == '#') continue;
        // The first '=' splits the line, so "KEY = a=b" gives name "KEY" and value "a=b".
        const char* eq = static_cast<const char*>(std::memchr(text + a, '=', b - a));
        if (!eq) { rc = SECRETS_ERR_FORMAT; break; }
        size_t nameLen = static_cast<size_t>(eq - (text + a));
        while (nameLen > 0 && (text[a + nameLen - 1] == ' ' || text[a + nameLen - 1] == '\t')) --nameLen;
        size_t v = static_cast<size_t>(eq - text) + 1;
        while (v < b && (text[v] == ' ' || text[v] == '\t')) ++v;
        size_t valueLen = b - v;
        // An empty value passes, with length 0.
        if (!ValidName(text + a, nameLen) || valueLen >= kMaxValue || count == kMaxEntries) {
            rc = SECRETS_ERR_FORMAT;
            break;
        }
        Entry* e = nullptr;  // a repeated name: the last line wins
        for (size_t i = 0; i < count; ++i)
            if (std::strlen(g_entries[i].name) == nameLen && std::memcmp(g_entries[i].name, text + a, nameLen) == 0)
                e = &g_entries[i];
        if (!e) e = &g_entries[count++];
        // Wiping before the copy leaves no tail of an older, longer value and keeps both fields
        // NUL-terminated.
        Secrets_Wipe(e, sizeof *e);
        std::memcpy(e->name, text + a, nameLen);
        std::memcpy(e->value, text + v, valueLen);
        e->length = valueLen;
        e->used = true;
    }
    // The file text is wiped on every path, errors included.
    Secrets_Wipe(text, sizeof g_store.text);
    // Drops the entries stored before the bad line.
    if (rc != SECRETS_OK) ClearLocked();
    return rc;
}

int Secrets_Load() {
    int rc = Secrets_LoadFile(PLAT_MapPath(kSecretsPath).c_str());
    if (rc != SECRETS_OK)
        std::printf("program settings %s not loaded (%s)\n", kSecretsPath,
                    rc == SECRETS_ERR_ACCESS   ? "readable by others"
                    : rc == SECRETS_ERR_FORMAT ? "bad format"
                    : rc == SECRETS_ERR_OWNER  ? "owned by another user"
                    : rc == SECRETS_ERR_FOLDER ? "its folder is a link or writable by others"
                                               : "cannot open");
    return rc;
}

int Secrets_Get(const char* name, char* out, size_t size) {
    // Bad arguments return before the lock is taken, leaving out untouched.
    if (!name || !out || size == 0) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Entry& e : g_entries) {
        if (!e.used || std::strcmp(e.name, name) != 0) continue;
        // The value needs room for the NUL: a 16-character value needs size 17.
        if (e.length + 1 > size) return -1;
        std::memcpy(out, e.value, e.length);
        out[e.length] = 0;
        return static_cast<int>(e.length);
    }
    // A missing name leaves an empty string in out.
    out[0] = 0;
    return -1;
}

bool Secrets_Has(const char* name) {
    if (!name) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Entry& e : g_entries)
        if (e.used && std::strcmp(e.name, name) == 0) return true;
    return false;
}
