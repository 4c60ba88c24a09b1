// The XMODEM-CRC receiver against the distribution's sender `sx` (lrzsz) on a
// pseudo-terminal, and against scripted senders for the faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update/xmodem.h"

// Handed to posix_spawnp below so that sx runs with this test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// CRC-16/XMODEM written out bit by bit (not the program's codec).
uint16_t Crc(const uint8_t* p, size_t n) {
    // Polynomial 0x1021, initial value 0, most significant bit first: each byte is XORed into the
    // high byte, then eight shift steps follow.
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

// The frame is 0x02 for a 1024-byte payload and 0x01 for any other, then the number and its
// complement, the data, and the CRC high byte first. A 128-byte payload gives 3 + 128 + 2 = 133
// bytes. badCrc flips only the lowest CRC bit, so only the last byte differs.
Bytes Block(uint8_t number, const Bytes& data, bool badCrc = false) {
    Bytes b{static_cast<uint8_t>(data.size() == 1024 ? 0x02 : 0x01), number, static_cast<uint8_t>(~number)};
    b.insert(b.end(), data.begin(), data.end());
    uint16_t c = Crc(data.data(), data.size());
    if (badCrc) c ^= 1;
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
    return b;
}

// The generator is seeded, so the same seed always gives the same bytes. Each draw is cut to its
// low 8 bits.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Each test gets a fresh temporary directory and an output descriptor opened truncated. Output()
// reads back whatever the receiver wrote through it.
class Xmodem : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a closed socket fails with an error instead of killing
        // the process.
        signal(SIGPIPE, SIG_IGN);  // a sender that hung up is a test result, not a crash
        char tmpl[] = "/tmp/xmodem-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        out_ = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_, 0);
    }
    void TearDown() override {
        if (out_ >= 0) ::close(out_);
        fs::remove_all(dir_);
    }
    Bytes Output() { return ReadFile(dir_ + "/out"); }

    std::string dir_;
    int out_ = -1;
    const XMODEM_Timing fast_{300, 5, 101};
};

// ---- against sx -------------------------------------------------------------

TEST_F(Xmodem, ReceivesFromSxIn128And1024ByteBlocks) {
    struct Case {
        const char* what;
        bool oneK;
        size_t size;
    } cases[] = {{"128-byte blocks", false, 3000}, {"1K blocks", true, 100000}, {"1K, exact blocks", true, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = Random(c.size, static_cast<unsigned>(c.size));
        const std::string src = dir_ + "/src.bin";
        std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // out_ is shared by every case, so it is emptied and rewound before each transfer.
        ASSERT_EQ(ftruncate(out_, 0), 0);
        ASSERT_EQ(lseek(out_, 0, SEEK_SET), 0);

        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slaveName = ptsname(master);
        int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        termios t{};
        tcgetattr(master, &t);
        // Both ends are put in raw mode so that no echo or line translation alters the binary
        // stream.
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // sx's standard input and output are the slave end, and its diagnostics go to /dev/null.
        posix_spawn_file_actions_adddup2(&fa, slave, 0);
        posix_spawn_file_actions_adddup2(&fa, slave, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"sx", "-q"};
        if (c.oneK) args.push_back("-k");
        args.push_back(src);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, "sx", &fa, nullptr, argv.data(), environ), 0) << "sx (lrzsz) installed?";
        posix_spawn_file_actions_destroy(&fa);
        ::close(slave);

        // The receiver works on the master end, with no cancel flag and the default timing.
        const int got = XMODEM_Receive(master, out_, nullptr);
        int status = 0;
        waitpid(pid, &status, 0);
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sx status " << status;
        ASSERT_GT(got, 0);
        const Bytes out = Output();
        EXPECT_EQ(static_cast<size_t>(got), out.size());
        // The received size is rounded up to whole 128-byte blocks. Every byte past the source
        // data must be the 0x1A padding.
        ASSERT_GE(out.size(), data.size());
        EXPECT_EQ(out.size() % 128, 0u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        for (size_t i = data.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0x1A) << "padding at " << i;
    }
}

// ---- scripted senders -------------------------------------------------------

// A sender on one end of a socket pair: for each byte the receiver sends, the
// script says what to answer (and records what it saw).
class Sender {
public:
    // step(n, byte) -> bytes to send after the receiver's n-th byte; an empty
    // answer sends nothing; stop() ends the sender.
    template <typename F>
    explicit Sender(F step) {
        // unit_ goes to XMODEM_Receive, and peer_ belongs to the script thread.
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        unit_ = sv[0];
        peer_ = sv[1];
        thread_ = std::thread([this, step] {
            int n = 0;
            for (;;) {
                pollfd p{peer_, POLLIN, 0};
                // The poll times out every 100 ms so the thread can notice done_ even when no byte
                // comes.
                if (poll(&p, 1, 100) <= 0) {
                    if (done_) return;
                    continue;
                }
                uint8_t b;
                // After shutdown in the destructor the read returns 0, which ends the thread.
                if (read(peer_, &b, 1) != 1) return;
                seen_.push_back(b);
                Bytes out = step(n++, b);
                // An empty answer writes nothing. A write error means the receiver end is gone,
                // and the thread stops.
                if (!out.empty() && write(peer_, out.data(), out.size()) < 0) return;
            }
        });
    }
    ~Sender() {
        // The order is set the flag, shut the socket down to unblock the read, then join. Closing
        // before the join would pull the descriptors out from under the thread.
        done_ = true;
        ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(unit_);
        ::close(peer_);
    }
    int unit() const { return unit_; }
    // What the receiver sent (read after Receive returned).
    Bytes Seen() {
        // The pause gives the thread time to record the receiver's final bytes before they are
        // copied.
        usleep(50000);
        return seen_;
    }

private:
    int unit_ = -1, peer_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
    Bytes seen_;
};

