// DUKPT registers of liborva_dukpt_cli-3.0 against the ANSI X9.24-1:2009
// Annex A.4 test data (BDK 0123456789ABCDEFFEDCBA9876543210, initial key
// serial number FFFF9876543210E00000, PIN 1234, PAN 4012345678909), plus the
// library's own interface: the 542-byte future key info, the counter after
// an import, the exhaustion and life-time limits, the one-call encryption and
// the hex functions.
#include "orva_crypt.h"
#include "orva_dukpt_cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

const Bytes kInitialKey = Hex("6AC292FAA1315B4D858AB3A3D7D5933A");
const Bytes kInitialKsn = Hex("FFFF9876543210E00000");
const char kPin[] = "1234";
const char kPan[] = "4012345678909";
const Bytes kSecret = Hex("00112233445566778899AABBCCDDEEFF");

uint32_t Counter(const uint8_t* rec) { return (rec[7] & 0x1Fu) << 16 | rec[8] << 8 | rec[9]; }

// Published encrypted PIN blocks of Annex A.4, by counter: the initial
// sequence and the sequence around counter 0x0FF800.
struct Published {
    uint32_t counter;
    const char* pinBlock;
};
const Published kInitialSequence[] = {
    {0x000002, "10A01C8D02C69107"}, {0x000003, "18DC07B94797B466"}, {0x000004, "0BC79509D5645DF7"},
    {0x000005, "5BC0AF22AD87B327"}, {0x000006, "A16DF70AE36158D8"}, {0x000007, "27711C16CB257F8E"},
    {0x000008, "50E55547A5027551"}, {0x000009, "536CF7F678ACFC8D"}, {0x00000A, "EDABBA23221833FE"},
    {0x00000B, "2328981C57B4BDBA"}, {0x00000C, "038D03CC926CF286"}, {0x00000D, "6C8AA97088B62C68"},
    {0x00000E, "F17C9E1D72CD4950"}, {0x00000F, "B170F6E7F7F2F64A"}, {0x000010, "D5D9638559EF53D6"},
    {0x000011, "D544F8CDD292C863"}, {0x000012, "7A21BD10F36DC41D"}, {0x000013, "78649BD17D0DFA60"},
    {0x000014, "7E7E16EA0C31AD56"}, {0x000015, "72105C22EBC791E6"},
};
const Published kRolloverSequence[] = {
    {0x0FF800, "33365F5CC6F23C35"}, {0x0FF801, "3A86BF003F835C9D"}, {0x0FF802, "3DB977D05C36DF3F"},
    {0x0FF804, "BA83243305712099"}, {0x0FF808, "B0DA04AC90A36D85"}, {0x0FF810, "2CF02BD9C309EEDA"},
    {0x0FF820, "9D1E2F77AEEE81C6"}, {0x0FF840, "40870B0F8BA2011C"}, {0x0FF880, "22E340D6ABB40981"},
    {0x0FF900, "1A4C10AFBA03A430"}, {0x0FFA00, "849763B43E5F9CFF"}, {0x0FFC00, "DEFC6F09F8927B71"},
    {0x100000, "73EC88AD0AC5830E"},
};
// Published current (future) keys of the first transactions, with the data
// "4012345678909D987" (zero-padded) under their data request and response
// keys (TDES-CBC, zero IV) and its ANSI X9.19 MAC under their MAC request
// and response keys.
struct PublishedKey {
    uint32_t counter;
    const char* futureKey;
    const char* dataRequest;
    const char* dataResponse;
    const char* macRequest;
    const char* macResponse;
};
const PublishedKey kFutureKeys[] = {
    {2, "C46551CEF9FD24B0AA9AD834130D3BC7", "A2B4E70F846E63D68775B7215EB4563DFD3037244C61CC13",
     "5B692A6B1FDD5E25B0DEFAFDE1672E402F8011360CFF3508", "F608A9BCA6FFC311", "D1FCA6BEF05D24D2"},
    {3, "0DF3D9422ACA56E547676D07AD6BADFA", "BD751E65F10E75B6C1D5B1D283496A36C2DE21D993C387A7",
     "345992D4163E4926C927BFD8ABD5D76F087A9CE81D5A27B8", "20B59A4FEAC937E3", "BAD4CC9CC2AE326C"},
    {4, "279C0F6AEED0BE652B2C733E1383AE91", "1118F50947441BBDA3C8C70220021A12EC31CC473F7215F4",
     "418C7413576C0D1819E785D3807AF32334231FDEC23414DB", "C7BFA6CC44161828", "1EB08AEECE6FF0C2"},
    {5, "5F8DC6D2C845C125508DDC048093B83F", "9FD7BD1EC28845ACA93367A9DA9317BD555C6B33AE22D365",
     "7D4C109E49E83355A556AE949EED359F4404E7A2F0167C00", "0202B96339022058", "5CBE3E81D1D2A0FB"},
};

