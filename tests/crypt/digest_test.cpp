// SHA-256, HMAC-SHA-256 (direct and indexed), KDF2 and Base64 of
// liborva_crypt-3.0 against FIPS 180-4, RFC 4231 and RFC 4648, plus the
// library's own rules (shared static HMAC context, Base64 sizes and errors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hex.h"
#include "orva_crypt.h"

namespace {

std::string sha256_hex(const Bytes &data) {
    unsigned char out[32];
    EXPECT_EQ(0, ORVA_CRYPT_HASH_SHA256(data.data(), data.size(), out));
    return X(out, 32);
}

TEST(Sha256, Fips180_4Examples) {
    const struct {
        std::string msg;
        const char *digest;
    } table[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &v : table) EXPECT_EQ(v.digest, sha256_hex(B(v.msg))) << v.msg;
}

TEST(Sha256, OneMillionAInUnevenPieces) {
    const Bytes a(1000000, 'a');
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", sha256_hex(a));

    // Pieces that straddle block boundaries in every way.
    ORVA_CRYPT_SHA256_CTX ctx;
    ORVA_CRYPT_HASH_SHA256_Init(&ctx);
    size_t at = 0, piece = 1;
    while (at < a.size()) {
        const size_t n = std::min(piece, a.size() - at);
        ORVA_CRYPT_HASH_SHA256_Update(&ctx, a.data() + at, n);
        at += n;
        piece = piece * 7 % 199 + 1;
    }
    unsigned char out[32];
    ORVA_CRYPT_HASH_SHA256_Final(&ctx, out);
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", X(out, 32));
}

// RFC 4231 test cases 1-7 (case 5 compares the first 128 bits).
struct HmacVector {
    const char *name;
    Bytes key;
    Bytes data;
    const char *mac;
};

std::vector<HmacVector> rfc4231() {
    return {
        {"1", Bytes(20, 0x0b), B("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", B("Jefe"), B("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", H("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", Bytes(20, 0x0c), B("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", Bytes(131, 0xaa), B("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", Bytes(131, 0xaa),
         B("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
           "hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

TEST(HmacSha256, Rfc4231DirectOneCallAndIndexed) {
    for (const auto &v : rfc4231()) {
        SCOPED_TRACE(v.name);
        const size_t n = std::strlen(v.mac) / 2;
        unsigned char out[32];
        ASSERT_EQ(0, ORVA_CRYPT_HMAC_SHA256(v.key.data(), v.key.size(), v.data.data(), v.data.size(), out));
        EXPECT_EQ(v.mac, X(out, n));

        ORVA_CRYPT_HMAC_SHA256_CTX ctx;
        ORVA_CRYPT_HMAC_SHA256_Init(&ctx, v.key.data(), v.key.size());
        ORVA_CRYPT_HMAC_SHA256_Update(&ctx, v.data.data(), 3);
        ORVA_CRYPT_HMAC_SHA256_Update(&ctx, v.data.data() + 3, v.data.size() - 3);
        ORVA_CRYPT_HMAC_SHA256_Final(&ctx, out);
        EXPECT_EQ(v.mac, X(out, n));

        uint32_t len = 0;
        ASSERT_EQ(0, ORVA_CRYPT_HMAC(ORVA_CRYPT_HMAC_ALG_SHA256, v.key.data(), v.key.size(), v.data.data(),
                                     v.data.size(), out, &len));
        EXPECT_EQ(32u, len);
        EXPECT_EQ(v.mac, X(out, n));
    }
}

TEST(HmacSha256, LongKeyIsHashedAnd64ByteKeyIsUsedAsIs) {
    const Bytes data = B("key length boundary");
    unsigned char a[32], b[32], digest[32];
    const Bytes k65(65, 0x5a);
    ORVA_CRYPT_HASH_SHA256(k65.data(), 65, digest);
    ORVA_CRYPT_HMAC_SHA256(k65.data(), 65, data.data(), data.size(), a);
    ORVA_CRYPT_HMAC_SHA256(digest, 32, data.data(), data.size(), b);
    EXPECT_EQ(X(a, 32), X(b, 32));

    const Bytes k64(64, 0x5a);
    ORVA_CRYPT_HASH_SHA256(k64.data(), 64, digest);
    ORVA_CRYPT_HMAC_SHA256(k64.data(), 64, data.data(), data.size(), a);
    ORVA_CRYPT_HMAC_SHA256(digest, 32, data.data(), data.size(), b);
    EXPECT_NE(X(a, 32), X(b, 32));
}

TEST(HmacSha256, ResetRestartsWithTheSameKey) {
    const auto v = rfc4231()[1];
    unsigned char out[32];
    ORVA_CRYPT_HMAC_SHA256_CTX ctx;
    ORVA_CRYPT_HMAC_SHA256_Init(&ctx, v.key.data(), v.key.size());
    ORVA_CRYPT_HMAC_SHA256_Update(&ctx, B("something else").data(), 14);
    ORVA_CRYPT_HMAC_SHA256_Final(&ctx, out);
    ORVA_CRYPT_HMAC_SHA256_Reset(&ctx);
    ORVA_CRYPT_HMAC_SHA256_Update(&ctx, v.data.data(), v.data.size());
    ORVA_CRYPT_HMAC_SHA256_Final(&ctx, out);
    EXPECT_EQ(v.mac, X(out, 32));
}

TEST(HmacSha256, OneCallRefusesNullPointers) {
    unsigned char out[32];
    const Bytes k = B("k"), d = B("d");
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT, ORVA_CRYPT_HMAC_SHA256(nullptr, 1, d.data(), 1, out));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT, ORVA_CRYPT_HMAC_SHA256(k.data(), 1, nullptr, 1, out));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT, ORVA_CRYPT_HMAC_SHA256(k.data(), 1, d.data(), 1, nullptr));
    uint32_t len = 0;
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_SHA256_BAD_INPUT, ORVA_CRYPT_HMAC(0, nullptr, 1, d.data(), 1, out, &len));
}

TEST(HmacIndexed, LifecycleAndTheSharedStaticContext) {
    const auto v = rfc4231()[0];
    ORVA_CRYPT_HMAC_HANDLE h1{}, h2{};
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_CTX_Create(&h1, 0));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_CTX_Create(&h2, 0));
    EXPECT_EQ(h1.ctx, h2.ctx) << "every handle points to the one static context";

    unsigned char out[32];
    uint32_t len = 0;
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Init(&h1, v.key.data(), v.key.size()));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Update(&h1, v.data.data(), v.data.size()));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Final(&h1, out, &len));
    EXPECT_EQ(32u, len);
    EXPECT_EQ(v.mac, X(out, 32));

    // Final, Reset, Update, Final: a second MAC under the same key, here through
    // the other handle since both share the context.
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Reset(&h2));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Update(&h2, v.data.data(), v.data.size()));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_Final(&h2, out, &len));
    EXPECT_EQ(v.mac, X(out, 32));

    // Destroy wipes the shared context.
    ORVA_CRYPT_HMAC_CTX_Destroy(&h2);
    const ORVA_CRYPT_HMAC_SHA256_CTX zero{};
    EXPECT_EQ(0, std::memcmp(h1.ctx, &zero, sizeof zero));
    ORVA_CRYPT_HMAC_CTX_Destroy(nullptr);
}

