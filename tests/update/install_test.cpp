// The package installer: packages built here with libarchive's writer and
// signed with a key made here, good ones, badly signed ones and ones with
// members that must never be written; the install journal's swap, the
// launcher's rule and the way back to the previous program.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "keyhost.h"
#include "secrets.h"
#include "update/update_install.h"
#include "update/update_journal.h"

namespace {

namespace fs = std::filesystem;

// One member of a test package.
struct Member {
    std::string path;
    enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
    std::string content;  // file data, or the link target
    int mode = 0644;
};

// Reads two hex digits per output byte; the loop stops at a terminating NUL or at a lone last
// digit, so an odd-length string drops its final digit.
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
    // The archive is built in a fixed 1 MiB buffer, enough for the small test packages;
    // archive_write_open_memory reports the bytes actually written through used.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        // The permission bits come from the member for every kind, so a case can set a folder's
        // mode as well as a file's.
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
                // A hard link is written as a regular entry that names its target and has no size
                // set, so no data follows its header.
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
        // Only regular files with content get data; links, folders, devices and FIFOs are
        // header-only, and an empty file needs no write.
        if (m.kind == Member::File && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    // Only the used bytes are returned, not the whole 1 MiB buffer.
    return std::string(buf.data(), used);
}

// Every file, folder and link under dir with its content, for "nothing changed".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    // The map is keyed by path relative to dir, so two snapshots of the same root compare entry by
    // entry and in sorted order.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // The link test must come first: is_directory follows the link, so a link to a folder
        // would otherwise be recorded as a plain folder and its target never noted.
        if (e.is_symlink()) m[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) m[rel] = "<dir>";
        else {
            std::ifstream f(e.path(), std::ios::binary);
            m[rel] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return m;
}

// Every test shares one temporary unit root; the package keys sit beside it in a sibling "-keys"
// folder, so wiping the root in Fresh never deletes them.
class Install : public ::testing::Test {
protected:
    // Two signing keys: the unit's (its public key in the protected
    // settings) and a stranger's.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Keys and the signing scratch files live here and not under root_, so they never show up
        // in a snapshot of the root.
        keys_ = root_ + "-keys";
        fs::create_directories(keys_);
        // The installer's unit paths such as "/kvlpro" resolve under this root: Put hands out
        // "/kvlpro/..." while Write stores the file at root_ + that path.
        setenv("NUVA_ROOT", root_.c_str(), 1);
        std::string err;
        ASSERT_TRUE(keyhost::EnsurePackageKey(keys_ + "/vendor", err)) << err;
        ASSERT_TRUE(keyhost::EnsurePackageKey(keys_ + "/stranger", err)) << err;
        // publicKey_ receives the value later written as PACKAGE_SIGN_KEY by every Fresh call.
        ASSERT_TRUE(keyhost::PackagePublicKeySetting(keyhost::PackagePublicKeyPath(keys_ + "/vendor"), publicKey_, err))
            << err;
    }
    static void TearDownTestSuite() {
        fs::remove_all(root_);
        fs::remove_all(keys_);
        Secrets_Clear();
    }
    void SetUp() override { Fresh(); }
    // A unit with an installed program and the protected settings.
    void Fresh(const std::string& extraSettings = "") {
        // Wiping the whole root also drops any install journal under .update left by the previous
        // test or loop pass.
        fs::remove_all(root_);
        fs::create_directories(root_ + "/kvlpro/DOWN");
        fs::create_directories(root_ + "/kvlpro/SKIN");
        fs::create_directories(root_ + "/kvlpro/ORva");
        Write("/kvlpro/NUVA-2900P", "old program");
        Write("/kvlpro/SKIN/A.BMP", "old picture");
        Write("/kvlpro/ORva/Vnq_fkt", "key file");
        // This file sits at the root, outside the program folder, so a member that escapes the
        // folder would change the root snapshot.
        Write("/outside", "outside the program folder");
        const std::string conf = root_ + "/kvlpro/ORva/program.conf";
        // Extra settings go after the key line, so a case can add PACKAGE_ALLOW_UNSIGNED or
        // similar without losing the key.
        Write("/kvlpro/ORva/program.conf", "PACKAGE_SIGN_KEY=" + publicKey_ + "\n" + extraSettings);
        chmod(conf.c_str(), 0600);
        // The settings are reloaded after every rewrite so the installer checks against this
        // unit's key and extras.
        ASSERT_EQ(Secrets_LoadFile(conf.c_str()), SECRETS_OK);
    }
    // The package bytes signed with the vendor's key (or another one).
    static std::string Signed(const std::string& bytes, const std::string& who = "vendor") {
        // The same two scratch files are overwritten by each call.
        const std::string in = keys_ + "/in.tar.gz", out = keys_ + "/out.tar.gz";
        std::ofstream(in, std::ios::binary) << bytes;
        std::string err;
        EXPECT_TRUE(keyhost::SignPackage(in, out, keyhost::PackageKeyPath(keys_ + "/" + who), err)) << err;
        std::ifstream f(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void Write(const std::string& unitPath, const std::string& data) {
        std::ofstream(root_ + unitPath, std::ios::binary) << data;
    }
    std::string Read(const std::string& unitPath) {
        std::ifstream f(root_ + unitPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string Put(const std::string& bytes) {
        // Every package lands under the one name in DOWN that UPDATE_FindArchive accepts; the unit
        // path, not the host path, is returned.
        Write("/kvlpro/DOWN/NUVA-2900P.tar.gz", bytes);
        return "/kvlpro/DOWN/NUVA-2900P.tar.gz";
    }
    // The host path of the program folder, for the journal and launcher calls, which take host
    // paths, unlike UPDATE_InstallArchive.
    std::string P() const { return root_ + "/kvlpro"; }
    static std::string root_, keys_, publicKey_;
};
std::string Install::root_, Install::keys_, Install::publicKey_;

// The program is marked executable so the install test can check that modes come from the package;
// SKIN/A.BMP replaces an installed file, while SKIN/B.BMP and lib are new.
const std::vector<Member> kGood = {
    {"./", Member::Dir, "", 0755},
    {"NUVA-2900P", Member::File, "new program", 0755},
    {"SKIN", Member::Dir, "", 0755},
    {"SKIN/A.BMP", Member::File, "new picture"},
    {"SKIN/B.BMP", Member::File, "another new picture"},
    {"lib", Member::Dir, "", 0755},
    {"lib/liborva_crypt-3.0.so.3", Member::File, "library"},
};

TEST_F(Install, GoodPackageIsSwappedInAndTheOldProgramKeptForTheTrial) {
    // With and without the 0x1A padding an XMODEM transfer leaves after the
    // signature trailer.
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded" : "plain");
        // Each pass starts from the old program, since the first pass leaves the new one on trial.
        Fresh();
        std::string pkg = Signed(Package(kGood));
        // The padding is added after signing, so the trailer is no longer the last bytes of the
        // file.
        if (padded) pkg += std::string(100, '\x1A');
        UPDATE_InstallResult r = UPDATE_InstallArchive(Put(pkg), "/kvlpro");
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(Read("/kvlpro/NUVA-2900P"), "new program");
        EXPECT_EQ(Read("/kvlpro/SKIN/A.BMP"), "new picture");
        EXPECT_EQ(Read("/kvlpro/SKIN/B.BMP"), "another new picture");
        EXPECT_EQ(Read("/kvlpro/lib/liborva_crypt-3.0.so.3"), "library");
        struct stat st {};
        ASSERT_EQ(stat((root_ + "/kvlpro/NUVA-2900P").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR) << "mode from the package";
        // The journal: the new program on trial, the replaced files and the
        // package kept, nothing staged.
        EXPECT_EQ(UPDATE_TrialStarts(P()), 0);
        // Replaced files are kept under .update/prev at their own relative paths; B.BMP and the
        // library had no earlier version to keep.
        EXPECT_EQ(Read("/kvlpro/.update/prev/NUVA-2900P"), "old program");
        EXPECT_EQ(Read("/kvlpro/.update/prev/SKIN/A.BMP"), "old picture");
        EXPECT_TRUE(fs::exists(P() + "/.update/package.tar.gz"));
        // The package has moved from DOWN into the journal, where the way back can find it.
        EXPECT_FALSE(fs::exists(P() + "/DOWN/NUVA-2900P.tar.gz"));
        EXPECT_FALSE(fs::exists(P() + "/.update/staging"));
        EXPECT_EQ(Read("/kvlpro/ORva/Vnq_fkt"), "key file");
    }
}

// The launcher's rule: two starts without a confirmation, and the third
// brings the previous program back; a confirmed trial keeps the new one.
TEST_F(Install, ANewProgramThatNeverConfirmsIsRolledBackAtTheThirdStart) {
    const auto before = Snapshot(P());
    ASSERT_TRUE(UPDATE_InstallArchive(Put(Signed(Package(kGood))), "/kvlpro").ok);
    std::string line;
    // The counted starts are the calls passing true: after the uncounted call the count stays 0,
    // then it goes to 1 and 2, and the next counted start at 2 rolls back.
    EXPECT_EQ(UPDATE_LauncherStep(P(), false, &line), UPDATE_START_TRIAL) << "the program's own look counts nothing";
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_TRIAL);
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_TRIAL);
    EXPECT_EQ(UPDATE_TrialStarts(P()), 2);
    EXPECT_EQ(Read("/kvlpro/NUVA-2900P"), "new program");
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_ROLLED_BACK);
    EXPECT_NE(line.find("ROLLED BACK"), std::string::npos) << line;
    EXPECT_EQ(UPDATE_ReadStatus(P()).rfind("ROLLED BACK", 0), 0u);
    // The status file written by the rollback is removed so the snapshot compare sees only the
    // program files.
    fs::remove(P() + "/DOWN/STATUS.TXT");
    EXPECT_EQ(Snapshot(P()), before) << "the previous program whole, the new files and the package gone";
    // After the rollback no journal remains, so the next start is normal.
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_NORMAL);