// ANSI X9.19 retail MAC of the test data: single-DES CBC under the left
// half, then the last block deciphered under the right half and enciphered
// under the left half again.
std::string MacTestData(const uint8_t* key) {
    uint8_t data[24] = "4012345678909D987", iv[8] = {}, cbc[24], t[8], mac[8];
    ORVA_CRYPT_DES_CTX left, right;
    ORVA_CRYPT_DES_Set_EKey(&left, key);
    ORVA_CRYPT_DES_Set_DKey(&right, key + 8);
    ORVA_CRYPT_DES_CBC(&left, 1, iv, data, sizeof data, cbc);
    ORVA_CRYPT_DES_Block(&right, cbc + 16, t);
    ORVA_CRYPT_DES_Block(&left, t, mac);
    return ToHex(mac, sizeof mac);
}

std::string EncryptTestData(const uint8_t* key) {
    uint8_t data[24] = "4012345678909D987", iv[8] = {}, out[24];
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, key);
    ORVA_CRYPT_DES3_CBC(&ctx, 1, iv, data, sizeof data, out);
    return ToHex(out, sizeof out);
}

Bytes Variant(Bytes key, int a, int b) {
    key[a] ^= 0xFF;
    key[b] ^= 0xFF;
    return key;
}

// A data key: each half of the variant encrypted under the whole variant.
Bytes DataKey(const Bytes& variant) {
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, variant.data());
    Bytes out(16);
    ORVA_CRYPT_DES3_Block(&ctx, variant.data(), out.data());
    ORVA_CRYPT_DES3_Block(&ctx, variant.data() + 8, out.data() + 8);
    return out;
}

void LoadTestKey() {
    ASSERT_EQ(ORVA_DUKPT_Load_Initial_Key(kInitialKey.data(), 16, kInitialKsn.data(), 10), 0);
}

class Dukpt : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ORVA_DUKPT_Set_Export_Secret(kSecret.data(), 16), 0); }
    void TearDown() override { ORVA_DUKPT_Set_Export_Secret(nullptr, 0); }
};

TEST_F(Dukpt, InitialSequenceGivesThePublishedPinBlocksAndKeys) {
    LoadTestKey();
    uint8_t rec[ORVA_DUKPT_RECORD_LEN] = {};
    size_t next = 0;
    for (const auto& p : kInitialSequence) {
        ASSERT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, rec), 0);
        ASSERT_EQ(Counter(rec), p.counter);
        EXPECT_EQ(ToHex(rec, 7), "FFFF9876543210");
        EXPECT_EQ(ToHex(rec + ORVA_DUKPT_REC_PIN_BLOCK, 8), p.pinBlock) << "counter " << p.counter;
        if (next < 4 && kFutureKeys[next].counter == p.counter) {
            const PublishedKey& k = kFutureKeys[next++];
            Bytes fk = Hex(k.futureKey);
            EXPECT_EQ(Bytes(rec + 18, rec + 34), Variant(fk, 7, 15));
            EXPECT_EQ(MacTestData(rec + ORVA_DUKPT_REC_MAC_REQ_KEY), k.macRequest);
            EXPECT_EQ(MacTestData(rec + ORVA_DUKPT_REC_MAC_RESP_KEY), k.macResponse);
            EXPECT_EQ(EncryptTestData(rec + ORVA_DUKPT_REC_DATA_REQ_KEY), k.dataRequest);
            EXPECT_EQ(EncryptTestData(rec + ORVA_DUKPT_REC_DATA_RESP_KEY), k.dataResponse);
        }
    }
    EXPECT_EQ(next, 4u);
}

