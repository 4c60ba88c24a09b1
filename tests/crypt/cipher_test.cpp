// Block ciphers of liborva_crypt-3.0: FIPS 197 and SP 800-38A for AES, FIPS
// 46-3 / SP 800-17 / FIPS 81 / SP 800-67 known answers for DES and triple DES,
// SP 800-38B subkeys for the key-block derivation, and the library's own rules
// (one-call key types, padding, length limits, built-in IV, IV behaviour of the
// three CBC functions).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "des_reference.h"
#include "hex.h"
#include "orva_crypt.h"

namespace {

// SP 800-38A, F.1-F.3: the four plaintext blocks shared by every mode.
const Bytes kSp38aPlain = H("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const Bytes kSp38aKey128 = H("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kSp38aIv = H("000102030405060708090a0b0c0d0e0f");
const Bytes kSp38aCbc128 = H("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
const Bytes kSp38aCfb128 = H("3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
                             "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6");
// The library's built-in IV.
const Bytes kBuiltinIv = H("5C2E9A71D43B08F6A1E75D2C93B06F48");

struct BlockVector {
    const char *name;
    const char *key;
    const char *plain;
    const char *cipher;
};

// ---------------------------------------------------------------- AES core

TEST(AesBlock, PublishedKnownAnswersBothDirections) {
    const BlockVector table[] = {
        // FIPS 197 appendix C
        {"C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1 ECB
        {"F.1.1 ECB-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"F.1.3 ECB-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {"F.1.5 ECB-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    };
    for (const auto &v : table) {
        SCOPED_TRACE(v.name);
        const Bytes key = H(v.key), plain = H(v.plain), cipher = H(v.cipher);
        ORVA_CRYPT_AES_CTX enc, dec;
        ASSERT_EQ(0, ORVA_CRYPT_AES_Set_EKey(&enc, key.data(), key.size()));
        ASSERT_EQ(0, ORVA_CRYPT_AES_Set_DKey(&dec, key.data(), key.size()));
        for (size_t off = 0; off < plain.size(); off += 16) {
            unsigned char out[16];
            ORVA_CRYPT_AES_Block(&enc, ORVA_CRYPT_ENCRYPT, plain.data() + off, out);
            EXPECT_EQ(X(cipher.data() + off, 16), X(out, 16));
            ORVA_CRYPT_AES_Block(&dec, ORVA_CRYPT_DECRYPT, cipher.data() + off, out);
            EXPECT_EQ(X(plain.data() + off, 16), X(out, 16));
        }
    }
}

TEST(AesBlock, KeyLengthsOtherThan16_24_32AreRefused) {
    const Bytes key(40, 0x11);
    ORVA_CRYPT_AES_CTX ctx;
    for (unsigned len : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 40u}) {
        EXPECT_EQ(ORVA_CRYPT_ERR_AES_INVALID_LENGTH, ORVA_CRYPT_AES_Set_EKey(&ctx, key.data(), len)) << len;
        EXPECT_EQ(ORVA_CRYPT_ERR_AES_INVALID_LENGTH, ORVA_CRYPT_AES_Set_DKey(&ctx, key.data(), len)) << len;
    }
}

TEST(AesCbc, Sp800_38aVectorsAndChainContinuesAcrossCalls) {
    ORVA_CRYPT_AES_CTX enc, dec;
    ORVA_CRYPT_AES_Set_EKey(&enc, kSp38aKey128.data(), 16);
    ORVA_CRYPT_AES_Set_DKey(&dec, kSp38aKey128.data(), 16);

    // Two calls of two blocks equal one call of four: the IV carries the chain.
    Bytes iv = kSp38aIv, out(64);
    ASSERT_EQ(0, ORVA_CRYPT_AES_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), kSp38aPlain.data(), 32, out.data()));
    EXPECT_EQ(X(kSp38aCbc128.data() + 16, 16), X(iv));
    ASSERT_EQ(0, ORVA_CRYPT_AES_CBC(&enc, 2 /* any nonzero mode encrypts */, iv.data(), kSp38aPlain.data() + 32, 32,
                                    out.data() + 32));
    EXPECT_EQ(X(kSp38aCbc128), X(out));

    // Decryption in place, also in two calls.
    iv = kSp38aIv;
    Bytes buf = kSp38aCbc128;
    ASSERT_EQ(0, ORVA_CRYPT_AES_CBC(&dec, ORVA_CRYPT_DECRYPT, iv.data(), buf.data(), 48, buf.data()));
    ASSERT_EQ(0, ORVA_CRYPT_AES_CBC(&dec, ORVA_CRYPT_DECRYPT, iv.data(), buf.data() + 48, 16, buf.data() + 48));
    EXPECT_EQ(X(kSp38aPlain), X(buf));
    EXPECT_EQ(X(kSp38aCbc128.data() + 48, 16), X(iv));

    EXPECT_EQ(ORVA_CRYPT_ERR_AES_INVALID_LENGTH,
              ORVA_CRYPT_AES_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), buf.data(), 17, buf.data()));
}

TEST(AesCfb, Sp800_38aVectorInPiecesOfAnyLength) {
    ORVA_CRYPT_AES_CTX enc;
    ORVA_CRYPT_AES_Set_EKey(&enc, kSp38aKey128.data(), 16);
    for (size_t piece : {64, 1, 5, 10, 16, 17}) {
        SCOPED_TRACE(piece);
        Bytes iv = kSp38aIv, out(64);
        size_t off = 0;
        for (size_t at = 0; at < 64; at += piece) {
            const size_t n = std::min(piece, 64 - at);
            ASSERT_EQ(0, ORVA_CRYPT_AES_CFB(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), &off, kSp38aPlain.data() + at, n,
                                            out.data() + at));
        }
        EXPECT_EQ(X(kSp38aCfb128), X(out));

        // Decryption also uses the encryption schedule.
        iv = kSp38aIv;
        off = 0;
        for (size_t at = 0; at < 64; at += piece) {
            const size_t n = std::min(piece, 64 - at);
            ORVA_CRYPT_AES_CFB(&enc, ORVA_CRYPT_DECRYPT, iv.data(), &off, out.data() + at, n, out.data() + at);
        }
        EXPECT_EQ(X(kSp38aPlain), X(out));
    }
}

// ---------------------------------------------------------- one-call AES

TEST(AesOneCall, CbcPadsWithPkcs7AndUsesTheGivenIv) {
    // 64 bytes of input: the first four blocks are SP 800-38A's, the fifth is a
    // whole block of 0x10 padding.
    Bytes iv = kSp38aIv, out(80);
    unsigned int out_len = 0;
    ASSERT_EQ(0, ORVA_CRYPT_AES_Encrypt_Core(out.data(), &out_len, kSp38aPlain.data(), 64, kSp38aKey128.data(), 16,
                                             ORVA_CRYPT_AES_KEYTYPE_128, ORVA_CRYPT_AES_MODE_CBC, iv.data()));
    ASSERT_EQ(80u, out_len);
    EXPECT_EQ(X(kSp38aCbc128), X(out.data(), 64));
    EXPECT_EQ(X(out.data() + 64, 16), X(iv)) << "Core updates the IV in place";

    ORVA_CRYPT_AES_CTX dec;
    ORVA_CRYPT_AES_Set_DKey(&dec, kSp38aKey128.data(), 16);
    Bytes chain(kSp38aCbc128.end() - 16, kSp38aCbc128.end()), last(16);
    ORVA_CRYPT_AES_CBC(&dec, ORVA_CRYPT_DECRYPT, chain.data(), out.data() + 64, 16, last.data());
    EXPECT_EQ(X(Bytes(16, 0x10)), X(last));
}

TEST(AesOneCall, CfbMatchesSp800_38aAndHasNoLengthLimit) {
    Bytes iv = kSp38aIv, out(64);
    unsigned int out_len = 0;
    ASSERT_EQ(0, ORVA_CRYPT_AES_Encrypt_Core(out.data(), &out_len, kSp38aPlain.data(), 61, kSp38aKey128.data(), 16,
                                             ORVA_CRYPT_AES_KEYTYPE_128, ORVA_CRYPT_AES_MODE_CFB, iv.data()));
    EXPECT_EQ(61u, out_len);
    EXPECT_EQ(X(kSp38aCfb128.data(), 61), X(out.data(), 61));

    const Bytes big(1000, 0x5A), key(16, 0x01);
    Bytes enc(1000), dec(1000);
    ASSERT_EQ(0, ORVA_CRYPT_AES_Encrypt(enc.data(), &out_len, big.data(), 1000, key.data(), 16, 0, 1));
    EXPECT_EQ(1000u, out_len);
    ASSERT_EQ(0, ORVA_CRYPT_AES_Decrypt(dec.data(), &out_len, enc.data(), 1000, key.data(), 16, 0, 1));
    EXPECT_EQ(big, dec);
}

TEST(AesOneCall, CbcLengthLimitOf255Bytes) {
    const Bytes key(16, 0x42), input(256, 0xA5);
    struct Case {
        unsigned in_len;
        int ret;
        unsigned out_len;
    } table[] = {{0, 0, 16}, {1, 0, 16}, {15, 0, 16}, {16, 0, 32}, {240, 0, 256}, {241, 0, 256},
                 {255, 0, 256}, {256, ORVA_CRYPT_ERR_AES_INVALID_LENGTH, 0}};
    for (const auto &c : table) {
        SCOPED_TRACE(c.in_len);
        Bytes out(272);
        unsigned int out_len = 0;
        EXPECT_EQ(c.ret, ORVA_CRYPT_AES_Encrypt(out.data(), &out_len, input.data(), c.in_len, key.data(), 16, 0, 0));
        if (c.ret != 0) continue;
        EXPECT_EQ(c.out_len, out_len);
        Bytes back(272);
        unsigned int back_len = 0;
        ASSERT_EQ(0, ORVA_CRYPT_AES_Decrypt(back.data(), &back_len, out.data(), out_len, key.data(), 16, 0, 0));
        EXPECT_EQ(c.in_len, back_len);
        EXPECT_EQ(X(input.data(), c.in_len), X(back.data(), back_len));
        // The padding bytes in the output are cleared.
        EXPECT_EQ(X(Bytes(out_len - back_len, 0)), X(back.data() + back_len, out_len - back_len));
    }
}

TEST(AesOneCall, KeyTypeSetsOnlyTheMinimumKeyLength) {
    const Bytes key = H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes input(16, 0x00);
    struct Case {
        int type;
        unsigned key_len;
        int enc;
        int dec;
    } table[] = {
        {0, 16, 0, 0},
        {0, 24, 0, 0},
        {0, 32, 0, 0},
        {1, 24, 0, 0},
        {2, 32, 0, 0},
        {0, 15, ORVA_CRYPT_ERR_AES_INVALID_LENGTH, ORVA_CRYPT_ERR_AES_DEC_KEY_LENGTH},
        {1, 16, ORVA_CRYPT_ERR_AES_INVALID_LENGTH, ORVA_CRYPT_ERR_AES_DEC_KEY_LENGTH},
        {2, 16, ORVA_CRYPT_ERR_AES_INVALID_LENGTH, ORVA_CRYPT_ERR_AES_DEC_KEY_LENGTH},
        {0, 20, ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE, ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE},
        {2, 33, ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE, ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE},
        {3, 32, ORVA_CRYPT_ERR_AES_ENC_KEY_TYPE, ORVA_CRYPT_ERR_AES_DEC_KEY_TYPE},
        {-1, 32, ORVA_CRYPT_ERR_AES_ENC_KEY_TYPE, ORVA_CRYPT_ERR_AES_DEC_KEY_TYPE},
    };
    Bytes big_key = key;
    big_key.push_back(0x20);
    for (const auto &c : table) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.key_len);
        Bytes out(32);
        unsigned int out_len = 0;
        EXPECT_EQ(c.enc, ORVA_CRYPT_AES_EncryptEx(out.data(), &out_len, input.data(), 16, big_key.data(), c.key_len,
                                                  c.type, ORVA_CRYPT_AES_MODE_CFB, nullptr));
        if (c.enc == 0) {
            // CFB from a zero IV: the first block is the key's AES of zero XOR the
            // zero input, so the variant followed the key length.
            ORVA_CRYPT_AES_CTX ctx;
            unsigned char zero[16] = {0}, expect[16];
            ORVA_CRYPT_AES_Set_EKey(&ctx, big_key.data(), c.key_len);
            ORVA_CRYPT_AES_Block(&ctx, ORVA_CRYPT_ENCRYPT, zero, expect);
            EXPECT_EQ(X(expect, 16), X(out.data(), 16));
        }
        EXPECT_EQ(c.dec, ORVA_CRYPT_AES_DecryptEx(out.data(), &out_len, input.data(), 16, big_key.data(), c.key_len,
                                                  c.type, ORVA_CRYPT_AES_MODE_CFB, nullptr));
    }
}

