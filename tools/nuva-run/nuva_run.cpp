// nuva-run: the host-mode front end that people and tests use.
//
//   nuva-run prepare [--root DIR]   make a root folder that stands for / of the unit
//   nuva-run up [--root DIR]        run the program (and its peers) until stopped
//                                   (--program PATH runs PATH in its place,
//                                    --no-peers starts no peer tool)
//   nuva-run down [--root DIR]      stop what `up` started
//   nuva-run shot FILE              the running unit's screen as a PNG (or .bmp) file
//   nuva-run touch press|move|release X Y   a finger on the running unit's screen
//   nuva-run touch stroke X1 Y1 X2 Y2 ...  a stroke: press, moves, release
//   nuva-run pos ARGS...            nuva-pos on the unit's POS line
//   nuva-run mx LINE...             a script line for the running card module
//
// The root is --root, else $NUVA_ROOT, else <build dir>/root (found from this
// executable's own location, <build dir>/bin/nuva-run).
//
// `up` gives every serial line of the unit (ttymxc1, 2, 3 and 6) a pair of
// pseudo-terminals and
// relays the bytes between the two masters with poll(), without added delay:
// the program opens $ROOT/dev/ttymxcN, a peer tool opens $ROOT/run/peer-ttymxcN.
// A side whose bytes cannot be delivered is not read until they can: the
// relay holds at most kPendingMax bytes per direction and then lets the
// writer wait, as a full line would, instead of losing bytes. With
// --pos-tcp the POS line is also served to one TCP client at a time.
// It starts the program with NUVA_ROOT set, starts it again when it exits
// with status 75 (a reboot of the unit), and, as the unit's launcher, keeps
// the install journal's rule (update_journal.h): a newly installed program
// that ends, cannot start, or has not confirmed itself within
// --trial-seconds (120) is started again, and after two such starts the
// previous program is brought back. On SIGTERM/SIGINT it forwards
// SIGTERM to the program and its peers and waits for them. While nothing
// moves it sleeps in poll() without a timeout, so it costs no CPU.
//
// Subcommands are rows of kCommands at the end of this file: add a function
// and a row.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "frame_codec.h"
#include "host_root.h"
#include "keyhost.h"
#include "mx_sim.h"
#include "web_view.h"
#include "update/update_journal.h"

extern char** environ;

namespace {

// ---- context and small helpers ---------------------------------------------------

struct Context {
    std::string root;    // the folder that stands for / of the unit
    std::string binDir;  // the folder of this executable (program and peers live here)
};

using nuvatool::Absolute;

bool IsDir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MakeDirs(const std::string& path) {
    // Every prefix that ends before a '/', then the path itself.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        if (::mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return IsDir(path);
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::string tmp = to + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << in.rdbuf())) return false;
    }
    return std::rename(tmp.c_str(), to.c_str()) == 0;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    return static_cast<bool>(out << text);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies a folder tree into another, replacing files that exist.
bool CopyTree(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) return false;
    bool ok = MakeDirs(to);
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string src = from + "/" + name, dst = to + "/" + name;
        if (IsDir(src))
            ok = CopyTree(src, dst) && ok;
        else if (IsFile(src))
            ok = CopyFile(src, dst) && ok;
    }
    ::closedir(d);
    return ok;
}

pid_t ReadPid(const std::string& path) {
    std::string t = ReadText(path);
    long v = std::strtol(t.c_str(), nullptr, 10);
    return v > 0 ? static_cast<pid_t>(v) : 0;
}

// True while pid runs; a zombie (ended, not yet collected by its parent)
// counts as ended.
bool Alive(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// ---- prepare ---------------------------------------------------------------------

// Folders of the unit that the program expects.
const char* const kFolders[] = {
    "/kvlpro", "/kvlpro/FONT", "/kvlpro/SKIN", "/kvlpro/SND", "/kvlpro/ORva", "/kvlpro/AD",
    "/kvlpro/DOWN", "/kvlpro/tmsDownload", "/dev", "/run", "/proc", "/etc", "/mnt/udisk", "/tmp",
};

const char* const kFontCandidates[] = {
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothicRegular.ttf",
};

// The unit leaves the factory with a CONFIG.TXT that names its skin; a new
// root gets the same, with our generated skin (an existing file is kept).
void SeedConfig(const std::string& r) {
    const std::string path = r + "/kvlpro/CONFIG.TXT";
    if (IsFile(path)) return;
    const char* const lines[] = {
        "USBTYPE = 0",     "COMMSPEED = 2",      "WINSKIN = /kvlpro/SKIN/NUVA_SKIN.TXT",
        "SHOPNAME = VNQ",  "SIGNCOMPRESS = 1",   "CARDWAIT = 0",
        "SIGNWAIT = 0",    "ADWAIT = 0",         "ADPATH = /kvlpro/AD",
        "ADMUTE = 1",      "ADTYPE = 0",         "DEVREADER = IR",
        "NUMTYPE = 1",     "COMMDATA = SERIAL 38400bps", "LOTATION = 0",
        "USERF = 0",       "USEHIPASS = 0",      "LOGOTYPE = 0",
    };
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    WriteText(path, text);
}

// Every unit gets its own DUKPT export secret and pre-shared key at the
// factory; a host root gets random ones. The file is readable by the
// program's user only (the library refuses it otherwise); an existing file
// is kept.
void SeedDukptSettings(const std::string& r) {
    const std::string path = r + "/kvlpro/ORva/dukpt.conf";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // already there (or the folder is missing: reported by the program)
    unsigned char key[32];
    bool ok = false;
    if (int rnd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); rnd >= 0) {
        ok = ::read(rnd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
        ::close(rnd);
    }
    if (ok) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string text = "# DUKPT secrets of this root (made by nuva-run prepare)\nDUKPT_EXPORT_SECRET=";
        for (int i = 0; i < 32; ++i) {
            if (i == 16) text += "\nDUKPT_PSK=";
            text += kHex[key[i] >> 4];
            text += kHex[key[i] & 15];
        }
        text += "\n";
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::explicit_bzero(&text[0], text.size());
    }
    ::explicit_bzero(key, sizeof key);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        std::fprintf(stderr, "nuva-run: cannot write %s\n", path.c_str());
    }
}

// The program's protected settings: factory values of the keys it shares
// with the POS software and of the service codes (the unit's factory writes
// the same file). The cash IC PIN field mask has no published factory
// value: like the DUKPT secrets, every root gets its own random
// mask (16 hex digits), which the POS application of that unit is given
// (nuva-pos reads it from this file); never all zeros, which would leave the
// PIN block unmasked. Mode 0600; an existing file is kept.
// The development package-signing key pair of the root (ROOT/keyhost) and
// the setting that makes the unit trust it: PACKAGE_SIGN_KEY in the
// protected settings. A settings file without the setting gets it added
// (rewritten whole, mode 0600); one that has a key keeps it.
bool SeedPackageKey(const std::string& r) {
    const std::string dir = r + "/keyhost";
    std::string err, key;
    if (!keyhost::EnsurePackageKey(dir, err) ||
        !keyhost::PackagePublicKeySetting(keyhost::PackagePublicKeyPath(dir), key, err)) {
        std::fprintf(stderr, "nuva-run: package signing key: %s\n", err.c_str());
        return false;
    }
    const std::string path = r + "/kvlpro/ORva/program.conf";
    std::string text = ReadText(path);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PACKAGE_SIGN_KEY", 0) == 0) {
            ::explicit_bzero(&text[0], text.size());
            return true;
        }
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "# Public key of the program-package signing key (development key of ROOT/keyhost)\n";
    text += "PACKAGE_SIGN_KEY=" + key + "\n";
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    ::explicit_bzero(&text[0], text.size());
    if (!ok) {
        ::unlink(tmp.c_str());
        std::fprintf(stderr, "nuva-run: cannot write %s\n", path.c_str());
    }
    return ok;
}