// The whole life of one initial key: the published sequence around counter
// 0x0FF800 (where counters with 10 one bits jump), no counter with more than
// 10 one bits, the life-time warning just past 0x1C622C, the one-call
// encryption refusing to go on, and exhaustion at 0x1FF800.
TEST_F(Dukpt, LifeOfOneKeyRolloverLifeTimeAndExhaustion) {
    LoadTestKey();
    uint8_t rec[ORVA_DUKPT_RECORD_LEN] = {};
    size_t rollover = 0;
    uint32_t previous = 1, transactions = 0;
    bool lifeTimeChecked = false;
    for (;;) {
        uint8_t before[ORVA_DUKPT_RECORD_LEN];
        std::memcpy(before, rec, sizeof rec);
        int rc = ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, ORVA_DUKPT_FLAG_PIN, rec);
        if (rc == ORVA_DUKPT_ERR_EXHAUSTED) {
            EXPECT_EQ(Counter(before), 0x1FF800u);
            EXPECT_EQ(std::memcmp(before, rec, sizeof rec), 0) << "exhaustion must change nothing";
            break;
        }
        uint32_t c = Counter(rec);
        ASSERT_GT(c, previous);
        ASSERT_LE(__builtin_popcount(c), 10) << std::hex << c;
        ASSERT_EQ(rc, c > 0x1C622C ? ORVA_DUKPT_ERR_LIFETIME : 0) << std::hex << c;
        if (rollover < sizeof kRolloverSequence / sizeof kRolloverSequence[0] && c >= kRolloverSequence[rollover].counter) {
            ASSERT_EQ(c, kRolloverSequence[rollover].counter);
            EXPECT_EQ(ToHex(rec + ORVA_DUKPT_REC_PIN_BLOCK, 8), kRolloverSequence[rollover].pinBlock)
                << std::hex << c;
            ++rollover;
        }
        if (c == 0x1C622C) {
            // Last counter before the warning: the stored state cannot make
            // another one-call transaction, and its text stays as it was.
            char info[ORVA_DUKPT_FUTURE_KEY_INFO], copy[ORVA_DUKPT_FUTURE_KEY_INFO];
            ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
            std::memcpy(copy, info, sizeof info);
            uint8_t out[32], ksn[10], key[16];
            unsigned int outLen = 0, ksnLen = 0;
            EXPECT_EQ(ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, reinterpret_cast<const uint8_t*>("card"), 4,
                                             info, key),
                      ORVA_DUKPT_ERR_LIFETIME);
            EXPECT_EQ(std::memcmp(info, copy, sizeof info), 0);
            ASSERT_EQ(ORVA_DUKPT_Import_Future_Key_Info(copy), 0);  // back to the in-process state
            lifeTimeChecked = true;
        }
        previous = c;
        ++transactions;
    }
    EXPECT_EQ(rollover, sizeof kRolloverSequence / sizeof kRolloverSequence[0]);
    EXPECT_TRUE(lifeTimeChecked);
    // Every counter with at most 10 one bits from 2 to 0x1FF800 was used once.
    uint32_t expected = 0;
    for (uint32_t c = 2; c <= 0x1FF800; ++c) expected += __builtin_popcount(c) <= 10;
    EXPECT_EQ(transactions, expected);

    // A cleared record hides the exhaustion from the check, but the key
    // search runs past the end of the counter: still no key, never success.
    uint8_t cleared[ORVA_DUKPT_RECORD_LEN] = {};
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, cleared), ORVA_DUKPT_ERR_EXHAUSTED);
    EXPECT_EQ(ToHex(cleared, sizeof cleared), std::string(2 * sizeof cleared, '0'));
}

