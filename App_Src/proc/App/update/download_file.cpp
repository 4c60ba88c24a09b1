// Files of the program downloads (see download_file.h).
#include "update/download_file.h"

#include "platform.h"
#include "secrets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int OpenDir(const std::string& real) {
    // With O_NOFOLLOW and O_DIRECTORY, a symbolic link or a file in the folder's place makes the
    // open fail instead of being followed.
    return ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int DL_OpenFolder(const char* unitPath) {
    const std::string real = PLAT_MapPath(unitPath);
    int fd = OpenDir(real);
    // EACCES is left out: a folder that exists but cannot be opened is not replaced and goes
    // straight to the refusal below.
    if (fd < 0 && errno != EACCES) {
        // Missing, or a link or a file in the folder's place: a real folder.
        struct stat st {};
        // Only an entry that is not a folder is unlinked; a folder that failed to open for another
        // reason is kept.
        if (::lstat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            std::printf("download: %s is not a folder; replaced by one\n", unitPath);
            ::unlink(real.c_str());
        }
        PLAT_MakeDir(unitPath, true);
        ::chmod(real.c_str(), 0755);
        fd = OpenDir(real);
    }
    struct stat st {};
    // The checks use the open descriptor, so they test the very folder that later openat calls
    // use.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        std::printf("download: folder %s refused (not a folder of the program's user, or others may write it)\n",
                    unitPath);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

uint64_t DL_Cap(int folderFd, uint64_t already) {
    uint64_t cap = DL_DEFAULT_MAX_BYTES;
    SecretBuffer<24> setting("DOWNLOAD_MAX_BYTES");
    if (setting.ok()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(setting.value, &end, 10);
        // The setting counts only when it is a whole decimal number; otherwise the default of 64
        // MiB stays.
        if (errno == 0 && end != setting.value && *end == 0) cap = v;
    }
    struct statvfs vfs {};
    if (::fstatvfs(folderFd, &vfs) != 0) return 0;
    // For example, with 10 MiB available and already 0, room is 10 - 4 = 6 MiB, and the result is
    // the smaller of cap and 6 MiB. When fstatvfs fails, the result is 0.
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize + already;
    const uint64_t room = free > DL_RESERVE_BYTES ? free - DL_RESERVE_BYTES : 0;
    return cap < room ? cap : room;
}

void DL_RemoveOthers(int folderFd, const char* keep) {
    // A duplicate is used because closedir closes the descriptor that fdopendir took, and the
    // caller's folderFd must stay open.
    const int dupFd = ::dup(folderFd);
    if (dupFd < 0) return;
    DIR* d = ::fdopendir(dupFd);
    if (!d) {
        ::close(dupFd);
        return;
    }
    ::rewinddir(d);
    while (dirent* de = ::readdir(d)) {
        if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
        if (keep && !std::strcmp(de->d_name, keep)) continue;
        // Unlinking a folder without AT_REMOVEDIR fails with EISDIR; the second call then removes
        // it only when it is empty.
        if (::unlinkat(folderFd, de->d_name, 0) != 0 && errno == EISDIR) ::unlinkat(folderFd, de->d_name, AT_REMOVEDIR);
    }
    ::closedir(d);
}