void SeedProgramSecrets(const std::string& r) {
    const std::string path = r + "/kvlpro/ORva/program.conf";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    unsigned char mask[8] = {};
    bool ok = false;
    if (int rnd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); rnd >= 0) {
        ok = ::read(rnd, mask, sizeof mask) == static_cast<ssize_t>(sizeof mask);
        ::close(rnd);
    }
    bool zero = true;
    for (unsigned char b : mask) zero = zero && b == 0;
    if (zero) mask[0] = 0x5A;  // a read that gave nothing usable must not leave the PIN unmasked
    static const char kHex[] = "0123456789ABCDEF";
    std::string text =
        "# Keys and service codes of this unit (factory values, made by nuva-run prepare)\n"
        "SIGN_MASTER_KEY=E5D1B7306A4FC829\n"
        "PINPAD_MASTER_KEY=QH3TZW8KRB5XVD2P\n"
        "CASHIC_PIN_MASK=";
    for (unsigned char b : mask) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text +=
        "\n"
        "SERVICE_CODE_VERSION=5913\n"
        "SERVICE_CODE_QUIT=62057\n"
        "SERVICE_CODE_SETTINGS=481526\n"
        "SERVICE_CODE_FACTORY=9340\n"
        "SERVICE_CODE_SN_DOWNLOAD=3062\n"
        "SERVICE_CODE_SAM_INIT=7051\n"
        "SERVICE_CODE_ERASE=2094\n"
        "# Largest program download (bytes); packages must be signed (no PACKAGE_ALLOW_UNSIGNED)\n"
        "DOWNLOAD_MAX_BYTES=67108864\n";
    ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::explicit_bzero(&text[0], text.size());
    ::explicit_bzero(mask, sizeof mask);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        std::fprintf(stderr, "nuva-run: cannot write %s\n", path.c_str());
    }
}

// The product number `prepare --sn` gives when no number follows.
constexpr const char* kDefaultSerial = "HOST000001";

// A product number as SN.TXT can hold it: 1 to 23 letters, digits, '-', '_'
// or '.' (the unit keeps 24 bytes with the end mark; 0xDA sends the first 10).
bool GoodSerial(const std::string& sn) {
    if (sn.empty() || sn.size() > 23) return false;
    for (unsigned char c : sn)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// The unit's product number lives in SN.TXT. A root whose CONFIG.TXT is
// written here never runs the program's first-start path (which would make
// an empty SN.TXT), so `prepare --sn` writes it. A unit with a product
// number is a manufactured one: at start it waits for its public key (the
// key-file marker) before it shows the idle screen, so a root gets one only
// when asked.
bool SeedSerial(const std::string& r, const std::string& sn) {
    const std::string path = r + "/kvlpro/SN.TXT";
    const std::string tmp = path + ".tmp";
    if (!WriteText(tmp, "PRODUCTNUMBER = " + sn + "\r\n") || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "nuva-run: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int PrepareKeys(Context& ctx, const std::string& bdk, const std::string& ksn);

// Demonstration keys of prepare --keys: the base derivation key and initial
// key serial number of the ANSI X9.24-1 example (never a production key).
constexpr const char kDemoBdk[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr const char kDemoKsn[] = "FFFF9876543210E00000";

// Sets KEY = VALUE in the root's CONFIG.TXT (the line replaced, or added).
bool SetConfigValue(const std::string& r, const std::string& key, const std::string& value) {
    const std::string path = r + "/kvlpro/CONFIG.TXT";
    std::istringstream in(ReadText(path));
    std::string line, text;
    bool found = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        std::string k = line.substr(0, eq == std::string::npos ? line.size() : eq);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        if (k == key) {
            line = key + " = " + value;
            found = true;
        }
        text += line + "\r\n";
    }
    if (!found) text += key + " = " + value + "\r\n";
    return WriteText(path, text);
}

// The sample advertisements made at build time (share/nuva-ads: clips and
// pictures under kvlpro/AD) go into the root, and a show starts after 5 s
// of idle time (ADWAIT 1) when advertisements were off.
int PrepareAds(Context& ctx) {
    const std::string& r = ctx.root;
    const std::string samples = ctx.binDir + "/../share/nuva-ads";
    if (!IsDir(samples) || !CopyTree(samples, r)) {
        std::fprintf(stderr, "nuva-run prepare: no sample advertisements in %s (build the ad_media target)\n",
                     samples.c_str());
        return 1;
    }
    std::istringstream in(ReadText(r + "/kvlpro/CONFIG.TXT"));
    std::string line;
    bool off = true;
    while (std::getline(in, line)) {
        if (line.rfind("ADWAIT", 0) == 0) off = line.find_first_of("123456") == std::string::npos;
    }
    if (off && !SetConfigValue(r, "ADWAIT", "1")) return 1;
    std::printf("nuva-run: sample advertisements in %s/kvlpro/AD\n", r.c_str());
    return 0;
}

int Prepare(Context& ctx, std::vector<std::string>& args) {
    const std::string& r = ctx.root;
    bool ads = false;
    std::string serial = kDefaultSerial;
    bool serialGiven = false;
    bool keys = false;
    std::string bdk = kDemoBdk, ksn = kDemoKsn;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--sn") {
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) serial = args[++i];
            serialGiven = true;
        } else if (args[i] == "--keys") {
            keys = true;
        } else if (args[i] == "--ads") {
            ads = true;
        } else if ((args[i] == "--bdk" || args[i] == "--ksn") && i + 1 < args.size()) {
            (args[i] == "--bdk" ? bdk : ksn) = args[i + 1];
            ++i;
        } else {
            std::fprintf(stderr,
                         "nuva-run prepare: unknown argument %s (usage: nuva-run prepare [--root DIR] [--sn [NUMBER]]"
                         " [--keys [--bdk BDK] [--ksn KSN]] [--ads])\n",
                         args[i].c_str());
            return 2;
        }
    }
    // A keyed unit has a product number (its start checks the key files only then).
    if (keys && !IsFile(r + "/kvlpro/SN.TXT")) serialGiven = true;
    if (!GoodSerial(serial)) {
        std::fprintf(stderr, "nuva-run prepare: product number \"%s\": 1 to 23 letters, digits, '-', '_' or '.'\n",
                     serial.c_str());
        return 2;
    }
    for (const char* f : kFolders) {
        if (!MakeDirs(r + f)) {
            std::fprintf(stderr, "nuva-run: cannot create %s%s: %s\n", r.c_str(), f, std::strerror(errno));
            return 1;
        }
    }
    // The key folder: the program reads its settings files only from a
    // folder that nobody else may write (whatever the umask made of it).
    if (::chmod((r + "/kvlpro/ORva").c_str(), 0700) != 0) {
        std::fprintf(stderr, "nuva-run: cannot set the mode of %s/kvlpro/ORva: %s\n", r.c_str(), std::strerror(errno));
        return 1;
    }
    // Stand-ins for device nodes that have no host counterpart: the program
    // opens them like the unit's devices, the platform layer does the rest.
    for (const char* dev : {"/dev/kvlio", "/dev/buzzer", "/dev/rtc0"})
        if (!IsFile(r + dev)) WriteText(r + dev, "");
    // The touch panel read raw (calibration, safe mode): a FIFO of sample
    // lines that `nuva-run touch raw` feeds. The USB stick is the folder
    // dev/sda1 when a person or a test makes it.
    MakeDirs(r + "/dev/input");
    if (::mkfifo((r + "/dev/input/event1").c_str(), 0600) != 0 && errno != EEXIST)
        std::fprintf(stderr, "nuva-run: cannot make %s/dev/input/event1: %s\n", r.c_str(), std::strerror(errno));
    // The factory calibration (one raw step per pixel on the host's panel
    // stand-in) and the calibration in use.
    const char* kIdentityCalibration = "65536 0 0 0 65536 0 65536 480 272";
    if (!IsFile(r + "/kvlpro/pointercal")) WriteText(r + "/kvlpro/pointercal", kIdentityCalibration);
    if (!IsFile(r + "/etc/pointercal")) WriteText(r + "/etc/pointercal", kIdentityCalibration);
    // The kernel release the device-information replies report.
    std::string version = ReadText("/proc/version");
    if (!version.empty()) WriteText(r + "/proc/version", version);

    bool font = false;
    for (const char* f : kFontCandidates) {
        if (IsFile(f) && CopyFile(f, r + "/kvlpro/FONT/NANUM_GOTHIC.TTF")) {
            font = true;
            break;
        }
    }
    if (!font) std::fprintf(stderr, "nuva-run: NanumGothic not found (install fonts-nanum); no font in the root\n");

    // Files generated at build time (skin, sounds, ...) are laid out under
    // <build dir>/share/nuva-root as they go into the root.
    std::string overlay = ctx.binDir + "/../share/nuva-root";
    if (IsDir(overlay) && !CopyTree(overlay, r)) std::fprintf(stderr, "nuva-run: copying %s failed\n", overlay.c_str());
    SeedConfig(r);
    if (serialGiven && !SeedSerial(r, serial)) return 1;
    SeedDukptSettings(r);
    SeedProgramSecrets(r);
    if (!SeedPackageKey(r)) return 1;
    std::printf("nuva-run: root prepared in %s\n", r.c_str());
    if (ads && PrepareAds(ctx) != 0) return 1;
    return keys ? PrepareKeys(ctx, bdk, ksn) : 0;
}