TEST(AesOneCall, ArgumentErrorsAndTheirOrder) {
    const Bytes key(16, 1), in(16, 2);
    Bytes out(32);
    unsigned int len = 0;
    // Null pointers.
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_NULL, ORVA_CRYPT_AES_Encrypt(nullptr, &len, in.data(), 16, key.data(), 16, 0, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_NULL, ORVA_CRYPT_AES_Encrypt(out.data(), &len, nullptr, 16, key.data(), 16, 0, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_NULL, ORVA_CRYPT_AES_Encrypt(out.data(), &len, in.data(), 16, nullptr, 16, 0, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_NULL, ORVA_CRYPT_AES_Encrypt(out.data(), nullptr, in.data(), 16, key.data(), 16, 0, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_NULL,
              ORVA_CRYPT_AES_Encrypt_Core(out.data(), &len, in.data(), 16, key.data(), 16, 0, 0, nullptr));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_DEC_NULL, ORVA_CRYPT_AES_Decrypt(nullptr, &len, in.data(), 16, key.data(), 16, 0, 0));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_DEC_NULL, ORVA_CRYPT_AES_Decrypt(out.data(), &len, in.data(), 16, nullptr, 16, 0, 0));
    // Unknown mode: encryption checks it after the key schedule, decryption before.
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_MODE, ORVA_CRYPT_AES_Encrypt(out.data(), &len, in.data(), 16, key.data(), 16, 0, 2));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_DEC_MODE, ORVA_CRYPT_AES_Decrypt(out.data(), &len, in.data(), 16, key.data(), 16, 0, 2));
    const Bytes key20(20, 1);
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE,
              ORVA_CRYPT_AES_Encrypt(out.data(), &len, in.data(), 16, key20.data(), 20, 0, 2));
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_DEC_MODE,
              ORVA_CRYPT_AES_Decrypt(out.data(), &len, in.data(), 16, key20.data(), 20, 0, 2));
    // CBC decryption of a length that is not a whole number of blocks.
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_INVALID_LENGTH,
              ORVA_CRYPT_AES_Decrypt(out.data(), &len, in.data(), 15, key.data(), 16, 0, 0));
}

