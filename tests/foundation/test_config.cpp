// Configuration files: reader rules, defaults and clamps, the first-start
// recreation of CONFIG.TXT and SN.TXT, the writer's key order and failures,
// the settings reset and the port restart hook.
#include "config.h"
#include "test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Kvl(const char* name) { return TestRoot() + "/kvlpro/" + name; }

// Stand-in for the POS port: restarts only while it is open.
bool g_portOpen = false;
int g_restarts = 0;
void CountRestart() {
    if (g_portOpen) ++g_restarts;
}

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"SYSFIG.TXT", "CONFIG.TXT", "SN.TXT"}) std::remove(Kvl(f).c_str());
        std::remove((TestRoot() + "/proc/version").c_str());
        g_restarts = 0;
        g_portOpen = false;
        Config_SetPortRestartHook(CountRestart);
    }
    void TearDown() override { Config_SetPortRestartHook(nullptr); }
    // Loads with the given CONFIG.TXT (and an SN.TXT so nothing is recreated).
    static void LoadConfig(const std::string& text) {
        WriteRealFile(Kvl("CONFIG.TXT"), text);
        testing::internal::CaptureStdout();
        Config_LoadAll();
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(ConfigFiles, VolumeAndBrightnessDefaultsClampsAndLineRules) {
    WriteRealFile(Kvl("CONFIG.TXT"), "USBTYPE = 0\r\n");
    struct { const char* sysfig; int volume, bright; } cases[] = {
        {nullptr, 5, 5},                                        // file missing: defaults
        {"", 0, 0},                                             // present but empty: 0
        {"soundvolume=12\r\nLCDBRIGHT = 3\r\n", 10, 3},         // any case, no blanks; above 10
        {"SOUNDVOLUME = -3\r\nLCDBRIGHT = 10\r\n", 10, 10},     // negative becomes 10
        {"   # SOUNDVOLUME = 1\r\n  SOUNDVOLUME = 7x\r\n", 7, 0},  // comment; trailing text ignored
        {"LCDBRIGHT = 4\r\n\r\nSOUNDVOLUME = 7\r\n", 0, 4},     // nothing after an empty line
        {"SOUNDVOLUMEXX == = 6\nLCDBRIGHT = +2\n", 6, 2},       // prefix match; "=" and blanks skipped
        {"SOUNDVOLUME = 1\r\nSOUNDVOLUME = 2\r\n", 1, 0},       // first match wins
    };
    for (const auto& c : cases) {
        std::remove(Kvl("SYSFIG.TXT").c_str());
        if (c.sysfig) WriteRealFile(Kvl("SYSFIG.TXT"), c.sysfig);
        testing::internal::CaptureStdout();
        Config_LoadAll();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_Config.soundVolume, c.volume) << (c.sysfig ? c.sysfig : "(missing)");
        EXPECT_EQ(g_Config.lcdBright, c.bright) << (c.sysfig ? c.sysfig : "(missing)");
    }
}

TEST_F(ConfigFiles, FirstStartRecreatesConfigAndKeepsTheSerialNumber) {
    WriteRealFile(Kvl("SN.TXT"), "PRODUCTNUMBER = NV12345678XY\r\n");
    testing::internal::CaptureStdout();
    Config_LoadAll();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadRealFile(Kvl("CONFIG.TXT")),
              "USBTYPE = 0\r\nCOMMSPEED = 2\r\nWINSKIN = \r\nSHOPNAME = VNQ\r\nSIGNCOMPRESS = 1\r\n"
              "CARDWAIT = 0\r\nSIGNWAIT = 0\r\nADWAIT = 0\r\nADPATH = \r\nADMUTE = 1\r\nADTYPE = 0\r\n"
              "DEVREADER = IR\r\nNUMTYPE = 1\r\nCOMMDATA = SERIAL 38400bps\r\nLOTATION = 0\r\nUSERF = 0\r\n"
              "USEHIPASS = 0\r\nLOGOTYPE = 0\r\n");
    EXPECT_EQ(ReadRealFile(Kvl("SN.TXT")), "PRODUCTNUMBER = NV12345678XY\r\n");
    EXPECT_STREQ(g_Config.productNumber, "NV12345678XY");
    EXPECT_STREQ(g_Config.commData, "SERIAL 38400bps");
    EXPECT_EQ(g_Config.icReader, 1);
    EXPECT_EQ(g_Config.rfReader, 1);
    EXPECT_EQ(g_restarts, 0);  // the port is not open yet at start

    // Nothing at all: SN.TXT is created too, with an empty number.
    std::remove(Kvl("CONFIG.TXT").c_str());
    std::remove(Kvl("SN.TXT").c_str());
    testing::internal::CaptureStdout();
    Config_LoadAll();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadRealFile(Kvl("SN.TXT")), "PRODUCTNUMBER = \r\n");
    // The recreated file loads back to the same record.
    Config saved = g_Config;
    testing::internal::CaptureStdout();
    Config_LoadAll();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(&saved, &g_Config, sizeof saved), 0);
}

