// A new unit end to end under nuva-run: the first start waits for the key
// host's public key (waiting screen, lamps 2..5 blinking), `nuva-pos rki`
// installs it (the unit restarts) and injects the initial key, 0xE1 0x11
// reports the key index, 0xE1 0x51 passes and records Y + time, a second
// key-file marker is refused, and a changed byte of the stored DUKPT state
// makes the integrity query answer 0x000B8001.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../screens/screen_harness.h"
#include "../program_command.h"
#include "keyhost.h"

namespace {

using namespace screens;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a program to its end; its exit status and output.
int RunTool(const std::vector<std::string>& args, std::string& output) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The data of the next CRC answer with the given code.
Bytes Answer(PosLine& pos, int timeoutMs = 8000) {
    const Bytes head = pos.Read(9, timeoutMs);
    if (head.size() < 9) return {};
    const size_t len = static_cast<size_t>(head[7] << 8 | head[8]);
    const Bytes rest = pos.Read(len + 3, 3000);
    if (rest.size() < len + 3) return {};
    return Bytes(rest.begin(), rest.begin() + static_cast<long>(len));
}

Bytes Card(PosLine& pos, uint8_t id, const Bytes& data) {
    pos.Clear();
    pos.Write(PosCrc(id, 0xE1, data));
    return Answer(pos);
}

// A step 2 (0xE1 0x13) with a key answer made for the all-zero transport
// key: anyone can build it, for a key of their own choosing.
Bytes ForgedStep2(const char index[2]) {
    uint8_t ksn[10], zero[16] = {}, key[16], answer[72];
    keyhost::FromHex("FFFF9876543210E00000", ksn, sizeof ksn);
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x99 ^ i);
    keyhost::BuildAnswer(zero, ksn, key, answer);
    Bytes fields{0x00, 10};
    fields.insert(fields.end(), ksn, ksn + 10);
    fields.insert(fields.end(), {0x00, 72});
    fields.insert(fields.end(), answer, answer + 72);
    const std::string b64 = keyhost::Base64Encode(fields.data(), fields.size());
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", b64.size());
    const std::string text = std::string("FORGED01") + index[0] + index[1] + digits + b64;
    Bytes request{0x13};
    request.insert(request.end(), text.begin(), text.end());
    return request;
}

