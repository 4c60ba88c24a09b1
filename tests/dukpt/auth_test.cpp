// Key exchange and authentication messages of liborva_dukpt_cli-3.0: the
// public-key key exchange end to end against the key-injection host
// (nuva-keyhost's core, built on mbed TLS), and the symmetric scheme's
// challenge, response and tokens, including the time window.
#include "keyhost.h"
#include "orva_crypt.h"
#include "orva_dukpt_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "../program_command.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& h) {
    Bytes out(h.size() / 2);
    EXPECT_TRUE(keyhost::FromHex(h, out.data(), out.size()));
    return out;
}

const Bytes kKsn = Hex("FFFF9876543210E00000");
const Bytes kInitialKey = Hex("6AC292FAA1315B4D858AB3A3D7D5933A");

class KeyExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/nuva_keyhost_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/host";
        std::string err;
        ASSERT_TRUE(keyhost::EnsureKeys(dir_, err)) << err;
    }
    static void TearDownTestSuite() {
        std::remove(keyhost::PrivateKeyPath(dir_).c_str());
        std::remove(keyhost::PublicKeyPath(dir_).c_str());
        rmdir(dir_.c_str());
        rmdir(dir_.substr(0, dir_.rfind('/')).c_str());
    }

    // The host's signed value B as hex texts.
    void Sign(std::string& bHex, std::string& sigHex) {
        uint8_t b[32], sig[256];
        for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(std::rand());
        std::string err;
        ASSERT_TRUE(keyhost::SignB(dir_, b, sig, err)) << err;
        bHex = keyhost::ToHex(b, 32);
        sigHex = keyhost::ToHex(sig, 256);
    }

    // First step on the unit, then the host opens the request: gives R.
    void Start(uint8_t r[16]) {
        std::string bHex, sigHex;
        Sign(bHex, sigHex);
        char request[513];
        ASSERT_EQ(ORVA_DUKPT_Client_PK_Auth_Start(Pub(), std::string(64, '0').c_str(), bHex.c_str(), sigHex.c_str(), r,
                                                  request),
                  0);
        ASSERT_EQ(std::strlen(request), 512u);
        uint8_t req[256], hostR[16];
        ASSERT_TRUE(keyhost::FromHex(request, req, sizeof req));
        std::string err;
        ASSERT_TRUE(keyhost::OpenRequest(dir_, req, hostR, err)) << err;
        ASSERT_EQ(std::memcmp(r, hostR, 16), 0);
    }

    static const char* Pub() { return pubPath_.assign(keyhost::PublicKeyPath(dir_)).c_str(); }

    static std::string dir_;
    static std::string pubPath_;
};
std::string KeyExchange::dir_;
std::string KeyExchange::pubPath_;

TEST_F(KeyExchange, StartAnswerEndRecoversTheInitialKey) {
    uint8_t r[16];
    Start(r);
    uint8_t answer[72], ik[16] = {};
    keyhost::BuildAnswer(r, kKsn.data(), kInitialKey.data(), answer);
    ASSERT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), keyhost::ToHex(answer, 72).c_str(), kKsn.data(), r, ik), 0);
    EXPECT_EQ(Bytes(ik, ik + 16), kInitialKey);
}

TEST_F(KeyExchange, FirstStepRefusals) {
    std::string bHex, sigHex, otherB, otherSig;
    Sign(bHex, sigHex);
    Sign(otherB, otherSig);
    const std::string unused(64, '0');
    struct Case {
        const char* what;
        std::string path, b, sig;
        int rc;
    };
    const std::string pub = Pub();
    const Case kCases[] = {
        {"signature of another B", pub, bHex, otherSig, -1000406},
        {"255-byte signature", pub, bHex, sigHex.substr(0, 510), ORVA_DUKPT_ERR_PKA_START_LENGTH},
        {"257-byte signature", pub, bHex, sigHex + "00", ORVA_DUKPT_ERR_PKA_START_LENGTH},
        {"31-byte B", pub, bHex.substr(0, 62), sigHex, ORVA_DUKPT_ERR_PKA_START_LENGTH},
        {"empty path", "", bHex, sigHex, ORVA_DUKPT_ERR_PKA_START_LENGTH},
        {"lower-case hex", pub, bHex, "ab" + sigHex.substr(2), ORVA_DUKPT_ERR_PKA_START_HEX},
        {"missing key file", pub + ".missing", bHex, sigHex, -1000205},
    };
    for (const auto& c : kCases) {
        uint8_t r[16];
        char request[513];
        EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_Start(c.path.c_str(), unused.c_str(), c.b.c_str(), c.sig.c_str(), r, request),
                  c.rc)
            << c.what;
    }
    uint8_t r[16];
    char request[513];
    EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_Start(Pub(), unused.c_str(), bHex.c_str(), nullptr, r, request),
              ORVA_DUKPT_ERR_PKA_START_NULL);
}