TEST(HmacIndexed, BadArguments) {
    ORVA_CRYPT_HMAC_HANDLE h{};
    unsigned char out[32];
    uint32_t len = 0;
    const Bytes k = B("key");
    for (int alg : {1, 254, 255, -1}) {
        EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_CTX_Create(&h, alg)) << alg;
        EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC(alg, k.data(), 3, k.data(), 3, out, &len)) << alg;
    }
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_CTX_Create(nullptr, 0));
    EXPECT_EQ(32, ORVA_CRYPT_HMAC_GET_DIGEST_LEN(0));

    ORVA_CRYPT_HMAC_HANDLE empty{0, nullptr};
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Init(&empty, k.data(), 3));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Reset(&empty));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Reset(nullptr));

    ASSERT_EQ(0, ORVA_CRYPT_HMAC_CTX_Create(&h, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Init(&h, nullptr, 3));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Update(&h, nullptr, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_Final(&h, nullptr, &len));
    ORVA_CRYPT_HMAC_CTX_Destroy(&h);

    // The table: slot 0 is HMAC-SHA-256, the rest are empty.
    EXPECT_EQ(&hmac_sha256, hmac_desc_list[0]);
    EXPECT_EQ(32, hmac_sha256.digest_len);
    for (int i = 1; i < 255; ++i) EXPECT_EQ(nullptr, hmac_desc_list[i]) << i;
}

TEST(Kdf2Sha256, BlocksAreHashesOfSecretAndBigEndianCounter) {
    const Bytes secret = H("deadbeef00112233");
    auto block = [&](uint8_t counter) {
        Bytes m = secret;
        m.insert(m.end(), {0, 0, 0, counter});
        unsigned char d[32];
        ORVA_CRYPT_HASH_SHA256(m.data(), m.size(), d);
        return Bytes(d, d + 32);
    };
    Bytes expect = block(1);
    const Bytes b2 = block(2), b3 = block(3);
    expect.insert(expect.end(), b2.begin(), b2.end());
    expect.insert(expect.end(), b3.begin(), b3.end());

    for (uint32_t want : {1u, 31u, 32u, 33u, 64u, 65u, 96u}) {
        Bytes out(want + 8, 0xEE);
        uint32_t len = want;
        EXPECT_EQ(out.data(), ORVA_CRYPT_KDF2_SHA256(secret.data(), secret.size(), out.data(), &len)) << want;
        EXPECT_EQ(X(expect.data(), want), X(out.data(), want)) << want;
        EXPECT_EQ(X(Bytes(8, 0xEE)), X(out.data() + want, 8)) << "nothing written past the wanted length";
    }
    Bytes out(8);
    uint32_t zero = 0;
    EXPECT_EQ(nullptr, ORVA_CRYPT_KDF2_SHA256(secret.data(), secret.size(), out.data(), &zero));
}