TEST_F(Dukpt, ArgumentChecks) {
    LoadTestKey();
    uint8_t rec[ORVA_DUKPT_RECORD_LEN] = {};
    EXPECT_EQ(ORVA_DUKPT_Load_Initial_Key(nullptr, 16, kInitialKsn.data(), 10), ORVA_DUKPT_ERR_NULL);
    EXPECT_EQ(ORVA_DUKPT_Load_Initial_Key(kInitialKey.data(), 16, nullptr, 10), ORVA_DUKPT_ERR_NULL);
    EXPECT_EQ(ORVA_DUKPT_Load_Initial_Key(kInitialKey.data(), 15, kInitialKsn.data(), 10), ORVA_DUKPT_ERR_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Load_Initial_Key(kInitialKey.data(), 16, kInitialKsn.data(), 9), ORVA_DUKPT_ERR_LENGTH);
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(nullptr, 4, kPan, 13, 7, rec), ORVA_DUKPT_ERR_PIN_PAN_NULL);
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, nullptr, 13, 7, rec), ORVA_DUKPT_ERR_PIN_PAN_NULL);
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, nullptr), ORVA_DUKPT_ERR_PIN_PAN_NULL);
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, "401234567890", 12, 7, rec), ORVA_DUKPT_ERR_PAN_LENGTH);
    // A record that says the previous transaction used the last counter.
    uint8_t last[ORVA_DUKPT_RECORD_LEN] = {};
    last[7] = 0x1F;
    last[8] = 0xF8;
    EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, last), ORVA_DUKPT_ERR_EXHAUSTED);
    // None of the refused calls used a key: the first transaction is still counter 2.
    ASSERT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, rec), 0);
    EXPECT_EQ(Counter(rec), 2u);
    EXPECT_EQ(ToHex(rec + ORVA_DUKPT_REC_PIN_BLOCK, 8), "10A01C8D02C69107");
}

TEST_F(Dukpt, NonReversibleKeyGeneration) {
    // Counter 2's key is generated from the initial key with the serial
    // number's right 8 bytes and the counter bit 2.
    uint8_t out[16];
    ASSERT_EQ(ORVA_DUKPT_Gen_Non_Reversible_Key(kInitialKey.data(), Hex("9876543210E00002").data(), out), 0);
    EXPECT_EQ(ToHex(out, 16), "C46551CEF9FD24B0AA9AD834130D3BC7");
}

// The text form: Base64 of the serial number, then 21 slots of Base64 of the
// registers encrypted with AES-128-CFB under KDF2(secret || KSN).
struct Decoded {
    Bytes ksn;
    std::vector<Bytes> regs;
};
Decoded DecodeInfo(const char* info) {
    Decoded d;
    d.ksn.resize(10);
    size_t size = 10;
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(d.ksn.data(), &size, reinterpret_cast<const uint8_t*>(info), 16), 0);
    uint8_t in[26], key[16];
    std::memcpy(in, kSecret.data(), 16);
    std::memcpy(in + 16, d.ksn.data(), 10);
    uint32_t klen = 16;
    ORVA_CRYPT_KDF2_SHA256(in, 26, key, &klen);
    for (int i = 0; i < 21; ++i) {
        uint8_t enc[17], reg[17];
        size = 17;
        EXPECT_EQ(ORVA_CRYPT_Base64_Decode(enc, &size, reinterpret_cast<const uint8_t*>(info + 17 + 25 * i), 24), 0);
        unsigned int n = 0;
        EXPECT_EQ(ORVA_CRYPT_AES_Decrypt(reg, &n, enc, 17, key, 16, 0, 1), 0);
        d.regs.emplace_back(reg, reg + 17);
    }
    return d;
}

TEST_F(Dukpt, ExportLayoutAndRegisters) {
    LoadTestKey();
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    std::memset(info, 0x55, sizeof info);
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    EXPECT_EQ(std::string(info, 16), "//+YdlQyEOAAAQ==");  // FFFF9876543210E00001
    EXPECT_EQ(info[16], 0);
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(std::strlen(info + 17 + 25 * i), 24u) << i;
        EXPECT_EQ(info[17 + 25 * i + 24], 0);
    }
    for (size_t i = 17 + 25 * 21; i < sizeof info; ++i) EXPECT_EQ(info[i], 0) << i;

    Decoded d = DecodeInfo(info);
    EXPECT_EQ(ToHex(d.ksn.data(), 10), "FFFF9876543210E00001");
    // Register #20 (index 19) holds the published key of counter 2 with its
    // LRC; #21 is erased; every other register is valid.
    Bytes reg19 = Hex("C46551CEF9FD24B0AA9AD834130D3BC7");
    unsigned sum = 0;
    for (auto b : reg19) sum += b;
    reg19.push_back(static_cast<uint8_t>(256 - sum % 256));
    EXPECT_EQ(d.regs[19], reg19);
    Bytes erased(17, 0);
    erased[16] = 1;
    EXPECT_EQ(d.regs[20], erased);
    for (int i = 0; i < 20; ++i) {
        unsigned s = 0;
        for (auto b : d.regs[i]) s += b;
        EXPECT_EQ(s % 256, 0u) << i;
    }
}

