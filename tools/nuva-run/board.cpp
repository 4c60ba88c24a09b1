// The emulated board of `nuva-run up --board` (see board.h).
#include "board.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace board {

// ---- initramfs (cpio "newc", as the kernel unpacks it) ------------------------------

namespace {

// Writes a cpio "newc" archive: each entry is a 110-character hex header, the name with its NUL
// padded to 4 bytes, then the body padded to 4 bytes; Finish must come last to write the trailer.
class CpioWriter {
public:
    explicit CpioWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }

    void Dir(const std::string& name) {
        // A directory name already written is not written again.
        if (!dirs_.insert(name).second) return;
        Header(name, 040755, 0);
    }
    bool File(const std::string& name, const std::string& from, unsigned mode) {
        std::ifstream in(from, std::ios::binary);
        if (!in) return false;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Type bits of a regular file with the source's permission bits; the whole file is read
        // into memory first.
        Header(name, 0100000 | (mode & 07777), data.size());
        Body(data);
        return true;
    }
    void Link(const std::string& name, const std::string& target) {
        // A symlink's body is its target text, without a NUL.
        Header(name, 0120777, target.size());
        Body(target);
    }
    bool Finish() {
        // The "TRAILER!!!" entry marks the end of the archive; the result reports whether every
        // write reached the file.
        Header("TRAILER!!!", 0, 0);
        return static_cast<bool>(out_.flush());
    }

private:
    // Fields in order: magic 070701, inode, mode, uid 0, gid 0, one link, mtime 0, file size, four
    // device numbers 0, name size with its NUL, check 0; 6 + 13 × 8 = 110 characters, plus
    // snprintf's NUL in the buffer.
    void Header(const std::string& name, unsigned mode, size_t size) {
        char h[111];
        std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++ino_, mode, 0u,
                      0u, 1u, 0u, size, 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        out_.write(h, 110);
        out_.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
        // Padding counts header and name together: "init" gives 110 + 5 = 115, so 1 zero byte.
        Pad(110 + name.size() + 1);
    }
    void Body(const std::string& data) {
        out_.write(data.data(), static_cast<std::streamsize>(data.size()));
        Pad(data.size());
    }
    void Pad(size_t n) {
        static const char zeros[4] = {};
        // (4 - n % 4) % 4 is 0 when n is already a multiple of 4.
        out_.write(zeros, static_cast<std::streamsize>((4 - n % 4) % 4));
    }
    std::ofstream out_;
    // Incremented before use, so the first entry has inode 1.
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
        // An entry that cannot be examined is skipped without failing the tree.
        if (::lstat(src.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The recursion comes first, so one failing subtree does not stop the rest from being
            // written.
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

// The archive is written to out + ".tmp" and renamed over out only when everything succeeded, so
// out never holds a partial archive.
bool PackInitrd(const std::string& boardDir, const std::string& /*root*/, const std::string& out) {
    const std::string tree = boardDir + "/initrd";
    struct stat st{};
    if (::stat((tree + "/init").c_str(), &st) != 0 || ::stat((boardDir + "/vmlinuz").c_str(), &st) != 0) {
        std::fprintf(stderr, "nuva-run up --board: no board in %s (scripts/board/make-board.sh makes it)\n",
                     boardDir.c_str());
        return false;
    }
    CpioWriter w(out + ".tmp");
    bool ok = w.ok();
    ok = ok && AddTree(w, tree, "");
    // Finish runs even after a failure, and its result joins ok.
    ok = w.Finish() && ok;
    if (!ok || std::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "nuva-run up --board: cannot write %s\n", out.c_str());
        return false;
    }
    return true;
}

// Element 0 is the bare program name, so the vector must be started with a PATH search.
std::vector<std::string> QemuArgs(const std::string& boardDir, const std::string& root, const std::string& initrd,
                                  const std::string& posPty, const std::string& mxPty) {
    // QEMU creates the control and QMP sockets here; wait=off lets the guest boot without a client
    // connected.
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
        // The unit's flash: the root's kvlpro folder as /kvlpro.
        "-fsdev", "local,id=kvlpro,security_model=none,path=" + root + "/kvlpro",
        "-device", "virtio-9p-device,fsdev=kvlpro,mount_tag=kvlpro",
        // The USB stick; the image on disk is never changed (snapshot).
        "-device", "qemu-xhci", "-drive", "if=none,id=stick,format=raw,snapshot=on,file=" + boardDir + "/usb.img",
        "-device", "usb-storage,drive=stick",
        "-qmp", "unix:" + run + "/qmp.sock,server=on,wait=off",
    };
}

}  // namespace board
