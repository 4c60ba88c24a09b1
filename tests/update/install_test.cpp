// The package installer: packages built here with libarchive's writer, good
// ones and ones with members that must never be written.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "update/update_install.h"

namespace {

namespace fs = std::filesystem;

// One member of a test package.
struct Member {
    std::string path;
    enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
    std::string content;  // file data, or the link target
    int mode = 0644;
};

std::string Unhex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

// A gzip-compressed ustar package of the members, as bytes.
std::string Package(const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_perm(e, m.mode);
        switch (m.kind) {
            case Member::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case Member::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
            case Member::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.content.c_str());
                break;
            case Member::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.content.c_str());
                break;
            case Member::CharDevice:
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdev(e, makedev(1, 3));
                break;
            case Member::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.path;
        if (m.kind == Member::File && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// Every file, folder and link under dir with its content, for "nothing changed".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) m[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) m[rel] = "<dir>";
        else {
            std::ifstream f(e.path(), std::ios::binary);
            m[rel] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return m;
}

class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("NUVA_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(root_ + "/kvlpro/DOWN");
        fs::create_directories(root_ + "/kvlpro/SKIN");
        Write("/kvlpro/NUVA-2900P", "old program");
        Write("/kvlpro/SKIN/A.BMP", "old picture");
        Write("/outside", "outside the program folder");
    }
    void Write(const std::string& unitPath, const std::string& data) {
        std::ofstream(root_ + unitPath, std::ios::binary) << data;
    }
    std::string Read(const std::string& unitPath) {
        std::ifstream f(root_ + unitPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string Put(const std::string& bytes) {
        Write("/kvlpro/DOWN/NUVA-2900P.tar.gz", bytes);
        return "/kvlpro/DOWN/NUVA-2900P.tar.gz";
    }
    static std::string root_;
};
std::string Install::root_;

const std::vector<Member> kGood = {
    {"./", Member::Dir, "", 0755},
    {"NUVA-2900P", Member::File, "new program", 0755},
    {"SKIN", Member::Dir, "", 0755},
    {"SKIN/A.BMP", Member::File, "new picture"},
    {"lib", Member::Dir, "", 0755},
    {"lib/liborva_crypt-3.0.so.3.0.0", Member::File, "library"},
    {"lib/liborva_crypt-3.0.so.3", Member::Symlink, "liborva_crypt-3.0.so.3.0.0"},
    {"./SKIN/B.BMP", Member::Hardlink, "SKIN/A.BMP"},
};

TEST_F(Install, GoodPackageReplacesTheProgramAndLeavesNoStaging) {
    // With and without the 0x1A padding an XMODEM transfer leaves after the
    // gzip stream.
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded" : "plain");
        SetUp();
        std::string pkg = Package(kGood);
        if (padded) pkg += std::string(100, '\x1A');
        UPDATE_InstallResult r = UPDATE_InstallArchive(Put(pkg), "/kvlpro");
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(Read("/kvlpro/NUVA-2900P"), "new program");
        EXPECT_EQ(Read("/kvlpro/SKIN/A.BMP"), "new picture");
        EXPECT_EQ(Read("/kvlpro/SKIN/B.BMP"), "new picture");
        EXPECT_EQ(Read("/kvlpro/lib/liborva_crypt-3.0.so.3"), "library");
        struct stat st {};
        ASSERT_EQ(stat((root_ + "/kvlpro/NUVA-2900P").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR) << "mode from the package";
        EXPECT_FALSE(fs::exists(root_ + "/kvlpro/.update-staging"));
    }
}

TEST_F(Install, BadPackagesAreRefusedAndNothingIsWritten) {
    const std::string good = Package(kGood);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"parent folder", Package({{"NUVA-2900P", Member::File, "x"}, {"../outside", Member::File, "bad"}})},
        {"parent inside the path", Package({{"SKIN/../../outside", Member::File, "bad"}})},
        {"absolute path", Package({{"/kvlpro/NUVA-2900P", Member::File, "bad"}})},
        {"symbolic link out", Package({{"SKIN/up", Member::Symlink, "../../outside"}})},
        {"absolute symbolic link", Package({{"etc", Member::Symlink, "/etc"}})},
        {"hard link out", Package({{"NUVA-2900P", Member::Hardlink, "../outside"}})},
        {"device", Package({{"NUVA-2900P", Member::File, "x"}, {"null", Member::CharDevice, ""}})},
        {"FIFO", Package({{"pipe", Member::Fifo, ""}})},
        {"top folder as a file", Package({{"./", Member::File, "x"}})},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not a package", std::string(1000, 'x')},
        {"empty package", Package({})},
        // A damaged gzip stream for which libarchive has no error text.
        {"no error text", Unhex("1f8b08003de6206b02ffedd4310bc2400c86e19bfd1507ce6a4e4e8ba34305510ec12a6ed2498a68e5aab37fddd84574b7227d9f252104327d31305ff3f3f3f3f3830000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::string path = Put(c.bytes);
        auto before = Snapshot(root_);
        UPDATE_InstallResult r = UPDATE_InstallArchive(path, "/kvlpro");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.reason.empty());
        EXPECT_EQ(Snapshot(root_), before) << r.reason;
    }
}

TEST_F(Install, FindsThePackageByName) {
    fs::create_directories(root_ + "/kvlpro/DOWN/dir.tar.gz");
    Write("/kvlpro/DOWN/readme.txt", "x");
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/DOWN"), "");
    Write("/kvlpro/DOWN/NUVA-2900P.tar.gz", "x");
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/DOWN"), "NUVA-2900P.tar.gz");
    bool opened = true;
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/NONE", &opened), "");
    EXPECT_FALSE(opened);
}

}  // namespace
