// Key-encryption-key store: protect/open round trip of a file with a tail
// that is not a whole block, tampering, the random-pool file, and the states
// a power loss can leave between the steps of a protect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "kek_store.h"
#include "platform.h"
#include "prim_crypto.h"

namespace {

std::string g_root;

std::string Real(const std::string& unit) { return g_root + unit; }
std::string Read(const std::string& unit) {
    std::ifstream f(Real(unit), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void Write(const std::string& unit, const std::string& data) {
    std::ofstream(Real(unit), std::ios::binary | std::ios::trunc) << data;
}
bool Exists(const std::string& unit) {
    struct stat st;
    return ::stat(Real(unit).c_str(), &st) == 0;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/nuva-kek-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        ::setenv("NUVA_ROOT", g_root.c_str(), 1);
        std::filesystem::create_directories(g_root + "/kvlpro/ORva");
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "NV12345678");
    }
    void TearDown() override { std::filesystem::remove_all(g_root); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

const char* const kFile = "/kvlpro/ORva/testkey";
std::string Content40() {
    std::string s;
    for (int i = 0; i < 40; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

class KekStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KEK_Generate(16, 1), 1);
        for (const char* suffix : {"", ".txt", ".dat", ".txt.tmp", ".dat.tmp", ".tmp"})
            std::remove(Real(std::string(kFile) + suffix).c_str());
    }
};

TEST_F(KekStore, FortyByteFileRoundTripsWithItsTailStoredAsItIs) {
    const std::string plain = Content40();
    Write(kFile, plain);
    ASSERT_EQ(KEK_ProtectFile(kFile), 1);
    EXPECT_FALSE(Exists(kFile));
    const std::string txt = Read(std::string(kFile) + ".txt");
    ASSERT_EQ(txt.size(), 40u);
    EXPECT_EQ(txt.substr(32), plain.substr(32));  // not a whole block
    EXPECT_NE(txt.substr(0, 16), plain.substr(0, 16));
    EXPECT_NE(txt.substr(16, 16), plain.substr(16, 16));
    EXPECT_EQ(Read(std::string(kFile) + ".dat").size(), 32u);

    // The blocks are SEED form B (order flag 2) under the key of the pool.
    KEK_Load();
    uint8_t kek[16], block[16];
    uint32_t rk[32];
    KEK_CopyKeyForTest(kek);
    SEED_KeySchedKey(rk, kek);
    std::memcpy(block, plain.data(), 16);
    SEED_Encrypt(2, block, rk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 16), txt.substr(0, 16));

    ASSERT_EQ(KEK_OpenFile(kFile), 1);
    EXPECT_EQ(Read(kFile), plain);
    EXPECT_EQ(IntegrityCheck(kFile), 1);
    // Opened, the plain file stays until the next protect.
    ASSERT_EQ(KEK_ProtectFile(kFile), 1);
    EXPECT_FALSE(Exists(kFile));
    // The key stays in memory only for an operation.
    uint8_t after[16];
    KEK_CopyKeyForTest(after);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(after), 16), std::string(16, '\0'));
}

TEST_F(KekStore, ChangedByteFailsTheOpenAndLeavesTheProtectedPairAsItWas) {
    Write(kFile, Content40());
    ASSERT_EQ(KEK_ProtectFile(kFile), 1);
    for (size_t at : {3u, 35u}) {  // inside a block, in the tail
        std::string txt = Read(std::string(kFile) + ".txt");
        txt[at] ^= 0x01;
        Write(std::string(kFile) + ".txt", txt);
        const std::string dat = Read(std::string(kFile) + ".dat");
        EXPECT_EQ(KEK_OpenFile(kFile), 0) << at;
        KEK_DiscardPlain(kFile);
        EXPECT_FALSE(Exists(kFile));
        EXPECT_EQ(Read(std::string(kFile) + ".txt"), txt);
        EXPECT_EQ(Read(std::string(kFile) + ".dat"), dat);
        EXPECT_EQ(KEK_RecoverFile(kFile), 0);  // still reported, never sealed
        txt[at] ^= 0x01;
        Write(std::string(kFile) + ".txt", txt);
    }
    EXPECT_EQ(KEK_OpenFile(kFile), 1);
}

