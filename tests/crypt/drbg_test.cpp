// HMAC_DRBG, its entropy source and ORVA_CRYPT_RNG of liborva_crypt-3.0:
// NIST CAVP HMAC_DRBG SHA-256 vectors driven through a test entropy function,
// and the generator's limits, reseed rules and error codes.
#include <gtest/gtest.h>

#include <cstring>

#include "hex.h"
#include "orva_crypt.h"

namespace {

// Entropy function for the tests: hands out prepared chunks in order and
// counts the calls; a chunk of the wrong length is a test failure.
struct Feed {
    std::vector<Bytes> chunks;
    size_t next = 0;
    int calls = 0;
    int fail_with = 0;
};

int feed_entropy(void *p, unsigned char *buf, size_t len) {
    Feed *f = static_cast<Feed *>(p);
    ++f->calls;
    if (f->fail_with) return f->fail_with;
    if (f->next >= f->chunks.size()) {
        std::memset(buf, 0xAB, len);
        return 0;
    }
    const Bytes &c = f->chunks[f->next++];
    EXPECT_EQ(c.size(), len) << "entropy request " << f->next;
    std::memcpy(buf, c.data(), std::min(c.size(), len));
    return 0;
}

Bytes cat(const Bytes &a, const Bytes &b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

TEST(HmacDrbg, CavpSha256NoReseedAndWithReseed) {
    const struct {
        const char *name;
        Bytes entropy, nonce, reseed;
        const char *returned;
    } table[] = {
        {"no_reseed COUNT 0", H("ca851911349384bffe89de1cbdc46e6831e44d34a4fb935ee285dd14b71a7488"),
         H("659ba96c601dc69fc902940805ec0ca8"), {},
         "e528e9abf2dece54d47c7e75e5fe302149f817ea9fb4bee6f4199697d04d5b89d54fbb978a15b5c443c9ec21036d2460"
         "b6f73ebad0dc2aba6e624abf07745bc107694bb7547bb0995f70de25d6b29e2d3011bb19d27676c07162c8b5ccde0668"
         "961df86803482cb37ed6d5c0bb8d50cf1f50d476aa0458bdaba806f48be9dcb8"},
        {"pr_false COUNT 0", H("06032cd5eed33f39265f49ecb142c511da9aff2af71203bffaf34a9ca5bd9c0d"),
         H("0e66f71edc43e42a45ad3c6fc6cdc4df"), H("01920a4e669ed3a85ae8a33b35a74ad7fb2a6bb4cf395ce00334a9c9a5a5d552"),
         "76fc79fe9b50beccc991a11b5635783a83536add03c157fb30645e611c2898bb2b1bc215000209208cd506cb28da2a51"
         "bdb03826aaf2bd2335d576d519160842e7158ad0949d1a9ec3e66ea1b1a064b005de914eac2e9d4f2d72a8616a802254"
         "22918250ff66a41bd2f864a6a38cc5b6499dc43f7f2bd09e1e0f8f5885935124"},
    };
    for (const auto &v : table) {
        SCOPED_TRACE(v.name);
        Feed feed;
        // The first seeding asks for entropy and nonce together (48 bytes).
        feed.chunks = {cat(v.entropy, v.nonce)};
        if (!v.reseed.empty()) feed.chunks.push_back(v.reseed);
        ORVA_CRYPT_HMAC_DRBG_CTX drbg;
        ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 0, feed_entropy, &feed, nullptr, 0));
        EXPECT_EQ(32, drbg.entropy_len);
        if (!v.reseed.empty()) {
            ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Reseed(&drbg, nullptr, 0));
        }
        Bytes out(128);
        ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out.data(), out.size()));
        ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out.data(), out.size()));
        EXPECT_EQ(v.returned, X(out));
        EXPECT_EQ(int(feed.chunks.size()), feed.calls) << "no reseed without prediction resistance";
        ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
    }
}

TEST(HmacDrbg, CavpSha256PredictionResistanceWithAdditionalInput) {
    Feed feed;
    feed.chunks = {
        cat(H("6c1f4bffc476e488fb57eb80dc106cf2b417bad22b196baa6346958256db490f"),
            H("5f1b92223e3909e43677da2f588a6d19")),
        H("abaca65695bd5d289880453850fc8289b76f78b43f970ed32f4125a941165515"),
        H("4a39b666cf861816d7d82ef6e23f70f149d74d9bd499eea19b622e751c43d839"),
    };
    const Bytes add1 = H("e6cd940610375e504fa80406120b34d498b022393436e910c0ba2560603fd066");
    const Bytes add2 = H("d20082c5bdf6f6711af391e7d01046b9d3610827de63aa2671a5f5ad07b90841");
    ORVA_CRYPT_HMAC_DRBG_CTX drbg;
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 0, feed_entropy, &feed, nullptr, 0));
    ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance(&drbg, 1);
    Bytes out(32);
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_With_Add(&drbg, out.data(), 32, add1.data(), add1.size()));
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_With_Add(&drbg, out.data(), 32, add2.data(), add2.size()));
    EXPECT_EQ("d3c36e4ae25ff21a95a157a89f13eb976362a695ea755f0465ed4a7bb20c5cb3", X(out));
    EXPECT_EQ(3, feed.calls);
    ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
}

