// Terminal-management download end to end: the real program under nuva-run,
// the POS line playing the terminal-management host, and the start-up
// installer taking the package after the reboot.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../screens/screen_harness.h"
#include "package_fixture.h"

namespace {

using screens::Bytes;
using screens::PosCrc;
using screens::ScreenUnit;
namespace fs = std::filesystem;

// CRC-16/XMODEM, bit by bit.
uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

void Put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
std::string Num(uint64_t v, int width) {
    char t[24];
    std::snprintf(t, sizeof t, "%0*llu", width, static_cast<unsigned long long>(v));
    return t;
}

class Tms {
public:
    explicit Tms(ScreenUnit& u) : u_(u) {}

    // 0xE3 "F": start of package `version` with `size` bytes and `digest`.
    Bytes Start(const std::string& version, size_t size, const uint8_t* digest, const char* model = "#####XR-K31T1101") {
        Bytes d{'F', 0x00};
        Put(d, Num(size, 10));
        d.insert(d.end(), digest, digest + 32);
        Put(d, model);
        std::string v = version;
        v.resize(8, ' ');
        Put(d, v);
        return Exchange(d);
    }
    // 0xE3 "G": block `number` of pkg.
    Bytes Block(const Bytes& pkg, size_t number, bool badCrc = false) {
        const size_t off = number * 4096, n = std::min<size_t>(4096, pkg.size() - off);
        Bytes d{'G', 0x00};
        Put(d, "#####XR-K31T1101E104    ");
        Put(d, Num(number, 8));
        Put(d, Num(n, 10));
        d.insert(d.end(), pkg.begin() + static_cast<long>(off), pkg.begin() + static_cast<long>(off + n));
        uint16_t c = Crc(pkg.data() + off, n);
        if (badCrc) c ^= 0x8001;
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04X", c);
        Put(d, hex);
        return Exchange(d);
    }
    // The answer's data (dataLen bytes), or what came.
    Bytes Exchange(const Bytes& data, size_t dataLen = 23) {
        u_.pos().Clear();
        u_.Send(PosCrc(id_++, 0xE3, data));
        Bytes a = u_.pos().Read(dataLen + 12, 8000);
        if (a.size() != dataLen + 12 || a[6] != 0xE3) return a;
        return Bytes(a.begin() + 9, a.begin() + 9 + static_cast<long>(dataLen));
    }

private:
    ScreenUnit& u_;
    uint8_t id_ = 1;
};

// sub-command, result, next block, size, continue flag, "T1".
Bytes Answer(char sub, uint8_t result, const std::string& next, const std::string& size, char more) {
    Bytes b{static_cast<uint8_t>(sub), result};
    Put(b, next);
    Put(b, size);
    b.push_back(static_cast<uint8_t>(more));
    Put(b, "T1");
    return b;
}
const std::string kNone8(8, ' '), kNone10(10, ' ');

TEST(TmsDownload, RefusalsResumeCrcDigestAndTheInstallAfterTheReboot) {
    ScreenUnit unit("tms");
    ASSERT_TRUE(unit.Up());
    Tms tms(unit);
    const Bytes pkg = SignPackage(unit.root(), MakePackage("SKIN/E104.TXT"));
    ASSERT_FALSE(pkg.empty());
    uint8_t digest[32], wrong[32] = {};
    mbedtls_sha256_ret(pkg.data(), pkg.size(), digest, 0);
    const size_t blocks = (pkg.size() + 4095) / 4096;
    ASSERT_GE(blocks, 3u);

    // Refused starts: every answer is the failure form, nothing is created.
    struct Refusal {
        const char* what;
        std::string version;
        const char* model;
        uint8_t result;
    } refusals[] = {
        {"version equal to the unit's", "E103", "#####XR-K31T1101", 146},
        {"older version", "E099", "#####XR-K31T1101", 146},
        {"not an E version", "F200", "#####XR-K31T1101", 148},
        {"other model", "E104", "#####XR-K31T1102", 147},
        {"name with a slash", "E9/../x", "#####XR-K31T1101", 148},
        {"name with a control character", std::string("E9\x01x"), "#####XR-K31T1101", 148},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(tms.Start(r.version, pkg.size(), digest, r.model), Answer('F', r.result, kNone8, kNone10, 'N'));
    }
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/x"));

    // More than the download cap (64 MiB) or the free space: refused, no file.
    EXPECT_EQ(tms.Start("E106", 4000000000u, digest), Answer('F', 145, kNone8, kNone10, 'N'));
    EXPECT_EQ(tms.Start("E106", 64u * 1024 * 1024 + 1, digest), Answer('F', 145, kNone8, kNone10, 'N'));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/tmsDownload/E106"));

    // A package signed by nobody, whole and with its right digest: refused
    // after its last block, with the failure screen; nothing is kept.
    {
        const Bytes plain = MakePackage("SKIN/PLAIN.TXT", "not signed");
        uint8_t d[32];
        mbedtls_sha256_ret(plain.data(), plain.size(), d, 0);
        ASSERT_LE(plain.size(), 4096u);
        EXPECT_EQ(tms.Start("E107", plain.size(), d), Answer('F', 0, "00000000", Num(0, 10), 'Y'));
        EXPECT_EQ(tms.Block(plain, 0), Answer('G', 150, kNone8, kNone10, 'N'));
        EXPECT_NE(unit.Log().find("TMS download: package refused: package not signed"), std::string::npos) << unit.Log();
        EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/tmsDownload/E107"));
        EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/DOWN/NUVA-2900P.tar.gz"));
    }

    // A download folder that a link has taken over: the next start puts a
    // real folder in its place and writes nothing through the link.
    const std::string outside = unit.root() + "/outside";
    fs::create_directories(outside);
    fs::remove_all(unit.root() + "/kvlpro/tmsDownload");
    fs::create_directory_symlink(outside, unit.root() + "/kvlpro/tmsDownload");
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000000", Num(0, 10), 'Y'));
    EXPECT_FALSE(fs::is_symlink(unit.root() + "/kvlpro/tmsDownload"));
    EXPECT_TRUE(fs::is_empty(outside));

    // A package already complete in the download folder: 'N', nothing loaded.
    fs::create_directories(unit.root() + "/kvlpro/tmsDownload");
    std::ofstream(unit.root() + "/kvlpro/tmsDownload/E105") << std::string(5000, 'x');
    EXPECT_EQ(tms.Start("E105", 5000, digest), Answer('F', 0, kNone8, Num(5000, 10), 'N'));

    // Start (at most one partial download: the other file goes), a block
    // out of order ends the download and removes its file.
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000000", Num(0, 10), 'Y'));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/tmsDownload/E105"));
    EXPECT_EQ(tms.Block(pkg, 0), Answer('G', 0, "00000001", Num(4096, 10), 'Y'));
    EXPECT_EQ(tms.Block(pkg, 2), Answer('G', 152, kNone8, kNone10, 'N'));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/tmsDownload/E104"));
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000000", Num(0, 10), 'Y'));

    // Three CRC failures: 'Y', 'Y', then 'N' with the CRC screen; the state
    // is kept, so the block sent again whole is taken.
    EXPECT_EQ(tms.Block(pkg, 0, true), Answer('G', 149, "00000000", Num(0, 10), 'Y'));
    EXPECT_EQ(tms.Block(pkg, 0, true), Answer('G', 149, "00000000", Num(0, 10), 'Y'));
    EXPECT_EQ(tms.Block(pkg, 0, true), Answer('G', 149, "00000000", Num(0, 10), 'N'));
    EXPECT_EQ(tms.Block(pkg, 0), Answer('G', 0, "00000001", Num(4096, 10), 'Y'));

    // A new start resumes at the next whole block.
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000001", Num(4096, 10), 'Y'));
    EXPECT_EQ(tms.Block(pkg, 1), Answer('G', 0, "00000002", Num(8192, 10), 'Y'));
    unit.Shot("MSG_Window-tms-progress");

    // A start with another digest: the whole package arrives but does not
    // match; the file is removed.
    EXPECT_EQ(tms.Start("E104", pkg.size(), wrong), Answer('F', 0, "00000002", Num(8192, 10), 'Y'));
    for (size_t b = 2; b + 1 < blocks; ++b) ASSERT_EQ(tms.Block(pkg, b)[1], 0) << b;
    EXPECT_EQ(tms.Block(pkg, blocks - 1), Answer('G', 150, kNone8, kNone10, 'N'));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/tmsDownload/E104"));

    // The whole package again, with its digest: 'N', the move and the reboot.
    const std::string pidFile = unit.root() + "/run/program.pid";
    auto pid = [&] {
        std::ifstream f(pidFile);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    };
    const std::string firstPid = pid();
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000000", Num(0, 10), 'Y'));
    for (size_t b = 0; b + 1 < blocks; ++b) ASSERT_EQ(tms.Block(pkg, b)[1], 0) << b;
    EXPECT_EQ(tms.Block(pkg, blocks - 1), Answer('G', 0, kNone8, Num(pkg.size(), 10), 'N'));

    // Reboot, the installer, a second reboot into the installed program.
    bool installed = false;
    for (int i = 0; i < 600 && !installed; ++i) {
        installed = unit.Log().find("starting the installed program") != std::string::npos;
        if (!installed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(installed) << unit.Log();
    EXPECT_NE(unit.Log().find("update: installing /kvlpro/DOWN/NUVA-2900P.tar.gz"), std::string::npos);
    EXPECT_TRUE(fs::exists(unit.root() + "/kvlpro/SKIN/E104.TXT"));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/DOWN/NUVA-2900P.tar.gz"));
    EXPECT_NE(pid(), firstPid);
    // The new program reaches its idle screen with the POS link: confirmed,
    // the previous one and the package are let go.
    bool confirmed = false;
    for (int i = 0; i < 600 && !confirmed; ++i) {
        confirmed = unit.Log().find("update: new program confirmed") != std::string::npos;
        if (!confirmed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(confirmed) << unit.Log();
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/.update"));
}

// A signed package whose program cannot run: the launcher gives it two
// starts, then brings the previous program back and says so.
TEST(TmsDownload, AProgramThatCannotStartIsRolledBackAfterTwoStarts) {
    ScreenUnit unit("tms-rollback");
    ASSERT_TRUE(unit.Up());
    Tms tms(unit);
    const Bytes pkg = SignPackage(unit.root(), MakePackage("SKIN/GARBAGE.TXT", std::string(3000, '\x7F')));
    ASSERT_FALSE(pkg.empty());
    ASSERT_LE(pkg.size(), 4096u);
    uint8_t digest[32];
    mbedtls_sha256_ret(pkg.data(), pkg.size(), digest, 0);
    EXPECT_EQ(tms.Start("E104", pkg.size(), digest), Answer('F', 0, "00000000", Num(0, 10), 'Y'));
    EXPECT_EQ(tms.Block(pkg, 0), Answer('G', 0, kNone8, Num(pkg.size(), 10), 'N'));

    bool back = false;
    for (int i = 0; i < 900 && !back; ++i) {
        back = unit.Log().find("nuva-run: update: ROLLED BACK") != std::string::npos;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(back) << unit.Log();
    EXPECT_NE(unit.Log().find("new program on trial, start 2 of 2"), std::string::npos) << unit.Log();
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/NUVA-2900P"));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/SKIN/GARBAGE.TXT"));
    EXPECT_FALSE(fs::exists(unit.root() + "/kvlpro/.update"));
    std::ifstream status(unit.root() + "/kvlpro/DOWN/STATUS.TXT");
    std::string line;
    std::getline(status, line);
    EXPECT_EQ(line.rfind("ROLLED BACK", 0), 0u) << line;
    // The previous program answers the POS again.
    bool answers = false;
    for (int i = 0; i < 300 && !answers; ++i) {
        unit.pos().Clear();
        unit.Send(PosCrc(0x00, 0x40));
        const Bytes a = unit.pos().Read(13, 500);
        answers = a.size() == 13 && a[6] == 0x40;
    }
    EXPECT_TRUE(answers) << unit.Log();
}

// The long device identity block: length 40, "12", model, "04", "1101",
// "10", serial number, "SE", key counter (4), "T1".
void ExpectLongIdentity(const Bytes& b, const std::string& serial) {
    ASSERT_EQ(b.size(), 42u);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 40);
    EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 24), "12#####XR-K31T041101" "10");
    EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 34), serial);
    EXPECT_EQ(std::string(b.begin() + 34, b.begin() + 36), "SE");
    EXPECT_EQ(std::string(b.begin() + 40, b.end()), "T1");
}

