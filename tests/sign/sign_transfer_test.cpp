// The signature transfer in one process: the signature frame for every
// payload coding and compression choice, the signature key from the
// protected settings, and the 0xA1 / 0xA2 handlers behind the real LRC
// dispatcher with malformed and random payloads. No signature screen exists
// here, so a request's capture ends at once with nothing signed. Frames are
// opened with the tests' own DES and OpenSSL's MD5 (sign_check.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../poslink/pos_peer.h"
#include "card/sign_transfer.h"
#include "config.h"
#include "secrets.h"
#include "serial.h"
#include "serial_recv.h"
#include "sign_check.h"

namespace {

namespace fs = std::filesystem;
using signcheck::Opened;

std::string g_root;
PtyPeer* g_pos = nullptr;

void WriteSettings(const std::string& text) {
    const std::string path = g_root + "/kvlpro/ORva/program.conf";
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    Secrets_LoadFile(path.c_str());
}

class TransferEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/nuva-sign-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        ::setenv("NUVA_ROOT", g_root.c_str(), 1);
        fs::create_directories(g_root + "/dev");
        fs::create_directories(g_root + "/kvlpro/ORva");
        g_pos = new PtyPeer(g_root + "/dev/ttymxc3");
        ASSERT_TRUE(g_pos->ok());
        ASSERT_EQ(Serial_Open(&g_PosPort, 3, 38400), 0);
        WriteSettings(std::string("SIGN_MASTER_KEY=") + signcheck::kFactoryMasterKey + "\n");
        g_SerialRecvHooks.lrcSignRequest = SIGN_RequestCommand;
        g_SerialRecvHooks.lrcSignSend = SIGN_SendCommand;
        g_Config.signCompress = 1;  // as the configuration loader leaves it
    }
    void TearDown() override {
        Serial_Close(&g_PosPort);
        delete g_pos;
        Secrets_Clear();
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TransferEnvironment);

const uint8_t kSeed[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A state with a signature: a line of dots in the bitmap and the same line
// as strokes in the stroke record.
Sign_State Signed(char digest, char coding) {
    Sign_State s{};
    s.ready = 1;
    s.digestFlag = static_cast<uint8_t>(digest);
    s.payloadCoding = static_cast<uint8_t>(coding);
    std::memcpy(s.keySeed, kSeed, 8);
    SignStroke_ResetEncoder(&s.stroke);
    SignStroke_AddEvent(&s.stroke, 1, 10, 30);
    for (int c = 11; c <= 100; ++c) {
        SignBitmap_Set(s.bitmap, c - 1, 30);
        SignStroke_AddEvent(&s.stroke, 2, c, 30);
    }
    SignBitmap_Set(s.bitmap, 100, 30);
    SignStroke_AddEvent(&s.stroke, 3, 100, 30);
    return s;
}

Bytes Build(const Sign_State& s, int compress, const Bytes& key) {
    Bytes out(8192);
    out.resize(SIGN_BuildSignatureFrame(s, compress, key.data(), out.data(), out.size()));
    return out;
}

TEST(SignTransfer, KeyFromTheSeedAndTheMasterKey) {
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        uint8_t seed[8], key[8];
        for (auto& b : seed) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(SIGN_DeriveKey(signcheck::kFactoryMasterKey, 16, seed, key));
        EXPECT_EQ(Bytes(key, key + 8), signcheck::SignatureKey(signcheck::kFactoryMasterKey, seed));
    }
    uint8_t key[8];
    EXPECT_FALSE(SIGN_DeriveKey("E5D1B7306A4FC82", 15, kSeed, key)) << "short";
    EXPECT_FALSE(SIGN_DeriveKey("E5D1B7306A4FC82G", 16, kSeed, key)) << "not hexadecimal";
}

TEST(SignTransfer, FrameForEveryPayloadCoding) {
    const Bytes key = signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed);
    for (char coding : {'0', 'B', 'E'}) {
        const Sign_State s = Signed('1', coding);
        const Bytes f = Build(s, 1, key);
        const Opened o = signcheck::Open(f, key, coding);
        ASSERT_EQ(o.error, "") << coding;
        EXPECT_EQ(o.type, "10");
        uint8_t bitmap[1024];
        ASSERT_EQ(SignMethod1_Decompress(o.compressed.data(), o.compressed.size(), bitmap), 0);
        EXPECT_EQ(std::memcmp(bitmap, s.bitmap, 1024), 0) << coding;
        Bytes input = key;
        input.insert(input.end(), o.compressed.begin(), o.compressed.end());
        EXPECT_EQ(o.digest, signcheck::Md5Hex(input)) << coding;
    }
    // Another coding letter: no payload at all; digest flag not '1': zeros.
    const Bytes f = Build(Signed('0', 'X'), 1, key);
    ASSERT_EQ(f.size(), 57u);
    EXPECT_EQ(f[20], 0);
    EXPECT_EQ(f[21], 0);
    EXPECT_EQ(Bytes(f.begin() + 23, f.begin() + 55), Bytes(32, 0));
}

