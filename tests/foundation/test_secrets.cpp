// The program's protected settings file: access rules, format, values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "secrets.h"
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
    EXPECT_EQ(Secrets_LoadFile(TestRoot().c_str()), SECRETS_ERR_OPEN) << "a folder is refused";
}

}  // namespace