    Fresh();
    ASSERT_TRUE(UPDATE_InstallArchive(Put(Signed(Package(kGood))), "/kvlpro").ok);
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_TRIAL);
    // Confirming ends the trial and removes the whole journal, including the kept files and
    // package.
    EXPECT_TRUE(UPDATE_ConfirmTrial(P()));
    EXPECT_FALSE(fs::exists(P() + "/.update"));
    EXPECT_EQ(UPDATE_ReadStatus(P()).rfind("INSTALLED", 0), 0u);
    EXPECT_EQ(UPDATE_LauncherStep(P(), true, &line), UPDATE_START_NORMAL);
    EXPECT_EQ(Read("/kvlpro/NUVA-2900P"), "new program");
    // With no trial left there is nothing to confirm.
    EXPECT_FALSE(UPDATE_ConfirmTrial(P()));
}

// A power failure during the swap leaves the state "swapping": the next
// start puts every file back and the package waits for a new install,
// however far the swap had come (repeating the undo is harmless).
TEST_F(Install, ASwapCutShortIsUndoneAndThePackageWaits) {
    // One signed package serves both passes; Put writes it again each time.
    const std::string pkg = Signed(Package(kGood));
    for (bool halfway : {false, true}) {
        SCOPED_TRACE(halfway ? "one file back already" : "all files swapped");
        Fresh();
        const auto before = Snapshot(P());
        ASSERT_TRUE(UPDATE_InstallArchive(Put(pkg), "/kvlpro").ok);
        // The state is overwritten to look as if power failed mid-swap.
        std::ofstream(P() + "/.update/state") << "swapping\n";
        // Moving one old file back by hand stands for an undo already partly done; the next undo
        // must cope with that file no longer being in prev.
        if (halfway) fs::rename(P() + "/.update/prev/SKIN/A.BMP", P() + "/SKIN/A.BMP");
        std::string line;
        EXPECT_EQ(UPDATE_LauncherStep(P(), false, &line), UPDATE_START_UNDONE);
        EXPECT_EQ(UPDATE_ReadStatus(P()).rfind("INSTALL UNDONE", 0), 0u);
        fs::remove(P() + "/DOWN/STATUS.TXT");
        auto after = Snapshot(P());
        // erase returning 1 proves the package was put back in DOWN.
        EXPECT_EQ(after.erase("DOWN/NUVA-2900P.tar.gz"), 1u) << "the package is back";
        auto expected = before;
        expected.erase("DOWN/NUVA-2900P.tar.gz");
        EXPECT_EQ(after, expected);
        // Installing the returned package again shows it is intact and that the journal no longer
        // blocks an install.
        EXPECT_TRUE(UPDATE_InstallArchive("/kvlpro/DOWN/NUVA-2900P.tar.gz", "/kvlpro").ok) << "installed again";
    }
}

