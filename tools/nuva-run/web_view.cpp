// The terminal in a web page (see web_view.h).
#include "web_view.h"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host_root.h"
#include "keyhost.h"
#include "pos_script.h"
#include "pos_view.h"
#include "sign_view.h"

extern char** environ;

namespace nuvaweb {

namespace {

using Clock = std::chrono::steady_clock;
using posview::Bytes;
using posview::JsonEscape;

// The unit's screen (the same when turned upside down).
constexpr int kScreenW = 480, kScreenH = 272;
// Events a page that opens late still gets (the transcript so far).
constexpr size_t kBacklog = 400;
// How long the page's exchange waits for the unit's answer, and how long a
// register that sent a frame is taken to wait for its own (a read waits for
// the customer's card, a PIN entry for the customer's keys).
constexpr auto kAnswerWait = std::chrono::seconds(30);
// A register that sent a byte this recently may be in the middle of a frame.
constexpr auto kRegisterQuiet = std::chrono::milliseconds(300);
// The demonstration key of the card-data protection (the ANSI X9.24-1
// example BDK and KSN, never a production key), as `nuva-run prepare --keys`.
constexpr const char kDemoBdk[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr const char kDemoKsn[] = "FFFF9876543210E00000";

std::string WallTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return b;
}

long long NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the pages are told: transcript items and notes in order (with a
// backlog for pages that open later), and the latest picture of the screen
// (each page gets the newest when it is ready for it, so a slow page skips
// pictures instead of falling behind).
class Hub {
public:
    void Push(const std::string& event, const std::string& json) {
        std::lock_guard<std::mutex> lock(m_);
        ++seq_;
        events_.push_back({seq_, "id: " + std::to_string(seq_) + "\nevent: " + event + "\ndata: " + json + "\n\n"});
        if (events_.size() > kBacklog) events_.pop_front();
        cv_.notify_all();
    }
    // us: when the first change it shows was made; png: Base64 of the picture,
    // or "" when no page was open (a page then fetches /screen.png).
    void Screen(long long us, std::string png) {
        std::lock_guard<std::mutex> lock(m_);
        ++screenSeq_;
        screenUs_ = us;
        screenPng_ = std::move(png);
        cv_.notify_all();
    }
    // Pages with their event stream open: pictures are taken only for them.
    void Open(int delta) {
        std::lock_guard<std::mutex> lock(m_);
        pages_ += delta;
    }
    bool Watched() {
        std::lock_guard<std::mutex> lock(m_);
        return pages_ > 0;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        cv_.notify_all();
    }

    // One page's place in the stream.
    struct Cursor {
        uint64_t seq = 0;
        uint64_t screen = 0;
    };
    // Waits until something is new for the cursor (or a while passed) and
    // gives it as event-stream text; "" when stopping.
    std::string Wait(Cursor& c) {
        std::unique_lock<std::mutex> lock(m_);
        if (c.seq > seq_) c.seq = 0;  // an id of an earlier server
        auto fresh = [&] { return stopping_ || seq_ > c.seq || screenSeq_ != c.screen; };
        if (!cv_.wait_for(lock, std::chrono::seconds(25), fresh)) return ": still here\n\n";
        if (stopping_) return "";
        std::string out;
        for (const auto& e : events_)
            if (e.first > c.seq) out += e.second;
        c.seq = seq_;
        if (screenSeq_ != c.screen) {
            // A page's first picture shows the screen as it is: no change to time.
            const long long us = c.screen == 0 ? 0 : screenUs_;
            c.screen = screenSeq_;
            out += "event: screen\ndata: {\"n\":" + std::to_string(screenSeq_) + ",\"t\":" +
                   std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100) + ",\"png\":\"" + screenPng_ +
                   "\"}\n\n";
        }
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t seq_ = 0;
    uint64_t screenSeq_ = 0;
    long long screenUs_ = 0;
    std::string screenPng_;
    int pages_ = 0;
    bool stopping_ = false;
};

// Runs a tool with its output in a pipe; gives the output and whether it
// ended with status 0.
bool RunTool(const std::vector<std::string>& args, std::string& output, std::atomic<pid_t>& running) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    nuvatool::InitChildSpawnAttr(&attr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    if (rc == 0) running = pid;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        output = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

struct WebView::Impl {
    std::string root, binDir, share, url;
    std::string host;
    int port = 0;
    bool loopback = true;
    httplib::Server server;
    std::thread serverThread, watchThread, injectThread;
    int stopFd = -1;   // eventfd: the watch thread ends
    int wakeFd = -1;   // eventfd: page bytes wait for the relay
    Hub hub;
    std::atomic<unsigned> shotCount{0};
    std::atomic<bool> injecting{false};
    std::atomic<pid_t> injectPid{0};

    // ---- the POS line (relay thread, except the queue) ----
    mutable std::mutex queueMutex;
    std::deque<std::pair<std::string, Bytes>> queue;  // (line as typed, bytes) from the page
    int nextId = 1;                                    // the page's CRC frame ids (under queueMutex)
    posview::Stream fromRegister, fromUnit;
    Clock::time_point registerLast{};
    bool registerAwaits = false;  // the register sent a frame and has no answer yet
    bool pageOpen = false;        // the page sent a frame and waits for its answer
    Clock::time_point pageDeadline{};
    std::string pageLine;
    bool waitNoted = false;  // the page was told that its line waits for the register

    void Note(const std::string& text, bool ok) {
        hub.Push("note", "{\"t\":\"" + WallTime() + "\",\"text\":\"" + JsonEscape(text) + "\",\"ok\":" +
                             (ok ? "true" : "false") + "}");
    }

    void Items(const char* dir, const char* who, const std::vector<Bytes>& items) {
        for (const auto& item : items) {
            const FrameDecoded d = posview::DecodeItem(item);
            if (dir[0] == '-') posview::NoteSent(d);
            const std::string text = posview::ItemText(dir, item.data(), item.size(), d);
            hub.Push("pos", std::string("{\"t\":\"") + WallTime() + "\",\"dir\":\"" + dir + "\",\"who\":\"" + who +
                                "\",\"bad\":" + (posview::CheckFailed(d) ? "true" : "false") + ",\"text\":\"" +
                                JsonEscape(text) + "\",\"item\":" +
                                posview::ItemJson(dir, item.data(), item.size(), d) + "}");
        }
    }

    // True when the items hold a whole item (frames == false) or a CRC or
    // LRC frame (frames == true).
    static bool Holds(const std::vector<Bytes>& items, bool frames) {
        for (const auto& item : items) {
            const FrameKind k = posview::DecodeItem(item).kind;
            if (frames ? (k == FRAME_KIND_CRC || k == FRAME_KIND_LRC) : k != FRAME_KIND_GARBAGE) return true;
        }
        return false;
    }

    bool RegisterBusy(Clock::time_point now) const {
        return fromRegister.HasPartial() || now - registerLast < kRegisterQuiet ||
               (registerAwaits && now - registerLast < kAnswerWait);
    }

    // ---- the screen ----

    // Holds the program's screen watch; a program that is not up (yet, or
    // restarting) is looked for again every 300 ms.
    void Watch() {
        const std::string path = root + "/run/ui.sock";
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            bool watching = false;
            if (fd >= 0 && path.size() < sizeof addr.sun_path) {
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                watching = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::write(fd, "watch\n", 6) == 6;
            }
            std::string buf;
            bool first = true;
            while (watching) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (p[1].revents) {
                    ::close(fd);
                    return;
                }
                char chunk[512];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, static_cast<size_t>(n));
                // Every update since the last read is one change for the
                // pages; its time is the first of them.
                long long firstUs = 0;
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    const std::string line = buf.substr(0, nl);
                    buf.erase(0, nl + 1);
                    if (line.rfind("f ", 0) == 0 && firstUs == 0) firstUs = std::atoll(line.c_str() + 2);
                    if (line == "ok watching" && first) {
                        first = false;
                        firstUs = NowUs();  // a new program: its screen as it is
                    }
                }
                if (firstUs == 0) continue;
                // The picture goes with the news, taken once for every page.
                std::string png, err;
                if (hub.Watched() && Shot(png, err)) png = keyhost::Base64Encode(
                    reinterpret_cast<const uint8_t*>(png.data()), png.size());
                else png.clear();
                hub.Screen(firstUs, std::move(png));
            }
            if (fd >= 0) ::close(fd);
            pollfd s{stopFd, POLLIN, 0};
            if (::poll(&s, 1, 300) > 0) return;
        }
    }

