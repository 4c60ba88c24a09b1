// Firmware transfer to the RF module against nuva-mx's boot loader on a
// pseudo-terminal at $NUVA_ROOT/dev/ttymxc1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../mx/mx_sim_process.h"
#include "update/mx_update.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One root for the whole program: the platform layer reads NUVA_ROOT once.
class MxUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/mxupd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("NUVA_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }
    void SetUp() override {
        // Only the program folder is wiped between tests; the dev folder for the module's line
        // stays.
        fs::remove_all(root_ + "/kvlpro");
        fs::create_directories(root_ + "/dev");
        fs::create_directories(root_ + "/kvlpro/DOWN");
    }

    // Writes the firmware file; returns its unit path.
    std::string Firmware(const Bytes& b) {
        std::ofstream(root_ + "/kvlpro/DOWN/RFM_UPDATE.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return "/kvlpro/DOWN/RFM_UPDATE.bin";
    }
    Bytes Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    // Counts the lines the simulator has logged so far that contain text, not the number of times
    // text occurs.
    int CountLines(Sim& sim, const std::string& text) {
        int n = 0;
        for (size_t i = 0; i < sim.Count(); ++i) n += sim.Line(i).find(text) != std::string::npos;
        return n;
    }

    static std::string root_;
    // Shortened timings, passed to every transfer so the failure cases end quickly.
    const MX_UpdateTimings fast_{300, 20, 10};
};
std::string MxUpdate::root_;

// The packet holds the number as two high-first bytes, then the data zero-padded to 256 bytes,
// then one sum byte, as the indexes 0–1, 2–257 and 258 checked here show.
TEST(MxUpdatePacket, NumberDataPaddingAndSum) {
    uint8_t p[MX_UPDATE_PACKET_SIZE];
    const uint8_t one[1] = {0xAB};
    MX_UpdateFillPacket(p, 0x0102, one, 1);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[1], 0x02);
    EXPECT_EQ(p[2], 0xAB);
    for (size_t i = 3; i < 258; ++i) ASSERT_EQ(p[i], 0) << i;
    // With a single data byte of 0xAB and zero padding, the sum byte is just 0xAB; the number
    // bytes 0x01 and 0x02 add nothing.
    EXPECT_EQ(p[258], 0xAB) << "the packet number is not in the sum";
    uint8_t full[256];
    for (int i = 0; i < 256; ++i) full[i] = static_cast<uint8_t>(i);
    MX_UpdateFillPacket(p, 7, full, sizeof full);
    EXPECT_EQ(p[258], 0x80);  // 0 + 1 + ... + 255 = 32640 = 0x7F80
}

TEST_F(MxUpdate, FileOf257BytesGoesAsTwoPackets) {
    // 257 bytes need two 256-byte packets; the second carries one byte and 255 zero bytes.
    Bytes fw(257);
    for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string out = root_ + "/image.bin";
    Sim sim(root_, {"--fw-out", out});
    ASSERT_TRUE(sim.ready());
    // A result of 1 is a finished transfer.
    EXPECT_EQ(MX_UpdateWithTimings(Firmware(fw).c_str(), fast_), 1);
    ASSERT_GE(sim.WaitFor("fw end FF FF after 2 packets", 2000), 0);
    EXPECT_GE(sim.WaitFor("fw image of 512 bytes", 2000), 0) << "the module reports what it kept";
    EXPECT_EQ(CountLines(sim, "sum=ok"), 2);
    EXPECT_EQ(CountLines(sim, "sum=bad"), 0);
    Bytes expected = fw;
    expected.resize(512, 0);  // the second piece: one byte and 255 zeros
    // The simulator writes the image on its own; this polls for up to about one second, 50 times
    // 20 ms, until all 512 bytes are there.
    for (int i = 0; i < 50 && Read(out).size() != 512; ++i) usleep(20000);
    EXPECT_EQ(Read(out), expected);
}

TEST_F(MxUpdate, AtSignRepeatsThePacket) {
    // 600 bytes take three packets: 256, 256 and 88 bytes.
    Bytes fw(600, 0x5A);
    const std::string out = root_ + "/image.bin";
    // The fault option makes the module answer packet 1 with "@", which the updater must answer by
    // sending that packet again.
    Sim sim(root_, {"--fw-out", out, "--fw-fault", "1 @"});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(MX_UpdateWithTimings(Firmware(fw).c_str(), fast_), 1);
    ASSERT_GE(sim.WaitFor("fw end FF FF after 3 packets", 2000), 0);
    EXPECT_EQ(CountLines(sim, "<- fw packet 1 "), 2) << "packet 1 sent twice";
    EXPECT_EQ(CountLines(sim, "<- fw packet 0 "), 1);
}

TEST_F(MxUpdate, SilentModuleFailsAfterTenSendsAndKeepsTheFile) {
    Sim sim(root_, {"--silent", "on"});
    ASSERT_TRUE(sim.ready());
    const std::string path = Firmware(Bytes(100, 1));
    // A result of 2 is a failure, and the firmware file is left in DOWN for another try.
    EXPECT_EQ(MX_UpdateWithTimings(path.c_str(), fast_), 2);
    EXPECT_EQ(CountLines(sim, "@@@8051@@@"), 10) << "the start command, ten times";
    EXPECT_TRUE(fs::exists(root_ + path));
}

TEST_F(MxUpdate, MissingPortOrFileIsAFailureNotAnExit) {
    // No module line at all: result 2 and the caller goes on.
    const std::string path = Firmware(Bytes(10, 1));
    // No simulator is started here, so the module's line does not exist.
    EXPECT_EQ(MX_UpdateWithTimings(path.c_str(), fast_), 2);
    // A firmware path that does not exist also gives 2 rather than ending the program.
    EXPECT_EQ(MX_UpdateWithTimings("/kvlpro/DOWN/none.bin", fast_), 2);
    EXPECT_TRUE(fs::exists(root_ + path));
}

}  // namespace
