// nuva-run: the host-mode front end that people and tests use.
//
//   nuva-run prepare [--root DIR]   make a root folder that stands for / of the unit
//   nuva-run up [--root DIR]        run the program (and its peers) until stopped
//                                   (--program PATH runs PATH in its place,
//                                    --no-peers starts no peer tool)
//   nuva-run down [--root DIR]      stop what `up` started
//   nuva-run shot FILE              the running unit's screen as a PNG (or .bmp) file
//   nuva-run touch press|move|release X Y   a finger on the running unit's screen
//
// The root is --root, else $NUVA_ROOT, else <build dir>/root (found from this
// executable's own location, <build dir>/bin/nuva-run).
//
// `up` gives every serial line of the unit (ttymxc1, 2, 3 and 6) a pair of
// pseudo-terminals and
// relays the bytes between the two masters with poll(), without added delay:
// the program opens $ROOT/dev/ttymxcN, a peer tool opens $ROOT/run/peer-ttymxcN.
// It starts the program with NUVA_ROOT set, starts it again when it exits
// with status 75 (a reboot of the unit), and on SIGTERM/SIGINT forwards
// SIGTERM to the program and its peers and waits for them. While nothing
// moves it sleeps in poll() without a timeout, so it costs no CPU.
//
// Subcommands are rows of kCommands at the end of this file: add a function
// and a row.
#include <dirent.h>
#include <fcntl.h>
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

extern char** environ;

namespace {

// ---- context and small helpers ---------------------------------------------------

struct Context {
    std::string root;    // the folder that stands for / of the unit
    std::string binDir;  // the folder of this executable (program and peers live here)
};

std::string ExeDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string DefaultRoot(const std::string& binDir) {
    size_t slash = binDir.find_last_of('/');
    std::string build = slash == std::string::npos ? "." : binDir.substr(0, slash);
    return build + "/root";
}

std::string Absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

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
// the same file). Mode 0600; an existing file is kept.
void SeedProgramSecrets(const std::string& r) {
    const std::string path = r + "/kvlpro/ORva/program.conf";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char kText[] =
        "# Keys and service codes of this unit (factory values, made by nuva-run prepare)\n"
        "SIGN_MASTER_KEY=E5D1B7306A4FC829\n"
        "PINPAD_MASTER_KEY=QH3TZW8KRB5XVD2P\n"
        "CASHIC_PIN_MASK=0000000000000000\n"
        "SERVICE_CODE_VERSION=5913\n"
        "SERVICE_CODE_QUIT=62057\n"
        "SERVICE_CODE_SETTINGS=481526\n"
        "SERVICE_CODE_FACTORY=9340\n"
        "SERVICE_CODE_SN_DOWNLOAD=3062\n"
        "SERVICE_CODE_SAM_INIT=7051\n"
        "SERVICE_CODE_ERASE=2094\n";
    bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        std::fprintf(stderr, "nuva-run: cannot write %s\n", path.c_str());
    }
}

int Prepare(Context& ctx, std::vector<std::string>&) {
    const std::string& r = ctx.root;
    for (const char* f : kFolders) {
        if (!MakeDirs(r + f)) {
            std::fprintf(stderr, "nuva-run: cannot create %s%s: %s\n", r.c_str(), f, std::strerror(errno));
            return 1;
        }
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
    SeedDukptSettings(r);
    SeedProgramSecrets(r);
    std::printf("nuva-run: root prepared in %s\n", r.c_str());
    return 0;
}

// ---- serial line relay -------------------------------------------------------------

struct PtyEnd {
    int master = -1;
    int slaveHold = -1;  // our own open slave: keeps the line up while nobody else has it
    std::string slavePath;
    std::string pending;  // bytes read from the other side, not yet written here
};

struct Line {
    std::string name;  // "ttymxc3"
    PtyEnd program;    // $ROOT/dev/ttymxcN
    PtyEnd peer;       // $ROOT/run/peer-ttymxcN
};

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

// Moves what src's master has to read into dst's pending bytes.
void Pull(PtyEnd& src, PtyEnd& dst) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(src.master, buf, sizeof buf);
        if (n <= 0) return;  // EAGAIN, or EIO while the slave side is being reopened
        size_t room = kPendingMax - std::min(kPendingMax, dst.pending.size());
        dst.pending.append(buf, std::min(room, static_cast<size_t>(n)));
    }
}

void Push(PtyEnd& dst) {
    while (!dst.pending.empty()) {
        ssize_t n = ::write(dst.master, dst.pending.data(), dst.pending.size());
        if (n <= 0) return;
        dst.pending.erase(0, static_cast<size_t>(n));
    }
}

