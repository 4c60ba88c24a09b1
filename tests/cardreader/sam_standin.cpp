// ioctl() of the test executable (exported, so that the library's call binds
// to it): records the SAM switch requests (see sam_standin.h).
#include "sam_standin.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

namespace samstandin {
int fd = -1;
bool fail = false;
std::vector<std::pair<unsigned long, int>> calls;
}  // namespace samstandin

namespace {

// Records a request on the stand-in's descriptor; any other call goes on to
// the C library's function of the same name.
int StandIn(const char* realName, int fd, unsigned long request, void* arg) {
    if (samstandin::fd >= 0 && fd == samstandin::fd) {
        samstandin::calls.emplace_back(request, arg ? *static_cast<int*>(arg) : -1);
        if (samstandin::fail) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    using Real = int (*)(int, unsigned long, ...);
    Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, realName));
    return real ? real(fd, request, arg) : (errno = ENOSYS, -1);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return StandIn("ioctl", fd, request, arg);
}

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// A 32-bit system with a 64-bit time_t (the unit): the C library's headers
// name the call __ioctl_time64, so that is what the library calls.
extern "C" int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return StandIn("__ioctl_time64", fd, request, arg);
}
#endif