    // The screen as a PNG picture, from the program's screen channel.
    bool Shot(std::string& png, std::string& err) {
        const std::string name = "web-" + std::to_string(::getpid()) + "-" + std::to_string(++shotCount) + ".png";
        const std::string answer = nuvatool::AskUnit(root, "shot " + name);
        if (answer.rfind("ok ", 0) != 0) {
            err = answer.empty() ? "the program does not answer" : answer;
            return false;
        }
        const std::string path = answer.substr(3);
        png = ReadFile(path);
        ::unlink(path.c_str());
        return !png.empty();
    }

    // "press 12 40\nmove 13 41\nrelease 13 41": the finger, in order.
    std::string Touch(const std::string& body) {
        std::istringstream in(body);
        std::string what;
        int x = 0, y = 0, count = 0;
        while (in >> what) {
            if ((what != "press" && what != "move" && what != "release") || !(in >> x >> y))
                return "a touch is press|move|release X Y";
            if (x < 0 || y < 0 || x >= kScreenW || y >= kScreenH) return "outside the 480 x 272 screen";
            if (++count > 2000) return "too many touches at once";
            const std::string answer =
                nuvatool::AskUnit(root, "touch " + what + " " + std::to_string(x) + " " + std::to_string(y));
            if (answer != "ok") return answer.empty() ? "the program does not answer" : answer;
        }
        return "";
    }

