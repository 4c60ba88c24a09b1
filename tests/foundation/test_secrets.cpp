// The program's protected settings file: access rules, format, values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "secrets.h"
#include "sys_util.h"
#include "test_root.h"

namespace {

std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = TestRoot() + "/" + name;
    ::unlink(path.c_str());
    WriteRealFile(path, text);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(Secrets, LoadsValuesFromAPrivateFile) {
    std::string p = Write("s1.conf", "# keys\r\nSIGN_MASTER_KEY=E5D1B7306A4FC829\r\n\n  SERVICE_CODE_VERSION = 5913 \n", 0600);
    ASSERT_EQ(Secrets_LoadFile(p.c_str()), SECRETS_OK);
    char v[32];
    EXPECT_EQ(Secrets_Get("SIGN_MASTER_KEY", v, sizeof v), 16);
    EXPECT_STREQ(v, "E5D1B7306A4FC829");
    EXPECT_EQ(Secrets_Get("SERVICE_CODE_VERSION", v, sizeof v), 4);
    EXPECT_STREQ(v, "5913");
    EXPECT_EQ(Secrets_Get("PINPAD_MASTER_KEY", v, sizeof v), -1);
    EXPECT_EQ(Secrets_Get("SIGN_MASTER_KEY", v, 16), -1) << "a value that does not fit is not cut";
    SecretBuffer<32> b("SERVICE_CODE_VERSION");
    EXPECT_TRUE(b.ok());
    EXPECT_STREQ(b.value, "5913");
}

TEST(Secrets, RefusesWholeFileOnAccessOrFormatFaults) {
    struct Case {
        const char* text;
        mode_t mode;
        int rc;
    } cases[] = {
        {"SIGN_MASTER_KEY=1\n", 0640, SECRETS_ERR_ACCESS},
        {"SIGN_MASTER_KEY=1\n", 0604, SECRETS_ERR_ACCESS},
        {"SIGN_MASTER_KEY=1\nno equals sign\n", 0600, SECRETS_ERR_FORMAT},
        {"SIGN_MASTER_KEY=1\nbad-name=2\n", 0600, SECRETS_ERR_FORMAT},
        {"=2\n", 0600, SECRETS_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        std::string p = Write("s2.conf", c.text, c.mode);
        EXPECT_EQ(Secrets_LoadFile(p.c_str()), c.rc) << c.text;
        EXPECT_FALSE(Secrets_Has("SIGN_MASTER_KEY")) << "nothing of a refused file is kept";
    }
    std::string longValue = "SIGN_MASTER_KEY=" + std::string(500, 'A') + "\n";
    EXPECT_EQ(Secrets_LoadFile(Write("s3.conf", longValue, 0600).c_str()), SECRETS_ERR_FORMAT);
    EXPECT_EQ(Secrets_LoadFile((TestRoot() + "/missing.conf").c_str()), SECRETS_ERR_OPEN);
    std::string target = Write("s4.conf", "SIGN_MASTER_KEY=1\n", 0600);
    std::string link = TestRoot() + "/s4.link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Secrets_LoadFile(link.c_str()), SECRETS_ERR_OPEN) << "a symbolic link is refused";
    ::mkdir((TestRoot() + "/sub").c_str(), 0700);
    EXPECT_EQ(Secrets_LoadFile((TestRoot() + "/sub").c_str()), SECRETS_ERR_OPEN) << "a folder is refused";
}

// The file is opened relative to a folder that is checked first: a folder
// that is a link or that group or others may write, a file of another user
// and a FIFO (which must not hold the start) are refused.
TEST(Secrets, ChecksTheFolderTheOwnerAndNeverWaitsOnAFifo) {
    const std::string dir = TestRoot() + "/ORva";
    ::mkdir(dir.c_str(), 0700);
    const std::string conf = dir + "/program.conf";
    WriteRealFile(conf, "SIGN_MASTER_KEY=E5D1B7306A4FC829\n");
    ::chmod(conf.c_str(), 0600);
    const std::string link = TestRoot() + "/ORva-link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    struct Row {
        const char* what;
        std::string path;
        mode_t folderMode;
        int rc;
    };
    const Row rows[] = {
        {"a private folder", conf, 0700, SECRETS_OK},
        {"a folder others may read", conf, 0755, SECRETS_OK},
        {"a folder others may write", conf, 0703, SECRETS_ERR_FOLDER},
        {"a folder the group may write", conf, 0770, SECRETS_ERR_FOLDER},
        {"a folder reached through a link", link + "/program.conf", 0700, SECRETS_ERR_FOLDER},
    };
    for (const Row& r : rows) {
        ::chmod(dir.c_str(), r.folderMode);
        EXPECT_EQ(Secrets_LoadFile(r.path.c_str()), r.rc) << r.what;
        EXPECT_EQ(Secrets_Has("SIGN_MASTER_KEY"), r.rc == SECRETS_OK) << r.what;
        EXPECT_EQ(Secrets_CheckFolder((r.path.substr(0, r.path.rfind('/'))).c_str()),
                  r.rc == SECRETS_OK ? 0 : SECRETS_ERR_FOLDER)
            << r.what;
    }
    ::chmod(dir.c_str(), 0700);

    if (::geteuid() == 0) {  // only root can give the file away
        ASSERT_EQ(::chown(conf.c_str(), 1, 1), 0);
        EXPECT_EQ(Secrets_LoadFile(conf.c_str()), SECRETS_ERR_OWNER) << "a file of another user";
        EXPECT_FALSE(Secrets_Has("SIGN_MASTER_KEY"));
        ASSERT_EQ(::chown(conf.c_str(), 0, 0), 0);
    }

    // A FIFO in place of the file: refused at once, no writer needed. Should
    // the load wait after all, a writer is opened to let it go, and the
    // test fails.
    ::unlink(conf.c_str());
    ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [&] { return Secrets_LoadFile(conf.c_str()); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits on a FIFO";
        const int w = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    EXPECT_EQ(load.get(), SECRETS_ERR_OPEN);
    ::unlink(conf.c_str());
}

// Where the mapping that holds addr is marked "dd" (left out of core dumps).
bool LeftOutOfCoreDumps(const void* addr) {
    std::ifstream smaps("/proc/self/smaps");
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = a >= lo && a < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            for (std::string f; flags >> f;)
                if (f == "dd") return true;
            return false;
        }
    }
    return false;
}

// No core file: the limit is 0 and the process is not dumpable (checked in
// a child, which the switch would otherwise follow for good); the stored
// values sit on pages that a core dump leaves out.
TEST(Secrets, NoCoreDumpsAndValuesLeftOutOfThem) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (SYS_NoCoreDumps() != 0) ::_exit(1);
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != 0 || rl.rlim_max != 0) ::_exit(2);
        ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;

    const std::string p = Write("s5.conf", "SIGN_MASTER_KEY=E5D1B7306A4FC829\n", 0600);
    ASSERT_EQ(Secrets_LoadFile(p.c_str()), SECRETS_OK);
    // qemu-arm answers madvise() without passing it on to the kernel, so
    // under the emulator no page carries the mark; only the unit's kernel can
    // be checked.
    if (std::getenv("NUVA_EMULATOR") != nullptr) {
        std::printf("under the emulator: core-dump marks of pages not checked (madvise is not passed on)\n");
    } else {
        EXPECT_TRUE(LeftOutOfCoreDumps(Secrets_StorageAddress()));
    }
    static char plain[64];
    EXPECT_FALSE(LeftOutOfCoreDumps(plain)) << "the check tells marked pages from others";
}

}  // namespace