// ---- serial line relay -------------------------------------------------------------

struct PtyEnd {
    int master = -1;
    int slaveHold = -1;  // our own open slave: keeps the line up while nobody else has it
    std::string slavePath;
    std::string pending;  // bytes read from the other side, not yet written here
};

// Watches what the register sends on a POS line and prints a line for
// every CRC frame whose CRC field does not match its bytes, so that a
// register's developer sees the fault whether or not the unit accepts it
// (CRCCHECK in CONFIG.TXT).
struct CrcWatch {
    std::string buf;
    std::time_t last = 0;

    void Feed(const std::string& name, const char* from, size_t n) {
        const std::time_t now = std::time(nullptr);
        if (now - last > 5) buf.clear();  // the unit drops a half frame after 5 s too
        last = now;
        buf.append(from, n);
        size_t pos = 0;
        while (pos < buf.size()) {
            FrameDecoded d;
            const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + pos;
            const size_t used = DecodeFrame(p, buf.size() - pos, &d);
            if (used == 0) break;
            if (d.kind == FRAME_KIND_CRC && d.towardsUnit && p[11 + d.dataLen] == FRAME_ETX) {
                const uint16_t want = Crc16Umts(p + 1, 8 + d.dataLen);
                if (want != d.check) {
                    const bool swapped = d.check == static_cast<uint16_t>((want << 8) | (want >> 8));
                    std::printf("nuva-run: %s: POS frame id=%02X cmd=%02X len=%zu has CRC %04X, its bytes give %04X%s\n",
                                name.c_str(), d.id, d.code, d.dataLen, d.check, want,
                                swapped ? " (bytes swapped: the high byte goes first)" : "");
                    std::fflush(stdout);
                }
            }
            pos += used;
        }
        buf.erase(0, pos);
        if (buf.size() > FRAME_RECV_BUFFER_SIZE) buf.clear();
    }
};

struct Line {
    std::string name;  // "ttymxc3"
    PtyEnd program;    // $ROOT/dev/ttymxcN
    PtyEnd peer;       // $ROOT/run/peer-ttymxcN
    CrcWatch crc;      // POS lines: what the register sends
};

// Bytes pulled towards the program on line l: a POS line's are watched.
void WatchPos(Line& l, const std::string& pending, size_t before) {
    if ((l.name == "ttymxc3" || l.name == "ttymxc6") && pending.size() > before)
        l.crc.Feed(l.name, pending.data() + before, pending.size() - before);
}

constexpr size_t kPendingMax = 65536;  // a line nobody reads drops bytes beyond this