TEST(SignTransfer, CompressionSettingChoosesTheMethod) {
    const Bytes key = signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed);
    const Sign_State s = Signed('0', '0');
    struct Case {
        int setting;
        const char* type;
    } cases[] = {{1, "10"}, {2, "11"}, {0, "11"}, {3, "11"}};  // the straight stroke is shorter as strokes
    for (const Case& c : cases) {
        const Opened o = signcheck::Open(Build(s, c.setting, key), key, '0');
        ASSERT_EQ(o.error, "") << c.setting;
        EXPECT_EQ(o.type, c.type) << c.setting;
        if (o.type == "11") {
            uint8_t bitmap[1024];
            ASSERT_EQ(SignStroke_DecodeRecord(o.compressed.data(), o.compressed.size(), bitmap), 0);
            EXPECT_EQ(std::memcmp(bitmap, s.bitmap, 1024), 0);
        }
    }
    // A failed stroke record: method 1 stands in, whatever the setting.
    Sign_State failed = s;
    SignStroke_AddEvent(&failed.stroke, 2, 5, 5);  // a move between strokes
    for (int setting : {0, 2}) EXPECT_EQ(signcheck::Open(Build(failed, setting, key), key, '0').type, "10");
    // Scattered dots: the bitmap is shorter, with the setting 0.
    Sign_State dots{};
    dots.payloadCoding = '0';
    std::memcpy(dots.keySeed, kSeed, 8);
    SignStroke_ResetEncoder(&dots.stroke);
    for (int i = 0; i < 40; ++i) {
        SignStroke_AddEvent(&dots.stroke, 1, i * 3, i);
        SignStroke_AddEvent(&dots.stroke, 3, i * 3, i);
        SignBitmap_Set(dots.bitmap, i * 3, i);
    }
    EXPECT_EQ(signcheck::Open(Build(dots, 0, key), key, '0').type, "10");
}

Bytes Lrc(uint8_t code, const Bytes& data) {
    Bytes f(data.size() + 6);
    f.resize(BuildLrcFrame(f.data(), f.size(), code, data.data(), data.size()));
    return f;
}

void Dispatch(const Bytes& frame) { DispatchLrcCommand(frame.data(), static_cast<int>(frame.size())); }

const Bytes kNak{0x02, 0x00, 0x02, 0x15, 0x03, 0x14};

TEST(SignTransfer, MissingMasterKeyAnswersNakOnly) {
    g_pos->Collect(20);
    WriteSettings("PINPAD_MASTER_KEY=0123456789ABCDEF\n");
    Dispatch(Lrc(0xA2, {}));
    EXPECT_EQ(g_pos->Collect(200), kNak) << "no signature frame without the key";
    WriteSettings("SIGN_MASTER_KEY=NOT-A-HEX-KEY-16\n");
    Dispatch(Lrc(0xA2, {}));
    EXPECT_EQ(g_pos->Collect(200), kNak);
    WriteSettings(std::string("SIGN_MASTER_KEY=") + signcheck::kFactoryMasterKey + "\n");
}

TEST(SignTransfer, MalformedAndRandomRequestsThroughTheDispatcher) {
    g_pos->Collect(20);
    // Requests of 9 bytes or fewer are ignored; longer ones run the screen
    // (none here: nothing signed, nothing sent).
    const Bytes requests[] = {
        {},
        {'1'},
        {'1', 'E', 1, 2, 3, 4, 5, 6, 7},
        {'1', 'E', 1, 2, 3, 4, 5, 6, 7, 8},
        {'1', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C},
        Bytes(250, 0xB0),  // long texts without separators, EUC-KR lead bytes
    };
    for (const Bytes& r : requests) {
        Dispatch(Lrc(0xA1, r));
        EXPECT_TRUE(g_pos->Collect(30).empty()) << r.size();
    }
    // Random payloads for both codes: no crash and no overread (sanitizer
    // build); A2 always answers NAK (nothing ready) and a frame.
    std::mt19937 rng(17);
    for (int i = 0; i < 300; ++i) {
        Bytes junk(rng() % 240);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        Dispatch(Lrc(i % 2 ? 0xA1 : 0xA2, junk));
        ASSERT_GE(g_PosPort.descriptor.load(), 0) << i;
    }
    g_pos->Collect(300);
    // The next valid send is answered whole.
    Dispatch(Lrc(0xA1, {'1', 'B', kSeed[0], kSeed[1], kSeed[2], kSeed[3], kSeed[4], kSeed[5], kSeed[6], kSeed[7]}));
    Dispatch(Lrc(0xA2, {}));
    const Bytes got = g_pos->Collect(300);
    ASSERT_GE(got.size(), 6u + 57u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), kNak) << "no signature was captured";
    const Bytes frame(got.begin() + 6, got.end());
    const Bytes key = signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed);
    const Opened o = signcheck::Open(frame, key, 'B');
    ASSERT_EQ(o.error, "");
    uint8_t bitmap[1024];
    ASSERT_EQ(SignMethod1_Decompress(o.compressed.data(), o.compressed.size(), bitmap), 0);
    EXPECT_EQ(Bytes(bitmap, bitmap + 1024), Bytes(1024, 0));
}

}  // namespace