TEST(HmacDrbg, ReseedIntervalCountsRequests) {
    Feed feed;
    ORVA_CRYPT_HMAC_DRBG_CTX drbg;
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 0, feed_entropy, &feed, nullptr, 0));
    EXPECT_EQ(10000, drbg.reseed_interval);
    ORVA_CRYPT_HMAC_DRBG_Set_Reseed_Interval(&drbg, 2);
    unsigned char out[16];
    const int expected_calls[] = {1, 1, 2, 2, 3};  // the third request reseeds, then every second
    for (int req = 0; req < 5; ++req) {
        ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out, sizeof out));
        EXPECT_EQ(expected_calls[req], feed.calls) << "after request " << req + 1;
    }
    ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
}

TEST(HmacDrbg, LimitsAndEntropyFailures) {
    Feed failing;
    failing.fail_with = 1;
    ORVA_CRYPT_HMAC_DRBG_CTX drbg;
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_ENTROPY_FAILED, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 0, feed_entropy, &failing, nullptr, 0));
    ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
    EXPECT_EQ(ORVA_CRYPT_ERR_HMAC_BAD_INPUT, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 7, feed_entropy, &failing, nullptr, 0));

    Feed feed;
    ASSERT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Init(&drbg, 0, feed_entropy, &feed, nullptr, 0));
    const int calls = feed.calls;
    const Bytes add(300, 0x01);
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG, ORVA_CRYPT_HMAC_DRBG_Reseed(&drbg, add.data(), 300));
    EXPECT_EQ(calls, feed.calls) << "refused before asking for entropy";
    // Entropy plus additional input may not exceed the 384-byte seed buffer.
    ORVA_CRYPT_HMAC_DRBG_Set_Entropy_Len(&drbg, 200);
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG, ORVA_CRYPT_HMAC_DRBG_Reseed(&drbg, add.data(), 185));
    EXPECT_EQ(calls, feed.calls);
    ORVA_CRYPT_HMAC_DRBG_Set_Entropy_Len(&drbg, 32);
    EXPECT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Reseed(&drbg, add.data(), 256));

    Bytes out(1025);
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_REQUEST_TOO_BIG, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out.data(), 1025));
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_INPUT_TOO_BIG,
              ORVA_CRYPT_HMAC_DRBG_Random_With_Add(&drbg, out.data(), 16, add.data(), 257));
    EXPECT_EQ(0, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out.data(), 1024));

    // A reseed that fails inside a request is reported as such.
    feed.fail_with = 5;
    ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance(&drbg, 1);
    EXPECT_EQ(ORVA_CRYPT_ERR_DRBG_ENTROPY_FAILED, ORVA_CRYPT_HMAC_DRBG_Random_Without_Add(&drbg, out.data(), 16));
    ORVA_CRYPT_HMAC_DRBG_Destroy(&drbg);
    ORVA_CRYPT_HMAC_DRBG_Destroy(nullptr);
}

TEST(EntropySource, FillsAnyLengthAndVaries) {
    for (size_t len : {1u, 32u, 48u, 100u, 384u}) {
        Bytes a(len + 4, 0), b(len + 4, 0);
        EXPECT_EQ(0, ORVA_CRYPT_Get_SHA256_Entropy_Data(nullptr, a.data(), len));
        EXPECT_EQ(0, ORVA_CRYPT_Get_SHA256_Entropy_Data(nullptr, b.data(), len));
        if (len >= 16) {
            EXPECT_NE(X(a.data(), len), X(b.data(), len)) << len;  // 1 in 2^128 to collide
        }
        EXPECT_EQ("00000000", X(a.data() + len, 4)) << "nothing past the requested length";
        if (len > 32) {
            EXPECT_NE(X(a.data(), 32), X(a.data() + 32, std::min<size_t>(32, len - 32)));
        }
    }
}

TEST(Rng, OneCallRandomBytes) {
    unsigned char sentinel[8];
    std::memset(sentinel, 0x5A, sizeof sentinel);
    EXPECT_EQ(0, ORVA_CRYPT_RNG(sentinel, 0));
    EXPECT_EQ("5a5a5a5a5a5a5a5a", X(sentinel, 8)) << "length 0 writes nothing";
    EXPECT_EQ(ORVA_CRYPT_ERR_RNG_NULL, ORVA_CRYPT_RNG(nullptr, 16));

    Bytes big(1025);
    EXPECT_EQ(ORVA_CRYPT_ERR_RNG_REQUEST, ORVA_CRYPT_RNG(big.data(), 1025));
    EXPECT_EQ(0, ORVA_CRYPT_RNG(big.data(), 1024));

    Bytes a(32), b(32);
    ASSERT_EQ(0, ORVA_CRYPT_RNG(a.data(), 32));
    ASSERT_EQ(0, ORVA_CRYPT_RNG(b.data(), 32));
    EXPECT_NE(a, b);
    EXPECT_NE(Bytes(32, 0), a);
}

}  // namespace