bool OpenPty(PtyEnd* end) {
    end->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (end->master < 0 || ::grantpt(end->master) != 0 || ::unlockpt(end->master) != 0) return false;
    const char* name = ::ptsname(end->master);
    if (!name) return false;
    end->slavePath = name;
    end->slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (end->slaveHold < 0) return false;
    // Raw until its user sets its own modes: no echo, no line editing, so
    // bytes pass unchanged even before a peer attached.
    struct termios tio{};
    if (::tcgetattr(end->slaveHold, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(end->slaveHold, TCSANOW, &tio);
    }
    return true;
}

bool Relink(const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::unique_ptr<Line> CreateLine(const Context& ctx, const std::string& name) {
    auto line = std::make_unique<Line>();
    line->name = name;
    if (!OpenPty(&line->program) || !OpenPty(&line->peer)) {
        std::fprintf(stderr, "nuva-run: cannot create pseudo-terminals for %s: %s\n", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (!Relink(line->program.slavePath, ctx.root + "/dev/" + name) ||
        !Relink(line->peer.slavePath, ctx.root + "/run/peer-" + name)) {
        std::fprintf(stderr, "nuva-run: cannot link %s: %s\n", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    return line;
}

void CloseLine(const Context& ctx, Line& line) {
    for (PtyEnd* e : {&line.program, &line.peer}) {
        if (e->master >= 0) ::close(e->master);
        if (e->slaveHold >= 0) ::close(e->slaveHold);
        e->master = e->slaveHold = -1;
    }
    ::unlink((ctx.root + "/dev/" + line.name).c_str());
    ::unlink((ctx.root + "/run/peer-" + line.name).c_str());
}

// Moves what fd has to read into dst, as much as dst has room for. Returns
// false when fd reports its end (a TCP client that went away).
bool Pull(int fd, std::string& dst) {
    char buf[4096];
    while (dst.size() < kPendingMax) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kPendingMax - dst.size()));
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR || errno == EIO;  // EIO: a pty slave being reopened
        dst.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Writes what it can of pending to fd (a pty master or a socket). false on
// a broken connection.
bool Push(int fd, std::string& pending, bool socket = false) {
    while (!pending.empty()) {
        const ssize_t n = socket ? ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, pending.data(), pending.size());
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR || (!socket && errno == EIO));
        pending.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// ---- the POS line on TCP ----------------------------------------------------------

// `up --pos-tcp [HOST:]PORT`: register software on another machine (or in a
// virtual machine with a network COM port) reaches the POS line as a raw
// byte stream. One client at a time: while it is connected the program's
// bytes go to it instead of the peer pseudo-terminal; both feed the program.
struct PosTcp {
    std::string line;     // the POS line served ("ttymxc3")
    std::string where;    // "127.0.0.1:9100" as bound
    int listenFd = -1;
    int client = -1;
    std::string pending;  // bytes from the program not yet sent to the client
};

std::string Endpoint(const sockaddr* sa) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Opens the listening socket; on failure says why and returns false.
bool ListenPosTcp(const std::string& spec, PosTcp& tcp) {
    std::string host, port;
    if (!nuvatool::SplitHostPort(spec, host, port)) {
        std::fprintf(stderr, "nuva-run up: --pos-tcp %s: give [HOST:]PORT, e.g. 127.0.0.1:9100\n", spec.c_str());
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        std::fprintf(stderr, "nuva-run up: --pos-tcp %s: %s\n", spec.c_str(), ::gai_strerror(rc));
        return false;
    }
    int err = 0;
    for (addrinfo* ai = res; ai && tcp.listenFd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        tcp.listenFd = fd;
    }
    ::freeaddrinfo(res);
    if (tcp.listenFd < 0) {
        if (err == EADDRINUSE)
            std::fprintf(stderr,
                         "nuva-run up: %s:%s is taken: another program listens on that port. "
                         "Stop it or choose another port: --pos-tcp %s:PORT\n",
                         host.c_str(), port.c_str(), host.c_str());
        else
            std::fprintf(stderr, "nuva-run up: cannot listen on %s:%s: %s\n", host.c_str(), port.c_str(),
                         std::strerror(err));
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(tcp.listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp.where = Endpoint(reinterpret_cast<sockaddr*>(&ss));
    return true;
}

// A new connection: the first is the client, the others are told no by
// being closed at once.
void AcceptPosTcp(PosTcp& tcp) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(tcp.listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const std::string who = Endpoint(reinterpret_cast<sockaddr*>(&ss));
        if (tcp.client >= 0) {
            std::printf("nuva-run: POS client %s refused: another client has the line (one at a time)\n", who.c_str());
            ::close(fd);
        } else {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            tcp.client = fd;
            tcp.pending.clear();
            std::printf("nuva-run: POS client %s connected to %s\n", who.c_str(), tcp.line.c_str());
        }
        std::fflush(stdout);
    }
}

void DropPosClient(PosTcp& tcp) {
    if (tcp.client < 0) return;
    ::close(tcp.client);
    tcp.client = -1;
    tcp.pending.clear();
    std::printf("nuva-run: POS client left %s\n", tcp.line.c_str());
    std::fflush(stdout);
}

// ---- processes ---------------------------------------------------------------------

// A 32-bit ARM executable (the unit's program from a cross build).
bool IsArmExecutable(const std::string& path) {
    unsigned char h[20] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    // ELF, 32-bit, little-endian, e_machine 40 (EM_ARM).
    return h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 1 && h[5] == 1 && h[18] == 40 &&
           h[19] == 0;
}

// How the unit's program is started: an ARM executable through the user-mode
// emulator named by NUVA_EMULATOR (the cross build's tests), else directly.
std::vector<std::string> ProgramCommand(const std::string& path) {
    const char* emulator = std::getenv("NUVA_EMULATOR");
    if (emulator && *emulator && IsArmExecutable(path)) return {emulator, path};
    return {path};
}

// Starts args[0] (a path; searched in PATH when search is set) with the
// environment plus extraEnv.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, bool search = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
        if (!replaced) envStore.emplace_back(*e);
    }
    for (const auto& x : extraEnv) envStore.push_back(x);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child starts with no blocked signals (this process blocks some
    // for its signalfd) and default handling.
    posix_spawnattr_t attr;
    nuvatool::InitChildSpawnAttr(&attr);
    pid_t pid = 0;
    int rc = (search ? ::posix_spawnp : ::posix_spawn)(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "nuva-run: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

// Serial lines of the unit: the card module (1), the download line (2) and
// both POS lines (3 = UART, 6 = USB-serial converter). Both POS lines exist
// so that a line type changed on the settings screen, which reopens the port
// in place, finds its device; the POS peer attaches to the configured one.
const char* const kLines[] = {"ttymxc1", "ttymxc2", "ttymxc3", "ttymxc6"};

// Peer tools that `up` starts beside the program when their binaries exist
// next to nuva-run: {binary, arguments}; "{root}" is replaced by the root.
struct PeerSpec {
    const char* binary;
    std::vector<std::string> args;
};
const PeerSpec kPeers[] = {
    {"nuva-mx", {"--device", "{root}/run/peer-ttymxc1", "--control", "{root}/run/nuva-mx.ctl", "--fw-out",
                 "{root}/run/rfm-firmware.bin"}},
};

int Up(Context& ctx, std::vector<std::string>& args) {
    const std::string& r = ctx.root;
    // --program PATH runs another executable in the program's place (a
    // debugger wrapper, or a stand-in in the supervisor's own tests).
    // --no-peers starts no peer tool, so that a test or a person can hold
    // every peer end of the relayed lines.
    std::string program = ctx.binDir + "/NUVA-2900P";
    // A cross build's tests run these tools from the native build and the
    // program of the build under test (NUVA_BUILD_DIR) through the emulator.
    const char* emulator = std::getenv("NUVA_EMULATOR");
    const char* buildDir = std::getenv("NUVA_BUILD_DIR");
    if (emulator && *emulator && buildDir && *buildDir) program = std::string(buildDir) + "/bin/NUVA-2900P";
    bool programGiven = false;
    bool withPeers = true;
    std::string tcpSpec, webSpec;
    // --board runs the armhf program on the emulated board instead
    // (board.h); --board-dir names the board made by make-board.sh.
    bool onBoard = false;
    std::string boardDir = ctx.binDir + "/../../board";
    // A newly installed program that has not confirmed itself (idle screen
    // with the POS link) this long after its start counts as a failed start.
    int trialSeconds = 120;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--board") {
            onBoard = true;
        } else if (args[i] == "--board-dir" && i + 1 < args.size()) {
            boardDir = Absolute(args[++i]);
            onBoard = true;
        } else if (args[i] == "--program" && i + 1 < args.size()) {
            program = Absolute(args[++i]);
            programGiven = true;
        } else if (args[i] == "--no-peers") {
            withPeers = false;
        } else if (args[i] == "--pos-tcp" && i + 1 < args.size()) {
            tcpSpec = args[++i];
        } else if (args[i] == "--web" && i + 1 < args.size()) {
            webSpec = args[++i];
        } else if (args[i] == "--trial-seconds" && i + 1 < args.size()) {
            trialSeconds = std::atoi(args[++i].c_str());
            if (trialSeconds < 1) trialSeconds = 1;
        } else {
            std::fprintf(stderr, "nuva-run up: unknown argument %s\n", args[i].c_str());
            return 2;
        }
    }
    const std::string pidFile = r + "/run/nuva-run.pid";
    const std::string programPidFile = r + "/run/program.pid";
    if (pid_t other = ReadPid(pidFile); other && other != ::getpid() && Alive(other)) {
        std::fprintf(stderr, "nuva-run: already running (pid %d) on %s\n", static_cast<int>(other), r.c_str());
        return 1;
    }
    PosTcp tcp;
    if (!tcpSpec.empty() && !ListenPosTcp(tcpSpec, tcp)) return 1;
    std::vector<std::string> none;
    if (!IsDir(r + "/kvlpro") && Prepare(ctx, none) != 0) return 1;
    if (tcp.listenFd >= 0) tcp.line = nuvatool::ConfiguredPosLine(r);
    MakeDirs(r + "/run");
    MakeDirs(r + "/dev");
    WriteText(pidFile, std::to_string(::getpid()) + "\n");

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    std::map<std::string, std::unique_ptr<Line>> lines;
    auto ensureLine = [&](const std::string& name) {
        if (lines.count(name)) return true;
        auto l = CreateLine(ctx, name);
        if (!l) return false;
        lines[name] = std::move(l);
        return true;
    };
    for (const char* name : kLines) {
        if (!ensureLine(name)) {
            for (auto& kv : lines) CloseLine(ctx, *kv.second);
            ::unlink(pidFile.c_str());
            return 1;
        }
    }
    // The web view's threads start here, after the signals are blocked, so
    // that SIGTERM and SIGINT keep coming to the signalfd.
    std::unique_ptr<nuvaweb::WebView> web;
    Line* webLine = nullptr;
    if (!webSpec.empty()) {
        web = std::make_unique<nuvaweb::WebView>();
        if (!web->Start(webSpec, r, ctx.binDir)) {
            for (auto& kv : lines) CloseLine(ctx, *kv.second);
            ::unlink(pidFile.c_str());
            return 1;
        }
        webLine = lines[nuvatool::ConfiguredPosLine(r)].get();
    }

    const std::vector<std::string> env = {"NUVA_ROOT=" + r};
    pid_t programPid = 0;
    std::map<pid_t, std::string> peers;  // pid -> binary
    bool stopping = false;
    int exitCode = 0;
    time_t stopAt = 0;

    // As the unit boots whatever program its installer put in /kvlpro, so
    // does `up`: the root's /kvlpro/NUVA-2900P when there is one (with the
    // libraries of its package first), else the build's program. Looked at
    // again at every start, so an update takes effect at the reboot after it.
    const std::string installed = r + "/kvlpro/NUVA-2900P";
    const std::string boardInitrd = r + "/run/board-initrd.cpio";
    if (onBoard) {
        WriteText(board::MarkerPath(r), boardDir + "\n");
        ::unlink(board::ConsolePath(r).c_str());
    }
    auto startBoard = [&] {
        if (!board::PackInitrd(boardDir, r, boardInitrd)) return false;
        const std::string armProgram = boardDir + "/program/NUVA-2900P";
        if (IsFile(armProgram)) {
            if (!CopyFile(armProgram, installed) || ::chmod(installed.c_str(), 0755) != 0) {
                std::fprintf(stderr, "nuva-run up --board: cannot put the program into %s\n", installed.c_str());
                return false;
            }
        } else {
            std::fprintf(stderr, "nuva-run up --board: no armhf program in %s (scripts/build.sh armhf, then "
                                 "scripts/board/make-board.sh); the board starts without one\n", armProgram.c_str());
        }
        programPid = Spawn(board::QemuArgs(boardDir, r, boardInitrd, lines["ttymxc3"]->program.slavePath,
                                           lines["ttymxc1"]->program.slavePath),
                           {}, true);
        if (programPid <= 0) return false;
        WriteText(programPidFile, std::to_string(programPid) + "\n");
        std::printf("nuva-run: the board boots (console: %s)\n", board::ConsolePath(r).c_str());
        std::fflush(stdout);
        return true;
    };
    const std::string programDir = r + "/kvlpro";
    time_t trialStartedAt = 0;  // start time of a program on trial, else 0
    auto startOnce = [&] {
        // On the board, the unit's start script keeps the install journal.
        if (onBoard) return startBoard();
        // The launcher's rule of the install journal: count a new program's
        // starts, and bring the previous program back after two that did
        // not confirm (or undo a swap cut short).
        std::string message;
        UPDATE_LauncherStep(programDir, true, &message);
        if (!message.empty()) std::printf("nuva-run: %s\n", message.c_str());
        std::fflush(stdout);
        trialStartedAt = UPDATE_TrialStarts(programDir) >= 0 ? std::time(nullptr) : 0;
        std::string run = program;
        std::vector<std::string> runEnv = env;
        if (!programGiven && ::access(installed.c_str(), X_OK) == 0) {
            run = installed;
            if (IsDir(r + "/kvlpro/lib")) runEnv.push_back("LD_LIBRARY_PATH=" + r + "/kvlpro/lib");
            std::printf("nuva-run: starting the installed program %s\n", run.c_str());
            std::fflush(stdout);
        }
        programPid = Spawn(ProgramCommand(run), runEnv);
        if (programPid <= 0) return false;
        WriteText(programPidFile, std::to_string(programPid) + "\n");
        return true;
    };
    // A new program that cannot even be started is a failed start of its
    // trial: the rule runs again until the previous program is back.
    auto startProgram = [&] {
        for (int i = 0; i <= UPDATE_TRIAL_STARTS; ++i) {
            if (startOnce()) return true;
            if (UPDATE_TrialStarts(programDir) < 0) return false;
            std::printf("nuva-run: the new program could not be started\n");
            std::fflush(stdout);
        }
        return false;
    };
    for (const auto& p : kPeers) {
        std::string bin = ctx.binDir + "/" + p.binary;
        if (!withPeers || !IsFile(bin)) continue;
        std::vector<std::string> args = {bin};
        for (std::string a : p.args) {
            size_t at = a.find("{root}");
            if (at != std::string::npos) a.replace(at, 6, r);
            args.push_back(a);
        }
        pid_t pid = Spawn(args, env);
        if (pid > 0) peers[pid] = p.binary;
    }
    if (!startProgram()) {
        exitCode = 1;
        stopping = true;
    }
    std::printf("nuva-run: up on %s (program pid %d)\n", r.c_str(), static_cast<int>(programPid));
    if (tcp.listenFd >= 0)
        std::printf("nuva-run: POS line %s served on tcp %s (one client at a time)\n", tcp.line.c_str(),
                    tcp.where.c_str());
    if (web) std::printf("nuva-run: the terminal in a web page: %s\n", web->Url().c_str());
    std::fflush(stdout);

    auto beginStop = [&] {
        // The board stops as the unit powers off: the program's own stop
        // sequence in the guest, then QEMU ends by itself.
        const bool boardStop = onBoard && programPid > 0 && !stopping && board::Control(r, "stop");
        if (!stopping) {
            stopping = true;
            stopAt = std::time(nullptr) + (onBoard ? 60 : 15);
        }
        if (programPid > 0 && !boardStop) ::kill(programPid, SIGTERM);
        for (const auto& pe : peers) ::kill(pe.first, SIGTERM);
    };
    if (stopping) beginStop();

    Line* tcpLine = tcp.listenFd >= 0 && lines.count(tcp.line) ? lines[tcp.line].get() : nullptr;
    // Where the program's bytes on a line go: to the TCP client while one
    // has the POS line, else to the peer pseudo-terminal.
    auto fromProgram = [&](Line* l) -> std::string& {
        return l == tcpLine && tcp.client >= 0 ? tcp.pending : l->peer.pending;
    };
    enum Kind { SIGNALS, PROGRAM, PEER, LISTEN, CLIENT, WEB };
    // Bytes moved towards the program on the web view's line: the page sees
    // the register's side of the traffic.
    auto toProgram = [&](Line* l, int fd) {
        const size_t before = l->program.pending.size();
        const bool open = Pull(fd, l->program.pending);
        WatchPos(*l, l->program.pending, before);
        if (web && l == webLine && l->program.pending.size() > before)
            web->RelayFromRegister(reinterpret_cast<const uint8_t*>(l->program.pending.data()) + before,
                                   l->program.pending.size() - before);
        return open;
    };
    while (!(stopping && programPid <= 0 && peers.empty())) {
        // A side is read only while its destination has room: a full
        // destination makes the writer wait instead of losing bytes.
        std::vector<pollfd> fds;
        std::vector<std::pair<Line*, Kind>> who;
        fds.push_back({sfd, POLLIN, 0});
        who.push_back({nullptr, SIGNALS});
        for (auto& kv : lines) {
            Line* l = kv.second.get();
            short ev = fromProgram(l).size() < kPendingMax ? POLLIN : 0;
            if (!l->program.pending.empty()) ev |= POLLOUT;
            fds.push_back({l->program.master, ev, 0});
            who.push_back({l, PROGRAM});
            ev = l->program.pending.size() < kPendingMax ? POLLIN : 0;
            if (!l->peer.pending.empty()) ev |= POLLOUT;
            fds.push_back({l->peer.master, ev, 0});
            who.push_back({l, PEER});
        }
        if (tcp.listenFd >= 0) {
            fds.push_back({tcp.listenFd, POLLIN, 0});
            who.push_back({nullptr, LISTEN});
        }
        if (tcp.client >= 0 && tcpLine) {
            short ev = tcpLine->program.pending.size() < kPendingMax ? POLLIN : 0;
            if (!tcp.pending.empty()) ev |= POLLOUT;
            fds.push_back({tcp.client, ev, 0});
            who.push_back({tcpLine, CLIENT});
        }
        if (web) {
            fds.push_back({web->WakeFd(), POLLIN, 0});
            who.push_back({webLine, WEB});
        }
        int timeout = stopping ? 200 : -1;
        if (!stopping && programPid > 0 && trialStartedAt) timeout = 1000;
        if (const int webMs = web ? web->RelayTimeoutMs() : -1; webMs >= 0 && (timeout < 0 || webMs < timeout))
            timeout = webMs;
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (!stopping && programPid > 0 && trialStartedAt && std::time(nullptr) - trialStartedAt >= trialSeconds) {
            if (UPDATE_TrialStarts(programDir) >= 0) {
                std::printf("nuva-run: the new program did not reach its idle screen in %d s; stopping it\n",
                            trialSeconds);
                std::fflush(stdout);
                ::kill(programPid, SIGKILL);
            }
            trialStartedAt = 0;
        }
        if (stopping && std::time(nullptr) > stopAt) {
            // Something ignores SIGTERM: end it.
            if (programPid > 0) ::kill(programPid, SIGKILL);
            for (const auto& pe : peers) ::kill(pe.first, SIGKILL);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            Line* l = who[i].first;
            const short re = fds[i].revents;
            switch (who[i].second) {
                case PROGRAM: {
                    std::string& out = fromProgram(l);
                    if ((re & POLLIN) && web && l == webLine) {
                        // The answer to the page's own frame goes to the page only.
                        std::string got;
                        Pull(l->program.master, got);
                        if (!got.empty() &&
                            !web->RelayFromUnit(reinterpret_cast<const uint8_t*>(got.data()), got.size()))
                            out += got;
                    } else if (re & POLLIN) {
                        Pull(l->program.master, out);
                    }
                    if (&out == &tcp.pending) {
                        if (!Push(tcp.client, tcp.pending, true)) DropPosClient(tcp);
                    } else {
                        Push(l->peer.master, out);
                    }
                    if (re & POLLOUT) Push(l->program.master, l->program.pending);
                    break;
                }
                case PEER:
                    if (re & POLLIN) {
                        toProgram(l, l->peer.master);
                        Push(l->program.master, l->program.pending);
                    }
                    if (re & POLLOUT) Push(l->peer.master, l->peer.pending);
                    break;
                case LISTEN:
                    if (re & POLLIN) AcceptPosTcp(tcp);
                    break;
                case CLIENT:
                    if (tcp.client < 0) break;  // left during this turn
                    if ((re & POLLOUT) && !Push(tcp.client, tcp.pending, true)) {
                        DropPosClient(tcp);
                        break;
                    }
                    if (re & (POLLIN | POLLHUP | POLLERR)) {
                        const bool open = toProgram(l, tcp.client);
                        Push(l->program.master, l->program.pending);
                        if (!open || (re & POLLERR)) DropPosClient(tcp);
                    }
                    break;
                case WEB:
                    if (re & POLLIN) web->RelayWake();
                    break;
                case SIGNALS:
                    break;
            }
        }
        if (web) {
            web->RelayTimer();
            // A line typed on the page goes out when the register leaves the line free.
            if (const std::string b = web->RelayTakeForUnit(); !b.empty() && webLine) {
                const size_t before = webLine->program.pending.size();
                webLine->program.pending += b;
                WatchPos(*webLine, webLine->program.pending, before);
                Push(webLine->program.master, webLine->program.pending);
            }
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) beginStop();
            }
            // Only the children started here are collected: the web view
            // waits for its own.
            std::vector<pid_t> ours;
            if (programPid > 0) ours.push_back(programPid);
            for (const auto& pe : peers) ours.push_back(pe.first);
            int status = 0;
            for (const pid_t child : ours) {
                const pid_t pid = ::waitpid(child, &status, WNOHANG);
                if (pid <= 0) continue;
                if (pid == programPid) {
                    programPid = 0;
                    ::unlink(programPidFile.c_str());
                    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    if (onBoard && !stopping) {
                        std::printf("nuva-run: the board stopped (QEMU status %d; its console: %s)\n", code,
                                    board::ConsolePath(r).c_str());
                        exitCode = code;
                        beginStop();
                    } else if (!stopping && (code == 75 || UPDATE_TrialStarts(programDir) >= 0)) {
                        if (code == 75)
                            std::printf("nuva-run: the unit reboots\n");
                        else
                            std::printf("nuva-run: the new program ended with status %d before its idle screen; "
                                        "the unit restarts\n",
                                        code);
                        std::fflush(stdout);
                        if (!startProgram()) {
                            exitCode = 1;
                            beginStop();
                        }
                    } else {
                        if (!stopping) {
                            std::printf("nuva-run: program ended with status %d\n", code);
                            exitCode = code;
                        }
                        beginStop();
                    }
                } else if (peers.count(pid)) {
                    if (!stopping)
                        std::fprintf(stderr, "nuva-run: %s ended\n", peers[pid].c_str());
                    peers.erase(pid);
                }
            }
        }
    }
    if (web) web->Stop();
    for (auto& kv : lines) CloseLine(ctx, *kv.second);
    DropPosClient(tcp);
    if (tcp.listenFd >= 0) ::close(tcp.listenFd);
    ::unlink(pidFile.c_str());
    if (onBoard) {
        ::unlink(board::MarkerPath(r).c_str());
        ::unlink(boardInitrd.c_str());
    }
    ::close(sfd);
    std::printf("nuva-run: down\n");
    return exitCode;
}

// ---- down --------------------------------------------------------------------------

int Down(Context& ctx, std::vector<std::string>&) {
    const std::string pidFile = ctx.root + "/run/nuva-run.pid";
    pid_t pid = ReadPid(pidFile);
    if (!pid || !Alive(pid)) {
        std::printf("nuva-run: not running on %s\n", ctx.root.c_str());
        ::unlink(pidFile.c_str());
        return 0;
    }
    ::kill(pid, SIGTERM);
    // The board runs the program's stop sequence on an emulated CPU first.
    const int waits = board::Running(ctx.root) ? 1800 : 400;  // up to 90 s, else 20 s
    for (int i = 0; i < waits && Alive(pid); ++i) ::usleep(50 * 1000);
    if (Alive(pid)) {
        std::fprintf(stderr, "nuva-run: pid %d did not stop\n", static_cast<int>(pid));
        return 1;
    }
    std::printf("nuva-run: stopped\n");
    return 0;
}

// A keyed unit in one step: the unit runs once under `up`, and `nuva-pos rki`
// gives it the host public key of the root's own key host (root/keyhost,
// made on first use), which makes it restart, and injects the initial key of
// KSN under BDK. A root whose unit holds a key already is left as it is.
int PrepareKeys(Context& ctx, const std::string& bdk, const std::string& ksn) {
    const std::string& r = ctx.root;
    if (IsFile(r + "/kvlpro/ORva/Vnq_fkt.txt")) {
        std::printf("nuva-run: the unit in %s holds a key already\n", r.c_str());
        return 0;
    }
    MakeDirs(r + "/run");
    // A unit already running on the root is keyed as it runs (and left running).
    const pid_t running = ReadPid(r + "/run/nuva-run.pid");
    const bool ownUp = !(running && Alive(running));
    const std::string self = ctx.binDir + "/nuva-run";
    const pid_t up = ownUp ? Spawn({self, "up", "--root", r}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "DISPLAY="}) : 0;
    if (ownUp && up <= 0) return 1;
    const std::string line = r + "/run/peer-" + nuvatool::ConfiguredPosLine(r);
    for (int i = 0; i < 600 && !IsFile(r + "/run/program.pid"); ++i) ::usleep(50 * 1000);
    for (int i = 0; i < 600 && ::access(line.c_str(), F_OK) != 0; ++i) ::usleep(50 * 1000);
    // The injection starts once the unit answers a link test: a unit still
    // starting (a busy machine) would miss the first request.
    for (int i = 0; i < 60; ++i) {
        const pid_t probe = Spawn({ctx.binDir + "/nuva-pos", "--device", line, "-e", "timeout 500", "-e", "crc 40",
                                   "-e", "expect crc 40 00"},
                                  {});
        int pst = 0;
        if (probe > 0 && ::waitpid(probe, &pst, 0) == probe && WIFEXITED(pst) && WEXITSTATUS(pst) == 0) break;
        ::usleep(500 * 1000);
    }
    const pid_t rki = Spawn({ctx.binDir + "/nuva-pos", "--device", line, "rki", "--keyhost-dir", r + "/keyhost", "--bdk",
                             bdk, "--ksn", ksn},
                            {});
    int st = 0;
    const bool injected = rki > 0 && ::waitpid(rki, &st, 0) == rki && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (ownUp) {
        std::vector<std::string> none;
        Down(ctx, none);
        ::waitpid(up, &st, 0);
    }
    if (!injected) {
        std::fprintf(stderr, "nuva-run prepare --keys: the key injection failed\n");
        return 1;
    }
    std::printf("nuva-run: key injected (KSN %s; the host's keys in %s/keyhost)\n", ksn.c_str(), r.c_str());
    return 0;
}

// ---- screen channels (shot, touch) -------------------------------------------------

std::string AskProgram(const Context& ctx, const std::string& request) {
    return nuvatool::AskUnit(ctx.root, request);
}

int Shot(Context& ctx, std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: nuva-run shot FILE\n");
        return 2;
    }
    const std::string target = Absolute(args[0]);
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return target.size() > n && strcasecmp(target.c_str() + target.size() - n, ext) == 0;
    };
    const bool bmp = endsWith(".bmp");
    // The picture's format follows the name; other names would get bytes
    // that do not match them.
    if (!bmp && !endsWith(".png")) {
        std::fprintf(stderr, "nuva-run shot: %s: the screen is written as PNG (name.png) or BMP (name.bmp)\n",
                     args[0].c_str());
        return 2;
    }
    // The program writes under run/ only; the picture is moved to FILE here.
    const std::string name = "shot-" + std::to_string(::getpid()) + (bmp ? ".bmp" : ".png");
    const std::string answer = AskProgram(ctx, "shot " + name);
    if (answer.rfind("ok ", 0) != 0) {
        std::fprintf(stderr, "nuva-run shot: %s\n", answer.empty() ? "the program does not answer (is it up?)" : answer.c_str());
        return 1;
    }
    const std::string made = answer.substr(3);
    if (::rename(made.c_str(), target.c_str()) != 0) {
        const bool copied = CopyFile(made, target);
        ::unlink(made.c_str());
        if (!copied) {
            std::fprintf(stderr, "nuva-run shot: cannot write %s\n", target.c_str());
            return 1;
        }
    }
    return 0;
}

