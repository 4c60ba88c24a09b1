// Stand-in for the SAM switch device: the test executable's own ioctl()
// records the requests issued on one chosen descriptor and passes every
// other call on to the C library.
#pragma once

#include <utility>
#include <vector>

namespace samstandin {
extern int fd;                                        // descriptor played by the stand-in
extern bool fail;                                     // answer the requests with EIO
extern std::vector<std::pair<unsigned long, int>> calls;  // request, int argument
}  // namespace samstandin