TEST_F(Xmodem, SenderThatNeverStartsGivesUpAfter101Tries) {
    // The script never answers. With a try count of 101 the receiver polls with 'C' 101 times and
    // returns 0 bytes.
    Sender s([](int, uint8_t) { return Bytes{}; });
    const XMODEM_Timing quick{10, 1, 101};
    EXPECT_EQ(XMODEM_Receive(s.unit(), out_, nullptr, quick), 0);
    const Bytes seen = s.Seen();
    EXPECT_EQ(seen, Bytes(101, 'C'));
}

TEST_F(Xmodem, BadCrcIsAnsweredWithNakAndNotWritten) {
    const Bytes a = Random(128, 1), b = Random(128, 2);
    // n counts the receiver's bytes: 0 is the opening 'C', then each NAK or ACK. The expected
    // trace is C, NAK for the damaged block, then ACK for block 1, for block 2 and for EOT. That
    // gives 256 bytes, two 128-byte blocks.
    Sender s([&](int n, uint8_t) -> Bytes {
        switch (n) {
            case 0: return Block(1, a, true);  // after "C": damaged
            case 1: return Block(1, a);        // after NAK: again, whole
            case 2: return Block(2, b);
            default: return Bytes{0x04};
        }
    });
    EXPECT_EQ(XMODEM_Receive(s.unit(), out_, nullptr, fast_), 256);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(Output(), both);
    EXPECT_EQ(s.Seen(), (Bytes{'C', 0x15, 0x06, 0x06, 0x06}));
}

TEST_F(Xmodem, RepeatedBlockIsAcknowledgedAndWrittenOnce) {
    const Bytes a = Random(1024, 3), b = Random(128, 4);
    Sender s([&](int n, uint8_t) -> Bytes {
        switch (n) {
            case 0: return Block(1, a);
            // The duplicate of block 1 is acknowledged but not written again, so the total is 1024
            // + 128.
            case 1: return Block(1, a);  // our ACK "was lost"
            case 2: return Block(2, b);
            default: return Bytes{0x04};
        }
    });
    EXPECT_EQ(XMODEM_Receive(s.unit(), out_, nullptr, fast_), 1024 + 128);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(Output(), both);
}

TEST_F(Xmodem, FaultsEndTheTransferWithTheirCodes) {
    const Bytes a = Random(128, 5);
    const Bytes one = Block(1, a);
    struct Case {
        const char* what;
        std::vector<Bytes> answers;  // the sender's answer to each receiver byte
        int result;
        bool tellsSender;            // CAN CAN sent back
    } cases[] = {
        {"CAN from the sender", {one, Bytes{0x18, 0x18}}, XMODEM_ERR_CANCELLED_BY_SENDER, false},
        {"CAN at once", {Bytes{0x18}}, XMODEM_ERR_CANCELLED_BY_SENDER, false},
        {"stops mid-block", {Bytes(one.begin(), one.begin() + 60)}, XMODEM_ERR_DATA, false},
        {"stops before the CRC", {Bytes(one.begin(), one.begin() + 131)}, XMODEM_ERR_CRC_HIGH, false},
        {"silent after a block", {one, Bytes{}}, XMODEM_ERR_TIMEOUT, false},
        {"block 3 after block 1", {one, Block(3, a)}, XMODEM_ERR_SEQUENCE, true},
    };
    // The cut at 131 bytes keeps the 3-byte header and all 128 data bytes, so the CRC high byte is
    // the first one missing. The cut at 60 stops inside the data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> answers = c.answers;
        // The answers are captured by value so that the thread owns its copy. Bytes past the
        // script get no answer.
        Sender s([answers](int n, uint8_t) { return n < static_cast<int>(answers.size()) ? answers[n] : Bytes{}; });
        EXPECT_EQ(XMODEM_Receive(s.unit(), out_, nullptr, fast_), c.result);
        const Bytes seen = s.Seen();
        // A sender counts as told only when the receiver's last two bytes are CAN CAN.
        const bool told = seen.size() >= 2 && seen[seen.size() - 1] == 0x18 && seen[seen.size() - 2] == 0x18;
        EXPECT_EQ(told, c.tellsSender);
    }
}

TEST_F(Xmodem, CancelFlagAndFullDisk) {
    {
        std::atomic<int> cancel{0};
        int calls = 0;
        Sender s([&](int, uint8_t) {
            // The third receiver byte is C, ACK, ACK, so the flag is raised while block 3 is in
            // flight. Block numbers follow the call count, so the sequence stays valid until the
            // cancel.
            if (++calls == 3) cancel = 1;  // the back button during the transfer
            return Block(static_cast<uint8_t>(calls), Random(128, 9));
        });
        EXPECT_EQ(XMODEM_Receive(s.unit(), out_, &cancel, fast_), XMODEM_ERR_CANCELLED);
        const Bytes seen = s.Seen();
        ASSERT_GE(seen.size(), 2u);
        // On cancel the receiver's last byte to the sender is CAN.
        EXPECT_EQ(seen[seen.size() - 1], 0x18);
    }
    {
        // Every write to /dev/full fails with no space left, so the first block cannot be stored
        // and the result is XMODEM_ERR_WRITE.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        Sender s([](int, uint8_t) { return Block(1, Random(128, 10)); });
        EXPECT_EQ(XMODEM_Receive(s.unit(), full, nullptr, fast_), XMODEM_ERR_WRITE);
        ::close(full);
    }
}

}  // namespace