    // One nuva-pos script line typed on the page. Frames queue for the POS
    // line; the other kinds are done here. "" or why it was refused.
    std::string Line(const std::string& text) {
        // Nothing from the page reads the server's files.
        std::istringstream words(text);
        std::string verb;
        words >> verb;
        if (verb == "source" || verb == "keyfile") return verb + " reads files: run it with nuva-pos";
        if (verb == "shot") return "shot: the page's screenshot button downloads the screen";
        std::vector<posscript::Step> steps;
        std::vector<std::string> errors;
        posscript::ParseLine(text, posscript::Origin{"page", 1}, posscript::ParseContext{}, steps, errors);
        if (!errors.empty()) return errors.front().substr(errors.front().find(": ") + 2);
        if (steps.empty()) return "";
        const posscript::Step& st = steps.front();
        switch (st.kind) {
            case posscript::Step::SEND: {
                Bytes bytes;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    bytes = posscript::SendBytes(st, nextId);
                    if (bytes.empty()) return "the frame is too long";
                    queue.push_back({st.text, bytes});
                }
                const uint64_t one = 1;
                if (::write(wakeFd, &one, sizeof one) < 0) return "the relay does not take it";
                return "";
            }
            case posscript::Step::MX: {
                const std::string err = nuvatool::SendToModule(root, st.arg);
                if (err.empty()) Note(st.text, true);
                return err;
            }
            case posscript::Step::SCREEN: {
                const std::string answer = nuvatool::AskUnit(root, st.arg);
                if (answer != "ok") return answer.empty() ? "the program does not answer" : answer;
                Note(st.text, true);
                return "";
            }
            case posscript::Step::NOTE:
                Note(st.arg, true);
                return "";
            default:
                return st.text.substr(0, st.text.find(' ')) +
                       ": not on the page, which shows every answer as it comes (scripts with expect run in nuva-pos)";
        }
    }

    // The card module's next card or failure, by the names on the page.
    std::string Module(const std::string& action) {
        static const std::pair<const char*, std::vector<const char*>> kActions[] = {
            {"card chip", {"set card chip"}},
            {"card stripe", {"set card stripe"}},
            {"card contactless", {"set card rf"}},
            {"card none", {"set card none"}},
            {"fail status", {"set status fail"}},
            {"fail silent", {"set silent on"}},
            {"fail read", {"set result error"}},
            {"fail off", {"set status ok", "set silent off", "set result ok"}},
        };
        for (const auto& a : kActions) {
            if (action != a.first) continue;
            for (const char* line : a.second)
                if (std::string err = nuvatool::SendToModule(root, line); !err.empty()) return err;
            Note(std::string("card module: ") + action, true);
            return "";
        }
        return "unknown card-module action";
    }

    // Key injection with the example BDK through nuva-pos on the register's
    // side of the line (it takes a while: the unit may restart once).
    void Inject() {
        const std::string line = root + "/run/peer-" + nuvatool::ConfiguredPosLine(root);
        std::string output;
        const bool ok = RunTool({binDir + "/nuva-pos", "--device", line, "rki", "--keyhost-dir", root + "/keyhost",
                                 "--bdk", kDemoBdk, "--ksn", kDemoKsn},
                                output, injectPid);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (ok) posview::SetCardDataBdk(kDemoBdk);
        Note(std::string(ok ? "key injected: " : "key injection failed: ") + output, ok);
        injecting = false;
    }

    bool HostAllowed(const httplib::Request& req) const {
        // A server on the loopback answers only to names of the loopback,
        // so that no other site's page can reach it under a name of its own.
        if (!loopback) return true;
        const std::string h = req.get_header_value("Host");
        const std::string p = ":" + std::to_string(port);
        return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p || h == host + p;
    }

    void Routes();
};