// Encrypts one raw block (no padding added) under the built-in IV, so the test
// chooses the last plaintext byte the decryption will see.
Bytes raw_cbc_builtin_iv(const Bytes &key, const Bytes &plain) {
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_EKey(&ctx, key.data(), key.size());
    Bytes iv = kBuiltinIv, out(plain.size());
    ORVA_CRYPT_AES_CBC(&ctx, ORVA_CRYPT_ENCRYPT, iv.data(), plain.data(), plain.size(), out.data());
    return out;
}

TEST(AesOneCall, PaddingByteRules) {
    const Bytes key(16, 0x33);
    struct Case {
        unsigned char last;
        int ret;
        unsigned out_len;
    } table[] = {
        {0x00, ORVA_CRYPT_ERR_AES_DEC_PADDING, 0},
        {0x11, ORVA_CRYPT_ERR_AES_DEC_PADDING, 0},
        {0xFF, ORVA_CRYPT_ERR_AES_DEC_PADDING, 0},
        {0x10, 0, 16},  // a whole block of padding goes
        {0x01, 0, 31},
        {0x05, 0, 27},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(int(c.last));
        Bytes plain(32, 0x77);
        plain[31] = c.last;
        const Bytes ct = raw_cbc_builtin_iv(key, plain);
        Bytes out(32);
        unsigned int out_len = 12345;
        EXPECT_EQ(c.ret, ORVA_CRYPT_AES_Decrypt(out.data(), &out_len, ct.data(), 32, key.data(), 16, 0, 0));
        EXPECT_EQ(c.out_len, out_len);
        if (c.ret == 0) {
            // Only the last byte is checked; the other "padding" bytes were 0x77.
            EXPECT_EQ(X(plain.data(), c.out_len), X(out.data(), c.out_len));
            EXPECT_EQ(X(Bytes(32 - c.out_len, 0)), X(out.data() + c.out_len, 32 - c.out_len));
        }
    }

    // Empty input: no padding byte to read.
    Bytes out(16);
    unsigned int out_len = 99;
    EXPECT_EQ(ORVA_CRYPT_ERR_AES_DEC_PADDING,
              ORVA_CRYPT_AES_Decrypt(out.data(), &out_len, out.data(), 0, key.data(), 16, 0, 0));
    EXPECT_EQ(0u, out_len);
}

