// The running emulated board seen from the host tools (see board_link.h).
#include "board_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace board {

std::string MarkerPath(const std::string& root) { return root + "/run/board"; }
std::string ConsolePath(const std::string& root) { return root + "/run/board-console.log"; }

// Only the marker's presence is tested, whatever kind of entry it is; whether QEMU or the console
// actually answers shows up later, when Ask or Control connects.
bool Running(const std::string& root) {
    struct stat st{};
    return ::stat(MarkerPath(root).c_str(), &st) == 0;
}

// ---- sockets -----------------------------------------------------------------

namespace {

int ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the terminating NUL that the memcpy below copies along; a path that
    // does not fit gives -1, like a refused connection.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the socket out of any program this process later executes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial writes and retries EINTR. Any other error, or a write of 0 bytes, gives
// false, possibly with part of the text already sent.
bool WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One QMP reply line (events are skipped): the line with "return" or
// "error", "" when the socket closed or 30 s went by.
std::string QmpReply(int fd, std::string& buffer) {
    // The caller owns buffer and keeps it across calls, so lines read together with one reply stay
    // for the next call. Lines with neither key, such as the greeting and events, are dropped.
    for (;;) {
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
                return line;
        }
        pollfd p{fd, POLLIN, 0};
        // The 30 s wait restarts after every chunk read, and a poll error counts as a timeout.
        if (::poll(&p, 1, 30000) <= 0) return "";
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        buffer.append(buf, static_cast<size_t>(n));
    }
}

// Runs one QMP command (a JSON object text) and returns its reply line.
std::string Qmp(const std::string& root, const std::string& command) {
    // Each command gets a new connection. QMP sends its greeting and accepts no other command
    // before qmp_capabilities, so the first QmpReply passes over the greeting and waits for the
    // negotiation's return.
    const int fd = ConnectUnix(root + "/run/qmp.sock");
    if (fd < 0) return "";
    std::string buffer, reply;
    // The greeting, then capabilities negotiation, then the command.
    if (WriteAll(fd, "{\"execute\":\"qmp_capabilities\"}\n") &&
        QmpReply(fd, buffer).find("\"return\"") != std::string::npos && WriteAll(fd, command + "\n"))
        reply = QmpReply(fd, buffer);
    ::close(fd);
    return reply;
}

// Quotes s for JSON by putting a backslash before each quote and backslash. Control characters
// below 0x20 are dropped rather than escaped, so a tab in s vanishes from the text.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

}  // namespace

// No answer is read: true only says the whole line reached the socket, not that the board acted on
// it.
bool Control(const std::string& root, const std::string& line) {
    const int fd = ConnectUnix(root + "/run/board-ctl.sock");
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, line + "\n");
    ::close(fd);
    return ok;
}

// Rounds to the pixel's centre. Pixel 0 of 480 gives 16384 / 480 = 34, and pixel 479 gives
// 15712256 / 480 = 32733, which 480 * 32733 / 32768 maps back to 479.
int TabletCoordinate(int pixel, int size) { return static_cast<int>((pixel * 32768L + 16384) / size); }

namespace {

bool Returned(const std::string& reply) { return reply.find("\"return\"") != std::string::npos; }

std::string Failed(const std::string& reply) {
    return "err " + (reply.empty() ? std::string("QEMU does not answer on run/qmp.sock") : reply);
}

}  // namespace

std::string Ask(const std::string& root, const std::string& request) {
    std::istringstream in(request);
    std::string verb, arg, extra;
    in >> verb;
    if (verb == "shot") {
        if (!(in >> arg) || (in >> extra)) return "err usage: shot NAME";
        // The name needs at least one character before .png and no slash, so the dump can only
        // land directly in ROOT/run. Both .png and x/y.png are refused.
        if (arg.size() < 5 || arg.compare(arg.size() - 4, 4, ".png") != 0 || arg.find('/') != std::string::npos)
            return "err the board's screen is written as PNG (NAME.png)";
        const std::string path = root + "/run/" + arg;
        const std::string reply = Qmp(root, "{\"execute\":\"screendump\",\"arguments\":{\"filename\":" +
                                                JsonString(path) + ",\"format\":\"png\"}}");
        return Returned(reply) ? "ok " + path : Failed(reply);
    }
    if (verb == "touch") {
        int x = -1, y = -1;
        if (!(in >> arg >> x >> y) || (in >> extra) || (arg != "press" && arg != "move" && arg != "release"))
            return "err usage: touch press|move|release X Y";
        // These are zero-based pixel bounds of the 480 by 272 screen, the same sizes passed to
        // TabletCoordinate.
        if (x < 0 || y < 0 || x >= 480 || y >= 272) return "err outside the screen";
        std::string events = "{\"type\":\"abs\",\"data\":{\"axis\":\"x\",\"value\":" +
                             std::to_string(TabletCoordinate(x, 480)) + "}},{\"type\":\"abs\",\"data\":" +
                             "{\"axis\":\"y\",\"value\":" + std::to_string(TabletCoordinate(y, 272)) + "}}";
        // press and release add a left-button event after both axis values, so the pointer is
        // placed before the button changes; move sends the position only.
        if (arg != "move")
            events += std::string(",{\"type\":\"btn\",\"data\":{\"down\":") + (arg == "press" ? "true" : "false") +
                      ",\"button\":\"left\"}}";
        const std::string reply =
            Qmp(root, "{\"execute\":\"input-send-event\",\"arguments\":{\"events\":[" + events + "]}}");
        return Returned(reply) ? "ok" : Failed(reply);
    }
    // An empty request lands here too, with an empty verb.
    return "err not on the board: " + verb;
}

}  // namespace board
