// The emulated board of `nuva-run up --board` (see board.h).
#include "board.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace board {

std::string MarkerPath(const std::string& root) { return root + "/run/board"; }
std::string ConsolePath(const std::string& root) { return root + "/run/board-console.log"; }

bool Running(const std::string& root) {
    struct stat st{};
    return ::stat(MarkerPath(root).c_str(), &st) == 0;
}

// ---- initramfs (cpio "newc", as the kernel unpacks it) ------------------------------

namespace {

class CpioWriter {
public:
    explicit CpioWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }

    void Dir(const std::string& name) {
        if (!dirs_.insert(name).second) return;
        Header(name, 040755, 0);
    }
    bool File(const std::string& name, const std::string& from, unsigned mode) {
        std::ifstream in(from, std::ios::binary);
        if (!in) return false;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Header(name, 0100000 | (mode & 07777), data.size());
        Body(data);
        return true;
    }
    void Link(const std::string& name, const std::string& target) {
        Header(name, 0120777, target.size());
        Body(target);
    }
    bool Finish() {
        Header("TRAILER!!!", 0, 0);
        return static_cast<bool>(out_.flush());
    }

private:
    void Header(const std::string& name, unsigned mode, size_t size) {
        char h[111];
        std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++ino_, mode, 0u,
                      0u, 1u, 0u, size, 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        out_.write(h, 110);
        out_.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
        Pad(110 + name.size() + 1);
    }
    void Body(const std::string& data) {
        out_.write(data.data(), static_cast<std::streamsize>(data.size()));
        Pad(data.size());
    }
    void Pad(size_t n) {
        static const char zeros[4] = {};
        out_.write(zeros, static_cast<std::streamsize>((4 - n % 4) % 4));
    }
    std::ofstream out_;
    unsigned ino_ = 0;
    std::set<std::string> dirs_;
};

// Adds the tree at `from` as `name` (relative, "" for the top).
bool AddTree(CpioWriter& w, const std::string& from, const std::string& name) {
    DIR* d = ::opendir(from.c_str());
    if (!d) return false;
    if (!name.empty()) w.Dir(name);
    bool ok = true;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string src = from + "/" + n, dst = name.empty() ? n : name + "/" + n;
        struct stat st{};
        if (::lstat(src.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ok = AddTree(w, src, dst) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t len = ::readlink(src.c_str(), target, sizeof target);
            if (len > 0) w.Link(dst, std::string(target, static_cast<size_t>(len)));
        } else if (S_ISREG(st.st_mode)) {
            ok = w.File(dst, src, st.st_mode) && ok;
        }
        // Sockets, FIFOs and device stand-ins of a host root stay behind.
    }
    ::closedir(d);
    return ok;
}

}  // namespace