TEST_F(KekStore, MissingFilesAndPoolLayout) {
    EXPECT_EQ(KEK_OpenFile("/kvlpro/ORva/none"), -1);
    EXPECT_EQ(KEK_ProtectFile("/kvlpro/ORva/none"), -1);
    const std::string pool = Read(KEK_POOL_PATH);
    ASSERT_EQ(pool.size(), 1029u);
    EXPECT_EQ(pool.substr(0, 5), std::string("1024\0", 5));
    EXPECT_FALSE(Exists(KEK_PLAIN_PATH));
    EXPECT_EQ(Read(KEK_DIGEST_PATH).size(), 32u);
    // The key is not in the pool as it stands.
    KEK_Load();
    uint8_t kek[16];
    KEK_CopyKeyForTest(kek);
    EXPECT_EQ(pool.find(std::string(reinterpret_cast<char*>(kek), 16)), std::string::npos);
    // A torn pool leaves the key in memory as it was.
    Write(KEK_POOL_PATH, pool.substr(0, 600));
    KEK_Load();
    uint8_t again[16];
    KEK_CopyKeyForTest(again);
    EXPECT_EQ(std::memcmp(kek, again, 16), 0);
    Write(KEK_POOL_PATH, pool);
}

// The states a power loss can leave during a protect of new content over
// old content, and what the next start makes of them.
TEST_F(KekStore, PowerLossBetweenTheStepsOfAProtectLeavesOldOrNew) {
    const std::string oldContent = Content40(), newContent = std::string(40, 'n');
    const std::string txt = std::string(kFile) + ".txt", dat = txt.substr(0, txt.size() - 4) + ".dat";
    // Protected pairs of both contents, kept aside.
    Write(kFile, newContent);
    ASSERT_EQ(KEK_ProtectFile(kFile), 1);
    const std::string newTxt = Read(txt), newDat = Read(dat);
    Write(kFile, oldContent);
    ASSERT_EQ(KEK_ProtectFile(kFile), 1);
    const std::string oldTxt = Read(txt), oldDat = Read(dat);

    struct Case {
        const char* state;
        std::string txt, dat, txtTmp, datTmp, plain;
        bool hasTxtTmp, hasDatTmp, hasPlain;
        const std::string* expect;
    } cases[] = {
        {"new txt.tmp written, dat.tmp torn", oldTxt, oldDat, newTxt, newDat.substr(0, 7), "", true, true, false, &oldContent},
        {"both temporaries whole", oldTxt, oldDat, newTxt, newDat, "", true, true, false, &newContent},
        {"dat renamed, txt not yet", oldTxt, newDat, newTxt, "", "", true, false, false, &newContent},
        {"renamed, plain not yet wiped", newTxt, newDat, "", "", newContent, false, false, true, &newContent},
        {"plain half wiped", newTxt, newDat, "", "", std::string(20, '\0') + newContent.substr(20), false, false, true, &newContent},
        {"opened for use (plain whole)", oldTxt, oldDat, "", "", oldContent, false, false, true, &oldContent},
    };
    for (const auto& c : cases) {
        Write(txt, c.txt);
        Write(dat, c.dat);
        std::remove(Real(txt + ".tmp").c_str());
        std::remove(Real(dat + ".tmp").c_str());
        std::remove(Real(kFile).c_str());
        if (c.hasTxtTmp) Write(txt + ".tmp", c.txtTmp);
        if (c.hasDatTmp) Write(dat + ".tmp", c.datTmp);
        if (c.hasPlain) Write(kFile, c.plain);
        EXPECT_EQ(KEK_RecoverFile(kFile), 1) << c.state;
        EXPECT_FALSE(Exists(kFile)) << c.state;
        EXPECT_FALSE(Exists(txt + ".tmp")) << c.state;
        EXPECT_FALSE(Exists(dat + ".tmp")) << c.state;
        ASSERT_EQ(KEK_OpenFile(kFile), 1) << c.state;
        EXPECT_EQ(Read(kFile), *c.expect) << c.state;
        KEK_DiscardPlain(kFile);
    }
    // A plain file that was never protected is protected at start.
    std::remove(Real(txt).c_str());
    std::remove(Real(dat).c_str());
    Write(kFile, newContent);
    EXPECT_EQ(KEK_RecoverFile(kFile), 1);
    EXPECT_FALSE(Exists(kFile));
    ASSERT_EQ(KEK_OpenFile(kFile), 1);
    EXPECT_EQ(Read(kFile), newContent);
}

}  // namespace