TEST(AesOneCall, IvChoiceOfTheWrappers) {
    const Bytes key(16, 0x0F), in = B("terminal data block, 29 bytes");
    unsigned int len = 0, len2 = 0;
    Bytes a(48), b(48);

    // The built-in IV is the library constant.
    ASSERT_EQ(0, ORVA_CRYPT_AES_Encrypt(a.data(), &len, in.data(), in.size(), key.data(), 16, 0, 0));
    ASSERT_EQ(0, ORVA_CRYPT_AES_EncryptEx(b.data(), &len2, in.data(), in.size(), key.data(), 16, 0, 0,
                                          kBuiltinIv.data()));
    EXPECT_EQ(X(a.data(), len), X(b.data(), len2));

    // Ex: a null IV is sixteen zero bytes, and the caller's IV is never changed.
    const Bytes zero(16, 0);
    Bytes iv = zero;
    ASSERT_EQ(0, ORVA_CRYPT_AES_EncryptEx(a.data(), &len, in.data(), in.size(), key.data(), 16, 0, 0, nullptr));
    ASSERT_EQ(0, ORVA_CRYPT_AES_EncryptEx(b.data(), &len2, in.data(), in.size(), key.data(), 16, 0, 0, iv.data()));
    EXPECT_EQ(X(a.data(), len), X(b.data(), len2));
    EXPECT_EQ(zero, iv);
    ASSERT_EQ(0, ORVA_CRYPT_AES_EncryptEx(b.data(), &len2, in.data(), in.size(), key.data(), 16, 0, 0, iv.data()));
    EXPECT_EQ(X(a.data(), len), X(b.data(), len2));

    Bytes back(48);
    ASSERT_EQ(0, ORVA_CRYPT_AES_DecryptEx(back.data(), &len2, b.data(), len, key.data(), 16, 0, 0, iv.data()));
    EXPECT_EQ(X(in), X(back.data(), len2));
    EXPECT_EQ(zero, iv);
}

