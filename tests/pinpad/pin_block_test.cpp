// PIN blocks against answers worked out here: the ISO 9564 format 0
// examples written out by hand, DES through the bit-by-bit reference of
// the crypto tests (itself checked against a published vector below), SEED
// through the program's primitive after it reproduces RFC 4269 appendix B.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../crypt/des_reference.h"
#include "card/pin_block.h"
#include "prim_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw, so every literal below must be even-length hex.
Bytes Hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Copies n bytes of an output array into a vector, so EXPECT_EQ compares and prints whole blocks
// against Hex() literals.
Bytes Of(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// Runs one 8-byte DES block through the reference. With decrypt set it goes the inverse way, which
// the tests use to recover a clear working key from its encrypted form.
Bytes DesRef(const Bytes& key, const Bytes& in, bool decrypt) {
    Bytes out(8);
    des_reference::Crypt(key.data(), in.data(), out.data(), decrypt);
    return out;
}

// Master keys handed to the PINB_Des* and PINB_Seed* calls: 8 bytes for DES, 16 for SEED.
const Bytes kDesMaster = {'Q', 'H', '3', 'T', 'Z', 'W', '8', 'K'};
const Bytes kSeedMaster = {'Q', 'H', '3', 'T', 'Z', 'W', '8', 'K', 'R', 'B', '5', 'X', 'V', 'D', '2', 'P'};

// Every DES expectation in these tests comes from DesRef, so this known-answer check anchors them
// all.
TEST(PinBlock, DesReferenceReproducesPublishedVector) {
    EXPECT_EQ(DesRef(Hex("133457799BBCDFF1"), Hex("0123456789ABCDEF"), false), Hex("85E813540F0AB405"));
}

// The field is the digits padded with F to 16 nibbles. The plain block puts a header before the
// digits. Type 0 with 5 digits gives 05 then 12345. Type 0xA3 with 12 digits gives 12 as two
// decimal digits. Type 1 adds nothing. Sixteen digits leave no room, so the plain block equals the
// field.
TEST(PinBlock, PinFieldAndPlainBlock) {
    struct Case {
        const char* what;
        uint8_t type;
        const char* digits;
        const char* field;
        const char* plain;
    } cases[] = {
        {"four digits, type 0", 0, "1234", "1234FFFFFFFFFFFF", "041234FFFFFFFFFF"},
        {"five digits: last half of the third byte F", 0, "12345", "12345FFFFFFFFFFF", "0512345FFFFFFFFF"},
        {"type 0xA3 with twelve digits: length as two decimal digits", 0xA3, "987654321098", "987654321098FFFF",
         "12987654321098FF"},
        {"number type 1: no length", 1, "0101234567", "0101234567FFFFFF", "0101234567FFFFFF"},
        {"sixteen digits fill the field", 7, "1234567890123456", "1234567890123456", "1234567890123456"},
    };
    for (const auto& c : cases) {
        uint8_t out[8];
        // A failed ASSERT here ends the whole test at the first failing case, and the streamed
        // c.what names that case.
        ASSERT_EQ(PINB_PinField(c.digits, int(std::strlen(c.digits)), out), 0) << c.what;
        EXPECT_EQ(Of(out, 8), Hex(c.field)) << c.what;
        ASSERT_EQ(PINB_Plain(c.type, c.digits, int(std::strlen(c.digits)), out), 0) << c.what;
        EXPECT_EQ(Of(out, 8), Hex(c.plain)) << c.what;
    }
    uint8_t out[8];
    // The length takes two nibbles, so 15 digits would need 17 of the 16 available.
    EXPECT_EQ(PINB_Plain(0, "123456789012345", 15, out), -1) << "15 digits and a length do not fit";
    EXPECT_EQ(PINB_PinField("12a4", 4, out), -1) << "not a digit";
    // Seventeen digits overflow the 16-nibble field even without a length.
    EXPECT_EQ(PINB_PinField("12345678901234567", 17, out), -1);
}

// Format 0 is the plain block 041234FFFFFFFFFF XORed with the account block: 34^11=25 and FF^11=EE
// give 041225EEEEEEEEEE. The account block is 0000 followed by the 12 PAN digits before the check
// digit. 4111111111111111 loses its last 1 and keeps 111111111111; 43219876543210987 loses the 7
// and keeps 987654321098.
TEST(PinBlock, Iso9564Format0PublishedExamples) {
    struct Case {
        const char* pin;
        const char* pan;
        const char* account;
        const char* clear;
    } cases[] = {
        {"1234", "4111111111111111", "0000111111111111", "041225EEEEEEEEEE"},
        {"1234", "43219876543210987", "0000987654321098", "0412AC89ABCDEF67"},
    };
    for (const auto& c : cases) {
        uint8_t acct[8], out[8];
        ASSERT_EQ(PINB_AccountBlockFromPan(c.pan, acct), 0);
        EXPECT_EQ(Of(acct, 8), Hex(c.account)) << c.pan;
        ASSERT_EQ(PINB_Format0(c.pin, 4, acct, out), 0);
        EXPECT_EQ(Of(out, 8), Hex(c.clear)) << c.pan;
        char digits[17];
        // Undoes the XOR and reads the length nibble. It returns the digit count and ends digits
        // with a NUL, so 17 chars cover the 16-digit maximum.
        EXPECT_EQ(PINB_DigitsFromFormat0(out, acct, digits), 4);
        EXPECT_STREQ(digits, c.pin);
    }
    // Bytes 0 and 1 of the account block take no part.
    const Bytes acct = Hex("FFFF111111111111");
    uint8_t out[8];
    // Gives the same result as the 4111111111111111 case even though that account block began with
    // 0000.
    ASSERT_EQ(PINB_Format0("1234", 4, acct.data(), out), 0);
    EXPECT_EQ(Of(out, 8), Hex("041225EEEEEEEEEE"));
    // Two header nibbles leave 14 of the 16 nibbles for digits.
    EXPECT_EQ(PINB_Format0("123456789012345", 15, acct.data(), out), -1) << "format 0 holds 14 digits";
    uint8_t a[8];
    // Without the check digit only 11 digits remain, short of the 12 the block needs.
    EXPECT_EQ(PINB_AccountBlockFromPan("411111111111", a), -1) << "12 digits: no check digit";
}

// The program gets the master key and the encrypted working key. The expectation decrypts that key
// with the reference and encrypts the clear block under the result, so both DES directions are
// exercised.
TEST(PinBlock, DesBlocksUnderTheDecryptedWorkingKey) {
    const Bytes encKey = Hex("A1B2C3D4E5F60718");
    const Bytes key = DesRef(kDesMaster, encKey, true);  // working key in the clear
    const Bytes acct = Hex("0000987654321098");

    uint8_t out[8];
    // PINB_DesBlock enciphers the bare PIN field, with no length header and no account.
    ASSERT_EQ(PINB_DesBlock(kDesMaster.data(), encKey.data(), "1234", 4, out), 0);
    EXPECT_EQ(Of(out, 8), DesRef(key, Hex("1234FFFFFFFFFFFF"), false)) << "PIN field without account";

    ASSERT_EQ(PINB_DesFormat0Block(kDesMaster.data(), encKey.data(), "1234", 4, acct.data(), out), 0);
    EXPECT_EQ(Of(out, 8), DesRef(key, Hex("0412AC89ABCDEF67"), false)) << "format 0";

    uint8_t clear[8];
    // Opening reverses both DES steps but keeps the account XOR, so the clear result is the format
    // 0 block, not the PIN field.
    PINB_DesOpen(kDesMaster.data(), encKey.data(), out, clear);
    EXPECT_EQ(Of(clear, 8), Hex("0412AC89ABCDEF67"));
}

TEST(PinBlock, SeedBlockUnderTheDecryptedWorkingKey) {
    // The primitive first: RFC 4269 appendix B.
    struct Vec {
        const char *key, *plain, *cipher;
    } rfc[] = {
        {"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F", "5EBAC6E0054E166819AFF1CC6D346CDB"},
        {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000", "C11F22F20140505084483597E4370F43"},
        {"4706480851E61BE85D74BFB3FD956185", "83A2F8A288641FB9A4E9A5CC2F131C7D", "EE54D13EBCAE706D226BC3142CD40D4A"},
        {"28DBC3BC49FFD87DCFA509B11D422BE7", "B41E6BE2EBA84A148E2EED84593C5EC7", "9B9B7BFCD1813CB95D0B3618F40F5122"},
    };
    // Each vector must encrypt exactly before the primitive is used to build the expectation
    // below. ASSERT stops the test at the first mismatch.
    for (const auto& v : rfc) {
        uint32_t rk[32];
        Bytes b = Hex(v.plain);
        SeedEncRoundKey(rk, Hex(v.key).data());
        SeedEncrypt(b.data(), rk);
        ASSERT_EQ(b, Hex(v.cipher)) << v.key;
    }
    // A working key that the master key decrypts to the RFC's key B.3.
    const Bytes clearKey = Hex("4706480851E61BE85D74BFB3FD956185");
    // Encrypting the clear key under the master makes the program's decryption of encKey land on
    // clearKey, so the expected block can be built from a known key.
    Bytes encKey = clearKey;
    uint32_t rk[32];
    SeedEncRoundKey(rk, kSeedMaster.data());
    SeedEncrypt(encKey.data(), rk);

    Bytes expected = Hex("12345FFFFFFFFFFFFFFFFFFFFFFFFFFF");  // PIN field, then eight FF
    // rk is expanded again, now for the working key. The 16-byte block is the 8-byte PIN field
    // followed by eight FF bytes.
    SeedEncRoundKey(rk, clearKey.data());
    SeedEncrypt(expected.data(), rk);

    uint8_t out[16];
    ASSERT_EQ(PINB_SeedBlock(kSeedMaster.data(), encKey.data(), "12345", 5, out), 0);
    EXPECT_EQ(Of(out, 16), expected);
    uint8_t clear[16];
    // SeedOpen returns the clear 16 bytes. DigitsFromField then reads them back as the five digits
    // and returns their count.
    PINB_SeedOpen(kSeedMaster.data(), encKey.data(), out, clear);
    EXPECT_EQ(Of(clear, 16), Hex("12345FFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    char digits[17];
    EXPECT_EQ(PINB_DigitsFromField(clear, digits), 5);
    EXPECT_STREQ(digits, "12345");
}

}  // namespace