TEST(KeysEndToEnd, FirstStartRemoteKeyInjectionAndIntegrity) {
    ScreenUnit unit("keys", {}, {{"PRODUCTNUMBER", "NV12345678"}});
    ASSERT_TRUE(unit.Up());
    const std::string root = unit.root();

    // Waiting for the public key: the message screen and lamps 2..5 blinking together.
    unit.Shot("MSG_Window-public-key-missing");
    std::set<std::string> patterns;
    for (int i = 0; i < 30 && patterns.size() < 2; ++i) {
        std::string lamps = ReadFile(root + "/run/lamps");
        lamps = lamps.substr(0, lamps.find("6="));
        if (lamps == "2=0\n3=0\n4=0\n5=0\n" || lamps == "2=1\n3=1\n4=1\n5=1\n") patterns.insert(lamps);
        ScreenUnit::Sleep(100);
    }
    EXPECT_EQ(patterns.size(), 2u) << "lamps 2..5 do not blink together";
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_pk.txt"));

    // An empty key is refused: no restart, no key file.
    const std::string pidBefore = ReadFile(root + "/run/program.pid");
    const std::string empty = "@@@8050@@@0000000000";
    unit.Send(Bytes(empty.begin(), empty.end()));
    ScreenUnit::Sleep(3500);
    EXPECT_EQ(ReadFile(root + "/run/program.pid"), pidBefore);
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_pk"));

    // One command: public key (restart), key exchange, initial key.
    unit.pos().Close();
    std::string out;
    const int rc = RunTool({nuvatest::ProgramFile("nuva-run"), "pos", "--root", root, "rki", "--keyhost-dir", root + "/host",
                            "--bdk", "0123456789ABCDEFFEDCBA9876543210", "--ksn", "FFFF9876543210E00000", "--index", "07"},
                           out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("rki: injected ksn=FFFF9876543210E00000 key_index=07"), std::string::npos) << out;
    EXPECT_NE(ReadFile(root + "/run/program.pid"), pidBefore);  // restarted by nuva-run
    EXPECT_NE(unit.Log().find("the unit reboots"), std::string::npos);
    // The harness's line stays closed; the POS end from here on.
    PosLine pos;
    ASSERT_TRUE(pos.Open(root + "/run/peer-ttymxc3"));
    unit.Shot("IDLE_Window-keyed");

    const Bytes status = Card(pos, 0x10, {0x11});
    ASSERT_EQ(status.size(), 50u);
    EXPECT_EQ(std::string(status.begin() + 4, status.begin() + 10), "000007");

    // A step 2 that no step 1 prepared, with a key answer forged for the
    // all-zero state: refused, and the key, its index and the record stay.
    const std::string fktBefore = ReadFile(root + "/kvlpro/ORva/Vnq_fkt.txt");
    const std::string dnBefore = ReadFile(root + "/kvlpro/ORva/Vnq_fkt_DnInfo.txt");
    const Bytes forged = Card(pos, 0x16, ForgedStep2("99"));
    ASSERT_GE(forged.size(), 2u);
    EXPECT_EQ(Bytes(forged.begin(), forged.begin() + 2), (Bytes{0x13, 0xE0}));
    EXPECT_EQ(Card(pos, 0x17, {0x11}), status);
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/Vnq_fkt.txt"), fktBefore);
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/Vnq_fkt_DnInfo.txt"), dnBefore);

    // The running program never writes a core file.
    const std::string limits = ReadFile("/proc/" + std::to_string(std::stol(ReadFile(root + "/run/program.pid"))) + "/limits");
    const size_t core = limits.find("Max core file size");
    ASSERT_NE(core, std::string::npos) << limits;
    std::istringstream coreLine(limits.substr(core + 18, limits.find('\n', core) - core - 18));
    std::string soft, hard;
    coreLine >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "0 0");

    Bytes query{0x51};
    const std::string when = "20261215093000";
    query.insert(query.end(), when.begin(), when.end());
    const Bytes pass = Card(pos, 0x11, query);
    ASSERT_EQ(pass.size(), 59u);
    EXPECT_EQ(pass[1], 0x00);
    EXPECT_EQ(std::string(pass.begin() + 2, pass.begin() + 18), "01" + when);
    EXPECT_EQ(pass[18], 'Y');
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/integrity").substr(0, 9), "Y20261215");

    // Card-module status: the module's answer, then a module that reports a fault.
    const Bytes moduleOk = Card(pos, 0x14, {0x41});
    ASSERT_EQ(moduleOk.size(), 46u);
    EXPECT_EQ(Bytes(moduleOk.begin(), moduleOk.begin() + 6), (Bytes{0x41, 0x00, 0x00, 0x0B, 0x00, 0x00}));
    std::string mxOut;
    ASSERT_EQ(RunTool({nuvatest::ProgramFile("nuva-run"), "mx", "--root", root, "set", "status", "fail"}, mxOut), 0) << mxOut;
    const Bytes moduleFault = Card(pos, 0x15, {0x41});
    ASSERT_EQ(moduleFault.size(), 46u);
    EXPECT_EQ(Bytes(moduleFault.begin(), moduleFault.begin() + 6), (Bytes{0x41, 0x00, 0x00, 0x0B, 0x80, 0x08}));

    // A second marker frame is refused: no restart, the key stays.
    const std::string pk = ReadFile(root + "/kvlpro/ORva/Vnq_pk.txt");
    const std::string pid = ReadFile(root + "/run/program.pid");
    const std::string other = "-----BEGIN PUBLIC KEY-----\nOTHER\n-----END PUBLIC KEY-----\n";
    char head[21];
    std::snprintf(head, sizeof head, "@@@8050@@@%010zu", other.size());
    const std::string marker = head + other;
    pos.Write(Bytes(marker.begin(), marker.end()));
    ScreenUnit::Sleep(3500);
    pos.Clear();
    pos.Write(PosCrc(0x12, 0x40));
    EXPECT_EQ(pos.Read(13, 3000).size(), 13u);
    EXPECT_EQ(ReadFile(root + "/run/program.pid"), pid);
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/Vnq_pk.txt"), pk);
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_pk"));

    // One changed byte of the stored state: the integrity query fails.
    std::string fkt = ReadFile(root + "/kvlpro/ORva/Vnq_fkt.txt");
    ASSERT_EQ(fkt.size(), 542u);
    fkt[200] ^= 0x01;
    std::ofstream(root + "/kvlpro/ORva/Vnq_fkt.txt", std::ios::binary | std::ios::trunc) << fkt;
    const Bytes fail = Card(pos, 0x13, query);
    ASSERT_EQ(fail.size(), 46u);
    EXPECT_EQ(Bytes(fail.begin(), fail.begin() + 6), (Bytes{0x51, 0xE0, 0x00, 0x0B, 0x80, 0x01}));
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/Vnq_fkt.txt"), fkt);
    pos.Close();
    unit.Down();
}

}  // namespace