// The unit's start script keeps the same journal with the shell
// (scripts/board/install-journal.sh): on the same journals it must leave the
// same files and say the same as the host supervisor's rule, start by start.
std::string RunScript(const std::vector<std::string>& argv) {
    // The child's standard output is captured through this pipe; standard error is not.
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard output becomes the pipe's write end; both original ends are
        // closed so only the duplicate stays open.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a full path such as /bin/sh.
        execv(args[0], args.data());
        // _exit keeps a child whose exec failed from running the parent's exit handlers; 127 then
        // shows up in the status marker.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed or abnormal exit is appended to the output, so it also makes the shell line differ
    // from the host line.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<status " + std::to_string(status) + ">";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(Install, TheBoardsStartScriptFollowsTheSameRule) {
    const char* src = std::getenv("NUVA_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string script = std::string(src) + "/scripts/board/install-journal.sh";
    const std::string pkg = Signed(Package(kGood));
    // Each start: the console line, the trial count, then every file.
    using Trace = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
    // Each run starts a fresh unit, applies the case's set-up, then records per start the console
    // line, the trial count and a snapshot, which includes DOWN/STATUS.TXT, so status text must
    // match too.
    auto run = [&](bool shell, const std::function<void()>& setUp, int starts) {
        Fresh();
        setUp();
        Trace t;
        for (int i = 0; i < starts; ++i) {
            std::string line;
            if (shell) {
                line = RunScript({"/bin/sh", script, "step", P()});
                line += " / " + RunScript({"/bin/sh", script, "starts", P()});
            } else {
                // The return value is not compared; the console line and the count carry the
                // outcome.
                UPDATE_LauncherStep(P(), true, &line);
                line += " / " + std::to_string(UPDATE_TrialStarts(P()));
            }
            t.emplace_back(line, Snapshot(P()));
        }
        return t;
    };
    const struct {
        const char* what;
        std::function<void()> setUp;
    } cases[] = {
        {"never confirmed: two trial starts, then the way back", [&] { UPDATE_InstallArchive(Put(pkg), "/kvlpro"); }},
        {"swap cut short",
         [&] {
             UPDATE_InstallArchive(Put(pkg), "/kvlpro");
             std::ofstream(P() + "/.update/state") << "swapping\n";
             fs::rename(P() + "/.update/prev/SKIN/A.BMP", P() + "/SKIN/A.BMP");
         }},
        {"unreadable state", [&] {
             UPDATE_InstallArchive(Put(pkg), "/kvlpro");
             // A state line the rule cannot parse; host and shell must treat it the same way.
             std::ofstream(P() + "/.update/state") << "trial x1\n";
         }},
        {"no install", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Four starts cover the whole never-confirmed path: two trial starts, the rollback, then a
        // normal start.
        const Trace host = run(false, c.setUp, 4);
        const Trace board = run(true, c.setUp, 4);
        ASSERT_EQ(host.size(), board.size());
        for (size_t i = 0; i < host.size(); ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1));
            EXPECT_EQ(board[i].first, host[i].first);
            EXPECT_EQ(board[i].second, host[i].second);
        }
    }
    // The outcome is also checked directly, so host and shell cannot pass by agreeing on a wrong
    // result.
    EXPECT_NE(run(true, cases[0].setUp, 3).back().first.find("ROLLED BACK"), std::string::npos);
}