// ---------------------------------------------------------------- DES

TEST(DesBlock, PublishedKnownAnswersBothDirections) {
    const BlockVector table[] = {
        {"worked example", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"FIPS 81 ECB", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"SP 800-17 var. text 1", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"SP 800-17 var. text 2", "0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"SP 800-17 var. text 3", "0101010101010101", "2000000000000000", "2E8653104F3834EA"},
        {"SP 800-17 var. key 1", "8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        {"SP 800-17 var. key 2", "4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
        {"parity bits ignored", "123556789ABDDEF0", "0123456789ABCDEF", "85E813540F0AB405"},
    };
    for (const auto &v : table) {
        SCOPED_TRACE(v.name);
        const Bytes key = H(v.key), plain = H(v.plain), cipher = H(v.cipher);
        ORVA_CRYPT_DES_CTX enc, dec;
        unsigned char out[8];
        ORVA_CRYPT_DES_Set_EKey(&enc, key.data());
        ORVA_CRYPT_DES_Set_DKey(&dec, key.data());
        ORVA_CRYPT_DES_Block(&enc, plain.data(), out);
        EXPECT_EQ(X(cipher), X(out, 8));
        ORVA_CRYPT_DES_Block(&dec, cipher.data(), out);
        EXPECT_EQ(X(plain), X(out, 8));
    }
}

// The key schedule comes from generated tables; the published vectors use a
// handful of keys. Every single key bit alone, then random keys, against the
// bit-by-bit reference (itself checked on the worked example first), for
// single DES both ways and two-key triple DES both ways.
TEST(DesBlock, KeyScheduleMatchesBitByBitReferenceForManyKeys) {
    {
        const Bytes key = H("133457799BBCDFF1"), plain = H("0123456789ABCDEF");
        unsigned char out[8];
        des_reference::Crypt(key.data(), plain.data(), out, false);
        ASSERT_EQ("85e813540f0ab405", X(out, 8)) << "the reference itself";
    }
    std::mt19937_64 rng(0x4E555641);
    auto fill = [&rng](unsigned char *p, int n) {
        for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
    };
    for (int n = 0; n < 64 + 2000; ++n) {
        unsigned char key[16], block[8];
        if (n < 64) {
            std::memset(key, 0, sizeof key);
            key[n / 8] = static_cast<unsigned char>(0x80 >> (n % 8));
            fill(key + 8, 8);
        } else {
            fill(key, 16);
        }
        fill(block, 8);
        SCOPED_TRACE("key " + X(key, 16) + " block " + X(block, 8));

        unsigned char want[8], got[8], mid[8];
        ORVA_CRYPT_DES_CTX des;
        des_reference::Crypt(key, block, want, false);
        ORVA_CRYPT_DES_Set_EKey(&des, key);
        ORVA_CRYPT_DES_Block(&des, block, got);
        ASSERT_EQ(X(want, 8), X(got, 8)) << "DES encryption";
        des_reference::Crypt(key, block, want, true);
        ORVA_CRYPT_DES_Set_DKey(&des, key);
        ORVA_CRYPT_DES_Block(&des, block, got);
        ASSERT_EQ(X(want, 8), X(got, 8)) << "DES decryption";

        ORVA_CRYPT_DES3_CTX tdes;
        des_reference::Crypt(key, block, want, false);
        des_reference::Crypt(key + 8, want, mid, true);
        des_reference::Crypt(key, mid, want, false);
        ORVA_CRYPT_DES3_Set_EKey2(&tdes, key);
        ORVA_CRYPT_DES3_Block(&tdes, block, got);
        ASSERT_EQ(X(want, 8), X(got, 8)) << "two-key triple-DES encryption";
        des_reference::Crypt(key, block, want, true);
        des_reference::Crypt(key + 8, want, mid, false);
        des_reference::Crypt(key, mid, want, true);
        ORVA_CRYPT_DES3_Set_DKey2(&tdes, key);
        ORVA_CRYPT_DES3_Block(&tdes, block, got);
        ASSERT_EQ(X(want, 8), X(got, 8)) << "two-key triple-DES decryption";
    }
}

// FIPS 81 appendix C: CBC with key 0123456789abcdef.
const Bytes kFips81Key = H("0123456789abcdef");
const Bytes kFips81Iv = H("1234567890abcdef");
const Bytes kFips81Plain = B("Now is the time for all ");
const Bytes kFips81Cbc = H("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6");

TEST(DesCbc, Fips81ChainContinuesAcrossCallsAndAnyOtherModeDecrypts) {
    ORVA_CRYPT_DES_CTX enc, dec;
    ORVA_CRYPT_DES_Set_EKey(&enc, kFips81Key.data());
    ORVA_CRYPT_DES_Set_DKey(&dec, kFips81Key.data());

    Bytes iv = kFips81Iv, out(24);
    ASSERT_EQ(0, ORVA_CRYPT_DES_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), kFips81Plain.data(), 8, out.data()));
    EXPECT_EQ(X(kFips81Cbc.data(), 8), X(iv));
    ASSERT_EQ(0, ORVA_CRYPT_DES_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), kFips81Plain.data() + 8, 16, out.data() + 8));
    EXPECT_EQ(X(kFips81Cbc), X(out));

    iv = kFips81Iv;
    ASSERT_EQ(0, ORVA_CRYPT_DES_CBC(&dec, 2, iv.data(), out.data(), 24, out.data()));
    EXPECT_EQ(X(kFips81Plain), X(out));
    EXPECT_EQ(X(kFips81Cbc.data() + 16, 8), X(iv));

    EXPECT_EQ(ORVA_CRYPT_ERR_DES_INVALID_LENGTH,
              ORVA_CRYPT_DES_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), out.data(), 12, out.data()));
}