namespace {

// `nuva-run prepare --keys`: a new root comes out keyed in one step.
TEST(KeysEndToEnd, PrepareKeysGivesAKeyedRoot) {
    const std::string root = screens::BuildDir() + "/test-roots/prepare-keys-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::string out;
    ASSERT_EQ(RunTool({nuvatest::ProgramFile("nuva-run"), "prepare", "--root", root, "--keys"}, out), 0) << out;
    EXPECT_TRUE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_fkt.txt"));
    EXPECT_TRUE(std::filesystem::exists(root + "/keyhost/host_pub.pem"));
    EXPECT_EQ(ReadFile(root + "/kvlpro/ORva/Vnq_fkt_DnInfo.txt").substr(0, 1), "Y");
    EXPECT_FALSE(std::filesystem::exists(root + "/run/nuva-run.pid") &&
                 !ReadFile(root + "/run/nuva-run.pid").empty() &&
                 ::kill(std::stoi(ReadFile(root + "/run/nuva-run.pid")), 0) == 0)
        << "the unit it ran is stopped again";
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// The marker frame on a new unit: the confirmation screen, the key protected
// before the restart, and no plain key left.
TEST(KeysEndToEnd, PublicKeyConfirmedThenProtectedBeforeTheRestart) {
    ScreenUnit unit("keys-confirm", {}, {{"PRODUCTNUMBER", "NV12345678"}});
    ASSERT_TRUE(unit.Up());
    const std::string root = unit.root();
    const std::string pid = ReadFile(root + "/run/program.pid");
    const std::string key = "-----BEGIN PUBLIC KEY-----\nTESTKEY\n-----END PUBLIC KEY-----\n";
    char head[21];
    std::snprintf(head, sizeof head, "@@@8050@@@%010zu", key.size());
    const std::string marker = head + key;
    unit.Send(Bytes(marker.begin(), marker.end()));
    ScreenUnit::Sleep(900);
    unit.Shot("MSG_Window-public-key-confirmed");
    for (int i = 0; i < 100 && ReadFile(root + "/run/program.pid") == pid; ++i) ScreenUnit::Sleep(100);
    ASSERT_NE(ReadFile(root + "/run/program.pid"), pid) << "restarted";
    ASSERT_TRUE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_pk.txt"));
    EXPECT_EQ(std::filesystem::file_size(root + "/kvlpro/ORva/Vnq_pk.txt"), key.size());
    EXPECT_TRUE(std::filesystem::exists(root + "/kvlpro/ORva/KeyEncryptKey_RandomPool"));
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/ORva/Vnq_pk"));
    EXPECT_FALSE(std::filesystem::exists(root + "/kvlpro/ORva/KeyEncryptKey"));
    unit.Down();
}

}  // namespace
