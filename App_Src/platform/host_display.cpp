// Host display and control channels (see host_display.h). The control thread
// is started by UI_System__Init on the main thread and blocks in poll() on
// the listening socket and a wake pipe, so it costs nothing while idle.
//
// Kept cross-call: an injected touch wakes the UI thread (ui_system.h), the
// one call of the platform layer into the UI framework; host mode only.
#include "host_display.h"

#include <SDL/SDL.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <png.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tslib.h>

#include "platform.h"
#include "ui_system.h"

namespace {

int g_listenFd = -1;
int g_wake[2] = {-1, -1};
std::thread g_ctlThread;
bool g_pressed = false;  // injected finger is down

// The screen watcher (one at a time): a control connection that asked
// "watch" and is told of every screen update. g_watchFd is read without the
// lock first, so an update costs one load while nobody watches.
std::mutex g_watchMutex;
std::atomic<int> g_watchFd{-1};

void DropWatcher() {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    const int fd = g_watchFd.exchange(-1);
    if (fd >= 0) close(fd);
}

std::string SocketPath() { return PLAT_MapPath("/run/ui.sock"); }

// A name we write under run/: letters, digits, '.', '-', '_', not starting
// with '.', ending in .png or .bmp.
bool PlainImageName(const std::string& n) {
    if (n.empty() || n.size() > 100 || n[0] == '.') return false;
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    auto ends = [&](const char* s) {
        const size_t l = std::strlen(s);
        return n.size() > l && n.compare(n.size() - l, l, s) == 0;
    };
    return ends(".png") || ends(".bmp");
}

std::string Shot(const std::string& name) {
    SDL_Surface* screen = g_UISystem.screen;
    if (screen == nullptr) return "err no screen";
    if (!PlainImageName(name)) return "err bad name";
    const std::string path = PLAT_MapPath("/run/" + name);
    const std::string tmp = path + ".part";
    // Take a copy first so the encoder never reads a surface being drawn.
    SDL_Surface* copy = SDL_ConvertSurface(screen, screen->format, SDL_SWSURFACE);
    if (copy == nullptr) return "err copy failed";
    int rc;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0) rc = SDL_SaveBMP(copy, tmp.c_str());
    else rc = HOST_WritePNG(copy, tmp.c_str());
    SDL_FreeSurface(copy);
    if (rc != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "err write failed";
    }
    return "ok " + path;
}

std::string Touch(const std::string& what, int x, int y) {
    if (x < 0 || y < 0 || x >= UI_SCREEN_W || y >= UI_SCREEN_H) return "err outside the screen";
    SDL_Event ev;
    std::memset(&ev, 0, sizeof ev);
    auto motion = [&](Uint8 state) {
        SDL_Event m;
        std::memset(&m, 0, sizeof m);
        m.type = SDL_MOUSEMOTION;
        m.motion.state = state;
        m.motion.x = static_cast<Uint16>(x);
        m.motion.y = static_cast<Uint16>(y);
        const bool pushed = SDL_PushEvent(&m) == 0;
        UI_System__Wake();
        return pushed;
    };
    auto button = [&](Uint8 type) {
        ev.type = type;
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.button.x = static_cast<Uint16>(x);
        ev.button.y = static_cast<Uint16>(y);
        const bool pushed = SDL_PushEvent(&ev) == 0;
        UI_System__Wake();
        return pushed;
    };
    bool ok;
    // As the touch driver reports a finger: the pointer moves to the point,
    // then the button goes down; moves while down carry the held button.
    if (what == "press") {
        ok = motion(0) && button(SDL_MOUSEBUTTONDOWN);
        g_pressed = true;
    } else if (what == "move") {
        ok = motion(g_pressed ? SDL_BUTTON(SDL_BUTTON_LEFT) : 0);
    } else if (what == "release") {
        ok = button(SDL_MOUSEBUTTONUP);
        g_pressed = false;
    } else {
        return "err unknown touch";
    }
    return ok ? "ok" : "err event queue full";
}

// Reads one request line (at most 255 bytes, 1 s) and answers. Returns true
// when the connection stays open as the screen watcher.
bool Serve(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return false;
    std::string line;
    char buf[256];
    while (line.size() < 255 && line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    const auto nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    const bool watch = line == "watch";
    const std::string answer = (watch ? std::string("ok watching") : HOST_HandleRequest(line)) + "\n";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(answer.size())) {
        const ssize_t n = write(fd, answer.data() + off, answer.size() - static_cast<size_t>(off));
        if (n <= 0) break;
        off += n;
    }
    if (!watch || off != static_cast<ssize_t>(answer.size())) return false;
    // A new watcher takes the place of the one before.
    std::lock_guard<std::mutex> lock(g_watchMutex);
    const int old = g_watchFd.exchange(fd);
    if (old >= 0) close(old);
    return true;
}