// SP 800-67 example: three keys, "The qufck brown fox jump".
const Bytes kTdesKey3 = H("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
const Bytes kTdesPlain = H("5468652071756663 6B2062726F776E20 666F78206A756D70");
const Bytes kTdesCipher = H("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900");

TEST(Des3, Sp800_67ExampleAndTwoKeyFormIsK1K2K1) {
    ORVA_CRYPT_DES3_CTX enc, dec;
    ORVA_CRYPT_DES3_Set_EKey3(&enc, kTdesKey3.data());
    ORVA_CRYPT_DES3_Set_DKey3(&dec, kTdesKey3.data());
    for (size_t off = 0; off < 24; off += 8) {
        unsigned char out[8];
        ORVA_CRYPT_DES3_Block(&enc, kTdesPlain.data() + off, out);
        EXPECT_EQ(X(kTdesCipher.data() + off, 8), X(out, 8));
        ORVA_CRYPT_DES3_Block(&dec, kTdesCipher.data() + off, out);
        EXPECT_EQ(X(kTdesPlain.data() + off, 8), X(out, 8));
    }

    // Two-key: K1 || K2 behaves as K1 || K2 || K1.
    Bytes k2(kTdesKey3.begin(), kTdesKey3.begin() + 16), k3 = k2;
    k3.insert(k3.end(), k2.begin(), k2.begin() + 8);
    ORVA_CRYPT_DES3_CTX e2, e3, d2;
    ORVA_CRYPT_DES3_Set_EKey2(&e2, k2.data());
    ORVA_CRYPT_DES3_Set_EKey3(&e3, k3.data());
    ORVA_CRYPT_DES3_Set_DKey2(&d2, k2.data());
    unsigned char a[8], b[8], c[8];
    ORVA_CRYPT_DES3_Block(&e2, kTdesPlain.data(), a);
    ORVA_CRYPT_DES3_Block(&e3, kTdesPlain.data(), b);
    EXPECT_EQ(X(b, 8), X(a, 8));
    ORVA_CRYPT_DES3_Block(&d2, a, c);
    EXPECT_EQ(X(kTdesPlain.data(), 8), X(c, 8));

    // With K1 = K2 = K3 triple DES collapses to single DES.
    const Bytes same = H("133457799BBCDFF1 133457799BBCDFF1");
    ORVA_CRYPT_DES3_Set_EKey2(&e2, same.data());
    ORVA_CRYPT_DES3_Block(&e2, H("0123456789ABCDEF").data(), a);
    EXPECT_EQ("85e813540f0ab405", X(a, 8));
}

TEST(Des3Cbc, EveryCallStartsFromTheSameIv) {
    ORVA_CRYPT_DES3_CTX enc, dec;
    ORVA_CRYPT_DES3_Set_EKey3(&enc, kTdesKey3.data());
    ORVA_CRYPT_DES3_Set_DKey3(&dec, kTdesKey3.data());
    const Bytes zero(8, 0);
    Bytes iv = zero, out(24);
    // With a zero IV the first CBC block equals the ECB block.
    ASSERT_EQ(0, ORVA_CRYPT_DES3_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), kTdesPlain.data(), 24, out.data()));
    EXPECT_EQ(X(kTdesCipher.data(), 8), X(out.data(), 8));
    EXPECT_EQ(zero, iv) << "the triple-DES IV is read only";

    // A second call with the same IV buffer starts afresh.
    Bytes again(8);
    ORVA_CRYPT_DES3_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), kTdesPlain.data(), 8, again.data());
    EXPECT_EQ(X(out.data(), 8), X(again));

    Bytes back(24);
    ASSERT_EQ(0, ORVA_CRYPT_DES3_CBC(&dec, 0, iv.data(), out.data(), 24, back.data()));
    EXPECT_EQ(kTdesPlain, back);
    EXPECT_EQ(ORVA_CRYPT_ERR_DES_INVALID_LENGTH,
              ORVA_CRYPT_DES3_CBC(&enc, ORVA_CRYPT_ENCRYPT, iv.data(), out.data(), 7, out.data()));
}