TEST_F(ConfigFiles, LoadedValuesDerivedFieldsAndLimits) {
    WriteRealFile(Kvl("SN.TXT"), "PRODUCTNUMBER = FROMSN\r\n");
    LoadConfig("USBTYPE = 1\r\nCOMMSPEED = 4\r\nSIGNCOMPRESS = 0\r\nCOMMDATA = SERIAL 9600bps\r\n"
               "DEVREADER = xR\r\nPRODUCTNUMBER = FROMCONFIG\r\nSHOPNAME = " + std::string(100, 'S') +
               "\r\nWINSKIN = /kvlpro/SKIN/skin.res  \r\n\r\nADWAIT = 3\r\n");
    EXPECT_STREQ(g_Config.commData, "U2S 115200bps");  // rebuilt, the file's text ignored
    EXPECT_EQ(g_Config.signCompress, 1);
    EXPECT_EQ(g_Config.icReader, 0);
    EXPECT_EQ(g_Config.rfReader, 1);
    EXPECT_STREQ(g_Config.productNumber, "FROMSN");
    EXPECT_EQ(std::string(g_Config.shopName), std::string(63, 'S'));
    EXPECT_STREQ(g_Config.winSkin, "/kvlpro/SKIN/skin.res  ");  // trailing blanks stay
    EXPECT_EQ(g_Config.adWait, 0);                              // after the empty line
    EXPECT_EQ(g_Config.numType, 0);                             // key missing in an open file
    EXPECT_STREQ(g_Config.model, "#####XR-K31T");
    EXPECT_STREQ(g_Config.version, "221117,E103,E52001");
    EXPECT_STREQ(g_Config.buildDate, "Nov 17 2022 17:58:59");

    // A speed index outside the table keeps its value and names speed 0.
    LoadConfig("USBTYPE = 0\r\nCOMMSPEED = 7\r\n");
    EXPECT_EQ(g_Config.commSpeed, 7);
    EXPECT_STREQ(g_Config.commData, "SERIAL 0bps");
    EXPECT_EQ(Config_LineSpeed(7), 0);
    EXPECT_EQ(Config_LineSpeed(-1), 0);
    EXPECT_EQ(Config_LineSpeed(0), 9600);
}

TEST_F(ConfigFiles, HostileFilesKeepTheRecordSane) {
    WriteRealFile(Kvl("SN.TXT"), "PRODUCTNUMBER = " + std::string(3000, '9') + "\r\n");
    // A 5000-character line (its tail looks like a key), NUL bytes, a huge number.
    std::string config = std::string(5000 - 10, '#') + "ADWAIT = 9\r\n";
    config += std::string("SHOPNAME = AB\0CD\r\n", 18);
    config += "USERF = 99999999999999999999\r\nADTYPE\r\nADPATH = " + std::string(2000, 'p') + "\r\n";
    LoadConfig(config);
    EXPECT_EQ(g_Config.adWait, 0);
    EXPECT_STREQ(g_Config.shopName, "AB");
    EXPECT_EQ(g_Config.useRF, 2147483647);
    EXPECT_EQ(g_Config.adType, 0);
    EXPECT_EQ(std::strlen(g_Config.adPath), 255u);
    EXPECT_EQ(std::string(g_Config.productNumber), std::string(23, '9'));
}

