// Platform layer: path mapping, file operations without a shell, programs
// started with an argument vector.
#include "platform.h"
#include "test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include "../program_command.h"

namespace {

bool RealExists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

TEST(PathMapping, PrefixesTheRootOnceAndLeavesRelativePathsAlone) {
    const std::string& root = TestRoot();
    EXPECT_TRUE(PLAT_IsHostMode());
    EXPECT_EQ(PLAT_MapPath("/kvlpro/CONFIG.TXT"), root + "/kvlpro/CONFIG.TXT");
    EXPECT_EQ(PLAT_MapPath(PLAT_MapPath("/dev/ttymxc3")), root + "/dev/ttymxc3");
    EXPECT_EQ(PLAT_MapPath("relative/x"), "relative/x");
    EXPECT_EQ(PLAT_RunPath("lamps"), root + "/run/lamps");
}

TEST(FileOperations, RemoveByPatternTouchesOnlyMatchingFilesOfThatFolder) {
    const std::string& root = TestRoot();
    PLAT_MakeDir("/kvlpro/AD/sub", true);
    for (const char* f : {"a.jpg", "b.jpg", "c.avi"}) WriteRealFile(root + "/kvlpro/AD/" + f, "x");
    WriteRealFile(root + "/kvlpro/AD/sub/d.jpg", "x");
    EXPECT_EQ(PLAT_RemoveMatching("/kvlpro/AD", "*.jpg"), 2);
    EXPECT_FALSE(RealExists(root + "/kvlpro/AD/a.jpg"));
    EXPECT_TRUE(RealExists(root + "/kvlpro/AD/c.avi"));
    EXPECT_TRUE(RealExists(root + "/kvlpro/AD/sub/d.jpg"));
    EXPECT_EQ(PLAT_RemoveMatching("/kvlpro/none", "*"), -1);
}

TEST(FileOperations, CopyIntoFolderRenameAndRemove) {
    const std::string& root = TestRoot();
    WriteRealFile(root + "/kvlpro/pointercal", "1 2 3 4 5 6 7\n");
    PLAT_MakeDir("/etc", false);
    ASSERT_EQ(PLAT_CopyFile("/kvlpro/pointercal", "/etc/."), 0);  // "cp -f /kvlpro/pointercal /etc/."
    EXPECT_EQ(ReadRealFile(root + "/etc/pointercal"), "1 2 3 4 5 6 7\n");
    EXPECT_EQ(PLAT_CopyFile("/kvlpro/missing", "/etc/x"), -1);
    EXPECT_FALSE(RealExists(root + "/etc/x.cp-tmp"));
    ASSERT_EQ(PLAT_Rename("/etc/pointercal", "/etc/moved"), 0);
    EXPECT_EQ(ReadRealFile(root + "/etc/moved"), "1 2 3 4 5 6 7\n");
    EXPECT_EQ(PLAT_RemoveFile("/etc/moved"), 0);
    EXPECT_EQ(PLAT_RemoveFile("/etc/moved"), -1);
    EXPECT_EQ(PLAT_MakeDir("/kvlpro/a/b/c", false), -1);
    EXPECT_EQ(PLAT_MakeDir("/kvlpro/a/b/c", true), 0);
    EXPECT_EQ(PLAT_MakeDir("/kvlpro/a/b/c", true), 0);
}

TEST(FileOperations, OnlyPlainNamesAreAcceptedFromOutside) {
    struct { const char* name; bool plain; } cases[] = {
        {"NUVA.tgz", true}, {"", false}, {".", false}, {"..", false}, {"../etc/passwd", false},
        {"a/b", false}, {"x\ny", false}, {"name with blank; rm", true}, {"-rf", true},
    };
    for (const auto& c : cases) EXPECT_EQ(PLAT_IsPlainFileName(c.name), c.plain) << c.name;
}

TEST(Programs, StartWithArgumentVectorAndReportExitStatus) {
    const char* ok[] = {"true", nullptr};
    EXPECT_EQ(PLAT_RunProgram(ok), 0);
    // The argument is one word for the program, never parsed by a shell.
    const char* status[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(PLAT_RunProgram(status), 3);
    const char* missing[] = {"/nonexistent/program", nullptr};
    int rc = PLAT_RunProgram(missing);
    EXPECT_TRUE(rc == -1 || rc == 127) << rc;
}

}  // namespace

namespace {

TEST(Reboot, HostModeLeavesWithStatus75ForTheSupervisor) {
    TestRoot();
    GTEST_FLAG_SET(death_test_style, nuvatest::DeathTestStyle());
    EXPECT_EXIT(PLAT_Reboot(), ::testing::ExitedWithCode(75), "");
}

}  // namespace