TEST(DesKeyChecks, ParityAndFips74WeakKeys) {
    Bytes key = H("0000000000000000");
    EXPECT_EQ(-1, ORVA_CRYPT_DES_Key_Check_Parity(key.data()));
    ORVA_CRYPT_DES_Key_Set_Parity(key.data());
    EXPECT_EQ("0101010101010101", X(key));
    EXPECT_EQ(0, ORVA_CRYPT_DES_Key_Check_Parity(key.data()));
    key = H("133457799BBCDFF0");
    ORVA_CRYPT_DES_Key_Set_Parity(key.data());
    EXPECT_EQ("133457799bbcdff1", X(key));

    const struct {
        const char *key;
        int ret;
    } table[] = {
        {"0101010101010101", -1}, {"FEFEFEFEFEFEFEFE", -1}, {"E0E0E0E0F1F1F1F1", -1}, {"1F1F1F1F0E0E0E0E", -1},
        {"01FE01FE01FE01FE", -1}, {"FE01FE01FE01FE01", -1}, {"1FE01FE00EF10EF1", -1}, {"E01FE01FF10EF10E", -1},
        {"01E001E001F101F1", -1}, {"E001E001F101F101", -1}, {"1FFE1FFE0EFE0EFE", -1}, {"FE1FFE1FFE0EFE0E", -1},
        {"011F011F010E010E", -1}, {"1F011F010E010E01", -1}, {"E0FEE0FEF1FEF1FE", -1}, {"FEE0FEE0FEF1FEF1", -1},
        // The same keys with other parity bits are not in the list.
        {"0000000000000000", 0},  {"00FF00FF00FF00FF", 0},  {"FFFFFFFFFFFFFFFF", 0},  {"133457799BBCDFF1", 0},
    };
    for (const auto &c : table) EXPECT_EQ(c.ret, ORVA_CRYPT_DES_Key_Check_Weak(H(c.key).data())) << c.key;
}

// ---------------------------------------------------------- key-block keys

// SP 800-38B D.5, two-key TDEA: K = 4cf15134a2850dd5 8a3d10ba80570d38.
const Bytes kCmacKey = H("4cf15134a2850dd5 8a3d10ba80570d38");