TEST_F(KeyExchange, SecondStepRefusals) {
    uint8_t r[16];
    Start(r);
    uint8_t good[72];
    keyhost::BuildAnswer(r, kKsn.data(), kInitialKey.data(), good);
    const Bytes otherKsn = Hex("FFFF9876543210E00001");

    struct Case {
        const char* what;
        std::string answer;
        int rc;
    };
    std::vector<Case> cases;
    auto hexOf = [](const uint8_t* a) { return keyhost::ToHex(a, 72); };
    {
        uint8_t a[72];
        keyhost::BuildAnswer(r, otherKsn.data(), kInitialKey.data(), a);
        cases.push_back({"other serial number, correct MAC", hexOf(a), ORVA_DUKPT_ERR_PKA_END_KSN});
        keyhost::AnswerFaults f;
        f.keyLengthByte = 0x18;
        keyhost::BuildAnswer(r, kKsn.data(), kInitialKey.data(), a, f);
        // After a good MAC every failure answers the same code.
        cases.push_back({"key length byte 0x18", hexOf(a), ORVA_DUKPT_ERR_PKA_END_KSN});
        f = keyhost::AnswerFaults();
        f.badHash = true;
        keyhost::BuildAnswer(r, kKsn.data(), kInitialKey.data(), a, f);
        cases.push_back({"hash of other bytes", hexOf(a), ORVA_DUKPT_ERR_PKA_END_KSN});
        std::memcpy(a, good, 72);
        a[70] ^= 0x01;
        cases.push_back({"MAC changed", hexOf(a), ORVA_DUKPT_ERR_PKA_END_MAC});
        std::memcpy(a, good, 72);
        a[3] ^= 0x01;
        cases.push_back({"first block of C changed", hexOf(a), ORVA_DUKPT_ERR_PKA_END_MAC});
    }
    cases.push_back({"71 bytes", hexOf(good).substr(0, 142), ORVA_DUKPT_ERR_PKA_END_LENGTH});
    cases.push_back({"bad hex", "X" + hexOf(good).substr(1), ORVA_DUKPT_ERR_PKA_END_HEX});
    for (const auto& c : cases) {
        uint8_t ik[16] = {};
        EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), c.answer.c_str(), kKsn.data(), r, ik), c.rc) << c.what;
    }
    // The MAC covers the first block only: a change in C's last block gets
    // past it and is caught by the later checks. Whether the padding or the
    // hash failed must not show: every byte value in the last byte (most
    // break the padding, one leaves it whole) gets the same answer.
    for (int pos : {48, 63}) {
        for (int delta = 1; delta < 256; ++delta) {
            uint8_t a[72], ik[16] = {};
            std::memcpy(a, good, 72);
            a[pos] = static_cast<uint8_t>(a[pos] ^ delta);
            ASSERT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), hexOf(a).c_str(), kKsn.data(), r, ik),
                      ORVA_DUKPT_ERR_PKA_END_KSN)
                << pos << " ^ " << delta;
            if (pos == 48) break;
        }
    }
    uint8_t ik[16];
    EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_End("", hexOf(good).c_str(), kKsn.data(), r, ik), ORVA_DUKPT_ERR_PKA_END_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), nullptr, kKsn.data(), r, ik), ORVA_DUKPT_ERR_PKA_END_NULL);
}

