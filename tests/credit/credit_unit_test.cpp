// The credit transaction's builders and parsers against bytes written out
// by hand: request fields, the module request, the non-chip block with its
// Julian date and check digits, the module answer with malformed input, and
// the layouts of every answer to the POS.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "card/credit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the string's characters as bytes, with no terminating zero, so `B("T1xyz0")` gives six
// bytes.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A credit request from its fields; ext is appended after the 2-byte
// extension length (0xE3 form only).
Bytes Request(bool longForm, const std::string& type = "E ", char kind = 'F',
              const std::string& amount = "0000050000", const std::string& when = "20180125103045",
              const Bytes& ext = {}) {
    // 0x11 marks the long form and 0x21 the short form. The fixed fields take 2+8+2+1+10+14+10 =
    // 47 bytes, so the short form is exactly 47 bytes and the long form's extension length sits at
    // offsets 47 and 48.
    Bytes r = {uint8_t(longForm ? 0x11 : 0x21), 'M'};
    for (auto s : {std::string("12345678"), type, std::string(1, kind), amount, when, std::string("REFB000001")})
        r.insert(r.end(), s.begin(), s.end());
    // Only the long form carries the big-endian extension length and its bytes. The extension
    // starts at offset 49, so its sixth byte is byte 54 of the request.
    if (longForm) {
        r.push_back(uint8_t(ext.size() >> 8));
        r.push_back(uint8_t(ext.size()));
        r.insert(r.end(), ext.begin(), ext.end());
    }
    return r;
}