// Every bad package is refused whole: nothing under the root changes but
// the package itself.
void ExpectRefused(Install& t, const std::string& root, const std::string& path, const char* reason) {
    // The snapshot is taken after Put, so it contains the package file; the equal compare then
    // requires the package to stay in DOWN with the same bytes.
    auto before = Snapshot(root);
    UPDATE_InstallResult r = UPDATE_InstallArchive(path, "/kvlpro");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.keepPackage);
    // The reason only has to contain the given text.
    EXPECT_NE(r.reason.find(reason), std::string::npos) << r.reason;
    EXPECT_EQ(Snapshot(root), before) << r.reason;
    (void)t;
}

TEST_F(Install, BadPackagesAreRefusedAndNothingIsWritten) {
    // The unsigned good archive is also the source of the truncated case.
    const std::string good = Package(kGood);
    struct Case {
        const char* what;
        std::string bytes;  // signed by the vendor
        const char* reason;
    } cases[] = {
        {"parent folder", Package({{"NUVA-2900P", Member::File, "x"}, {"../outside", Member::File, "bad"}}), "outside"},
        {"parent inside the path", Package({{"SKIN/../../outside", Member::File, "bad"}}), "outside"},
        {"absolute path", Package({{"/kvlpro/NUVA-2900P", Member::File, "bad"}}), "outside"},
        {"symbolic link out", Package({{"SKIN/up", Member::Symlink, "../../outside"}}), "symbolic link"},
        {"symbolic link inside", Package({{"lib/a.so.3", Member::File, "x"}, {"lib/a.so", Member::Symlink, "a.so.3"}}),
         "symbolic link"},
        // The audit's pair: a link that climbs by way of another link.
        {"link through a link",
         Package({{"a/b/e", Member::Symlink, "../.."}, {"tmsDownload", Member::Symlink, "a/b/e/../../outside"}}),
         "symbolic link"},
        {"absolute symbolic link", Package({{"etc", Member::Symlink, "/etc"}}), "symbolic link"},
        {"hard link out", Package({{"NUVA-2900P", Member::Hardlink, "../outside"}}), "hard link"},
        {"hard link inside", Package({{"SKIN/A.BMP", Member::File, "x"}, {"SKIN/B.BMP", Member::Hardlink, "SKIN/A.BMP"}}),
         "hard link"},
        {"device", Package({{"NUVA-2900P", Member::File, "x"}, {"null", Member::CharDevice, ""}}), "device"},
        {"FIFO", Package({{"pipe", Member::Fifo, ""}}), "FIFO"},
        {"protected settings", Package({{"NUVA-2900P", Member::File, "x"}, {"ORva/program.conf", Member::File, "A=1\n", 0644}}),
         "protected"},
        {"key file", Package({{"NUVA-2900P", Member::File, "x"}, {"./ORva/Vnq_fkt", Member::File, "mine"}}), "protected"},
        {"mode of the key folder", Package({{"ORva", Member::Dir, "", 0777}}), "protected"},
        {"install journal", Package({{".update/state", Member::File, "trial 9\n"}}), "protected"},
        {"top folder as a file", Package({{"./", Member::File, "x"}}), "package"},
        // An installed folder is never replaced by a file, and an installed
        // file in a folder's place stops the install before anything moves.
        {"file over a folder", Package({{"NUVA-2900P", Member::File, "new"}, {"SKIN", Member::File, "x"}}), "folder"},
        {"folder over a file",
         Package({{"SKIN/B.BMP", Member::File, "new"}, {"lib/x", Member::File, "x"}, {"NUVA-2900P/x", Member::File, "x"}}),
         "folder"},
        {"truncated", good.substr(0, good.size() / 2), "package"},
        {"not a package", std::string(1000, 'x'), "package"},
        {"empty package", Package({}), "empty"},
        // A damaged gzip stream for which libarchive has no error text.
        {"no error text", Unhex("1f8b08003de6206b02ffedd4310bc2400c86e19bfd1507ce6a4e4e8ba34305510ec12a6ed2498a68e5aab37fddd84574b7227d9f252104327d31305ff3f3f3f3f3830000"), "package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Every case is signed with the vendor's key, so each refusal must come from the archive's
        // contents, not from the signature.
        ExpectRefused(*this, root_, Put(Signed(c.bytes)), c.reason);
    }
}

// The signature decides before anything is read from the archive.
TEST_F(Install, OnlyPackagesSignedWithTheUnitsKeyAreTaken) {
    const std::string good = Package(kGood);
    const std::string signedGood = Signed(good);
    std::string flipped = signedGood;
    flipped[flipped.size() / 3] ^= 0x01;  // one bit of the archive after signing
    std::string badTrailer = signedGood;
    // The index counts back from the end, so it does not depend on the archive's size.
    badTrailer[badTrailer.size() - 128 + 9] ^= 0x01;  // the archive length of the trailer
    struct Case {
        const char* what;
        std::string bytes;
        std::string settings;  // added to the protected settings
        bool taken;
        const char* reason;
    } cases[] = {
        {"unsigned", good, "", false, "not signed"},
        {"another key", Signed(good, "stranger"), "", false, "bad package signature"},
        {"changed after signing", flipped, "", false, "bad package signature"},
        {"damaged trailer", badTrailer, "", false, "trailer"},
        {"lab unit, unsigned", good, "PACKAGE_ALLOW_UNSIGNED=1\n", true, ""},
        {"lab unit, another key", Signed(good, "stranger"), "PACKAGE_ALLOW_UNSIGNED=1\n", false, "bad package signature"},
        {"lab setting other than 1", good, "PACKAGE_ALLOW_UNSIGNED=yes\n", false, "not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's settings are added to the protected settings and reloaded before the package
        // is offered.
        Fresh(c.settings);
        if (c.taken) {
            UPDATE_InstallResult r = UPDATE_InstallArchive(Put(c.bytes), "/kvlpro");
            EXPECT_TRUE(r.ok) << r.reason;
            EXPECT_EQ(Read("/kvlpro/NUVA-2900P"), "new program");
        } else {
            ExpectRefused(*this, root_, Put(c.bytes), c.reason);
        }
    }
    // Without a key in the settings a factory unit takes nothing.
    Fresh();
    // Rewriting through an existing file keeps the mode Fresh gave it; only the key line is gone.
    Write("/kvlpro/ORva/program.conf", "SERVICE_CODE_QUIT=1\n");
    ASSERT_EQ(Secrets_LoadFile((P() + "/ORva/program.conf").c_str()), SECRETS_OK);
    // The refusal names the setting that is missing.
    ExpectRefused(*this, root_, Put(signedGood), "PACKAGE_SIGN_KEY");
}

TEST_F(Install, FindsThePackageByName) {
    // A folder whose name looks like a package is not taken.
    fs::create_directories(root_ + "/kvlpro/DOWN/dir.tar.gz");
    Write("/kvlpro/DOWN/readme.txt", "x");
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/DOWN"), "");
    Write("/kvlpro/DOWN/NUVA-2900P.tar.gz", "x");
    // Only the file name is returned, not the folder path.
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/DOWN"), "NUVA-2900P.tar.gz");
    // Starts at true so the test can see the call set it to false for a folder that does not
    // exist.
    bool opened = true;
    EXPECT_EQ(UPDATE_FindArchive("/kvlpro/NONE", &opened), "");
    EXPECT_FALSE(opened);
}

}  // namespace