void WebView::Impl::Routes() {
    // Requests that change something carry a header of our own, which a form
    // or a link of another site cannot add.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!HostAllowed(req)) {
            res.status = 403;
            res.set_content("this server answers to 127.0.0.1 and localhost only\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.get_header_value("X-Nuva") != "1") {
            res.status = 403;
            res.set_content("requests come from the page\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto file = [this](const std::string& name, const char* type) {
        return [this, name, type](const httplib::Request&, httplib::Response& res) {
            const std::string body = ReadFile(share + "/" + name);
            if (body.empty()) {
                res.status = 404;
                res.set_content(share + "/" + name + " is missing (build nuva-run again)\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(body, type);
        };
    };
    server.Get("/", file("index.html", "text/html; charset=utf-8"));
    server.Get("/web.js", file("web.js", "text/javascript; charset=utf-8"));
    server.Get("/web.css", file("web.css", "text/css; charset=utf-8"));
    server.Get("/screen.png", [this](const httplib::Request& req, httplib::Response& res) {
        std::string png, err;
        if (!Shot(png, err)) {
            res.status = 503;
            res.set_content(err + "\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        if (req.has_param("download")) {
            char name[64];
            const std::time_t t = std::time(nullptr);
            std::tm tm{};
            localtime_r(&t, &tm);
            std::strftime(name, sizeof name, "nuva-screen-%Y%m%d-%H%M%S.png", &tm);
            res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
        }
        res.set_content(png, "image/png");
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        auto cursor = std::make_shared<Hub::Cursor>();
        // A page that reconnects goes on after the last event it got.
        const std::string last = req.get_header_value("Last-Event-ID");
        if (!last.empty() && last.size() < 19 && last.find_first_not_of("0123456789") == std::string::npos)
            cursor->seq = std::stoull(last);
        hub.Open(1);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](size_t, httplib::DataSink& sink) {
                const std::string text = hub.Wait(*cursor);
                if (text.empty()) return false;
                return sink.write(text.data(), text.size());
            },
            [this](bool) { hub.Open(-1); });
    });
    auto answer = [](httplib::Response& res, const std::string& err) {
        res.status = err.empty() ? 200 : 400;
        res.set_content(err.empty() ? "ok\n" : err + "\n", "text/plain; charset=utf-8");
    };
    server.Post("/touch", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, Touch(req.body));
    });
    server.Post("/line", [this, answer](const httplib::Request& req, httplib::Response& res) {
        std::string err = req.body.size() > 8000 ? "the line is too long" : Line(req.body);
        if (!err.empty()) Note(req.body + ": " + err, false);
        answer(res, err);
    });
    server.Post("/module", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, Module(req.body));
    });
    server.Post("/inject", [this, answer](const httplib::Request&, httplib::Response& res) {
        if (injecting.exchange(true)) return answer(res, "a key injection is running");
        if (injectThread.joinable()) injectThread.join();
        Note("key injection with the example BDK " + std::string(kDemoBdk) + ", KSN " + kDemoKsn + " ...", true);
        injectThread = std::thread([this] { Inject(); });
        answer(res, "");
    });
}