// The second step opens only answers made for the transport key of the
// last good first step: an answer built for an all-zero R, for an R of the
// caller's choosing, for the R of an earlier first step, or replayed after a
// delivered key, derives nothing, though its MAC and hash are right.
TEST_F(KeyExchange, SecondStepOnlyWithTheTransportKeyOfTheLastFirstStep) {
    uint8_t earlier[16], latest[16];
    Start(earlier);
    Start(latest);
    uint8_t zero[16] = {}, chosen[16];
    for (int i = 0; i < 16; ++i) chosen[i] = static_cast<uint8_t>(0xA5 ^ i);
    const Bytes attackerKey = Hex("00112233445566778899AABBCCDDEEFF");
    struct Case {
        const char* what;
        const uint8_t* r;
        int rc;
    };
    const Case kCases[] = {
        {"all-zero R", zero, ORVA_DUKPT_ERR_PKA_END_STATE},
        {"R never handed out", chosen, ORVA_DUKPT_ERR_PKA_END_STATE},
        {"R of an earlier first step", earlier, ORVA_DUKPT_ERR_PKA_END_STATE},
        {"R of the last first step", latest, 0},
        {"the same answer again", latest, ORVA_DUKPT_ERR_PKA_END_STATE},
    };
    for (const auto& c : kCases) {
        uint8_t answer[72], ik[16] = {};
        keyhost::BuildAnswer(c.r, kKsn.data(), c.rc == 0 ? kInitialKey.data() : attackerKey.data(), answer);
        EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), keyhost::ToHex(answer, 72).c_str(), kKsn.data(), c.r, ik), c.rc)
            << c.what;
        EXPECT_EQ(Bytes(ik, ik + 16), c.rc == 0 ? kInitialKey : Bytes(16, 0)) << c.what;
    }
    // A first step that fails leaves no state behind either.
    uint8_t r[16];
    Start(r);
    std::string bHex, sigHex, otherB, otherSig;
    Sign(bHex, sigHex);
    Sign(otherB, otherSig);
    char request[513];
    uint8_t failed[16] = {};
    ASSERT_NE(ORVA_DUKPT_Client_PK_Auth_Start(Pub(), std::string(64, '0').c_str(), bHex.c_str(), otherSig.c_str(),
                                              failed, request),
              0);
    uint8_t answer[72], ik[16] = {};
    keyhost::BuildAnswer(r, kKsn.data(), kInitialKey.data(), answer);
    EXPECT_EQ(ORVA_DUKPT_Client_PK_Auth_End(Pub(), keyhost::ToHex(answer, 72).c_str(), kKsn.data(), r, ik),
              ORVA_DUKPT_ERR_PKA_END_STATE);
}

// Runs the nuva-keyhost program with an argument vector; its standard
// output, or "" with ok = false when it fails.
std::string RunKeyhost(const std::vector<std::string>& args, bool& ok) {
    const std::string prog = nuvatest::ProgramFile("nuva-keyhost");
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    ok = false;
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid) ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::string Field(const std::string& out, const std::string& name) {
    size_t p = out.find(name + "=");
    if (p == std::string::npos) return "";
    size_t e = out.find('\n', p);
    return out.substr(p + name.size() + 1, e - p - name.size() - 1);
}

// The whole remote key injection with the host program as a separate process.
TEST(KeyExchangeCli, RemoteKeyInjectionThroughTheHostProgram) {
    char tmpl[] = "/tmp/nuva_keyhost_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/host";
    bool ok = false;
    std::string pub = RunKeyhost({"-d", dir, "init"}, ok);
    ASSERT_TRUE(ok);
    pub.erase(pub.find_last_not_of('\n') + 1);
    EXPECT_EQ(pub, keyhost::PublicKeyPath(dir));

    std::string signed_ = RunKeyhost({"-d", dir, "sign"}, ok);
    ASSERT_TRUE(ok);
    std::string b = Field(signed_, "B"), sig = Field(signed_, "SIGNATURE");
    ASSERT_EQ(b.size(), 64u);
    ASSERT_EQ(sig.size(), 512u);

    uint8_t r[16];
    char request[513];
    ASSERT_EQ(ORVA_DUKPT_Client_PK_Auth_Start(pub.c_str(), std::string(64, '0').c_str(), b.c_str(), sig.c_str(), r,
                                              request),
              0);
    std::string answer = RunKeyhost({"-d", dir, "answer", request, "FFFF9876543210E00000",
                                     "6AC292FAA1315B4D858AB3A3D7D5933A"},
                                    ok);
    ASSERT_TRUE(ok);
    answer.erase(answer.find_last_not_of('\n') + 1);
    ASSERT_EQ(answer.size(), 144u);
    uint8_t ik[16] = {};
    ASSERT_EQ(ORVA_DUKPT_Client_PK_Auth_End(pub.c_str(), answer.c_str(), kKsn.data(), r, ik), 0);
    EXPECT_EQ(Bytes(ik, ik + 16), kInitialKey);

    // A request that was not made for this host's key is refused.
    std::string tampered = request;
    tampered[10] = tampered[10] == '0' ? '1' : '0';
    RunKeyhost({"-d", dir, "answer", tampered, "FFFF9876543210E00000", "6AC292FAA1315B4D858AB3A3D7D5933A"}, ok);
    EXPECT_FALSE(ok);

    std::remove(keyhost::PrivateKeyPath(dir).c_str());
    std::remove(keyhost::PublicKeyPath(dir).c_str());
    rmdir(dir.c_str());
    rmdir(tmpl);
}

