// The program's own DES, MD5, SEED (both word orders), SHA-256, Base64 and
// the download file digest, checked against the values published with each
// standard (FIPS 46-3 / SP 800-17, RFC 1321, RFC 4269, FIPS 180-4, RFC 4648)
// and the size and error rules of the crypto library's Base64.
#include "prim_crypto.h"

#include "../crypt/des_reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> Hex(const std::string& h) {
    std::vector<uint8_t> out;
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

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reverses the bytes inside every 4-byte group.
std::vector<uint8_t> R(std::vector<uint8_t> v) {
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
        std::swap(v[i], v[i + 3]);
        std::swap(v[i + 1], v[i + 2]);
    }
    return v;
}

// ------------------------------------------------------------------ DES

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};
// FIPS 46-3 worked example, the classic "Now is t" vector, and SP 800-17
// variable-plaintext, variable-key and permutation known answers.
const DesVector kDes[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
};

TEST(ProgramDes, KnownAnswersBothDirections) {
    for (const auto& v : kDes) {
        auto key = Hex(v.key), pt = Hex(v.plain);
        uint8_t out[8], back[8];
        DES_Encrypt(key.data(), pt.data(), out);
        EXPECT_EQ(ToHex(out, 8), v.cipher) << v.key;
        DES_Decrypt(key.data(), out, back);
        EXPECT_EQ(ToHex(back, 8), v.plain) << v.key;
    }
}

TEST(ProgramDes, ParityBitsAreIgnoredAndBuffersMayOverlap) {
    auto key = Hex("133457799BBCDFF1");
    for (auto& b : key) b ^= 1;  // flip every parity bit
    auto block = Hex("0123456789ABCDEF");
    DES_Encrypt(key.data(), block.data(), block.data());
    EXPECT_EQ(ToHex(block.data(), 8), "85E813540F0AB405");
}

// The key schedule comes from generated tables: every single key bit alone,
// then random keys, against the bit-by-bit reference, both directions.
TEST(ProgramDes, MatchesBitByBitReferenceForManyKeys) {
    std::mt19937_64 rng(0x50524F47);
    for (int n = 0; n < 64 + 2000; ++n) {
        uint8_t key[8] = {}, block[8];
        if (n < 64)
            key[n / 8] = static_cast<uint8_t>(0x80 >> (n % 8));
        else
            for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        uint8_t want[8], got[8];
        des_reference::Crypt(key, block, want, false);
        DES_Encrypt(key, block, got);
        ASSERT_EQ(ToHex(want, 8), ToHex(got, 8)) << "encrypt, key " << ToHex(key, 8);
        des_reference::Crypt(key, block, want, true);
        DES_Decrypt(key, block, got);
        ASSERT_EQ(ToHex(want, 8), ToHex(got, 8)) << "decrypt, key " << ToHex(key, 8);
    }
}

// ------------------------------------------------------------------ MD5

std::string Md5(const std::string& s, size_t piece = 0) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    if (piece == 0) {
        MD5Update(&ctx, p, s.size());
    } else {
        for (size_t i = 0; i < s.size(); i += piece) MD5Update(&ctx, p + i, std::min(piece, s.size() - i));
    }
    uint8_t d[16];
    MD5Final(d, &ctx);
    return ToHex(d, 16);
}

TEST(ProgramMd5, Rfc1321TestSuite) {
    const std::pair<std::string, const char*> kCases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Md5(c.first), c.second) << c.first;
        // Fed in odd pieces that straddle the 64-byte blocks.
        EXPECT_EQ(Md5(c.first, 7), c.second) << c.first;
    }
}

// ----------------------------------------------------------------- SEED