// `touch raw X Y [PRESSURE]`: raw panel samples for the touch calibration
// and the safe-mode check, which read the panel below the screen's
// coordinates. Without PRESSURE a whole touch (three samples pressed, one
// lifted); with it exactly one sample.
int TouchRaw(Context& ctx, std::vector<std::string>& args) {
    auto number = [](const std::string& s, long lo, long hi, long* out) {
        char* end = nullptr;
        long v = std::strtol(s.c_str(), &end, 10);
        if (s.empty() || *end || v < lo || v > hi) return false;
        *out = v;
        return true;
    };
    long x = 0, y = 0, p = -1;
    if ((args.size() != 3 && args.size() != 4) || !number(args[1], -100000, 100000, &x) ||
        !number(args[2], -100000, 100000, &y) || (args.size() == 4 && !number(args[3], 0, 65535, &p))) {
        std::fprintf(stderr, "usage: nuva-run touch raw X Y [PRESSURE]\n");
        return 2;
    }
    const std::string fifo = ctx.root + "/dev/input/event1";
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-run touch raw: %s: %s\n", fifo.c_str(),
                     errno == ENXIO ? "the unit is not reading the panel (no calibration running)" : std::strerror(errno));
        return 1;
    }
    std::string text;
    auto sample = [&text, x, y](long pressure) {
        text += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(pressure) + "\n";
    };
    if (p >= 0) {
        sample(p);
    } else {
        for (int i = 0; i < 3; ++i) sample(255);
        sample(0);
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) std::fprintf(stderr, "nuva-run touch raw: write failed\n");
    return ok ? 0 : 1;
}