// ---------------------------------------------------------------------------
// Symmetric scheme

const Bytes kPsk = Hex("0F0E0D0C0B0A09080706050403020100");
const Bytes kId = Hex("31323334353637");  // "1234567"

class Symmetric : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ORVA_DUKPT_Set_PSK(kPsk.data(), 16), 0); }
    void TearDown() override { ORVA_DUKPT_Set_PSK(nullptr, 0); }

    void TempKey(uint8_t r1[16], uint8_t t[16]) {
        unsigned int tSize = 16;
        ASSERT_EQ(ORVA_DUKPT_Get_Temp_Key(kId.data(), 7, r1, 16, t, &tSize), 0);
        ASSERT_EQ(tSize, 16u);
        // T = KDF2-SHA-256(PSK || ID || R1), first 16 bytes.
        uint8_t in[39], expect[16];
        std::memcpy(in, kPsk.data(), 16);
        std::memcpy(in + 16, kId.data(), 7);
        std::memcpy(in + 23, r1, 16);
        uint32_t len = 16;
        ORVA_CRYPT_KDF2_SHA256(in, 39, expect, &len);
        ASSERT_EQ(std::memcmp(t, expect, 16), 0);
    }
};

TEST_F(Symmetric, ChallengeRoundTripAndAnyChangedByte) {
    uint8_t r1[16], t[16], ch[55];
    TempKey(r1, t);
    ASSERT_EQ(ORVA_DUKPT_Make_Challenge(kId.data(), 7, r1, 16, t, 16, ch, sizeof ch), 0);
    uint8_t id[7], r1s[16], ts[16];
    unsigned int tSize = 16;
    ASSERT_EQ(ORVA_DUKPT_Verify_Challenge(ch, 55, id, 7, r1s, 16, ts, &tSize), 0);
    EXPECT_EQ(Bytes(id, id + 7), kId);
    EXPECT_EQ(std::memcmp(r1s, r1, 16), 0);
    EXPECT_EQ(std::memcmp(ts, t, 16), 0);
    for (int pos : {0, 10, 30, 54}) {
        uint8_t bad[55];
        std::memcpy(bad, ch, 55);
        bad[pos] ^= 0x80;
        tSize = 16;
        EXPECT_EQ(ORVA_DUKPT_Verify_Challenge(bad, 55, id, 7, r1s, 16, ts, &tSize), ORVA_DUKPT_ERR_MISMATCH) << pos;
    }
    EXPECT_EQ(ORVA_DUKPT_Verify_Challenge(ch, 54, id, 7, r1s, 16, ts, &tSize), ORVA_DUKPT_ERR_VCHALLENGE_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Make_Challenge(kId.data(), 6, r1, 16, t, 16, ch, sizeof ch), ORVA_DUKPT_ERR_CHALLENGE_LENGTH);
    // Without the pre-shared key nothing is derived.
    ORVA_DUKPT_Set_PSK(nullptr, 0);
    tSize = 16;
    EXPECT_EQ(ORVA_DUKPT_Get_Temp_Key(kId.data(), 7, r1, 16, t, &tSize), ORVA_DUKPT_ERR_NO_PSK);
    EXPECT_EQ(ORVA_DUKPT_Verify_Challenge(ch, 55, id, 7, r1s, 16, ts, &tSize), ORVA_DUKPT_ERR_NO_PSK);
}