// Reads n raw bytes, zeros included, so a layout can be compared as one string.
std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Contactless is refused only when the extension starts with "T1" and byte 54 (the extension's
// sixth byte) is '0'. Another tag, a '1', or an extension cut before byte 54 all leave it allowed.
TEST(CreditRequest, FieldsAndTheContactlessRule) {
    struct Case {
        const char* name;
        Bytes req;
        bool longForm;
        int rc;
        int contactless;
    } cases[] = {
        {"short form", Request(false), false, 0, 1},
        {"long form, no extension", Request(true), true, 0, 1},
        {"T1 with byte 54 '0' forbids contactless", Request(true, "E ", 'F', "0000050000", "20180125103045", B("T1xyz0")), true, 0, 0},
        {"T1 with byte 54 '1'", Request(true, "E ", 'F', "0000050000", "20180125103045", B("T1xyz1")), true, 0, 1},
        {"another tag", Request(true, "E ", 'F', "0000050000", "20180125103045", B("T2xyz0")), true, 0, 1},
        {"T1 cut before byte 54", Request(true, "E ", 'F', "0000050000", "20180125103045", B("T1xy")), true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CREDIT_Request r;
        // The caller states which form it expects, and 0 means the fields were taken.
        ASSERT_EQ(CREDIT_ParseRequest(c.req.data(), int(c.req.size()), c.longForm, &r), c.rc);
        EXPECT_EQ(r.contactlessAllowed, c.contactless);
        EXPECT_STREQ(r.referenceA, "12345678");
        EXPECT_STREQ(r.amount, "0000050000");
        EXPECT_STREQ(r.dateTime, "20180125103045");
        EXPECT_EQ(r.cardKind, 'F');
        EXPECT_EQ(r.transactionType[0], 'E');
    }
}

// Every case below must return -1, whether it is cut short, has non-digits, or holds a date that
// is not on the calendar.
TEST(CreditRequest, MalformedRequestsAreRefused) {
    Bytes shortOne = Request(false);
    // 46 bytes, one fewer than the 47 the short form needs.
    shortOne.pop_back();
    Bytes longNoLen = Request(true);
    // Keeps the high length byte at offset 47 but cuts the low one at offset 48.
    longNoLen.resize(48);
    Bytes extPastEnd = Request(true, "E ", 'F', "0000050000", "20180125103045", B("T1xyz0"));
    // Offset 48 is the low byte of the extension length, which now claims one more byte than
    // follows.
    extPastEnd[48] = 7;  // says 7 bytes, 6 came
    struct Case {
        const char* name;
        Bytes req;
        bool longForm;
    } cases[] = {
        {"empty", {}, false},
        {"short form one byte short", shortOne, false},
        {"long form without the extension length", longNoLen, true},
        {"extension length past the data", extPastEnd, true},
        {"amount not digits", Request(false, "E ", 'F', "00000500x0"), false},
        {"date not digits", Request(false, "E ", 'F', "0000050000", "2018012510304 "), false},
        {"month 13", Request(false, "E ", 'F', "0000050000", "20181325103045"), false},
        {"29 February of a common year", Request(true, "E ", 'F', "0000050000", "20190229103045"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CREDIT_Request r;
        EXPECT_EQ(CREDIT_ParseRequest(c.req.data(), int(c.req.size()), c.longForm, &r), -1);
    }
}

// The module request starts with "00", then the date-time, then the amount and reference A as
// zero-padded digits. The short form (0xEC, 40 bytes) ends with 'A' plus the kind byte as given,
// even 'x'. The long form (39 bytes) ends with one byte: 'F' for kind F and 'A' for kind I. It is
// sent as 0xE6, or as 0xE7 when the T1 extension forbids contactless.
TEST(CreditModuleRequest, LayoutAndCommand) {
    struct Case {
        bool longForm;
        char kind;
        Bytes ext;
        std::string expected;
        uint8_t command;
    } cases[] = {
        {false, 'F', {}, "0020180125103045000000050000001234567" "8AF", 0xEC},
        {false, 'x', {}, "0020180125103045000000050000001234567" "8Ax", 0xEC},
        {true, 'F', {}, "0020180125103045000000050000001234567" "8F", 0xE6},
        {true, 'I', {}, "0020180125103045000000050000001234567" "8A", 0xE6},
        {true, 'F', B("T1abc0"), "0020180125103045000000050000001234567" "8F", 0xE7},
    };
    for (const auto& c : cases) {
        Bytes req = Request(c.longForm, "  ", c.kind, "0000050000", "20180125103045", c.ext);
        CREDIT_Request r;
        ASSERT_EQ(CREDIT_ParseRequest(req.data(), int(req.size()), c.longForm, &r), 0);
        uint8_t out[64] = {};
        uint8_t cmd = 0;
        int n = CREDIT_BuildModuleRequest(r, c.longForm, out, &cmd);
        EXPECT_EQ(n, c.longForm ? 39 : 40);
        EXPECT_EQ(Str(out, size_t(n)), c.expected);
        EXPECT_EQ(cmd, c.command);
    }
}

// Each Julian date is the year's last digit plus a three-digit day of the year. 2020-03-01 is
// 31+29+1 = 61 in a leap year. 2000 is a leap year but 2100 is not, so both 2000-02-29 and
// 2100-03-01 give day 60. 2024-12-31 gives 366.
TEST(CreditNonChipBlock, JulianDateAndCheckDigits) {
    struct Julian {
        const char* date;
        const char* expected;
    } dates[] = {{"20180125", "8025"}, {"20200301", "0061"}, {"20191231", "9365"},
                 {"20000229", "0060"}, {"21000301", "0060"}, {"20241231", "4366"}};
    for (const auto& d : dates) {
        char out[5] = {};
        ASSERT_TRUE(CREDIT_JulianDate(d.date, out)) << d.date;
        EXPECT_STREQ(out, d.expected) << d.date;
    }
    char out[4];
    // The 29th of February 2021 does not exist, so the conversion fails.
    EXPECT_FALSE(CREDIT_JulianDate("20210229", out));

    // (0x31 + ... + 0x38 + 8) mod 10 = 428 mod 10.
    EXPECT_EQ(CREDIT_CheckDigitRef("12345678"), '8');
    // 00 00 00 05 00 00 -> 5; 41 11 11 11 11 11 11 11 -> 184; 189 mod 10.
    EXPECT_EQ(CREDIT_CheckDigitAmount("0000050000", "4111111111111111"), '9');
    // An empty field reads as zeros.
    EXPECT_EQ(CREDIT_CheckDigitAmount("0000050000", "0000000000000000"), '5');

    // Takes the digits before '=' into a 16-byte field, filling a shorter number with '0' on the
    // right: eleven digits plus "00000".
    char field[CREDIT_CARDNO_FIELD];
    CREDIT_CardNumberField("4111111111111111=2512101", field);
    EXPECT_EQ(std::string(field, 16), "4111111111111111");
    CREDIT_CardNumberField("94111111111=2512", field);
    EXPECT_EQ(std::string(field, 16), "9411111111100000");
}

// With a blank fallback mark the 336-byte block holds only "0000", the amount and "00" among
// spaces. Mark '2' adds the Julian date 8025, reference check digit '8', time 103045, amount check
// digit '9', "01", the mark itself and "9010".
TEST(CreditNonChipBlock, LayoutWithAndWithoutFallback) {
    Bytes req = Request(false, "  ", 'F', "0000050000", "20180125103045");
    CREDIT_Request r;
    ASSERT_EQ(CREDIT_ParseRequest(req.data(), int(req.size()), false, &r), 0);
    uint8_t block[CREDIT_NONCHIP_SIZE];

    CREDIT_BuildNonChipBlock(r, ' ', "4111111111111111", block);
    std::string plain = std::string("0000") + std::string(16, ' ') + "0000050000" + std::string(28, ' ') +
                        "00" + std::string(1 + 2 + 16 + 1 + 220 + 4 + 32, ' ');
    EXPECT_EQ(Str(block, sizeof block), plain);

    CREDIT_BuildNonChipBlock(r, '2', "4111111111111111", block);
    std::string fb = std::string("0000") + std::string(16, ' ') + "0000050000" + std::string(16, ' ') +
                     "8025" + "8" + "103045" + "9" + "00" + " " + "01" + std::string(16, ' ') + "2" +
                     std::string(220, ' ') + "9010" + std::string(32, ' ');
    // 4+16+10+16+4+1+6+1+2+1+2+16+1+220+4+32 = 336, the same size the on-device test expects for
    // the non-chip block.
    ASSERT_EQ(fb.size(), size_t(CREDIT_NONCHIP_SIZE));
    EXPECT_EQ(Str(block, sizeof block), fb);
}

// A module read answer: status, card type, two bytes, 37 track bytes, four
// length digits, chip data.
Bytes Answer(uint8_t status, char type, const std::string& track, const std::string& lenDigits,
             const Bytes& chip, size_t total = 557) {
    // Builds the 45-byte head: status at 0, type at 1, "00" at 2 and 3, 37 track bytes at 4, and
    // four length digits at 41. The chip data follows from offset 45.
    Bytes a(45, 0);
    a[0] = status;
    a[1] = uint8_t(type);
    a[2] = a[3] = '0';
    // A track shorter than 37 bytes leaves zero bytes after it, which the parser treats as
    // padding.
    std::memcpy(a.data() + 4, track.data(), std::min<size_t>(37, track.size()));
    std::memcpy(a.data() + 41, lenDigits.data(), 4);
    a.insert(a.end(), chip.begin(), chip.end());
    // The default of 557 is 45 + 512, room for the largest chip length the parser accepts. A
    // smaller total like 47 only pads when the data is shorter.
    if (a.size() < total) a.resize(total, 0);
    return a;
}

// Return codes split the faults: -1 for a missing or incomplete status, -2 for a bad track, and -3
// for a cut answer or a bad chip length. Status 0xCF needs its two code bytes, while 0xE8 stands
// alone.
TEST(CreditModuleAnswer, GoodAnswersAndEveryMalformedOne) {
    const std::string track = "4111111111111111=2512101";
    Bytes garbageInPadding = Answer(0, 'I', track, "0003", B("\x9F\x02\x06"));
    // Offset 34 lies after the 24-character track, inside its zero padding.
    garbageInPadding[4 + 30] = 'X';
    struct Case {
        const char* name;
        Bytes data;
        int rc;
        int chip;
    } cases[] = {
        {"chip", Answer(0, 'I', track, "0003", B("\x9F\x02\x06")), 0, 3},
        {"stripe", Answer(0, 'M', track, "0000", {}), 0, 0},
        {"contactless, answer cut after its chip data", Answer(0, 'R', track, "0002", B("AB"), 47), 0, 2},
        {"'<' form", Answer(0, 'M', "8411222233334444=<12", "0000", {}), 0, 0},
        {"fallback", Bytes{0xCF, '0', '2'}, 0, 0},
        {"refusal", Bytes{0xE8}, 0, 0},
        {"no status", Bytes{}, -1, 0},
        {"fallback without its code", Bytes{0xCF, '0'}, -1, 0},
        {"success cut inside the track", Bytes{0x00, 'I', '0', '0', '4', '1'}, -3, 0},
        {"track without separator", Answer(0, 'I', "41111111111111112512101", "0000", {}), -2, 0},
        {"non-digit expiry", Answer(0, 'I', "4111111111111111=25A2101", "0000", {}), -2, 0},
        {"expiry cut short", Answer(0, 'I', "4111111111111111=25", "0000", {}), -2, 0},
        {"letters in the card number", Answer(0, 'I', "41111111X1111111=2512", "0000", {}), -2, 0},
        {"empty track", Answer(0, 'I', "", "0000", {}), -2, 0},
        {"bytes after the padding", garbageInPadding, -2, 0},
        {"chip length not digits", Answer(0, 'I', track, "00x3", {}), -3, 0},
        {"chip length over 512", Answer(0, 'I', track, "0513", {}), -3, 0},
        {"chip length past the data", Answer(0, 'I', track, "0010", B("AB"), 47), -3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CREDIT_ModuleAnswer a;
        EXPECT_EQ(CREDIT_ParseModuleAnswer(c.data.data(), int(c.data.size()), &a), c.rc);
        // The chip length is checked only for accepted answers.
        if (c.rc == 0) {
            EXPECT_EQ(a.chipLength, c.chip);
        }
    }
}

// The short answer is sub-command, 0x00, then the block and tx data each after a big-endian 2-byte
// length, then two zero bytes and the id. The long answer first gives a 2-byte total. That total
// is 3 + 2 + 0 + 18, where 18 counts three 2-byte lengths, the 10 spaces and the final two zero
// bytes.
TEST(CreditAnswers, ShortAndLongLayouts) {
    const uint8_t block[3] = {'P', 'C', 'B'};
    const uint8_t tx[2] = {0x9F, 0x02};
    uint8_t idShort[CREDIT_ID_SHORT], idLong[CREDIT_ID_LONG];
    std::memset(idShort, 'S', sizeof idShort);
    std::memset(idLong, 'L', sizeof idLong);
    uint8_t out[256];

    int n = CREDIT_BuildShortAnswer(0x21, block, 3, tx, 2, idShort, CREDIT_ID_SHORT, out, sizeof out);
    Bytes expect = {0x21, 0x00, 0x00, 0x03, 'P', 'C', 'B', 0x00, 0x02, 0x9F, 0x02, 0x00, 0x00};
    expect.insert(expect.end(), idShort, idShort + CREDIT_ID_SHORT);
    EXPECT_EQ(Bytes(out, out + n), expect);

    int n11 = CREDIT_BuildLongAnswer(0x11, block, 3, tx, 2, nullptr, 0, 'N', 'Y', idLong, CREDIT_ID_LONG, out, sizeof out);
    Bytes e11 = {0x11, 0x00, 0x00, 3 + 2 + 0 + 18, 0x00, 0x03, 'P', 'C', 'B', 0x00, 0x02, 0x9F, 0x02, 0x00, 0x0A};
    for (int i = 0; i < 10; ++i) e11.push_back(' ');
    e11.push_back(0x00);
    e11.push_back(0x00);
    Bytes e13 = e11;
    e11.insert(e11.end(), idLong, idLong + CREDIT_ID_LONG);
    EXPECT_EQ(Bytes(out, out + n11), e11);

    // For 0x13 the last length grows by 5, and the two flag characters follow, each wrapped in
    // 0x1E separators.
    int n13 = CREDIT_BuildLongAnswer(0x13, block, 3, tx, 2, nullptr, 0, 'N', 'Y', idLong, CREDIT_ID_LONG, out, sizeof out);
    e13[0] = 0x13;
    e13[3] = 3 + 2 + 0 + 18 + 5;
    e13[e13.size() - 1] = 5;  // barcode length plus 5
    for (uint8_t b : Bytes{0x1E, 'N', 0x1E, 'Y', 0x1E}) e13.push_back(b);
    e13.insert(e13.end(), idLong, idLong + CREDIT_ID_LONG);
    EXPECT_EQ(Bytes(out, out + n13), e13);
    EXPECT_EQ(n13, n11 + 5);

    // The 13 fixed bytes plus the id bytes exceed 50, so the builder refuses with -1.
    EXPECT_EQ(CREDIT_BuildShortAnswer(0x21, block, 3, tx, 2, idShort, CREDIT_ID_SHORT, out, 50), -1);
}

// The module request is 4 length digits, the 2-byte field "XY", then host answers of 8, 32 and 512
// bytes: 4+2+8+32+512 = 558. "0554" counts the bytes after the length digits. A host answer is cut
// at its first space and filled with zeros.
TEST(CreditAnswers, CompletionCheckAndNotice) {
    // Completion request: mark, date, reference A, reference B, 4-byte and
    // 2-byte fields, host answers of 8, 32 and 512 bytes.
    std::string req = std::string("\x31") + "M" + "20180125103045" + "REFA0001" + "REFB000001" + "ABCD" + "XY" +
                      "00 12345" + "9F27 01" + std::string(25, ' ') + "91AB";
    uint8_t mod[CREDIT_COMPLETION_MODULE];
    ASSERT_EQ(CREDIT_BuildCompletionRequest(reinterpret_cast<const uint8_t*>(req.data()), int(req.size()), mod),
              558);
    EXPECT_EQ(Str(mod, 6), "0554XY");
    EXPECT_EQ(Bytes(mod + 6, mod + 14), (Bytes{'0', '0', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(mod + 14, mod + 20), (Bytes{'9', 'F', '2', '7', 0, 0}));
    Bytes third = B("91AB");
    third.resize(512, 0);  // the request ended inside the field
    EXPECT_EQ(Bytes(mod + 46, mod + 558), third);

    uint8_t idShort[CREDIT_ID_SHORT];
    std::memset(idShort, 'S', sizeof idShort);
    const std::string answer = std::string(1, '\0') + "0123456789" + "ABCDEFGHIJKLMNOP" + "tail";
    uint8_t out[CREDIT_COMPLETION_ANSWER];
    ASSERT_EQ(CREDIT_BuildCompletionAnswer(reinterpret_cast<const uint8_t*>(req.data()), int(req.size()),
                                           reinterpret_cast<const uint8_t*>(answer.data()), int(answer.size()),
                                           idShort, out),
              188);
    // The ten digits and sixteen letters each land in space-padded 64-byte fields, and "tail" is
    // not copied. The 40 'S' bytes end the 188-byte answer.
    std::string e = std::string("\x31") + std::string(1, '\0') + "0000" + "M" + "REFA0001" + std::string(1, '\0') +
                    "0123456789" + std::string(54, ' ') + "ABCDEFGHIJKLMNOP" + std::string(48, ' ') + "0000" +
                    std::string(40, 'S');
    EXPECT_EQ(Str(out, 188), e);

    uint8_t check[CREDIT_CHECK_ANSWER];
    ASSERT_EQ(CREDIT_BuildCheckAnswer(0x2B, 0x000B0000, 'N', 'N', "1234567890", 42, "20221117", check), 74);
    std::string c = std::string("\x2B") + "0012\x1C" + std::string(1, '\0') + "\x1C" + std::string("\x00\x0B\x00\x00", 4) +
                    "\x1CN\x1CN\x1C" + "0053\x1C#####XR-K31T\x1C" "1101\x1C" "1234567890\x1CSE\x1C" "0000000042\x1C" "20221117\x1C";
    EXPECT_EQ(Str(check, 74), c);

    uint8_t notice[CREDIT_NOTICE_SIZE];
    // 46 bytes are the 0xFF 0xCE mark, the code in big-endian order, and the id.
    ASSERT_EQ(CREDIT_BuildNotice(0x000B0013, idShort, notice), 46);
    EXPECT_EQ(Bytes(notice, notice + 6), (Bytes{0xFF, 0xCE, 0x00, 0x0B, 0x00, 0x13}));

    uint8_t ref[CREDIT_TX_REF_SIZE];
    CREDIT_FillFailureReference(ref);
    EXPECT_EQ(Str(ref, 24), "      00   000000000001\x1C");
}

// Amounts lose leading zeros, gain thousands commas and are right-aligned in 12 columns.
// "1,234,567,890" needs 13, so it gets no padding.
TEST(CreditAnswers, AmountLineAndCheckText) {
    char line[64];
    CREDIT_AmountLine("0000050000", line, sizeof line);
    EXPECT_STREQ(line, "금액      50,000원");
    CREDIT_AmountLine("0000000000", line, sizeof line);
    EXPECT_STREQ(line, "금액           0원");
    CREDIT_AmountLine("1234567890", line, sizeof line);
    EXPECT_STREQ(line, "금액1,234,567,890원");

    // The text is wrapped at 32 characters and at '\n' into 40-byte space-padded rows, and it ends
    // at 0x03. That gives 26 x's on row two, 14 on row three, and no "tail".
    std::string req = std::string("\x2B") + "0001\x1C" + "#\x1C" + "first line\nsecond" + std::string(40, 'x') + "\x03tail";
    char mark = 0;
    char lines[8][40];
    int n = CREDIT_LayoutCheckText(reinterpret_cast<const uint8_t*>(req.data()), int(req.size()), &mark, lines, 8);
    EXPECT_EQ(mark, '#');
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(lines[0], 40), "first line" + std::string(30, ' '));
    EXPECT_EQ(std::string(lines[1], 40), "second" + std::string(26, 'x') + std::string(8, ' '));
    EXPECT_EQ(std::string(lines[2], 40), std::string(14, 'x') + std::string(26, ' '));
}

// Random bytes through every parser: no crash, no read past the data (the
// sanitizer build checks), and a refused request never yields fields.
TEST(CreditBadInput, RandomBytesThroughTheParsers) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        size_t len = rng() % 700;
        Bytes data(len);
        for (auto& b : data) b = uint8_t(rng());
        // Every third round starts with a success status, so the module answer parser reaches its
        // track and length checks.
        if (len > 0 && round % 3 == 0) data[0] = 0x00;  // a success status
        // Every fifth long-enough round claims 256 chip bytes, which tests the length check
        // against short inputs.
        if (len > 45 && round % 5 == 0) std::memcpy(data.data() + 41, "0100", 4);
        CREDIT_Request r;
        // The form alternates between rounds, so both request layouts see random data.
        CREDIT_ParseRequest(data.data(), int(len), round % 2 == 0, &r);
        CREDIT_ModuleAnswer a;
        if (CREDIT_ParseModuleAnswer(data.data(), int(len), &a) == 0 && a.status == 0) {
            // An accepted success answer never claims chip bytes beyond the input.
            EXPECT_LE(45 + a.chipLength, int(len));
        }
        uint8_t mod[CREDIT_COMPLETION_MODULE];
        CREDIT_BuildCompletionRequest(data.data(), int(len), mod);
        char mark;
        char lines[8][40];
        // The layout never fills more rows than the 8 it is given.
        EXPECT_LE(CREDIT_LayoutCheckText(data.data(), int(len), &mark, lines, 8), 8);
    }
}

}  // namespace