TEST_F(ConfigFiles, KernelReleaseIsTheThirdWordCutToTwentyCharacters) {
    WriteRealFile(Kvl("CONFIG.TXT"), "USBTYPE = 0\r\n");
    WriteRealFile(TestRoot() + "/proc/version", "Linux version 4.1.15-2.0.0+gb63f3f5-dirty-long (gcc) #1\n");
    testing::internal::CaptureStdout();
    Config_LoadAll();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(g_Config.kernelVersion, "4.1.15-2.0.0+gb63f3f");
    EXPECT_EQ(out, "Kernel Version = 4.1.15-2.0.0+gb63f3f5-dirty-long\nKernel Version1 = 4.1.15-2.0.0+gb63f3f\n");
    std::remove((TestRoot() + "/proc/version").c_str());
    LoadConfig("USBTYPE = 0\r\n");
    EXPECT_STREQ(g_Config.kernelVersion, "");
}

TEST_F(ConfigFiles, StoringRestartsThePortOnlyForSettingsFiles) {
    LoadConfig("USBTYPE = 0\r\n");
    g_portOpen = true;
    g_Config.soundVolume = 7;
    g_Config.lcdBright = 3;
    EXPECT_EQ(Config_StoreFile(CONFIG_SN_PATH), 0);
    EXPECT_EQ(g_restarts, 0);
    EXPECT_EQ(Config_StoreFile(CONFIG_SYSFIG_PATH), 0);
    EXPECT_EQ(ReadRealFile(Kvl("SYSFIG.TXT")), "SOUNDVOLUME = 7\r\nLCDBRIGHT = 3\r\n");
    EXPECT_EQ(g_restarts, 1);
    g_Config.commSpeed = 0;  // the line description follows a changed speed
    EXPECT_EQ(Config_StoreFile(CONFIG_CONFIG_PATH), 0);
    EXPECT_EQ(g_restarts, 2);
    EXPECT_NE(ReadRealFile(Kvl("CONFIG.TXT")).find("COMMDATA = SERIAL 9600bps\r\n"), std::string::npos);
}

TEST_F(ConfigFiles, AFailedStoreReportsAndKeepsTheOldFile) {
    LoadConfig("USBTYPE = 0\r\n");
    g_portOpen = true;
    ::mkdir(Kvl("CONFIG.TXT.new").c_str(), 0755);  // the file cannot be created
    testing::internal::CaptureStdout();
    EXPECT_EQ(Config_StoreFile(CONFIG_CONFIG_PATH), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Config File Open Error, (/kvlpro/CONFIG.TXT)\n");
    ::rmdir(Kvl("CONFIG.TXT.new").c_str());
    EXPECT_EQ(ReadRealFile(Kvl("CONFIG.TXT")), "USBTYPE = 0\r\n");
    EXPECT_EQ(g_restarts, 0);
}

TEST_F(ConfigFiles, SettingsResetStoresTheFactoryLineAndRestoresCalibration) {
    LoadConfig("USBTYPE = 0\r\nCOMMSPEED = 1\r\nCARDWAIT = 0\r\nSIGNWAIT = 3\r\nADWAIT = 2\r\nLOGOTYPE = 1\r\n");
    WriteRealFile(Kvl("pointercal"), "-1 2 3 4 5 6 65536\n");
    g_portOpen = true;
    Config_ResetSettings();
    EXPECT_EQ(ReadRealFile(TestRoot() + "/etc/pointercal"), "-1 2 3 4 5 6 65536\n");
    EXPECT_EQ(g_restarts, 1);
    std::string file = ReadRealFile(Kvl("CONFIG.TXT"));
    for (const char* line : {"USBTYPE = 1\r\n", "COMMSPEED = 4\r\n", "CARDWAIT = 1\r\n", "SIGNCOMPRESS = 0\r\n",
                             "SIGNWAIT = 0\r\n", "ADWAIT = 0\r\n", "LOGOTYPE = 0\r\n", "COMMDATA = U2S 115200bps\r\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
}

}  // namespace