TEST(TmsQueries, VersionCapabilitiesStatusAndTheContactlessSetting) {
    ScreenUnit unit("tms-queries", {{"USERF", "0"}}, {{"PRODUCTNUMBER", "SN12345678"}});
    ASSERT_TRUE(unit.Up());
    Tms tms(unit);

    // Version: sub-command, 00 00 35, serial, model, application version,
    // "E103", four spaces, "Y", result code 00 0B 00 00.
    Bytes v = tms.Exchange(Bytes{'E'}, 43);
    Bytes want{'E', 0x00, 0x00, 35};
    Put(want, "SN12345678#####XR-K31T1101E103    Y");
    for (uint8_t b : {0x00, 0x0B, 0x00, 0x00}) want.push_back(b);
    EXPECT_EQ(v, want);

    // Capabilities: sub-command, 00 00 0B 00 00, the 32 characters, 00 00,
    // the long identity block.
    Bytes c = tms.Exchange(Bytes{'C'}, 82);
    ASSERT_EQ(c.size(), 82u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 6), (Bytes{'C', 0x00, 0x00, 0x0B, 0x00, 0x00}));
    EXPECT_EQ(std::string(c.begin() + 6, c.begin() + 38), "11100111110000000000000000000000");
    EXPECT_EQ(Bytes(c.begin() + 38, c.begin() + 40), (Bytes{0x00, 0x00}));
    ExpectLongIdentity(Bytes(c.begin() + 40, c.end()), "SN12345678");

    // Card-module status, long form: nuva-mx answers 0xC4 "ok".
    Bytes a = tms.Exchange(Bytes{'A'}, 48);
    ASSERT_EQ(a.size(), 48u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), (Bytes{'A', 0x00, 0x00, 0x0B, 0x00, 0x00}));
    ExpectLongIdentity(Bytes(a.begin() + 6, a.end()), "SN12345678");

    // Setting change: contactless on; the module is told ("E") and USERF is
    // stored.
    Bytes d = tms.Exchange(Bytes{'D', 0x00, 0x00, '1', '0', '0'}, 48);
    ASSERT_EQ(d.size(), 48u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 6), (Bytes{'D', 0x00, 0x00, 0x0B, 0x00, 0x00}));
    std::string config;
    for (int i = 0; i < 50; ++i) {
        std::ifstream f(unit.root() + "/kvlpro/CONFIG.TXT");
        config.assign(std::istreambuf_iterator<char>(f), {});
        if (config.find("USERF") != std::string::npos && config.find("USERF = 1") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(config.find("USERF = 1"), std::string::npos) << config;
    EXPECT_NE(unit.Log().find("02 00 0B 01 0E 01 C4 00 01 45"), std::string::npos) << "0xC4 \"E\" to the module";
}

}  // namespace