// ---- the unit's touch panel --------------------------------------------------
// On the unit the panel is read here through tslib (calibrated samples) and
// turned into the pointer events a finger gives, the same events Touch()
// makes for the host's injection. SDL's own tslib mouse is not relied on: a
// distribution's SDL 1.2 is built without it and then reads the kernel's
// mouse device, whose buttons arrive without the finger's position.
std::thread g_panelThread;
int g_panelWake[2] = {-1, -1};

void PanelLoop(tsdev* ts) {
    bool down = false;
    int lastX = 0, lastY = 0;
    for (;;) {
        pollfd p[2] = {{ts_fd(ts), POLLIN, 0}, {g_panelWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents != 0) break;
        ts_sample s{};
        while (ts_read(ts, &s, 1) == 1) {
            if (s.pressure > 0) {
                lastX = s.x < 0 ? 0 : s.x >= UI_SCREEN_W ? UI_SCREEN_W - 1 : s.x;
                lastY = s.y < 0 ? 0 : s.y >= UI_SCREEN_H ? UI_SCREEN_H - 1 : s.y;
                Touch(down ? "move" : "press", lastX, lastY);
                down = true;
            } else if (down) {
                // A lifted finger reports no position: it leaves where it was.
                Touch("release", lastX, lastY);
                down = false;
            }
        }
    }
    ts_close(ts);
}

void StartPanel() {
    if (g_panelThread.joinable()) return;
    const char* dev = std::getenv("TSLIB_TSDEVICE");
    tsdev* ts = ts_open(dev && *dev ? dev : "/dev/input/event1", 1);
    if (ts == nullptr || ts_config(ts) != 0) {
        std::printf("touch panel: cannot open %s through tslib\n", dev && *dev ? dev : "/dev/input/event1");
        if (ts) ts_close(ts);
        return;
    }
    if (pipe2(g_panelWake, O_CLOEXEC) != 0) {
        ts_close(ts);
        return;
    }
    g_panelThread = std::thread(PanelLoop, ts);
}

void StopPanel() {
    if (!g_panelThread.joinable()) return;
    const char b = 1;
    (void)!write(g_panelWake[1], &b, 1);
    g_panelThread.join();
    close(g_panelWake[0]);
    close(g_panelWake[1]);
    g_panelWake[0] = g_panelWake[1] = -1;
}

void ControlLoop() {
    for (;;) {
        pollfd p[2] = {{g_listenFd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if (p[0].revents & POLLIN) {
            const int fd = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && !Serve(fd)) close(fd);
        }
    }
}

}  // namespace

// True when there is somewhere to play sound: a sound server's socket
// (PulseAudio, PipeWire), a playback device of the kernel's sound drivers, or
// an audio driver chosen in the environment.
static bool HasSoundOutput() {
    if (std::getenv("SDL_AUDIODRIVER") || std::getenv("PULSE_SERVER")) return true;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        for (const char* sock : {"/pulse/native", "/pipewire-0"})
            if (access((std::string(run) + sock).c_str(), F_OK) == 0) return true;
    }
    if (DIR* d = opendir("/dev/snd")) {
        bool playback = false;
        while (struct dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("pcmC", 0) == 0 && n.back() == 'p') playback = true;
        }
        closedir(d);
        if (playback) return true;
    }
    return access("/dev/dsp", W_OK) == 0;
}

// Bits per pixel of the unit's frame buffer (0 when it cannot be read).
static int FrameBufferDepth() {
    const char* dev = std::getenv("SDL_FBDEV");
    const int fd = open(dev && *dev ? dev : "/dev/fb0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    fb_var_screeninfo var{};
    const int bpp = ioctl(fd, FBIOGET_VSCREENINFO, &var) == 0 ? static_cast<int>(var.bits_per_pixel) : 0;
    close(fd);
    return bpp;
}

void HOST_PrepareDisplay() {
    if (!PLAT_IsHostMode()) {
        // SDL's fbcon driver draws through a shadow buffer whenever a
        // rotation is named, even "NONE", and its rotating copy exists for
        // 16-bit frame buffers only: on any other depth the video mode is
        // refused and nothing is ever shown. Unrotated, the screen is drawn
        // straight into the frame buffer, converted to its depth.
        // The touch panel is read by the platform layer (StartPanel); SDL
        // opens no pointer device of its own (a path that cannot exist).
        setenv("SDL_NOMOUSE", "1", 1);
        setenv("SDL_MOUSEDEV", "/dev/null/no-pointer", 1);
        const char* rotation = std::getenv("SDL_VIDEO_FBCON_ROTATION");
        const int depth = FrameBufferDepth();
        if (rotation != nullptr && depth != 0 && depth != 16) {
            if (std::strcmp(rotation, "NONE") != 0)
                std::printf("frame buffer of %d bits per pixel: the screen cannot be turned (%s)\n", depth, rotation);
            unsetenv("SDL_VIDEO_FBCON_ROTATION");
        }
        // A unit without a sound device (a board without a codec) still
        // starts: SDL would find no audio driver and fail as a whole, so the
        // prompts go to the dummy driver.
        if (!HasSoundOutput()) {
            std::printf("no sound device: the prompts are not played\n");
            setenv("SDL_AUDIODRIVER", "dummy", 0);
        }
        return;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        return;
    }
    // A display without a sound device (a remote desktop, a container):
    // the dummy audio driver at once, instead of the sound libraries'
    // complaints on the console while SDL tries them one by one.
    if (!HasSoundOutput()) setenv("SDL_AUDIODRIVER", "dummy", 0);
    // Several threads draw and the UI thread pumps events on one X
    // connection: Xlib must lock it itself.
    if (void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL)) {
        using InitFn = int (*)();
        if (auto init = reinterpret_cast<InitFn>(dlsym(x11, "XInitThreads"))) init();
    }
}