TEST(X9tr31, SubkeysOfSp800_38bWithForceFlagZero) {
    unsigned char k1[8], k2[8];
    ORVA_X9TR31_GetSubKey(kCmacKey.data(), k1, k2, 0);
    EXPECT_EQ("8ecf373ed71afaef", X(k1, 8));
    EXPECT_EQ("1d9e6e7dae35f5c5", X(k2, 8));
    // The top bits of L and K1 are both set here, so forcing changes nothing.
    ORVA_X9TR31_GetSubKey(kCmacKey.data(), k1, k2, 1);
    EXPECT_EQ("8ecf373ed71afaef", X(k1, 8));
    EXPECT_EQ("1d9e6e7dae35f5c5", X(k2, 8));

    // One complete block: CMAC = E(K1 XOR M); D.5 example with M = 6bc1bee22e409f96.
    ORVA_X9TR31_GetSubKey(kCmacKey.data(), k1, k2, 0);
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, kCmacKey.data());
    unsigned char mac[8];
    ORVA_CRYPT_DES3_CBC(&ctx, ORVA_CRYPT_ENCRYPT, k1, H("6bc1bee22e409f96").data(), 8, mac);
    EXPECT_EQ("4ff2ab813c53ce83", X(mac, 8));
}

TEST(X9tr31, ForceFlagAppliesR64WhateverTheTopBit) {
    // Look for KBPKs whose L = E(0) has the top bit clear and set.
    int seen_clear = 0, seen_set = 0;
    for (int i = 0; i < 64 && (seen_clear < 2 || seen_set < 2); ++i) {
        Bytes kbpk(16);
        for (int j = 0; j < 16; ++j) kbpk[j] = static_cast<unsigned char>(i * 37 + j * 11);
        ORVA_CRYPT_DES3_CTX ctx;
        ORVA_CRYPT_DES3_Set_EKey2(&ctx, kbpk.data());
        unsigned char zero[8] = {0}, L[8];
        ORVA_CRYPT_DES3_Block(&ctx, zero, L);

        unsigned char k1f0[8], k2f0[8], k1f1[8], k2f1[8], shifted[8];
        ORVA_X9TR31_GetSubKey(kbpk.data(), k1f0, k2f0, 0);
        ORVA_X9TR31_GetSubKey(kbpk.data(), k1f1, k2f1, 1);
        ORVA_X9TR31_leftBitShift(L, 8, shifted);
        Bytes expect_f1(shifted, shifted + 8);
        expect_f1[7] ^= 0x1B;
        EXPECT_EQ(X(expect_f1), X(k1f1, 8));
        if (L[0] & 0x80) {
            ++seen_set;
            EXPECT_EQ(X(k1f0, 8), X(k1f1, 8));
        } else {
            ++seen_clear;
            EXPECT_EQ(X(shifted, 8), X(k1f0, 8)) << "SP 800-38B adds no R64 when the top bit is 0";
        }
    }
    EXPECT_GE(seen_clear, 1);
    EXPECT_GE(seen_set, 1);
}

TEST(X9tr31, KbekAndKbmkOfTheVersionBDerivation) {
    // Expected halves are CMACs of the derivation blocks under the KBPK, made with
    // an independent CMAC (OpenSSL): 01 0000 00 0000 0080 etc.
    unsigned char kbek[16], kbmk[16], k1[8], k2[8];
    ORVA_X9TR31_Get_Enc_Mac_Key(kCmacKey.data(), kbek, kbmk);
    EXPECT_EQ("8cd73f39f3cd04e1b2a40546156977a9", X(kbek, 16));
    EXPECT_EQ("332b28dce20a092ac1def921de1133eb", X(kbmk, 16));

    ORVA_X9TR31_GetSubKey(kCmacKey.data(), k1, k2, 1);
    unsigned char again[16];
    ORVA_X9TR31_GetKeyBlockEncryptionKey(kCmacKey.data(), k1, again);
    EXPECT_EQ(X(kbek, 16), X(again, 16));
    ORVA_X9TR31_GetKeyBlockMACKey(kCmacKey.data(), k1, again);
    EXPECT_EQ(X(kbmk, 16), X(again, 16));
}

TEST(X9tr31, ShiftAndXorHelpers) {
    unsigned char out[3];
    ORVA_X9TR31_leftBitShift(H("800001").data(), 3, out);
    EXPECT_EQ("000002", X(out, 3));
    ORVA_X9TR31_leftBitShift(H("7fff80").data(), 3, out);
    EXPECT_EQ("ffff00", X(out, 3));
    Bytes buf = H("0f0f0f");
    ORVA_X9TR31_XOR(H("ff00f0").data(), 2, buf.data());
    EXPECT_EQ("f00f0f", X(buf));
}

}  // namespace