// ---- processes ---------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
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

    // The child starts with no blocked signals and default SIGTERM/SIGINT
    // handling (this process blocks them for its signalfd).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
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
    {"nuva-mx", {"--device", "{root}/run/peer-ttymxc1", "--control", "{root}/run/nuva-mx.ctl"}},
};

int Up(Context& ctx, std::vector<std::string>& args) {
    const std::string& r = ctx.root;
    // --program PATH runs another executable in the program's place (a
    // debugger wrapper, or a stand-in in the supervisor's own tests).
    // --no-peers starts no peer tool, so that a test or a person can hold
    // every peer end of the relayed lines.
    std::string program = ctx.binDir + "/NUVA-2900P";
    bool withPeers = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--program" && i + 1 < args.size()) {
            program = Absolute(args[++i]);
        } else if (args[i] == "--no-peers") {
            withPeers = false;
        } else {
            std::fprintf(stderr, "nuva-run up: unknown argument %s\n", args[i].c_str());
            return 2;
        }
    }
    std::vector<std::string> none;
    if (!IsDir(r + "/kvlpro") && Prepare(ctx, none) != 0) return 1;
    MakeDirs(r + "/run");
    MakeDirs(r + "/dev");
    const std::string pidFile = r + "/run/nuva-run.pid";
    const std::string programPidFile = r + "/run/program.pid";
    if (pid_t other = ReadPid(pidFile); other && other != ::getpid() && Alive(other)) {
        std::fprintf(stderr, "nuva-run: already running (pid %d) on %s\n", static_cast<int>(other), r.c_str());
        return 1;
    }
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

    const std::vector<std::string> env = {"NUVA_ROOT=" + r};
    pid_t programPid = 0;
    std::map<pid_t, std::string> peers;  // pid -> binary
    bool stopping = false;
    int exitCode = 0;
    time_t stopAt = 0;

    auto startProgram = [&] {
        programPid = Spawn({program}, env);
        if (programPid <= 0) return false;
        WriteText(programPidFile, std::to_string(programPid) + "\n");
        return true;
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
    std::fflush(stdout);

    auto beginStop = [&] {
        if (!stopping) {
            stopping = true;
            stopAt = std::time(nullptr) + 15;
        }
        if (programPid > 0) ::kill(programPid, SIGTERM);
        for (const auto& pe : peers) ::kill(pe.first, SIGTERM);
    };
    if (stopping) beginStop();

    while (!(stopping && programPid <= 0 && peers.empty())) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Line*, int>> who;  // line and side (0 program, 1 peer)
        fds.push_back({sfd, POLLIN, 0});
        who.push_back({nullptr, 0});
        for (auto& kv : lines) {
            Line* l = kv.second.get();
            PtyEnd* ends[2] = {&l->program, &l->peer};
            for (int side = 0; side < 2; ++side) {
                short ev = POLLIN;
                if (!ends[side]->pending.empty()) ev |= POLLOUT;
                fds.push_back({ends[side]->master, ev, 0});
                who.push_back({l, side});
            }
        }
        int timeout = stopping ? 200 : -1;
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (stopping && std::time(nullptr) > stopAt) {
            // Something ignores SIGTERM: end it.
            if (programPid > 0) ::kill(programPid, SIGKILL);
            for (const auto& pe : peers) ::kill(pe.first, SIGKILL);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            Line* l = who[i].first;
            PtyEnd& self = who[i].second == 0 ? l->program : l->peer;
            PtyEnd& other = who[i].second == 0 ? l->peer : l->program;
            if (fds[i].revents & POLLIN) {
                Pull(self, other);
                Push(other);
            }
            if (fds[i].revents & POLLOUT) Push(self);
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) beginStop();
            }
            int status = 0;
            pid_t pid;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == programPid) {
                    programPid = 0;
                    ::unlink(programPidFile.c_str());
                    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    if (!stopping && code == 75) {
                        std::printf("nuva-run: the unit reboots\n");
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
    for (auto& kv : lines) CloseLine(ctx, *kv.second);
    ::unlink(pidFile.c_str());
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
    for (int i = 0; i < 400 && Alive(pid); ++i) ::usleep(50 * 1000);  // up to 20 s
    if (Alive(pid)) {
        std::fprintf(stderr, "nuva-run: pid %d did not stop\n", static_cast<int>(pid));
        return 1;
    }
    std::printf("nuva-run: stopped\n");
    return 0;
}

// ---- screen channels (shot, touch) -------------------------------------------------

// Sends one request line to the running program's control socket
// ($ROOT/run/ui.sock, host mode only) and returns its answer line ("" when
// nothing answers).
std::string AskProgram(const Context& ctx, const std::string& request) {
    const std::string path = ctx.root + "/run/ui.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "err socket path too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = request + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
}

int Shot(Context& ctx, std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: nuva-run shot FILE\n");
        return 2;
    }
    const std::string target = Absolute(args[0]);
    const bool bmp = target.size() > 4 && strcasecmp(target.c_str() + target.size() - 4, ".bmp") == 0;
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
    if (args.size() != 3 || (args[0] != "press" && args[0] != "move" && args[0] != "release")) {
        std::fprintf(stderr, "usage: nuva-run touch press|move|release X Y\n");
        return 2;
    }
    const std::string answer = AskProgram(ctx, "touch " + args[0] + " " + args[1] + " " + args[2]);
    if (answer != "ok") {
        std::fprintf(stderr, "nuva-run touch: %s\n", answer.empty() ? "the program does not answer (is it up?)" : answer.c_str());
        return 1;
    }
    return 0;
}