WebView::WebView() : impl_(new Impl) {}

WebView::~WebView() { Stop(); }

bool WebView::Start(const std::string& spec, const std::string& root, const std::string& binDir) {
    Impl& w = *impl_;
    std::string portText;
    if (!nuvatool::SplitHostPort(spec, w.host, portText)) {
        std::fprintf(stderr, "nuva-run up: --web %s: give [HOST:]PORT, e.g. 127.0.0.1:8480\n", spec.c_str());
        return false;
    }
    w.port = std::atoi(portText.c_str());
    w.loopback = w.host == "127.0.0.1" || w.host == "localhost" || w.host == "::1";
    w.root = root;
    w.binDir = binDir;
    w.share = binDir + "/../share/nuva-web";
    // Signature frames open with the unit's own signature master key.
    signview::LoadMasterKey(root);
    // The key host of `prepare --keys` injected the example key: its blocks open.
    if (::access((root + "/keyhost").c_str(), F_OK) == 0) posview::SetCardDataBdk(kDemoBdk);
    w.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.stopFd < 0 || w.wakeFd < 0) return false;
    // One request per connection: a connection kept alive would be checked
    // every 10 ms while it waits. The page's event stream waits on a
    // condition variable and costs nothing while nothing happens.
    w.server.set_keep_alive_max_count(1);
    // Small writes (an event) leave at once instead of waiting for an
    // acknowledgement of the one before.
    w.server.set_tcp_nodelay(true);
    w.server.set_payload_max_length(64 * 1024);
    w.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    w.Routes();
    const bool bound = w.port == 0 ? (w.port = w.server.bind_to_any_port(w.host)) > 0
                                   : w.server.bind_to_port(w.host, w.port);
    if (!bound) {
        std::fprintf(stderr,
                     "nuva-run up: --web %s: cannot listen on %s:%d (taken by another program? choose another "
                     "port: --web %s:PORT)\n",
                     spec.c_str(), w.host.c_str(), w.port, w.host.c_str());
        return false;
    }
    const bool v6 = w.host.find(':') != std::string::npos;
    w.url = "http://" + (v6 ? "[" + w.host + "]" : w.host) + ":" + std::to_string(w.port) + "/";
    w.serverThread = std::thread([&w] { w.server.listen_after_bind(); });
    w.watchThread = std::thread([&w] { w.Watch(); });
    return true;
}

std::string WebView::Url() const { return impl_->url; }