int Touch(Context& ctx, std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "raw") return TouchRaw(ctx, args);
    const bool stroke = !args.empty() && args[0] == "stroke";
    // A stroke is X Y pairs: press at the first, a move to each further one,
    // release at the last.
    const bool shapeOk = stroke ? (args.size() >= 3 && args.size() % 2 == 1)
                                : (args.size() == 3 && (args[0] == "press" || args[0] == "move" || args[0] == "release"));
    if (!shapeOk) {
        std::fprintf(stderr, "usage: nuva-run touch press|move|release X Y\n"
                             "       nuva-run touch stroke X1 Y1 [X2 Y2 ...]\n");
        return 2;
    }
    // The unit's screen is 480 x 272 pixels (the same when turned upside down).
    constexpr int kScreenW = 480, kScreenH = 272;
    auto coordinate = [](const std::string& t, int& v) {
        if (t.empty() || t.size() > 6 || t.find_first_not_of("-0123456789") != std::string::npos) return false;
        v = std::atoi(t.c_str());
        return true;
    };
    std::vector<std::pair<int, int>> points;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        int x = 0, y = 0;
        if (!coordinate(args[i], x) || !coordinate(args[i + 1], y)) {
            std::fprintf(stderr, "nuva-run touch: X and Y are whole numbers of pixels\n");
            return 2;
        }
        if (x < 0 || y < 0 || x >= kScreenW || y >= kScreenH) {
            std::fprintf(stderr, "nuva-run touch: %d, %d is outside the screen, which is %d x %d (x 0..%d, y 0..%d)\n", x,
                         y, kScreenW, kScreenH, kScreenW - 1, kScreenH - 1);
            return 2;
        }
        points.emplace_back(x, y);
    }
    std::vector<std::pair<std::string, std::pair<int, int>>> events;
    if (!stroke) {
        events.push_back({args[0], points[0]});
    } else {
        events.push_back({"press", points.front()});
        for (size_t i = 1; i < points.size(); ++i) events.push_back({"move", points[i]});
        events.push_back({"release", points.back()});
    }
    for (const auto& [what, p] : events) {
        const std::string answer =
            AskProgram(ctx, "touch " + what + " " + std::to_string(p.first) + " " + std::to_string(p.second));
        if (answer != "ok") {
            std::fprintf(stderr, "nuva-run touch: %s\n",
                         answer.empty() ? "the program does not answer (is it up?)" : answer.c_str());
            return 1;
        }
    }
    return 0;
}

