// End-to-end screen harness: the real program under `nuva-run up` in a
// throw-away root, seen the way a POS and a customer see it.
//
//   ScreenUnit unit("idle", {{"USERF", "1"}}, {{"PRODUCTNUMBER", "123456789"}});
//   ASSERT_TRUE(unit.Up());
//   unit.Send(PosLrc(0xAB, {...}));              // the POS line (run/peer-ttymxc3)
//   unit.Tap(140, 150);                          // press + release at x, y
//   ScreenShot s = unit.Shot("SEL_Window-three"); // build/<cfg>/screens/NAME.png
//   EXPECT_EQ(s.At(10, 10), (Rgb{255, 0, 0}));
//   Bytes answer = unit.pos().Read(8);
//
// Everything goes through the same channels a person uses: the relayed POS
// line of `nuva-run up` and the control socket run/ui.sock (screenshots and
// touches). `nuva-run up` also starts nuva-mx on the module line. Frames
// sent from the test are built with the shared codec (PosCrc / PosLrc); the
// expected answers belong written out in the tests.
#pragma once

#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_codec.h"
#include "../program_command.h"
#include "../../tools/common/control_socket.h"

extern char** environ;

namespace screens {

using Bytes = std::vector<uint8_t>;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
    // Within a few steps of each other (the screen may keep 5/6/5 bits).
    bool Near(const Rgb& o, int tol = 8) const {
        return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

inline std::string BuildDir() {
    const char* b = std::getenv("NUVA_BUILD_DIR");
    return b ? b : ".";
}

// Requests from the POS, built with the shared codec.
inline Bytes PosCrc(uint8_t id, uint8_t cmd, const Bytes& data = {}) {
    Bytes f(data.size() + CRC_FRAME_OVERHEAD);
    f.resize(BuildCrcFrame(f.data(), f.size(), id, FRAME_ADDR_POS_TO_UNIT, cmd, data.data(), data.size()));
    return f;
}
inline Bytes PosLrc(uint8_t code, const Bytes& data = {}) {
    Bytes f(data.size() + LRC_FRAME_OVERHEAD);
    f.resize(BuildLrcFrame(f.data(), f.size(), code, data.data(), data.size()));
    return f;
}
// Bytes of a text (EUC-KR texts are written as escapes in the tests).
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

// A screenshot (owns the surface).
class ScreenShot {
public:
    ScreenShot() = default;
    explicit ScreenShot(SDL_Surface* s) : s_(s) {}
    ScreenShot(ScreenShot&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ScreenShot& operator=(ScreenShot&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~ScreenShot() {
        if (s_) SDL_FreeSurface(s_);
    }
    bool ok() const { return s_ != nullptr; }
    SDL_Surface* surface() const { return s_; }

    Rgb At(int x, int y) const {
        if (!s_ || x < 0 || y < 0 || x >= s_->w || y >= s_->h) return Rgb{-1, -1, -1};
        SDL_LockSurface(s_);
        const auto* p = static_cast<const Uint8*>(s_->pixels) + y * s_->pitch + x * s_->format->BytesPerPixel;
        Uint32 v = 0;
        std::memcpy(&v, p, s_->format->BytesPerPixel);
        SDL_UnlockSurface(s_);
        Uint8 r, g, b;
        SDL_GetRGB(v, s_->format, &r, &g, &b);
        return Rgb{r, g, b};
    }
    // Pixels inside the rectangle that are near the colour.
    int Count(int x, int y, int w, int h, Rgb c, int tol = 24) const {
        int n = 0;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (At(i, j).Near(c, tol)) ++n;
        return n;
    }
    // Share of pixels of the rectangle equal (within tol) to another shot's.
    double Same(const ScreenShot& o, int x = 0, int y = 0, int w = 480, int h = 272, int tol = 8) const {
        int same = 0;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (At(i, j).Near(o.At(i, j), tol)) ++same;
        return static_cast<double>(same) / (w * h);
    }

private:
    SDL_Surface* s_ = nullptr;
};

// Reads a picture file (BMP or PNG) as a ScreenShot.
inline ScreenShot LoadPicture(const std::string& path) { return ScreenShot(IMG_Load(path.c_str())); }

// The POS end of the relayed line: a reader thread keeps what the unit sends.
class PosLine {
public:
    bool Open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct termios t;
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
        tcflush(fd_, TCIOFLUSH);
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
    }
    ~PosLine() { Close(); }
    void Close() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void Write(const Bytes& b) {
        size_t done = 0;
        while (fd_ >= 0 && done < b.size()) {
            const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Waits until n bytes came (or the time-out) and takes them.
    Bytes Read(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(nuvatest::Patience(timeoutMs)), [&] { return rx_.size() >= n; });
        const size_t take = std::min(n, rx_.size());
        Bytes out(rx_.begin(), rx_.begin() + static_cast<long>(take));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(take));
        return out;
    }
    // Waits until pattern and `after` more bytes came (or the time-out) and
    // drops everything up to there. False on the time-out (nothing dropped).
    bool DropThrough(const Bytes& pattern, size_t after, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mu_);
        size_t end = 0;
        const bool found =
            cv_.wait_for(lock, std::chrono::milliseconds(nuvatest::Patience(timeoutMs)), [&] {
                const auto at = std::search(rx_.begin(), rx_.end(), pattern.begin(), pattern.end());
                if (at == rx_.end()) return false;
                end = static_cast<size_t>(at - rx_.begin()) + pattern.size() + after;
                return rx_.size() >= end;
            });
        if (found) rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(end));
        return found;
    }
    // Everything that arrives within ms.
    Bytes Collect(int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> lock(mu_);
        Bytes out;
        out.swap(rx_);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        rx_.clear();
    }

private:
    void ReadLoop() {
        uint8_t buf[4096];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            rx_.insert(rx_.end(), buf, buf + n);
            cv_.notify_all();
        }
    }
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    Bytes rx_;
};

