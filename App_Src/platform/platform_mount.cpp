// USB stick mount (see platform.h): the real mount on the unit, a symbolic
// link to the stick folder in host mode.
#include "platform.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool PLAT_DeviceExists(std::string_view unitPath) {
    struct stat st;
    return ::stat(PLAT_MapPath(unitPath).c_str(), &st) == 0;
}

int PLAT_Mount(std::string_view unitDevice, std::string_view unitTarget, const char* fsType, unsigned long flags) {
    const std::string device = PLAT_MapPath(unitDevice), target = PLAT_MapPath(unitTarget);
    if (!PLAT_IsHostMode()) return ::mount(device.c_str(), target.c_str(), fsType, flags, nullptr);
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = EBUSY;
            return -1;
        }
        if (S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) != 0) return -1;  // an empty mount point only
    }
    return ::symlink(device.c_str(), target.c_str());
}

int PLAT_Unmount(std::string_view unitTarget) {
    const std::string target = PLAT_MapPath(unitTarget);
    if (!PLAT_IsHostMode()) return ::umount(target.c_str());
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (::unlink(target.c_str()) != 0) return -1;
    return ::mkdir(target.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}