TEST_F(Symmetric, ResponseRoundTrip) {
    const Bytes x = Hex("000102030405060708090A0B0C0D0E0F"), y = Hex("F0E0D0C0B0A090807060504030201000"),
                k = Hex("2B7E151628AED2A6ABF7158809CF4F3C");
    uint8_t resp[48], out[16];
    ASSERT_EQ(ORVA_DUKPT_Make_Response(x.data(), 16, y.data(), 16, k.data(), 16, resp, sizeof resp), 0);
    // R2 || AES-CFB(K xor R2) of X || Y with the built-in IV.
    uint8_t key[16], plain[32];
    for (int i = 0; i < 16; ++i) key[i] = k[i] ^ resp[i];
    unsigned int n = 0;
    ASSERT_EQ(ORVA_CRYPT_AES_Decrypt(plain, &n, resp + 16, 32, key, 16, 0, 1), 0);
    EXPECT_EQ(Bytes(plain, plain + 16), x);
    ASSERT_EQ(ORVA_DUKPT_Verify_Response(resp, 48, x.data(), 16, k.data(), 16, out, 16), 0);
    EXPECT_EQ(Bytes(out, out + 16), y);
    for (int pos : {0, 16, 31}) {
        uint8_t bad[48];
        std::memcpy(bad, resp, 48);
        bad[pos] ^= 1;
        EXPECT_EQ(ORVA_DUKPT_Verify_Response(bad, 48, x.data(), 16, k.data(), 16, out, 16), ORVA_DUKPT_ERR_MISMATCH) << pos;
    }
    EXPECT_EQ(ORVA_DUKPT_Make_Response(x.data(), 16, y.data(), 16, k.data(), 16, resp, 47), ORVA_DUKPT_ERR_RESPONSE_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Verify_Response(resp, 47, x.data(), 16, k.data(), 16, out, 16), ORVA_DUKPT_ERR_VRESPONSE_LENGTH);
}

// Builds a token as its maker would, with a chosen time.
Bytes CfbEncrypt(const Bytes& plain, const uint8_t* key) {
    Bytes out(plain.size());
    unsigned int n = 0;
    EXPECT_EQ(ORVA_CRYPT_AES_Encrypt(out.data(), &n, plain.data(), static_cast<unsigned>(plain.size()), key, 16, 0, 1), 0);
    return out;
}
Bytes TimeText(time_t t) {
    char buf[32];
    ctime_r(&t, buf);
    return Bytes(buf, buf + 25);
}

TEST_F(Symmetric, ClientTokenRoundTripWindowAndLength) {
    uint8_t r1[16], t[16];
    TempKey(r1, t);
    const Bytes a = Hex("41424344454647484950");
    uint8_t token[128], id[7], ts[16];
    unsigned int size = sizeof token, tSize = 16;
    ASSERT_EQ(ORVA_DUKPT_Make_TokenCS(a.data(), 10, kId.data(), 7, r1, 16, t, 16, token, &size), 0);
    EXPECT_EQ(size, 10u + 71u);
    ASSERT_EQ(ORVA_DUKPT_Verify_TokenCS(300, token, size, a.data(), 10, id, 7, ts, &tSize), 0);
    EXPECT_EQ(Bytes(id, id + 7), kId);
    EXPECT_EQ(std::memcmp(ts, t, 16), 0);

    Bytes otherA = a;
    otherA[9] ^= 1;
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenCS(300, token, size, otherA.data(), 10, id, 7, ts, &tSize),
              ORVA_DUKPT_ERR_VTOKENCS_MISMATCH);
    uint8_t bad[128];
    std::memcpy(bad, token, size);
    bad[size - 1] ^= 1;  // inner R1 no longer equals the clear one
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenCS(300, bad, size, a.data(), 10, id, 7, ts, &tSize), ORVA_DUKPT_ERR_VTOKENCS_MISMATCH);
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenCS(300, token, size - 1, a.data(), 10, id, 7, ts, &tSize),
              ORVA_DUKPT_ERR_VTOKENCS_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenCS(0, token, size, a.data(), 10, id, 7, ts, &tSize), ORVA_DUKPT_ERR_VTOKENCS_LENGTH);
    size = 10 + 70;  // one byte short of room
    EXPECT_EQ(ORVA_DUKPT_Make_TokenCS(a.data(), 10, kId.data(), 7, r1, 16, t, 16, token, &size),
              ORVA_DUKPT_ERR_TOKENCS_LENGTH);
    Bytes longA(209, 'x');  // 25 + 209 + 23 = 257 bytes of plaintext
    uint8_t big[400];
    size = sizeof big;
    EXPECT_EQ(ORVA_DUKPT_Make_TokenCS(longA.data(), 209, kId.data(), 7, r1, 16, t, 16, big, &size),
              ORVA_DUKPT_ERR_TOKENCS_LENGTH);
    tSize = 16;
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenCS(300, big, 209 + 71, longA.data(), 209, id, 7, ts, &tSize),
              ORVA_DUKPT_ERR_TOKEN_LENGTH);

    // The window: the rounded token time may be one window away, not two.
    // Results count only from a pass during which no window boundary passed.
    const int w = 3600;
    struct Case {
        int offset;
        int rc;
    };
    const Case kCases[] = {{-w, 0}, {w, 0}, {-2 * w, ORVA_DUKPT_ERR_VTOKENCS_MISMATCH}, {2 * w, ORVA_DUKPT_ERR_VTOKENCS_MISMATCH}};
    std::vector<int> results;
    for (time_t now = time(nullptr);; now = time(nullptr)) {
        results.clear();
        for (const auto& c : kCases) {
            Bytes plain = TimeText(now + c.offset);
            plain.insert(plain.end(), a.begin(), a.end());
            plain.insert(plain.end(), kId.begin(), kId.end());
            plain.insert(plain.end(), r1, r1 + 16);
            Bytes tok(kId);
            tok.insert(tok.end(), r1, r1 + 16);
            Bytes enc = CfbEncrypt(plain, t);
            tok.insert(tok.end(), enc.begin(), enc.end());
            tSize = 16;
            results.push_back(ORVA_DUKPT_Verify_TokenCS(w, tok.data(), static_cast<unsigned>(tok.size()), a.data(), 10, id,
                                                        7, ts, &tSize));
        }
        if (time(nullptr) / w == now / w) break;
    }
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], kCases[i].rc) << kCases[i].offset;
}

