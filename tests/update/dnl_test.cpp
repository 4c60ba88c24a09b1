// The download screen's transfers without the screen: the program download
// from lrzsz's sx on the unit's download line (a pseudo-terminal linked at
// $NUVA_ROOT/dev/ttymxc2), and the serial-number request against a scripted
// host. A transfer that succeeds restarts the unit (exit status 75), so those
// run in a child process (death-test style).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "keyhost.h"
#include "secrets.h"
#include "update/dnl_window.h"
#include "../program_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string g_root;

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A pseudo-terminal whose unit side is linked at $NUVA_ROOT/dev/ttymxcN;
// returns the master.
int DownloadLine(int n) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    const std::string link = g_root + "/dev/ttymxc" + std::to_string(n);
    fs::remove(link);
    fs::create_symlink(ptsname(master), link);
    return master;
}

Bytes Frame(uint8_t code, const std::string& text) {
    Bytes f;
    f.reserve(text.size() + 4);
    f.push_back(0x02);
    f.push_back(code);
    for (char c : text) f.push_back(static_cast<uint8_t>(c));
    f.push_back(0x03);
    uint8_t lrc = 0;
    for (size_t i = 1; i < f.size(); ++i) lrc ^= f[i];
    f.push_back(lrc);
    return f;
}

// Child: sx sends src on line 2 while the program download runs.
void ProgramDownloadChild(const std::string& src) {
    if (Secrets_LoadFile((g_root + "/kvlpro/ORva/program.conf").c_str()) != SECRETS_OK) std::exit(2);
    const int master = DownloadLine(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, master, 0);
    posix_spawn_file_actions_adddup2(&fa, master, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sx", "-q", "-k", src.c_str(), nullptr};
    pid_t pid;
    posix_spawnp(&pid, "sx", &fa, nullptr, const_cast<char* const*>(argv), environ);
    DNL_StartTransfer(2);  // port button 2: line 2
    while (DNL_IsBusy()) usleep(50000);
    std::exit(1);  // no restart: the download failed
}

// Child: a host on line 3 answers the serial-number request and keeps the
// unit's acknowledgement in ackFile.
void SerialNumberChild(const std::string& ackFile) {
    const int master = DownloadLine(3);
    std::thread host([master, ackFile] {
        uint8_t req[4];
        size_t got = 0;
        while (got < 4) {
            ssize_t n = read(master, req + got, 4 - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        const Bytes f = Frame(0xA1, "SN77777777");
        (void)!write(master, f.data(), f.size());
        uint8_t ack[4];
        got = 0;
        while (got < 4) {
            ssize_t n = read(master, ack + got, 4 - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        std::ofstream(ackFile, std::ios::binary).write(reinterpret_cast<const char*>(ack), 4);
    });
    host.detach();
    DNL_ShowSerialWindow(1);  // no screen built: only the mode
    DNL_StartTransfer(1);     // port button 1: line 3
    while (DNL_IsBusy()) usleep(50000);
    std::exit(1);
}

class Dnl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A death-test child runs this program again: it finds the parent's
        // root in the environment.
        if (const char* r = std::getenv("DNL_TEST_ROOT")) {
            g_root = r;
        } else {
            char tmpl[] = "/tmp/dnl-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            g_root = tmpl;
            setenv("DNL_TEST_ROOT", tmpl, 1);
        }
        setenv("NUVA_ROOT", g_root.c_str(), 1);
        fs::create_directories(g_root + "/dev");
        fs::create_directories(g_root + "/kvlpro/DOWN");
        fs::create_directories(g_root + "/kvlpro/ORva");
        std::string err;
        ASSERT_TRUE(keyhost::EnsurePackageKey(g_root + "/keyhost", err)) << err;
        GTEST_FLAG_SET(death_test_style, nuvatest::DeathTestStyle());
    }
    // The protected settings: the package key and what else the case needs.
    static void Settings(const std::string& extra) {
        std::string key, err;
        ASSERT_TRUE(keyhost::PackagePublicKeySetting(keyhost::PackagePublicKeyPath(g_root + "/keyhost"), key, err)) << err;
        const std::string path = g_root + "/kvlpro/ORva/program.conf";
        std::ofstream(path) << "PACKAGE_SIGN_KEY=" << key << "\n" << extra;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    static std::string Sign(const std::string& in) {
        std::string err;
        EXPECT_TRUE(keyhost::SignPackage(in, in + ".signed", keyhost::PackageKeyPath(g_root + "/keyhost"), err)) << err;
        return ReadText(in + ".signed");
    }
    static void TearDownTestSuite() { fs::remove_all(g_root); }
};

TEST_F(Dnl, ProgramFromSxIsRenamedForTheInstallerAndTheUnitRestarts) {
    std::mt19937 g(7);
    std::string data(5000, '\0');
    for (auto& x : data) x = static_cast<char>(g());
    const std::string src = g_root + "/package.tar.gz";
    std::ofstream(src, std::ios::binary) << data;
    const std::string pkg = Sign(src);
    std::ofstream(src, std::ios::binary) << pkg;
    Settings("");
    EXPECT_EXIT(ProgramDownloadChild(src), ::testing::ExitedWithCode(75), "");
    const std::string got = ReadText(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz");
    ASSERT_GE(got.size(), pkg.size());
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_EQ(got.substr(0, pkg.size()), pkg);
    EXPECT_EQ(got.find_first_not_of('\x1A', pkg.size()), std::string::npos) << "only 0x1A after the package";
    EXPECT_FALSE(fs::exists(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz.bin"));
    fs::remove(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz");
}

// Received whole but not taken: no restart, and no file is left behind.
TEST_F(Dnl, UnsignedOrTooLargeProgramsAreRefusedAndRemoved) {
    std::mt19937 g(9);
    std::string data(5000, '\0');
    for (auto& x : data) x = static_cast<char>(g());
    const std::string src = g_root + "/package.tar.gz";
    std::ofstream(src, std::ios::binary) << data;
    const std::string pkg = Sign(src);
    std::string other = pkg;
    other[10] ^= 1;
    struct Case {
        const char* what;
        std::string bytes, settings;
    } cases[] = {
        {"unsigned", data, ""},
        {"changed after signing", other, ""},
        {"larger than the download cap", pkg, "DOWNLOAD_MAX_BYTES=4096\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(src, std::ios::binary) << c.bytes;
        Settings(c.settings);
        EXPECT_EXIT(ProgramDownloadChild(src), ::testing::ExitedWithCode(1), "");
        EXPECT_FALSE(fs::exists(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz.bin"));
        EXPECT_FALSE(fs::exists(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz"));
    }
}

TEST_F(Dnl, CancelledSendLeavesNoFileAndTheButtonsComeBack) {
    const int master = DownloadLine(2);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // Cancel at the first "C".
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t b;
            if (read(master, &b, 1) == 1 && b == 'C') {
                const uint8_t can[2] = {0x18, 0x18};
                (void)!write(master, can, 2);
            }
        }
    });
    DNL_StartTransfer(2);
    for (int i = 0; i < 200 && DNL_IsBusy(); ++i) usleep(50000);
    stop = true;
    sender.join();
    ::close(master);
    EXPECT_FALSE(DNL_IsBusy());
    EXPECT_FALSE(fs::exists(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz.bin"));
    EXPECT_FALSE(fs::exists(g_root + "/kvlpro/DOWN/NUVA-2900P.tar.gz"));
}

TEST_F(Dnl, SerialNumberAnswersAreCheckedBeforeTheNumberIsTaken) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Bytes seen;
    std::thread host([&] {
        // One answer per request: a bad LRC, a text that would add a line to
        // SN.TXT, an empty number, then a good one.
        Bytes bad = Frame(0xA1, "SN00000001");
        bad.back() ^= 0xFF;
        const Bytes answers[] = {bad, Frame(0xA1, "X\nUSBTYPE=1"), Frame(0xA1, ""), Frame(0xA1, "SN20261215")};
        size_t k = 0;
        uint8_t req[4];
        while (k < 4) {
            size_t got = 0;
            while (got < 4) {
                ssize_t n = read(sv[1], req + got, 4 - got);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            seen.insert(seen.end(), req, req + 4);
            (void)!write(sv[1], answers[k].data(), answers[k].size());
            ++k;
        }
    });
    char number[24] = {};
    EXPECT_EQ(DNL_RequestSerialNumber(sv[0], number, sizeof number, nullptr, 2000, 10), 1);
    host.join();
    EXPECT_STREQ(number, "SN20261215");
    ASSERT_EQ(seen.size(), 16u) << "asked four times";
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 4), (Bytes{0x02, 0xA1, 0x03, 0xA0}));

    // No answer: asks again; a cancel ends it.
    std::atomic<int> cancel{0};
    EXPECT_EQ(DNL_RequestSerialNumber(sv[0], number, sizeof number, nullptr, 20, 3), -1);
    cancel = 1;
    EXPECT_EQ(DNL_RequestSerialNumber(sv[0], number, sizeof number, &cancel, 20, 3), 0);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(Dnl, SerialNumberIsStoredAcknowledgedAndTheUnitRestarts) {
    const std::string ackFile = g_root + "/ack.bin";
    EXPECT_EXIT(SerialNumberChild(ackFile), ::testing::ExitedWithCode(75), "");
    EXPECT_NE(ReadText(g_root + "/kvlpro/SN.TXT").find("SN77777777"), std::string::npos);
    EXPECT_EQ(ReadText(ackFile), std::string("\x02\x06\x03\x07", 4));
}

}  // namespace