// One request on the screen channel of the unit running in root (the
// answer without its line end; empty when nobody answers).
inline std::string AskUnit(const std::string& root, const std::string& request) {
    return nuvatool::AskControlSocket(root + "/run/ui.sock", request);
}

class ScreenUnit {
public:
    // config: lines of CONFIG.TXT to set (KEY, VALUE); sn: lines of SN.TXT.
    explicit ScreenUnit(const std::string& name, Settings config = {}, Settings sn = {})
        : config_(std::move(config)), sn_(std::move(sn)) {
        root_ = BuildDir() + "/test-roots/screens-" + name + "-" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
    }
    ~ScreenUnit() {
        Down();
        if (std::getenv("NUVA_KEEP_ROOT") == nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    ScreenUnit(const ScreenUnit&) = delete;
    ScreenUnit& operator=(const ScreenUnit&) = delete;

    const std::string& root() const { return root_; }
    PosLine& pos() { return pos_; }

    // Prepares the root, applies the settings, starts `nuva-run up` and
    // waits until the POS link answers a link test and the screen channel
    // works. After Up() the POS line holds nothing.
    // posAnswers = false: only the screen channel is waited for (a unit in
    // safe mode reads the POS line but parses nothing).
    bool Up(int timeoutMs = 30000, bool posAnswers = true) {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("NUVA_ROOT");
        if (Tool({"prepare"}) != 0) return false;
        ApplySettings("/kvlpro/CONFIG.TXT", config_);
        ApplySettings("/kvlpro/SN.TXT", sn_);
        std::filesystem::create_directories(root_ + "/run");
        up_ = Spawn({Runner(), "up", "--root", root_}, root_ + "/run/program.log");
        if (up_ <= 0) return false;
        const auto end = Clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        const std::string line = root_ + "/run/peer-ttymxc3";
        while (!std::filesystem::exists(line) && Clock::now() < end) Sleep(50);
        if (!pos_.Open(line)) return false;
        while (Clock::now() < end) {
            if (!posAnswers) {
                if (Ask("shot probe.png").rfind("ok ", 0) == 0) return true;
                Sleep(50);
                continue;
            }
            pos_.Clear();
            pos_.Write(PosCrc(0x00, 0x40));
            const Bytes a = pos_.Read(13, 500);
            if (a.size() == 13 && a[6] == 0x40 && Ask("shot probe.png").rfind("ok ", 0) == 0) return Settle();
        }
        return false;
    }

    // A new unit waits for the key-injection host's public key before its
    // idle screen. This hands it one over the POS line (the key-file marker
    // frame), waits for the restart that follows and for the link again.
    bool InstallPublicKey(int timeoutMs = 30000) {
        const std::string pidFile = root_ + "/run/program.pid";
        const std::string before = ReadText(pidFile);
        const std::string key = "-----BEGIN PUBLIC KEY-----\nTEST\n-----END PUBLIC KEY-----\n";
        char head[21];
        std::snprintf(head, sizeof head, "@@@8050@@@%010zu", key.size());
        const std::string marker = std::string(head) + key;
        pos_.Write(Bytes(marker.begin(), marker.end()));
        const auto end = Clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        while (Clock::now() < end) {
            const std::string now = ReadText(pidFile);
            if (!now.empty() && now != before) break;
            Sleep(100);
        }
        while (Clock::now() < end) {
            pos_.Clear();
            pos_.Write(PosCrc(0x00, 0x40));
            const Bytes a = pos_.Read(13, 500);
            if (a.size() == 13 && a[6] == 0x40) return Settle();
        }
        return false;
    }

    // After a link test was answered: an echo with a token of its own, waited
    // for. Link tests sent while the unit was starting or holding its POS
    // commands are answered late, all at once, and in order: by the echo's
    // answer every one of them has come and is dropped, so none reaches a
    // test as the answer to its own request.
    bool Settle() {
        const std::string token = "settle-" + std::to_string(++settles_);
        pos_.Write(PosCrc(0x00, 0xDE, Text(token)));
        // The token, then the CRC and ETX of its answer.
        return pos_.DropThrough(Text(token), 3, 10000);
    }

    // `nuva-run down` and the end of `up`.
    void Down() {
        if (up_ <= 0) return;
        Tool({"down"});
        int st = 0;
        for (int i = 0; i < 400 && ::waitpid(up_, &st, WNOHANG) == 0; ++i) Sleep(50);
        if (::waitpid(up_, &st, WNOHANG) == 0) {
            ::kill(up_, SIGKILL);
            ::waitpid(up_, &st, 0);
        }
        up_ = -1;
        pos_.Close();
    }

    void Send(const Bytes& b) { pos_.Write(b); }

    // Touch injection through the control socket.
    bool Touch(const char* what, int x, int y) {
        return Ask(std::string("touch ") + what + " " + std::to_string(x) + " " + std::to_string(y)) == "ok";
    }
    bool Tap(int x, int y, int holdMs = 60) {
        const bool a = Touch("press", x, y);
        Sleep(holdMs);
        return Touch("release", x, y) && a;
    }

    // The current screen. With a name, also kept as
    // build/<cfg>/screens/NAME.png for people to look at.
    ScreenShot Shot(const std::string& name = "") {
        const std::string file = "shot-harness.png";
        const std::string answer = Ask("shot " + file);
        if (answer.rfind("ok ", 0) != 0) return ScreenShot();
        const std::string made = answer.substr(3);
        ScreenShot s = LoadPicture(made);
        if (!name.empty()) {
            const std::string dir = BuildDir() + "/screens";
            std::filesystem::create_directories(dir);
            std::error_code ec;
            std::filesystem::copy_file(made, dir + "/" + name + ".png",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        ::unlink(made.c_str());
        return s;
    }

    // Takes shots until one satisfies the check (or the time-out); returns
    // the last one taken, kept under NAME when a name is given.
    ScreenShot WaitScreen(const std::function<bool(const ScreenShot&)>& check, int timeoutMs = 10000,
                          const std::string& name = "") {
        const auto end = Clock::now() + std::chrono::milliseconds(nuvatest::Patience(timeoutMs));
        ScreenShot s;
        for (;;) {
            s = Shot();
            if ((s.ok() && check(s)) || Clock::now() >= end) break;
            Sleep(50);
        }
        if (!name.empty()) s = Shot(name);
        return s;
    }

    // Output of nuva-run and the program so far (run/program.log).
    std::string Log() const {
        std::ifstream in(root_ + "/run/program.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // One request line to the program's control socket; its answer line.
    std::string Ask(const std::string& request) const { return AskUnit(root_, request); }

    // Runs `nuva-run ARGS --root ROOT`; its exit status.
    int Tool(std::vector<std::string> args) const {
        std::vector<std::string> full{Runner()};
        full.insert(full.end(), args.begin(), args.end());
        // --root goes right after the command name.
        full.insert(full.begin() + 2, {"--root", root_});
        const pid_t p = Spawn(full);
        int st = 0;
        if (p <= 0 || ::waitpid(p, &st, 0) != p) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    using Clock = std::chrono::steady_clock;

    static std::string Runner() { return nuvatest::ProgramFile("nuva-run"); }

    // Starts a program; its output goes to log when one is given.
    static pid_t Spawn(const std::vector<std::string>& args, const std::string& log = "") {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Sets KEY = VALUE lines of a settings file (replacing a line of the
    // same key, else appending); CRLF line ends as the unit writes them.
    void ApplySettings(const std::string& unitPath, const Settings& values) const {
        if (values.empty()) return;
        const std::string path = root_ + unitPath;
        std::vector<std::string> lines;
        {
            std::ifstream in(path);
            std::string l;
            while (std::getline(in, l)) {
                if (!l.empty() && l.back() == '\r') l.pop_back();
                if (l.empty()) break;
                lines.push_back(l);
            }
        }
        for (const auto& [key, value] : values) {
            bool done = false;
            for (auto& l : lines) {
                const size_t eq = l.find('=');
                std::string k = l.substr(0, eq);
                while (!k.empty() && k.back() == ' ') k.pop_back();
                if (k == key) {
                    l = key + " = " + value;
                    done = true;
                }
            }
            if (!done) lines.push_back(key + " = " + value);
        }
        std::ofstream out(path, std::ios::trunc);
        for (const auto& l : lines) out << l << "\r\n";
    }

    std::string root_;
    Settings config_, sn_;
    pid_t up_ = -1;
    int settles_ = 0;
    PosLine pos_;
};

// ---- following the screens ----------------------------------------------------

// A layout item's rectangle in the root's skin file (x = -1 when absent).
struct ItemArea {
    int x = -1, y = -1, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

inline ItemArea ItemRect(const ScreenUnit& unit, int screen, int item) {
    std::ifstream in(unit.root() + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::string line;
    ItemArea r;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
        if (f.size() < 9 || std::atoi(f[0].c_str()) != screen || std::atoi(f[1].c_str()) != item) continue;
        r = ItemArea{std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()),
                     std::atoi(f[8].c_str())};
    }
    return r;
}

// The current window's name (the screen channel's "window" request).
inline std::string Window(const ScreenUnit& unit) {
    std::string a = unit.Ask("window");
    return a.rfind("ok ", 0) == 0 ? a.substr(3) : a;
}

inline bool WaitWindow(const ScreenUnit& unit, const std::string& name, int timeoutMs = 5000) {
    for (int waited = 0; waited <= nuvatest::Patience(timeoutMs); waited += 50) {
        if (Window(unit) == name) return true;
        ScreenUnit::Sleep(50);
    }
    return false;
}

// A tap in the middle of a layout item.
inline bool TapItem(ScreenUnit& unit, int screen, int item) {
    const ItemArea r = ItemRect(unit, screen, item);
    return r.x >= 0 && unit.Tap(r.cx(), r.cy());
}

}  // namespace screens