// ---- pos ---------------------------------------------------------------------------

// Runs nuva-pos on the peer end of the POS line of the running unit; the
// arguments go to nuva-pos unchanged.
int Pos(Context& ctx, std::vector<std::string>& args) {
    const std::string tool = ctx.binDir + "/nuva-pos";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    argv.push_back(const_cast<char*>("--root"));
    argv.push_back(const_cast<char*>(ctx.root.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    std::fprintf(stderr, "nuva-run pos: cannot start %s: %s\n", tool.c_str(), std::strerror(errno));
    return 1;
}

// Hands the unit's download line to the distribution's XMODEM sender `sx`
// (lrzsz), as a person with a terminal program does on the unit: the peer
// end of the relayed line becomes sx's standard input and output. Line 2 is
// the download screen's port button 2 (ttymxc2), line 3 its button 1 (the POS
// line ttymxc3).
int Sx(Context& ctx, std::vector<std::string>& args) {
    std::string line = "2";
    bool oneK = false;
    std::string file;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--line" && i + 1 < args.size()) line = args[++i];
        else if (args[i] == "--1k") oneK = true;
        else if (file.empty() && !args[i].empty() && args[i][0] != '-') file = args[i];
        else {
            std::fprintf(stderr, "usage: nuva-run sx [--line 2|3] [--1k] FILE\n");
            return 2;
        }
    }
    if (file.empty() || (line != "2" && line != "3")) {
        std::fprintf(stderr, "usage: nuva-run sx [--line 2|3] [--1k] FILE\n");
        return 2;
    }
    const std::string peer = ctx.root + "/run/peer-ttymxc" + line;
    const int fd = ::open(peer.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-run sx: %s: %s (is `nuva-run up` running?)\n", peer.c_str(), std::strerror(errno));
        return 1;
    }
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    tcflush(fd, TCIFLUSH);
    if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0) return 1;
    std::vector<const char*> argv = {"sx"};
    if (oneK) argv.push_back("-k");
    argv.push_back("--");
    argv.push_back(file.c_str());
    argv.push_back(nullptr);
    ::execvp("sx", const_cast<char* const*>(argv.data()));
    std::fprintf(stderr, "nuva-run sx: cannot start sx (package lrzsz): %s\n", std::strerror(errno));
    return 1;
}