// ------------------------------------------------------------------ Base64

TEST(Base64, Rfc4648Section10BothWays) {
    const struct {
        const char *plain;
        const char *text;
    } table[] = {{"f", "Zg=="},     {"fo", "Zm8="},      {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &v : table) {
        SCOPED_TRACE(v.plain);
        const size_t n = std::strlen(v.plain), t = std::strlen(v.text);
        unsigned char enc[16];
        size_t size = sizeof enc;
        ASSERT_EQ(0, ORVA_CRYPT_Base64_Encode(enc, &size, reinterpret_cast<const unsigned char *>(v.plain), n));
        EXPECT_EQ(t, size);
        EXPECT_STREQ(v.text, reinterpret_cast<char *>(enc));

        unsigned char dec[16];
        size = sizeof dec;
        ASSERT_EQ(0, ORVA_CRYPT_Base64_Decode(dec, &size, reinterpret_cast<const unsigned char *>(v.text), t));
        EXPECT_EQ(n, size);
        EXPECT_EQ(std::string(v.plain), std::string(reinterpret_cast<char *>(dec), size));
    }
}

TEST(Base64, EncodeSizeRules) {
    unsigned char dst[16];
    const Bytes three = B("abc"), two = B("ab");
    // Empty input: nothing written, size untouched.
    size_t size = 7;
    dst[0] = 0x55;
    EXPECT_EQ(0, ORVA_CRYPT_Base64_Encode(dst, &size, three.data(), 0));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(0x55, dst[0]);

    const struct {
        const Bytes *src;
        size_t given;
        int ret;
        size_t size_after;
    } table[] = {
        {&three, 5, 0, 4}, {&three, 4, ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, 5},
        {&two, 5, 0, 4},   {&two, 4, ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, 5},
    };
    for (const auto &c : table) {
        size = c.given;
        EXPECT_EQ(c.ret, ORVA_CRYPT_Base64_Encode(dst, &size, c.src->data(), c.src->size()));
        EXPECT_EQ(c.size_after, size);
    }
    size = 100;
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Encode(nullptr, &size, three.data(), 3));
    EXPECT_EQ(5u, size);
    // A null source with a length is the parameter error, as in decode.
    size = sizeof dst;
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Encode(dst, &size, nullptr, 3));
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Decode(dst, &size, nullptr, 4));
}

TEST(Base64, DecodeLineBreaksErrorsAndSizes) {
    const struct {
        const char *name;
        std::string text;
        int ret;
        const char *bytes;  // expected output (hex) when ret == 0
    } table[] = {
        {"CR LF between groups", "Zm9v\r\nYmFy", 0, "666f6f626172"},
        {"lone LF", "Zm9v\nYmFy\n", 0, "666f6f626172"},
        {"only line breaks", "\r\n\n", 0, ""},
        {"lone CR", "Zm9v\rYmFy", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"space", "Zm9v YmFy", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"alphabet after =", "Zg==Zm9v", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"third =", "Zg===", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"byte over 0x7F", "Zm9\xC3", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"- and _ are not in the alphabet", "Zm9-", ORVA_CRYPT_ERR_BASE64_INVALID_CHAR, nullptr},
        {"= across a line break", "Zg=\r\n=", 0, "66"},
        {"trailing partial group yields nothing", "Zm9vYm", 0, "666f6f"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        unsigned char dst[32];
        size_t size = sizeof dst;
        EXPECT_EQ(c.ret, ORVA_CRYPT_Base64_Decode(dst, &size, reinterpret_cast<const unsigned char *>(c.text.data()),
                                                  c.text.size()));
        if (c.ret == 0) {
            EXPECT_EQ(c.bytes, X(dst, size));
        }
    }
}

TEST(Base64, DecodeNeededSize) {
    const Bytes two = B("Zm"), eight = B("Zm9vYmFy");
    unsigned char dst[8] = {0};
    // Two characters without padding: the check asks for 2 bytes, nothing is written.
    size_t size = 1;
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Decode(dst, &size, two.data(), 2));
    EXPECT_EQ(2u, size);
    size = 2;
    EXPECT_EQ(0, ORVA_CRYPT_Base64_Decode(dst, &size, two.data(), 2));
    EXPECT_EQ(0u, size);

    size = 5;
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Decode(dst, &size, eight.data(), 8));
    EXPECT_EQ(6u, size);
    size = 100;
    EXPECT_EQ(ORVA_CRYPT_ERR_BASE64_BUFFER_TOO_SMALL, ORVA_CRYPT_Base64_Decode(nullptr, &size, eight.data(), 8));
    EXPECT_EQ(6u, size);
    // "Zg==" needs (6*4+7)/8 - 2 = 1 byte.
    size = 1;
    EXPECT_EQ(0, ORVA_CRYPT_Base64_Decode(dst, &size, B("Zg==").data(), 4));
    EXPECT_EQ(1u, size);
    // Empty source: 0, size untouched.
    size = 9;
    EXPECT_EQ(0, ORVA_CRYPT_Base64_Decode(dst, &size, two.data(), 0));
    EXPECT_EQ(9u, size);
}

}  // namespace