bool PackInitrd(const std::string& boardDir, const std::string& root, const std::string& out) {
    const std::string tree = boardDir + "/initrd";
    struct stat st{};
    if (::stat((tree + "/init").c_str(), &st) != 0 || ::stat((boardDir + "/vmlinuz").c_str(), &st) != 0) {
        std::fprintf(stderr, "nuva-run up --board: no board in %s (scripts/board/make-board.sh makes it)\n",
                     boardDir.c_str());
        return false;
    }
    CpioWriter w(out + ".tmp");
    bool ok = w.ok();
    ok = ok && AddTree(w, root + "/kvlpro", "kvlpro");
    ok = ok && AddTree(w, tree, "");
    ok = w.Finish() && ok;
    if (!ok || std::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "nuva-run up --board: cannot write %s\n", out.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> QemuArgs(const std::string& boardDir, const std::string& root, const std::string& initrd,
                                  const std::string& posPty, const std::string& mxPty) {
    const std::string run = root + "/run";
    return {
        "qemu-system-arm",
        // highmem off: the PCIe window stays below 4 GiB, where the
        // 32-bit kernel finds qemu-xhci.
        "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "512", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-nic", "none",
        // Modern virtio-mmio, or the screen and the tablet never bind.
        "-global", "virtio-mmio.force-legacy=false",
        "-kernel", boardDir + "/vmlinuz", "-initrd", initrd, "-append", "console=hvc0 rdinit=/init",
        // The POS line: the PL011 UART on the relayed pseudo-terminal.
        "-chardev", "serial,id=pos,path=" + posPty, "-serial", "chardev:pos",
        // Consoles: 0 the guest's console, 1 the card module's line, 2 control.
        "-device", "virtio-serial-device",
        "-chardev", "file,id=con,path=" + ConsolePath(root), "-device", "virtconsole,chardev=con,nr=0",
        "-chardev", "serial,id=mx,path=" + mxPty, "-device", "virtconsole,chardev=mx,nr=1",
        "-chardev", "socket,id=ctl,path=" + run + "/board-ctl.sock,server=on,wait=off",
        "-device", "virtconsole,chardev=ctl,nr=2",
        "-device", "virtio-gpu-device,xres=480,yres=272", "-device", "virtio-tablet-device",
        // The USB stick; the image on disk is never changed (snapshot).
        "-device", "qemu-xhci", "-drive", "if=none,id=stick,format=raw,snapshot=on,file=" + boardDir + "/usb.img",
        "-device", "usb-storage,drive=stick",
        "-qmp", "unix:" + run + "/qmp.sock,server=on,wait=off",
    };
}

// ---- sockets -----------------------------------------------------------------

namespace {

int ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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
    for (;;) {
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
                return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return "";
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        buffer.append(buf, static_cast<size_t>(n));
    }
}

// Runs one QMP command (a JSON object text) and returns its reply line.
std::string Qmp(const std::string& root, const std::string& command) {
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

bool Control(const std::string& root, const std::string& line) {
    const int fd = ConnectUnix(root + "/run/board-ctl.sock");
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, line + "\n");
    ::close(fd);
    return ok;
}

int Shot(const std::string& root, const std::string& file) {
    const std::string tmp = root + "/run/shot-" + std::to_string(::getpid()) + ".png";
    const std::string reply =
        Qmp(root, "{\"execute\":\"screendump\",\"arguments\":{\"filename\":" + JsonString(tmp) +
                      ",\"format\":\"png\"}}");
    if (reply.find("\"return\"") == std::string::npos) {
        std::fprintf(stderr, "nuva-run shot: the board does not answer its screendump (%s)\n",
                     reply.empty() ? "no QMP on run/qmp.sock: is `nuva-run up --board` running?" : reply.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::ifstream in(tmp, std::ios::binary);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const bool ok = in && (out << in.rdbuf());
        ::unlink(tmp.c_str());
        if (!ok) {
            std::fprintf(stderr, "nuva-run shot: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}

int TabletCoordinate(int pixel, int size) { return static_cast<int>((pixel * 32768L + 16384) / size); }

std::string Touch(const std::string& root, const std::string& what, int x, int y) {
    std::string events = "{\"type\":\"abs\",\"data\":{\"axis\":\"x\",\"value\":" +
                         std::to_string(TabletCoordinate(x, 480)) + "}},{\"type\":\"abs\",\"data\":{\"axis\":\"y\"," +
                         "\"value\":" + std::to_string(TabletCoordinate(y, 272)) + "}}";
    if (what != "move")
        events += std::string(",{\"type\":\"btn\",\"data\":{\"down\":") + (what == "press" ? "true" : "false") +
                  ",\"button\":\"left\"}}";
    const std::string reply =
        Qmp(root, "{\"execute\":\"input-send-event\",\"arguments\":{\"events\":[" + events + "]}}");
    if (reply.find("\"return\"") != std::string::npos) return "";
    return reply.empty() ? "the board does not answer (is `nuva-run up --board` running?)" : reply;
}

}  // namespace board