// Hands one script line to the running card-module simulator through its
// control pipe ("set card rf", "notice AF", "key 12", ...).
int Mx(Context& ctx, std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: nuva-run mx LINE...   (nuva-mx --help lists the lines)\n");
        return 2;
    }
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    // A bad line is refused here, where the caller sees it, instead of in
    // the simulator's log.
    if (std::string err = nuvamx::CheckScriptLine(line); !err.empty()) {
        std::fprintf(stderr, "nuva-run mx: %s: %s (nuva-mx --help lists the lines)\n", line.c_str(), err.c_str());
        return 2;
    }
    if (const std::string err = nuvatool::SendToModule(ctx.root, line); !err.empty()) {
        std::fprintf(stderr, "nuva-run mx: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// ---- board figures ------------------------------------------------------------------

// `stats`: the running board measures itself from /proc (boot time, the
// program's resident size, idle CPU share over 10 s) and writes a
// "board-stats:" line on its console; that line is printed here.
int Stats(Context& ctx, std::vector<std::string>&) {
    if (!board::Running(ctx.root)) {
        std::fprintf(stderr, "nuva-run stats: no board runs on %s (nuva-run up --board)\n", ctx.root.c_str());
        return 1;
    }
    const std::string log = board::ConsolePath(ctx.root);
    const size_t seen = ReadText(log).size();
    if (!board::Control(ctx.root, "stats")) {
        std::fprintf(stderr, "nuva-run stats: the board's control console does not answer\n");
        return 1;
    }
    for (int i = 0; i < 600; ++i) {  // up to 60 s (the measurement itself takes 10 s)
        const std::string text = ReadText(log);
        const size_t at = text.size() > seen ? text.find("board-stats:", seen) : std::string::npos;
        const size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            std::printf("%s\n", text.substr(at, end - at).c_str());
            return 0;
        }
        ::usleep(100 * 1000);
    }
    std::fprintf(stderr, "nuva-run stats: no figures on the board's console %s\n", log.c_str());
    return 1;
}

// ---- command table -----------------------------------------------------------------

struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(Context&, std::vector<std::string>&);
};

const Subcommand kCommands[] = {
    {"prepare", "prepare [--sn [NUMBER]] make the root: folders, font, skin and sounds, CONFIG.TXT,\n"
                "                           secrets, a development package-signing key pair in\n"
                "                           ROOT/keyhost whose public key the unit trusts; --sn: SN.TXT with product number NUMBER (default\n"
                "                           HOST000001); such a unit waits for its public key at start;\n"
                "                           --keys [--bdk BDK] [--ksn KSN]: also a keyed unit (host key\n"
                "                           pair in ROOT/keyhost, remote key injection; default: the\n"
                "                           ANSI X9.24-1 example BDK and KSN); --ads: the sample\n"
                "                           advertisements in kvlpro/AD and ADWAIT 1 when it was 0", Prepare},
    {"up", "up [--pos-tcp [HOST:]PORT] [--web [HOST:]PORT] [--program PATH] [--no-peers]\n"
           "   [--trial-seconds N] [--board [--board-dir DIR]]\n"
           "                           run the program and its peers until Ctrl-C or `down`;\n"
           "                           --pos-tcp also serves the POS line to one TCP client;\n"
           "                           --web serves the terminal as a web page: live screen,\n"
           "                           touches, POS transcript and input, card-module controls\n"
           "                           (HOST defaults to 127.0.0.1); a newly installed program\n"
           "                           that has not reached its idle screen in N s (120) counts\n"
           "                           as a failed start (two: the previous program comes back);\n"
           "                           --board: the armhf program on the emulated ARM board\n"
           "                           (qemu-system-arm, made by scripts/board/make-board.sh into\n"
           "                           build/board), console in ROOT/run/board-console.log", Up},
    {"down", "down                    stop what `up` started", Down},
    {"shot", "shot FILE.png|FILE.bmp  the running unit's screen as a picture", Shot},
    {"touch", "touch press|move|release X Y   a finger on the 480 x 272 screen\n"
              "                           touch stroke X1 Y1 X2 Y2 ...  press, moves, release (a signature)\n"
              "  nuva-run touch raw X Y [PRESSURE]  raw panel samples for the touch calibration (pressure 255:\n"
              "                           finger down, 0: lifted; without it one whole touch)", Touch},
    {"pos", "pos [ARGS...]           nuva-pos on the running unit's POS line (nuva-pos --help)", Pos},
    {"mx", "mx LINE...              a script line for the running card module (nuva-mx --help)", Mx},
    {"stats", "stats                   the running board's figures from its /proc: boot time,\n"
              "                           the program's resident size, idle CPU share (10 s)", Stats},
    {"sx", "sx [--line 2|3] [--1k] FILE   send FILE over XMODEM on the unit's download line with\n"
           "                           lrzsz's sx (the download screen's port button 2, or 1 for line 3)", Sx},
};

int Usage(FILE* to, int status) {
    std::fprintf(to, "usage: nuva-run COMMAND [--root DIR] [ARGS]\n");
    for (const auto& c : kCommands) std::fprintf(to, "  nuva-run %s\n", c.usage);
    std::fprintf(to,
                 "The root (the folder that stands for / of the unit) is --root DIR, else $NUVA_ROOT,\n"
                 "else the build's own root (%s).\n"
                 "Examples:\n"
                 "  nuva-run up                          # Ctrl-C stops it\n"
                 "  nuva-run up --pos-tcp 127.0.0.1:9100  # register software connects there\n"
                 "  nuva-run up --web 8480               # then open http://127.0.0.1:8480/\n"
                 "  nuva-run pos -e 'crc 40' -e 'expect crc 40 00'\n"
                 "  nuva-run pos examples/link-test.pos\n"
                 "  nuva-run mx set card stripe\n"
                 "  nuva-run shot screen.png\n"
                 "  nuva-run touch press 240 136; nuva-run touch release 240 136\n"
                 "  nuva-run prepare --root /tmp/unit2 --sn SHOP000042\n",
                 nuvatool::FindRoot("", nuvatool::ExeDir()).c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(stderr, 2);
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") return Usage(stdout, 0);
    Context ctx;
    ctx.binDir = nuvatool::ExeDir();
    std::vector<std::string> args;
    std::string root;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
        } else {
            args.push_back(a);
        }
    }
    ctx.root = nuvatool::FindRoot(root, ctx.binDir);
    for (const auto& c : kCommands) {
        if (cmd != c.name) continue;
        // "--help" after a command (other than pos, whose arguments are
        // nuva-pos's) shows the usage.
        if (cmd != "pos" && !args.empty() && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
        return c.run(ctx, args);
    }
    std::fprintf(stderr, "nuva-run: unknown command %s\n", cmd.c_str());
    return Usage(stderr, 2);
}