bool HOST_AudioFallback() {
    const char* cur = std::getenv("SDL_AUDIODRIVER");
    if (cur != nullptr && std::strcmp(cur, "dummy") == 0) return false;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

namespace {
const char* (*g_windowName)() = nullptr;
}

void HOST_SetWindowNameQuery(const char* (*query)()) { g_windowName = query; }

std::string HOST_HandleRequest(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "shot") {
        std::string name, extra;
        in >> name;
        if (in >> extra) return "err usage: shot NAME";
        return Shot(name);
    }
    if (verb == "touch") {
        std::string what, extra;
        int x = -1, y = -1;
        if (!(in >> what >> x >> y) || (in >> extra)) return "err usage: touch press|move|release X Y";
        return Touch(what, x, y);
    }
    if (verb == "window") {
        const char* name = g_windowName ? g_windowName() : nullptr;
        return name ? std::string("ok ") + name : "err no window";
    }
    return "err unknown request";
}

void HOST_StartControl() {
    if (!PLAT_IsHostMode()) {
        StartPanel();
        return;
    }
    if (g_ctlThread.joinable()) return;
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::printf("host control: socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    mkdir(PLAT_MapPath("/run").c_str(), 0755);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const mode_t old = umask(077);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 4) != 0 || pipe2(g_wake, O_CLOEXEC) != 0) {
        std::printf("host control: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return;
    }
    g_listenFd = fd;
    g_ctlThread = std::thread(ControlLoop);
}

void HOST_StopControl() {
    StopPanel();
    if (!g_ctlThread.joinable()) return;
    const char b = 1;
    (void)!write(g_wake[1], &b, 1);
    g_ctlThread.join();
    close(g_listenFd);
    close(g_wake[0]);
    close(g_wake[1]);
    g_listenFd = g_wake[0] = g_wake[1] = -1;
    DropWatcher();
    unlink(SocketPath().c_str());
}

void HOST_NoteScreenChange() {
    if (g_watchFd.load(std::memory_order_relaxed) < 0) return;
    // The time of the change (wall clock, microseconds) lets the watcher
    // measure how long the change takes to reach its viewers.
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    char line[32];
    const int len = std::snprintf(line, sizeof line, "f %lld\n", us);
    std::lock_guard<std::mutex> lock(g_watchMutex);
    const int fd = g_watchFd.load();
    if (fd < 0) return;
    // Never waits: a watcher that reads nothing fills its buffer and misses
    // notices it would have merged anyway.
    const ssize_t n = send(fd, line, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        g_watchFd.store(-1);
        close(fd);
    }
}

int HOST_WritePNG(SDL_Surface* s, const char* path) {
    if (s == nullptr || path == nullptr) return -1;
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return -1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(static_cast<size_t>(s->w) * 3);
    int rc = -1;
    if (png != nullptr && info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(s->w), static_cast<png_uint_32>(s->h), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Fast rather than small: the web view sends a picture at every
        // change of the screen (about 30 KB at this setting).
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_write_info(png, info);
        SDL_LockSurface(s);
        const int bpp = s->format->BytesPerPixel;
        for (int y = 0; y < s->h; ++y) {
            const auto* p = static_cast<const Uint8*>(s->pixels) + static_cast<size_t>(y) * s->pitch;
            for (int x = 0; x < s->w; ++x, p += bpp) {
                Uint32 v = 0;
                switch (bpp) {
                case 1: v = *p; break;
                case 2: { Uint16 t; std::memcpy(&t, p, 2); v = t; break; }
                case 3: v = p[0] | (p[1] << 8) | (p[2] << 16); break;
                default: std::memcpy(&v, p, 4); break;
                }
                Uint8 r, g, b;
                SDL_GetRGB(v, s->format, &r, &g, &b);
                row[static_cast<size_t>(x) * 3] = r;
                row[static_cast<size_t>(x) * 3 + 1] = g;
                row[static_cast<size_t>(x) * 3 + 2] = b;
            }
            png_write_row(png, row.data());
        }
        SDL_UnlockSurface(s);
        png_write_end(png, nullptr);
        rc = 0;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (std::fclose(f) != 0) rc = -1;
    return rc;
}