TEST_F(Dukpt, ImportReproducesTheRegistersAndRestartsTheCounterFromThem) {
    LoadTestKey();
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    Decoded first = DecodeInfo(info);

    // Another key in between, so that nothing survives in the registers.
    Bytes other = Hex("00000000000000000000000000000000");
    ASSERT_EQ(ORVA_DUKPT_Load_Initial_Key(other.data(), 16, kInitialKsn.data(), 10), 0);
    ASSERT_EQ(ORVA_DUKPT_Import_Future_Key_Info(info), 0);
    char again[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(again), 0);
    Decoded second = DecodeInfo(again);
    EXPECT_EQ(second.regs, first.regs);
    // The counter now follows from the erased registers (only #21): 2.
    EXPECT_EQ(ToHex(second.ksn.data(), 10), "FFFF9876543210E00002");

    uint8_t rec[ORVA_DUKPT_RECORD_LEN] = {};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, rec), 0);
        EXPECT_EQ(Counter(rec), kInitialSequence[i].counter);
        EXPECT_EQ(ToHex(rec + ORVA_DUKPT_REC_PIN_BLOCK, 8), kInitialSequence[i].pinBlock);
    }
}

TEST_F(Dukpt, FailedImportLeavesTheStateAlone) {
    LoadTestKey();
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    const std::pair<size_t, char> kDamage[] = {{3, '*'}, {17 + 25 * 20 + 5, ' '}, {17 + 25 * 7, '='}};
    for (const auto& dmg : kDamage) {
        char bad[ORVA_DUKPT_FUTURE_KEY_INFO];
        std::memcpy(bad, info, sizeof bad);
        bad[dmg.first] = dmg.second;
        EXPECT_LT(ORVA_DUKPT_Import_Future_Key_Info(bad), 0) << dmg.first;
        // The one-call encryption refuses it and keeps the caller's text.
        char copy[ORVA_DUKPT_FUTURE_KEY_INFO];
        std::memcpy(copy, bad, sizeof copy);
        uint8_t out[16], ksn[10], key[16];
        unsigned int outLen = 0, ksnLen = 0;
        EXPECT_LT(ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, reinterpret_cast<const uint8_t*>("x"), 1, bad, key),
                  0);
        EXPECT_EQ(std::memcmp(copy, bad, sizeof bad), 0);
    }
    uint8_t rec[ORVA_DUKPT_RECORD_LEN] = {};
    ASSERT_EQ(ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 13, 7, rec), 0);
    EXPECT_EQ(Counter(rec), 2u);
}

TEST_F(Dukpt, MissingExportSecretIsAnError) {
    LoadTestKey();
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    ORVA_DUKPT_Set_Export_Secret(nullptr, 0);
    char out[ORVA_DUKPT_FUTURE_KEY_INFO];
    EXPECT_EQ(ORVA_DUKPT_Export_Future_Key_Info(out), ORVA_DUKPT_ERR_NO_EXPORT_SECRET);
    EXPECT_EQ(ORVA_DUKPT_Import_Future_Key_Info(info), ORVA_DUKPT_ERR_NO_EXPORT_SECRET);
    EXPECT_EQ(ORVA_DUKPT_Set_Export_Secret(kSecret.data(), 15), ORVA_DUKPT_ERR_SETTING);
}

TEST_F(Dukpt, OneCallEncryptionUsesTheNextDataKeyAndAdvancesTheText) {
    LoadTestKey();
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    const std::string card = "4012345678909=2512101";
    for (size_t i = 0; i < 3; ++i) {
        uint8_t out[48], ksn[10], key[16];
        unsigned int outLen = 0, ksnLen = 0;
        ASSERT_EQ(ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, reinterpret_cast<const uint8_t*>(card.data()),
                                         static_cast<unsigned>(card.size()), info, key),
                  0);
        EXPECT_EQ(ksnLen, 10u);
        EXPECT_EQ(Counter(ksn), kFutureKeys[i].counter);
        EXPECT_EQ(outLen, 32u);
        // The data request key of the published current key, and the input
        // back under it with the built-in IV.
        Bytes dk = DataKey(Variant(Hex(kFutureKeys[i].futureKey), 5, 13));
        EXPECT_EQ(Bytes(key, key + 16), dk);
        uint8_t plain[48];
        unsigned int plainLen = 0;
        ASSERT_EQ(ORVA_CRYPT_AES_Decrypt(plain, &plainLen, out, outLen, dk.data(), 16, 0, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), card);
    }
    // Over 255 bytes the encryption fails and the text is not rewritten.
    char copy[ORVA_DUKPT_FUTURE_KEY_INFO];
    std::memcpy(copy, info, sizeof info);
    uint8_t big[256] = {}, out[272], ksn[10], key[16];
    unsigned int outLen = 0, ksnLen = 0;
    EXPECT_EQ(ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, big, 256, info, key), ORVA_CRYPT_ERR_AES_INVALID_LENGTH);
    EXPECT_EQ(std::memcmp(copy, info, sizeof info), 0);
}

