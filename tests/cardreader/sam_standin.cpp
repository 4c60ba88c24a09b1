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

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (samstandin::fd >= 0 && fd == samstandin::fd) {
        samstandin::calls.emplace_back(request, arg ? *static_cast<int*>(arg) : -1);
        if (samstandin::fail) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    using Real = int (*)(int, unsigned long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    return real ? real(fd, request, arg) : (errno = ENOSYS, -1);
}