void WebView::Stop() {
    Impl& w = *impl_;
    if (w.stopFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(w.stopFd, &one, sizeof one);
    w.hub.Stop();
    w.server.stop();
    if (w.serverThread.joinable()) w.serverThread.join();
    if (w.watchThread.joinable()) w.watchThread.join();
    if (const pid_t pid = w.injectPid.load(); pid > 0) ::kill(pid, SIGTERM);
    if (w.injectThread.joinable()) w.injectThread.join();
    ::close(w.stopFd);
    ::close(w.wakeFd);
    w.stopFd = w.wakeFd = -1;
}

int WebView::WakeFd() const { return impl_->wakeFd; }

void WebView::RelayWake() {
    uint64_t v;
    (void)!::read(impl_->wakeFd, &v, sizeof v);
}

void WebView::RelayFromRegister(const uint8_t* p, size_t n) {
    Impl& w = *impl_;
    w.registerLast = Clock::now();
    const auto items = w.fromRegister.Feed(p, n);
    w.Items("->", "register", items);
    if (Impl::Holds(items, true)) w.registerAwaits = true;
    if (w.pageOpen) {
        // The register has priority: what the unit sends now is its own.
        w.pageOpen = false;
        w.Note(w.pageLine + ": the register took the line before the answer came", false);
    }
}

bool WebView::RelayFromUnit(const uint8_t* p, size_t n) {
    Impl& w = *impl_;
    const auto items = w.fromUnit.Feed(p, n);
    const bool page = w.pageOpen;
    w.Items("<-", page ? "page" : "unit", items);
    if (Impl::Holds(items, false)) {
        w.pageOpen = false;
        w.registerAwaits = false;
    }
    return page;
}

std::string WebView::RelayTakeForUnit() {
    Impl& w = *impl_;
    const auto now = Clock::now();
    std::pair<std::string, Bytes> next;
    {
        std::lock_guard<std::mutex> lock(w.queueMutex);
        if (w.queue.empty()) return "";
        if (w.pageOpen || w.RegisterBusy(now)) {
            if (!w.waitNoted && !w.pageOpen && w.registerAwaits)
                w.Note(w.queue.front().first + ": waits while the register waits for its answer (up to 30 s)", true);
            w.waitNoted = w.waitNoted || (!w.pageOpen && w.registerAwaits);
            return "";
        }
        next = std::move(w.queue.front());
        w.queue.pop_front();
    }
    w.waitNoted = false;
    posview::Stream cut;
    auto items = cut.Feed(next.second.data(), next.second.size());
    for (auto& item : cut.Flush(true)) items.push_back(std::move(item));
    w.Items("->", "page", items);
    // Control bytes and raw bytes expect nothing; a frame waits for its answer.
    const FrameDecoded d = items.empty() ? FrameDecoded{} : posview::DecodeItem(items.front());
    if (d.kind == FRAME_KIND_CRC || d.kind == FRAME_KIND_LRC) {
        w.pageOpen = true;
        w.pageDeadline = now + kAnswerWait;
        w.pageLine = next.first;
    }
    return std::string(next.second.begin(), next.second.end());
}

int WebView::RelayTimeoutMs() const {
    const Impl& w = *impl_;
    const auto now = Clock::now();
    long ms = -1;
    auto sooner = [&](Clock::time_point at) {
        const long left =
            std::max(0L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count()) + 1);
        if (ms < 0 || left < ms) ms = left;
    };
    if (w.pageOpen) sooner(w.pageDeadline);
    if (w.fromRegister.HasPartial()) sooner(w.fromRegister.LastByte() + posview::Stream::kStale);
    if (w.fromUnit.HasPartial()) sooner(w.fromUnit.LastByte() + posview::Stream::kStale);
    {
        std::lock_guard<std::mutex> lock(w.queueMutex);
        if (!w.queue.empty()) sooner(now + std::chrono::milliseconds(50));
    }
    return static_cast<int>(ms);
}

void WebView::RelayTimer() {
    Impl& w = *impl_;
    w.Items("->", "register", w.fromRegister.Flush());
    w.Items("<-", w.pageOpen ? "page" : "unit", w.fromUnit.Flush());
    if (w.pageOpen && Clock::now() >= w.pageDeadline) {
        w.pageOpen = false;
        w.Note(w.pageLine + ": no answer within 30 s", false);
    }
}

}  // namespace nuvaweb
