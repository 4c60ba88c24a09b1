// File operations of the platform layer (see platform.h): the system-call
// replacements of the unit's shell commands ("rm", "mv", "cp -f", "mkdir",
// "sync") and the argument-vector program start. Used by the configuration
// writer, the key store, the downloads and the settings screens, from any
// thread; no state of its own.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int PLAT_RemoveFile(std::string_view unitPath) {
    std::string path = PLAT_MapPath(unitPath);
    return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

int PLAT_RemoveMatching(std::string_view unitDir, const char* pattern) {
    if (!pattern) return -1;
    std::string dir = PLAT_MapPath(unitDir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    std::vector<std::string> victims;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::fnmatch(pattern, e->d_name, FNM_PATHNAME) != 0) continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st{};
        if (::lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) victims.push_back(full);
    }
    ::closedir(d);
    int removed = 0;
    for (const auto& v : victims)
        if (::unlink(v.c_str()) == 0) ++removed;
    return removed;
}

int PLAT_Rename(std::string_view unitFrom, std::string_view unitTo) {
    std::string from = PLAT_MapPath(unitFrom), to = PLAT_MapPath(unitTo);
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EXDEV) return -1;
    if (PLAT_CopyFile(from, to) != 0) return -1;
    return ::unlink(from.c_str()) == 0 ? 0 : -1;
}

int PLAT_CopyFile(std::string_view unitFrom, std::string_view unitTo) {
    std::string from = PLAT_MapPath(unitFrom), to = PLAT_MapPath(unitTo);
    struct stat st{};
    if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) to += "/" + BaseName(from);
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return -1;
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::string tmp = to + ".cp-tmp";
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) return -1;
    char buf[16384];
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(in.fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!WriteAll(out.fd, buf, static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out.fd) == 0;
    ok = (::close(out.release()) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int PLAT_MakeDir(std::string_view unitPath, bool recursive) {
    std::string path = PLAT_MapPath(unitPath);
    if (path.empty()) return -1;
    if (recursive) {
        for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    struct stat st{};
    return (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

void PLAT_Sync() { ::sync(); }

bool PLAT_IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

int PLAT_RunProgram(const char* const argv[]) {
    if (!argv || !argv[0]) return -1;
    pid_t pid = 0;
    char* const* av = const_cast<char* const*>(argv);
    int rc = std::strchr(argv[0], '/') ? ::posix_spawn(&pid, argv[0], nullptr, nullptr, av, environ)
                                        : ::posix_spawnp(&pid, argv[0], nullptr, nullptr, av, environ);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