// ---- pos ---------------------------------------------------------------------------

// The POS line the program uses: ttymxc6 when USBTYPE in CONFIG.TXT is not 0,
// else ttymxc3 (also before the first start, when there is no CONFIG.TXT).
std::string ConfiguredPosLine(const std::string& root) {
    std::ifstream in(root + "/kvlpro/CONFIG.TXT");
    std::string line;
    while (std::getline(in, line)) {
        size_t k = line.find_first_not_of(" \t");
        if (k == std::string::npos) break;  // an empty line ends the file for the reader
        if (strncasecmp(line.c_str() + k, "USBTYPE", 7) != 0) continue;
        size_t eq = line.find('=', k);
        if (eq == std::string::npos) continue;
        return std::atoi(line.c_str() + eq + 1) != 0 ? "ttymxc6" : "ttymxc3";
    }
    return "ttymxc3";
}

// Runs nuva-pos on the peer end of the POS line of the running unit; the
// arguments go to nuva-pos unchanged.
int Pos(Context& ctx, std::vector<std::string>& args) {
    const std::string tool = ctx.binDir + "/nuva-pos";
    const std::string device = ctx.root + "/run/peer-" + ConfiguredPosLine(ctx.root);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    argv.push_back(const_cast<char*>("--device"));
    argv.push_back(const_cast<char*>(device.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    std::fprintf(stderr, "nuva-run pos: cannot start %s: %s\n", tool.c_str(), std::strerror(errno));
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
    line += "\n";
    const std::string control = ctx.root + "/run/nuva-mx.ctl";
    int fd = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuva-run mx: no card module running on %s (%s)\n", ctx.root.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

// ---- command table -----------------------------------------------------------------

struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(Context&, std::vector<std::string>&);
};

const Subcommand kCommands[] = {
    {"prepare", "prepare [--root DIR]     make the root (folders, font, generated files)", Prepare},
    {"up", "up [--root DIR] [--program PATH] [--no-peers]  run the program and its peers until stopped", Up},
    {"down", "down [--root DIR]        stop what `up` started", Down},
    {"shot", "shot [--root DIR] FILE   the running unit's screen as a PNG (.bmp: BMP)", Shot},
    {"touch", "touch [--root DIR] press|move|release X Y   a finger on the running unit's screen\n"
              "  touch [--root DIR] raw X Y [PRESSURE]          raw panel samples (touch calibration)", Touch},
    {"pos", "pos [--root DIR] ARGS... the POS simulator (nuva-pos) on the unit's POS line", Pos},
    {"mx", "mx [--root DIR] LINE...  a script line for the running card module (nuva-mx)", Mx},
};

int Usage() {
    std::fprintf(stderr, "usage: nuva-run COMMAND [ARGS]\n");
    for (const auto& c : kCommands) std::fprintf(stderr, "  nuva-run %s\n", c.usage);
    std::fprintf(stderr, "The root is --root, else $NUVA_ROOT, else <build dir>/root.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    Context ctx;
    ctx.binDir = ExeDir();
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
    if (root.empty()) {
        const char* env = std::getenv("NUVA_ROOT");
        root = env && *env ? env : DefaultRoot(ctx.binDir);
    }
    ctx.root = Absolute(root);
    while (ctx.root.size() > 1 && ctx.root.back() == '/') ctx.root.pop_back();
    for (const auto& c : kCommands)
        if (cmd == c.name) return c.run(ctx, args);
    return Usage();
}