struct SeedVector {
    const char* key;
    const char* plain;
    const char* cipher;
};
// RFC 4269 appendix B.
const SeedVector kSeed[] = {
    {"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F", "5EBAC6E0054E166819AFF1CC6D346CDB"},
    {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000", "C11F22F20140505084483597E4370F43"},
    {"4706480851E61BE85D74BFB3FD956185", "83A2F8A288641FB9A4E9A5CC2F131C7D", "EE54D13EBCAE706D226BC3142CD40D4A"},
    {"28DBC3BC49FFD87DCFA509B11D422BE7", "B41E6BE2EBA84A148E2EED84593C5EC7", "9B9B7BFCD1813CB95D0B3618F40F5122"},
};

TEST(ProgramSeed, FormAIsRfc4269) {
    for (const auto& v : kSeed) {
        auto key = Hex(v.key), block = Hex(v.plain);
        uint32_t rk[32];
        SeedEncRoundKey(rk, key.data());
        SeedEncrypt(block.data(), rk);
        EXPECT_EQ(ToHex(block.data(), 16), v.cipher) << v.key;
        SeedDecrypt(block.data(), rk);
        EXPECT_EQ(ToHex(block.data(), 16), v.plain) << v.key;
    }
}

// Form B reads the words of key and block little-endian: with the flag 2 it
// is R(form A(R(K), R(P))); with 1234 the block stays big-endian, so it is
// form A(R(K), P). Fed the reversed published values it must give them back.
TEST(ProgramSeed, FormBWordOrderForBothFlags) {
    for (const auto& v : kSeed) {
        auto keyB = R(Hex(v.key));
        uint32_t rk[32];
        SEED_KeySchedKey(rk, keyB.data());

        auto block = R(Hex(v.plain));
        SEED_Encrypt(SEED_ORDER_LE, block.data(), rk);
        EXPECT_EQ(block, R(Hex(v.cipher))) << "flag 2, " << v.key;
        SEED_Decrypt(SEED_ORDER_LE, block.data(), rk);
        EXPECT_EQ(block, R(Hex(v.plain))) << "flag 2, " << v.key;

        block = Hex(v.plain);
        SEED_Encrypt(SEED_ORDER_BLOCK_BE, block.data(), rk);
        EXPECT_EQ(ToHex(block.data(), 16), v.cipher) << "flag 1234, " << v.key;
        SEED_Decrypt(SEED_ORDER_BLOCK_BE, block.data(), rk);
        EXPECT_EQ(ToHex(block.data(), 16), v.plain) << "flag 1234, " << v.key;
    }
}

// -------------------------------------------------------------- SHA-256

std::string Sha(const std::vector<uint8_t>& m, size_t piece = 0) {
    SHA256_INFO info;
    SHA256_Init(&info);
    if (piece == 0) {
        SHA256_Process(&info, m.data(), static_cast<uint32_t>(m.size()));
    } else {
        for (size_t i = 0; i < m.size(); i += piece)
            SHA256_Process(&info, m.data() + i, static_cast<uint32_t>(std::min(piece, m.size() - i)));
    }
    uint8_t d[32];
    SHA256_Close(&info, d);
    return ToHex(d, 32);
}

const char* const kShaEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
const char* const kShaMillionA = "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0";

TEST(ProgramSha256, Fips180Examples) {
    const std::pair<std::vector<uint8_t>, const char*> kCases[] = {
        {Bytes(""), kShaEmpty},
        {Bytes("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {std::vector<uint8_t>(1000000, 'a'), kShaMillionA},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Sha(c.first), c.second);
        EXPECT_EQ(Sha(c.first, 13), c.second);  // pieces that straddle blocks
    }
}

TEST(ProgramSha256, TransformOfThePaddedBlockGivesTheDigest) {
    // "abc" with its padding is exactly one block; its compression from the
    // initial value is the published digest.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    SHA256_INFO info;
    SHA256_Init(&info);
    SHA256_Transform(&info, block);
    uint8_t d[32];
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(info.state[i / 4] >> (24 - 8 * (i % 4)));
    EXPECT_EQ(ToHex(d, 32), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

class FileDigest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nuva_digest_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& data) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(FileDigest, ComparesTheFileDigest) {
    auto empty = Hex(kShaEmpty), millionA = Hex(kShaMillionA);
    EXPECT_EQ(SHA256_CheckFileDigest((dir_ + "/missing").c_str(), empty.data()), SHA256_FILE_OPEN_ERROR);
    EXPECT_EQ(SHA256_CheckFileDigest(Write("empty", {}).c_str(), empty.data()), 0);
    // A folder opens but cannot be read: that is no empty file.
    EXPECT_EQ(SHA256_CheckFileDigest(dir_.c_str(), empty.data()), SHA256_FILE_OPEN_ERROR);
    // Many 1024-byte reads and a short last one.
    auto big = Write("big", std::vector<uint8_t>(1000000, 'a'));
    EXPECT_EQ(SHA256_CheckFileDigest(big.c_str(), millionA.data()), 0);
    // A mismatch is reported as 1 whichever way the bytes differ, never as
    // the "cannot open" code.
    for (uint8_t delta : {1, 0xFF}) {
        auto wrong = millionA;
        wrong[0] = static_cast<uint8_t>(wrong[0] + delta);
        EXPECT_EQ(SHA256_CheckFileDigest(big.c_str(), wrong.data()), 1);
    }
}

// --------------------------------------------------------------- Base64

TEST(ProgramBase64, Rfc4648Section10BothWays) {
    const std::pair<const char*, const char*> kCases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : kCases) {
        std::string in = c.first, enc = c.second;
        unsigned char out[16];
        size_t size = sizeof out;
        ASSERT_EQ(ORVA_CRYPT_Base64_Encode(out, &size, Bytes(in).data(), in.size()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), enc);
        EXPECT_EQ(out[size], 0);  // terminated
        size = sizeof out;
        ASSERT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes(enc).data(), enc.size()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), in);
    }
}

TEST(ProgramBase64, SizeRules) {
    unsigned char out[16] = {0x55};
    // Empty input: 0, nothing written, the size left alone.
    size_t size = 7;
    EXPECT_EQ(ORVA_CRYPT_Base64_Encode(out, &size, Bytes("x").data(), 0), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes("x").data(), 0), 0);
    EXPECT_EQ(size, 7u);
    // Exactly 4 * ceil(n / 3) is one short: the needed size (with the NUL) is stored.
    for (const char* in : {"ab", "abc", "abcd"}) {
        size_t n = std::string(in).size(), need = 4 * ((n + 2) / 3) + 1;
        size = need - 1;
        EXPECT_EQ(ORVA_CRYPT_Base64_Encode(out, &size, Bytes(in).data(), n), BASE64_ERR_BUFFER_TOO_SMALL) << in;
        EXPECT_EQ(size, need) << in;
    }
    // Decoding "Zm8=" needs 2 bytes; a null destination asks for the size too.
    size = 1;
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes("Zm8=").data(), 4), BASE64_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    size = 100;
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(nullptr, &size, Bytes("Zm8=").data(), 4), BASE64_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    // Two characters without padding: the check asks for 2, the decode
    // writes nothing.
    size = 1;
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes("Zm").data(), 2), BASE64_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes("Zm").data(), 2), 0);
    EXPECT_EQ(size, 0u);
    // Only line breaks: 0 and nothing decoded.
    size = 9;
    EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes("\r\n\n").data(), 3), 0);
    EXPECT_EQ(size, 0u);
}

TEST(ProgramBase64, DecodeLineBreaksAndErrors) {
    unsigned char out[32];
    size_t size = sizeof out;
    std::string twoGroups = "Zm9v\r\nYmFy\n";
    ASSERT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes(twoGroups).data(), twoGroups.size()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), "foobar");

    const char* kBad[] = {"Zm9v YmFy", "Zm9v\rYmFy", "Zg==Zg==", "Zg=a", "Z===", "Zm9v\x80", "Zm9v-_"};
    for (const char* b : kBad) {
        size = sizeof out;
        EXPECT_EQ(ORVA_CRYPT_Base64_Decode(out, &size, Bytes(b).data(), std::string(b).size()), BASE64_ERR_INVALID_CHAR)
            << b;
    }
}

}  // namespace