TEST_F(Symmetric, ServerTokenRoundTripAndWindow) {
    const Bytes a = Hex("3132333435363738"), b = Hex("000102030405060708090A0B0C0D0E0F"),
                key = Hex("2B7E151628AED2A6ABF7158809CF4F3C");
    uint8_t token[128], out[16];
    unsigned int size = sizeof token;
    ASSERT_EQ(ORVA_DUKPT_Make_TokenSC(a.data(), 8, b.data(), 16, key.data(), 16, token, &size), 0);
    EXPECT_EQ(size, 8u + 41u);
    ASSERT_EQ(ORVA_DUKPT_Verify_TokenSC(60, token, size, a.data(), 8, key.data(), 16, out, 16), 0);
    EXPECT_EQ(Bytes(out, out + 16), b);
    Bytes otherA = a;
    otherA[0] ^= 1;
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenSC(60, token, size, otherA.data(), 8, key.data(), 16, out, 16),
              ORVA_DUKPT_ERR_VTOKENSC_MISMATCH);
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenSC(60, token, size, a.data(), 6, key.data(), 16, out, 16),
              ORVA_DUKPT_ERR_VTOKENSC_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Verify_TokenSC(60, token, size + 1, a.data(), 8, key.data(), 16, out, 16),
              ORVA_DUKPT_ERR_VTOKENSC_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Make_TokenSC(a.data(), 8, b.data(), 16, key.data(), 15, token, &size), ORVA_DUKPT_ERR_TOKEN_LENGTH);
    // An A shorter than 7 bytes would give a token no verification accepts.
    size = sizeof token;
    EXPECT_EQ(ORVA_DUKPT_Make_TokenSC(a.data(), 6, b.data(), 16, key.data(), 16, token, &size), ORVA_DUKPT_ERR_TOKEN_LENGTH);

    const int w = 3600;
    const std::pair<int, int> kCases[] = {{-w, 0}, {-2 * w, ORVA_DUKPT_ERR_VTOKENSC_MISMATCH}};
    std::vector<int> results;
    for (time_t now = time(nullptr);; now = time(nullptr)) {
        results.clear();
        for (const auto& c : kCases) {
            Bytes plain = TimeText(now + c.first);
            plain.insert(plain.end(), a.begin(), a.end());
            plain.insert(plain.end(), b.begin(), b.end());
            Bytes tok = CfbEncrypt(plain, key.data());
            results.push_back(ORVA_DUKPT_Verify_TokenSC(w, tok.data(), static_cast<unsigned>(tok.size()), a.data(), 8,
                                                        key.data(), 16, out, 16));
        }
        if (time(nullptr) / w == now / w) break;
    }
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], kCases[i].second) << kCases[i].first;
}

}  // namespace