TEST_F(Dukpt, DiagnosticListingShowsLrcsNeverKeys) {
    LoadTestKey();
    testing::internal::CaptureStdout();
    Print_Future_Key_Register();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("********** Future Key Register **********\n0--", 0), 0u) << out;
    EXPECT_NE(out.find("\n19--7c\n20--01\n*****************************************"), std::string::npos) << out;
    for (const char* key : {"C46551", "c46551", "6AC292", "6ac292"}) EXPECT_EQ(out.find(key), std::string::npos);
}

TEST(DukptHex, ConversionRules) {
    char text[16];
    unsigned int len = 0;
    const uint8_t bytes[] = {0x0A, 0xFF, 0x5c};
    ASSERT_EQ(ORVA_DUKPT_ByteToHex(text, &len, bytes, 3), 0);
    EXPECT_STREQ(text, "0AFF5C");
    EXPECT_EQ(len, 6u);

    uint8_t out[8];
    struct Case {
        const char* hex;
        int rc;
        unsigned len;
        const char* bytes;
    };
    const Case kCases[] = {
        {"0AFF5C", 0, 3, "0AFF5C"}, {"0AFF5", 0, 2, "0AFF"},  // an odd last character is ignored
        {"A", 0, 0, ""},         {"", 0, 0, ""},
        {"0aff", -1, 2, nullptr}, {"0G", -1, 1, nullptr},
    };
    for (const auto& c : kCases) {
        len = 99;
        EXPECT_EQ(ORVA_DUKPT_HexToByte(out, &len, c.hex, static_cast<unsigned>(std::strlen(c.hex))), c.rc) << c.hex;
        EXPECT_EQ(len, c.len) << c.hex;
        if (c.bytes) {
            EXPECT_EQ(ToHex(out, len), c.bytes);
        }
    }
}

TEST(DukptSettings, SettingsFile) {
    char dir[] = "/tmp/nuva_dukpt_settings_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/dukpt.conf";
    auto write = [&](const std::string& text, mode_t mode) {
        std::remove(path.c_str());
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
    };
    ORVA_DUKPT_Set_Export_Secret(nullptr, 0);
    ORVA_DUKPT_Set_PSK(nullptr, 0);
    EXPECT_EQ(ORVA_DUKPT_Load_Settings(path.c_str()), ORVA_DUKPT_ERR_SETTINGS_FILE);
    const std::string good = "# unit secrets\nDUKPT_EXPORT_SECRET=00112233445566778899AABBCCDDEEFF\n"
                             "DUKPT_PSK=0F0E0D0C0B0A09080706050403020100\n";
    write(good, 0644);
    EXPECT_EQ(ORVA_DUKPT_Load_Settings(path.c_str()), ORVA_DUKPT_ERR_SETTINGS_ACCESS);
    write("DUKPT_EXPORT_SECRET=00112233\n", 0600);
    EXPECT_EQ(ORVA_DUKPT_Load_Settings(path.c_str()), ORVA_DUKPT_ERR_SETTINGS_FORMAT);
    write("SOMETHING=1\n", 0600);
    EXPECT_EQ(ORVA_DUKPT_Load_Settings(path.c_str()), ORVA_DUKPT_ERR_SETTINGS_FORMAT);
    // Nothing was set by the refused files.
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    LoadTestKey();
    EXPECT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), ORVA_DUKPT_ERR_NO_EXPORT_SECRET);

    write(good, 0600);
    ASSERT_EQ(ORVA_DUKPT_Load_Settings(path.c_str()), 0);
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    EXPECT_EQ(DecodeInfo(info).regs[20][16], 1);  // decodes under the secret from the file
    ORVA_DUKPT_Set_Export_Secret(nullptr, 0);
    ORVA_DUKPT_Set_PSK(nullptr, 0);
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
