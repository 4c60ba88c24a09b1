// The entropy source of liborva_crypt-3.0's random generator: a mixture of
// operating-system state (256 bytes of /dev/urandom when it opens, time,
// process and user identity, the status record of "/", host and system names)
// hashed with SHA-256. Called by the DRBG on the caller's thread; keeps no
// state, and wipes its buffer before returning.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "orva_crypt.h"

namespace {

constexpr size_t kWorkArea = 4096;
constexpr size_t kUrandomBlock = 256;
constexpr size_t kStatBytes = 88;
constexpr size_t kHostBytes = 32;
constexpr size_t kUnameBytes = 390;  // six fields of 65 bytes

// Appends the raw image of a value, cut or zero-extended to width bytes.
template <typename T>
size_t put(unsigned char *buf, size_t at, const T &value, size_t width) {
    std::memcpy(buf + at, &value, sizeof(T) < width ? sizeof(T) : width);
    return at + width;
}

// Reads up to n bytes from /dev/urandom; false when the device cannot be opened.
bool read_urandom(unsigned char *dst, size_t n) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // a short read leaves the rest of the block zero
        }
    }
    ::close(fd);
    return true;
}

size_t collect(unsigned char *buf) {
    size_t at = 0;
    if (read_urandom(buf, kUrandomBlock)) at = kUrandomBlock;

    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    at = put(buf, at, now, 4);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    at = put(buf, at, pid, 4);
    const std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
    at = put(buf, at, uid, 4);
    const std::uint32_t gid = static_cast<std::uint32_t>(::getgid());
    at = put(buf, at, gid, 4);

    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    const std::uint32_t usec = static_cast<std::uint32_t>(tv.tv_usec);
    at = put(buf, at, usec, 4);

    struct stat st {};
    ::stat("/", &st);
    at = put(buf, at, st, kStatBytes);

    char host[kHostBytes] = {};
    ::gethostname(host, sizeof host);
    at = put(buf, at, host, kHostBytes);

    struct utsname un {};
    ::uname(&un);
    at = put(buf, at, un, kUnameBytes);
    return at;
}

}  // namespace

extern "C" {

int ORVA_CRYPT_Get_SHA256_Entropy_Data(void * /*entropy_ctx*/, unsigned char *output, size_t length) {
    unsigned char buf[kWorkArea];
    std::memset(buf, 0, sizeof buf);
    const size_t total = collect(buf);

    unsigned char digest[32];
    size_t done = 0;
    while (done < length) {
        ORVA_CRYPT_HASH_SHA256(buf, static_cast<uint32_t>(total), digest);
        const size_t take = (length - done < 32) ? length - done : 32;
        std::memcpy(output + done, digest, take);
        done += take;
        if (done < length) {
            // Stir the head of the buffer before the next hash.
            for (int i = 0; i < 80; ++i) buf[i] ^= buf[80 - i];
        }
    }
    orva::wipe(digest, sizeof digest);
    orva::wipe(buf, sizeof buf);
    return 0;
}

}  // extern "C"
