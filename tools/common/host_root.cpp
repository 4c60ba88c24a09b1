// Finding the unit's root and its POS line (see host_root.h).
#include "host_root.h"

#include "control_socket.h"

#include "board_link.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nuvatool {

std::string ExeDir() {
    char buf[4096];
    // readlink adds no NUL, so one byte is kept for it. On failure the working folder "." is used.
    // /b/bin/tool gives /b/bin.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    const std::string p(buf);
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Only prefixes the working folder; . and .. are not resolved. With working folder /w, "a/" gives
// /w/a and "" gives /w, while "/" stays "/" because one character is always kept.
std::string Absolute(const std::string& p) {
    std::string out = p;
    if (out.empty() || out[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) out = std::string(cwd) + "/" + out;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string FindRoot(const std::string& explicitRoot, const std::string& binDir, std::string* source) {
    if (!explicitRoot.empty()) {
        if (source) *source = "--root";
        return Absolute(explicitRoot);
    }
    // An empty $NUVA_ROOT counts as unset.
    if (const char* env = std::getenv("NUVA_ROOT"); env && *env) {
        if (source) *source = "$NUVA_ROOT";
        return Absolute(env);
    }
    if (source) *source = "the build's root";
    const size_t slash = binDir.find_last_of('/');
    // Takes the parent of binDir plus /root: /b/bin gives /b/root, and a binDir without a slash
    // gives ./root made absolute.
    return Absolute((slash == std::string::npos ? std::string(".") : binDir.substr(0, slash)) + "/root");
}

std::string ConfiguredPosLine(const std::string& root) {
    std::ifstream in(root + "/kvlpro/CONFIG.TXT");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // an empty line ends the file for the unit's reader
        const size_t k = line.find_first_not_of(" \t");
        if (k == std::string::npos || line[k] == '#') continue;
        // The key is compared case-insensitively over its first seven characters only, after
        // leading blanks; the first such line that has an = decides.
        if (strncasecmp(line.c_str() + k, "USBTYPE", 7) != 0) continue;
        const size_t eq = line.find('=', k);
        if (eq == std::string::npos) continue;
        // atoi skips blanks after the =, so USBTYPE = 1 selects ttymxc6, while a value that is not
        // a number reads as 0 and selects ttymxc3.
        return std::atoi(line.c_str() + eq + 1) != 0 ? "ttymxc6" : "ttymxc3";
    }
    return "ttymxc3";
}

std::string AskUnit(const std::string& root, const std::string& request) {
    // A running board takes precedence: while its marker exists, requests go to QEMU and ui.sock
    // is not tried.
    if (board::Running(root)) return board::Ask(root, request);
    const std::string path = root + "/run/ui.sock";
    // Checked here as well, so a long root gives an error text rather than the "" that means
    // nobody answered.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return "err socket path too long";
    return AskControlSocket(path, request);
}

std::string SendToModule(const std::string& root, const std::string& line) {
    const std::string control = root + "/run/nuva-mx.ctl";
    // O_NONBLOCK makes opening a pipe that has no reader fail at once (ENXIO) instead of waiting
    // for the simulator to appear.
    const int fd = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "no card module running on " + root + " (" + std::strerror(errno) + ")";
    const std::string text = line + "\n";
    const ssize_t n = ::write(fd, text.data(), text.size());
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        return std::string("the card module does not take the line: ") + (n < 0 ? std::strerror(err) : "written in part");
    return "";
}

void InitChildSpawnAttr(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The signal mask survives exec, and ignored signals stay ignored across it, so both are reset
    // explicitly for the child.
    for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

bool SplitHostPort(const std::string& spec, std::string& host, std::string& port) {
    // The last colon splits, so [::1]:9100 yields host ::1 once the brackets are stripped; a spec
    // without a colon is only the port.
    const size_t colon = spec.rfind(':');
    host = colon == std::string::npos ? "127.0.0.1" : spec.substr(0, colon);
    port = colon == std::string::npos ? spec : spec.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The host must not be empty, so :9100 fails. The port must be one to five digits and no
    // greater than 65535; 0 is accepted.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::atoi(port.c_str()) <= 65535;
}

}  // namespace nuvatool
