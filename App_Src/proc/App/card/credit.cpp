// Credit-card transaction (see credit.h): the pure builders and parsers.
// The flows that drive the screens, the module and the POS are in
// credit_flow.cpp.
#include "card/credit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util.h"

// Static storage starts every field at zero; CREDIT_Install then sets keyInStage to -1 and
// fallbackIndicator to a space, so the idle values hold only after installation.
Credit_State g_Credit;

namespace {

// Accepts only the ASCII digits '0' to '9'; a count of zero or less gives true.
bool Digits(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// out must have room for n + 1 bytes, which is why each text field of CREDIT_Request is one longer
// than the width copied into it (referenceA[9] for 8 bytes).
void CopyText(char* out, const uint8_t* p, int n) {
    std::memcpy(out, p, size_t(n));
    out[n] = '\0';
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // a character that is no hex digit counts as 0
}

// Sum of the bytes that `n` characters stand for when read two at a time
// as hexadecimal.
int HexByteSum(const char* text, int n) {
    int sum = 0;
    // An odd count drops the last character. For example "0012" reads as bytes 0x00 and 0x12,
    // which gives 18.
    for (int i = 0; i + 1 < n; i += 2) sum += HexNibble(text[i]) * 16 + HexNibble(text[i + 1]);
    return sum;
}

// Keeps only the low 16 bits, high byte first: 300 gives 0x01 0x2C.
void PutBE16(uint8_t* p, int v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Copies bytes of a field up to its first space (or the end of the data),
// the rest of `width` zeros.
void CopyToSpace(uint8_t* out, const uint8_t* req, int len, int offset, int width) {
    // Zeroing first leaves the tail zero when the field ends early at a space or runs past len.
    std::memset(out, 0, size_t(width));
    for (int i = 0; i < width && offset + i < len; ++i) {
        uint8_t c = req[offset + i];
        if (c == ' ') break;
        out[i] = c;
    }
}

}  // namespace

// Fixed layout from the sub-command byte: mark at 1, reference A 2..9, type 10..11, card kind 12,
// amount 13..22, date-time 23..36, reference B 37..46, and for the long form the extension length
// at 47..48 with the extension from 49. out is cleared first, so after a failure the fields not
// yet reached stay zero.
int CREDIT_ParseRequest(const uint8_t* data, int len, bool longForm, CREDIT_Request* out) {
    if (!data || !out) return -1;
    std::memset(out, 0, sizeof *out);
    // This check comes before any byte is read. Short form: 47 bytes cover offsets 0..46. Long
    // form: 49 bytes also take in the two extension-length bytes.
    if (len < (longForm ? CREDIT_REQ_LONG_MIN : CREDIT_REQ_SHORT_MIN)) return -1;
    out->subCommand = data[0];
    out->mark = data[1];
    CopyText(out->referenceA, data + 2, 8);
    CopyText(out->transactionType, data + 10, 2);
    out->cardKind = char(data[12]);
    if (!Digits(data + 13, 10) || !Digits(data + 23, 14)) return -1;
    CopyText(out->amount, data + 13, 10);
    CopyText(out->dateTime, data + 23, 14);
    // Only the first eight characters are checked as YYYYMMDD, so "20230230" fails here even
    // though it is all digits.
    if (CREDIT_DayOfYear(out->dateTime) < 0) return -1;
    CopyText(out->referenceB, data + 37, 10);
    out->contactlessAllowed = 1;
    if (longForm) {
        // Big-endian length of the extension. With len 60 at most 11 bytes fit after offset 49. An
        // ext of at least 6 keeps data[54] inside the extension.
        int ext = int(data[47]) << 8 | data[48];
        if (ext > len - 49) return -1;
        out->extensionLength = ext;
        // Contactless is forbidden only by a T1 extension whose byte 54 is '0'.
        if (ext >= 6 && data[49] == 'T' && data[50] == '1' && data[54] == '0')
            out->contactlessAllowed = 0;
    }
    return 0;
}

// The common 38 bytes are "00", the 14-byte date-time, "00", the 10-digit amount, "00" and
// reference A. The short form adds 'A' and the card kind (40 bytes). The long form adds one byte
// (39). command may be null.
int CREDIT_BuildModuleRequest(const CREDIT_Request& r, bool longForm, uint8_t* out, uint8_t* command) {
    std::memcpy(out, "00", 2);
    std::memcpy(out + 2, r.dateTime, 14);
    std::memcpy(out + 16, "00", 2);
    std::memcpy(out + 18, r.amount, 10);
    std::memcpy(out + 28, "00", 2);
    std::memcpy(out + 30, r.referenceA, 8);
    if (!longForm) {
        out[38] = 'A';
        out[39] = uint8_t(r.cardKind);
        if (command) *command = MXC_CREDIT_SHORT;
        return CREDIT_MODULE_REQ_SHORT;
    }
    // Only an upper-case 'F' passes through; every other card kind, 'f' included, becomes 'A'.
    out[38] = r.cardKind == 'F' ? 'F' : 'A';
    if (command) *command = r.contactlessAllowed ? MXC_CREDIT_RF : MXC_CREDIT_NO_RF;
    return CREDIT_MODULE_REQ_LONG;
}

void CREDIT_AmountLine(const char* amount10, char* out, size_t size) {
    // Digits without leading zeros, grouped by three from the right.
    char digits[11];
    int start = 0;
    while (start < 9 && amount10[start] == '0') ++start;
    int n = 10 - start;
    std::memcpy(digits, amount10 + start, size_t(n));
    char grouped[16];
    int g = 0;
    for (int i = 0; i < n; ++i) {
        // A comma goes before each digit that has a multiple of three digits left. For
        // "0000012345": start 5, n 5, a comma at i = 2, giving "12,345".
        if (i > 0 && (n - i) % 3 == 0) grouped[g++] = ',';
        grouped[g++] = digits[i];
    }
    grouped[g] = '\0';
    // %12s right-aligns the grouped amount in twelve columns. The longest grouping,
    // "9,999,999,999", is 13 characters and simply runs wider.
    std::snprintf(out, size, "금액%12s원", grouped);
}

// For example "20240301": February has 29 days in 2024, so the result is 31 + 29 + 1 = 61.
int CREDIT_DayOfYear(const char* date) {
    if (!date || !Digits(reinterpret_cast<const uint8_t*>(date), 8)) return -1;
    int year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 + (date[3] - '0');
    int month = (date[4] - '0') * 10 + (date[5] - '0');
    int day = (date[6] - '0') * 10 + (date[7] - '0');
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return -1;
    int monthDays = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
    if (day < 1 || day > monthDays) return -1;
    int total = day;
    for (int m = 1; m < month; ++m) total += kDays[m - 1] + (m == 2 && LeapYear(year) ? 1 : 0);
    return total;
}

bool CREDIT_JulianDate(const char* date, char out[4]) {
    int doy = CREDIT_DayOfYear(date);
    if (doy < 0) return false;
    // Last digit of the year times 1000 plus the day of year: "20240301" gives 4061, and day 5 of
    // a year ending in 0 gives "0005". out is not NUL-terminated.
    int value = (date[3] - '0') * 1000 + doy;
    char text[16];
    std::snprintf(text, sizeof text, "%04d", value);
    std::memcpy(out, text, 4);
    return true;
}

char CREDIT_CheckDigitRef(const char* referenceA8) {
    // The sum starts at 8 and adds each byte's character code. For "00000000" that is 8 + 8 * 48 =
    // 392, so the digit is '2'.
    int sum = 8;
    for (int i = 0; i < 8; ++i) sum += uint8_t(referenceA8[i]);
    return char('0' + sum % 10);
}

char CREDIT_CheckDigitAmount(const char* amount10, const char* cardNumberField16) {
    // Two leading '0' characters make the amount twelve hex characters, that is six bytes.
    // "0000001000" then reads as 00 00 00 00 10 00 and adds 16 to the sum.
    char amount[12] = {'0', '0'};
    std::memcpy(amount + 2, amount10, 10);
    int sum = HexByteSum(amount, 12) + HexByteSum(cardNumberField16, CREDIT_CARDNO_FIELD);
    return char('0' + sum % 10);
}

void CREDIT_CardNumberField(const char* track2, char out[CREDIT_CARDNO_FIELD]) {
    std::memset(out, '0', CREDIT_CARDNO_FIELD);
    // The copy stops at '=', at NUL or after 16 characters. "1234567890=2512" gives
    // "1234567890000000".
    for (int i = 0; i < CREDIT_CARDNO_FIELD && track2[i] && track2[i] != '='; ++i) out[i] = track2[i];
}

void CREDIT_BuildNonChipBlock(const CREDIT_Request& r, char fallbackIndicator,
                              const char* cardNumberField16, uint8_t out[CREDIT_NONCHIP_SIZE]) {
    // The block starts as spaces with "0000" at 0 and the amount at 20..29. When the indicator is
    // a space, the fallback fields at 46..57, 61..62 and 300..303 stay spaces. Bytes 58..59 and 79
    // are written in both cases.
    std::memset(out, ' ', CREDIT_NONCHIP_SIZE);
    std::memcpy(out, "0000", 4);
    std::memcpy(out + 20, r.amount, 10);
    bool fallback = fallbackIndicator != ' ';
    if (fallback) {
        char julian[4] = {'0', '0', '0', '0'};
        CREDIT_JulianDate(r.dateTime, julian);  // the request's date was checked
        std::memcpy(out + 46, julian, 4);
        out[50] = uint8_t(CREDIT_CheckDigitRef(r.referenceA));
        // dateTime + 8 is the HHMMSS part of the 14-digit date-time.
        std::memcpy(out + 51, r.dateTime + 8, 6);
        out[57] = uint8_t(CREDIT_CheckDigitAmount(r.amount, cardNumberField16));
        std::memcpy(out + 61, "01", 2);
        std::memcpy(out + 300, "9010", 4);
    }
    std::memcpy(out + 58, "00", 2);
    out[79] = uint8_t(fallbackIndicator);
}

int CREDIT_ParseModuleAnswer(const uint8_t* data, int len, CREDIT_ModuleAnswer* out) {
    if (!data || !out || len < 1) return -1;
    std::memset(out, 0, sizeof *out);
    out->status = data[0];
    // A fallback needs only its two code bytes. Any status other than OK or fallback is returned
    // with just the status set.
    if (out->status == MXS_FALLBACK) {
        if (len < 3) return -1;
        out->fallbackCode[0] = data[1];
        out->fallbackCode[1] = data[2];
        return 0;
    }
    if (out->status != MXS_OK) return 0;
    // 45 bytes cover the status, card type, two more bytes, the 37-byte track at 4..40 and the
    // four chip-length digits at 41..44. Chip data follows from 45.
    if (len < 45) return -3;
    out->cardType = data[1];
    // Track-2 equivalent data: digits, '=', a four-digit expiry (or '<', a
    // form whose whole track goes in the clear part), printable rest, then
    // zero padding.
    const uint8_t* t = data + 4;
    int tlen = 0;
    while (tlen < CREDIT_TRACK2_FIELD && t[tlen] != 0) ++tlen;
    for (int i = tlen; i < CREDIT_TRACK2_FIELD; ++i)
        if (t[i] != 0) return -2;
    int sep = 0;
    while (sep < tlen && t[sep] >= '0' && t[sep] <= '9') ++sep;
    // The card number must be 1 to 20 digits, followed directly by '='.
    if (sep == 0 || sep > 20 || sep >= tlen || t[sep] != '=') return -2;
    bool lessThan = sep + 1 < tlen && t[sep + 1] == '<';
    if (!lessThan && (tlen < sep + 5 || !Digits(t + sep + 1, 4))) return -2;
    for (int i = sep + 1; i < tlen; ++i)
        if (t[i] < 0x20 || t[i] > 0x7E) return -2;
    if (!Digits(data + 41, 4)) return -3;
    int chip = (data[41] - '0') * 1000 + (data[42] - '0') * 100 + (data[43] - '0') * 10 + (data[44] - '0');
    // The chip data must fit both the 512-byte block and the bytes actually received: with len 557
    // the largest length is 512.
    if (chip > CREDIT_CHIP_MAX || 45 + chip > len) return -3;
    out->chipLength = chip;
    return 0;
}

int CREDIT_BuildShortAnswer(uint8_t subCommand, const uint8_t* block, int n, const uint8_t* txData,
                            int m, const uint8_t* idBlock, int idLen, uint8_t* out, int size) {
    // The 8 fixed bytes are the sub-command, 0x00, two length fields and 00 00. With n 100, m 336
    // and a 40-byte identity the answer is 484 bytes.
    if (n < 0 || m < 0 || idLen < 0 || 8 + n + m + idLen > size) return -1;
    int p = 0;
    out[p++] = subCommand;
    out[p++] = 0x00;
    PutBE16(out + p, n);
    p += 2;
    // Empty parts skip the copy, so block or txData may be null when their length is 0.
    if (n) std::memcpy(out + p, block, size_t(n));
    p += n;
    PutBE16(out + p, m);
    p += 2;
    if (m) std::memcpy(out + p, txData, size_t(m));
    p += m;
    out[p++] = 0x00;
    out[p++] = 0x00;
    std::memcpy(out + p, idBlock, size_t(idLen));
    return p + idLen;
}

int CREDIT_BuildLongAnswer(uint8_t subCommand, const uint8_t* block, int n, const uint8_t* txData,
                           int m, const uint8_t* barcode, int b, char eventA, char eventB,
                           const uint8_t* idBlock, int idLen, uint8_t* out, int size) {
    bool extended = subCommand == 0x13;
    int extra = extended ? 5 : 0;
    // The 22 fixed bytes are 2 header, 2 total length, 2 + 2 part lengths, 00 0A, ten spaces and
    // the 2-byte barcode length.
    if (n < 0 || m < 0 || b < 0 || idLen < 0 || 22 + n + m + b + extra + idLen > size) return -1;
    int p = 0;
    out[p++] = subCommand;
    out[p++] = 0x00;
    // Total length counts everything after itself except the identity block: 2 + n + 2 + m + 2 +
    // 10 + 2 + b + extra = n + m + b + 18 + extra.
    PutBE16(out + p, n + m + b + 18 + extra);
    p += 2;
    PutBE16(out + p, n);
    p += 2;
    if (n) std::memcpy(out + p, block, size_t(n));
    p += n;
    PutBE16(out + p, m);
    p += 2;
    if (m) std::memcpy(out + p, txData, size_t(m));
    p += m;
    out[p++] = 0x00;
    out[p++] = 0x0A;
    std::memset(out + p, ' ', 10);
    p += 10;
    // The five event bytes are counted in the barcode length, so a 0x13 answer with no barcode
    // still carries a length of 5.
    PutBE16(out + p, b + extra);
    p += 2;
    if (b) std::memcpy(out + p, barcode, size_t(b));
    p += b;
    if (extended) {
        // The two event characters (callers set 'N' or 'Y') sit between 0x1E separators.
        const uint8_t ev[5] = {0x1E, uint8_t(eventA), 0x1E, uint8_t(eventB), 0x1E};
        std::memcpy(out + p, ev, 5);
        p += 5;
    }
    std::memcpy(out + p, idBlock, size_t(idLen));
    return p + idLen;
}

int CREDIT_BuildCompletionRequest(const uint8_t* req, int len, uint8_t out[CREDIT_COMPLETION_MODULE]) {
    // 4 + 2 + 8 + 32 + 512 = 558 bytes. Request bytes beyond len read as zero.
    std::memcpy(out, "0554", 4);
    out[4] = len > 38 ? req[38] : 0;
    out[5] = len > 39 ? req[39] : 0;
    CopyToSpace(out + 6, req, len, 40, 8);
    CopyToSpace(out + 14, req, len, 48, 32);
    CopyToSpace(out + 46, req, len, 80, 512);
    return CREDIT_COMPLETION_MODULE;
}

int CREDIT_BuildCompletionAnswer(const uint8_t* req, int len, const uint8_t* answer, int answerLen,
                                 const uint8_t* idShort, uint8_t out[CREDIT_COMPLETION_ANSWER]) {
    int p = 0;
    // Fields: sub-command (0x31 when empty), 0x00, "0000", mark, request bytes 16..23, answer
    // status, then a 128-byte space-filled area. That area holds answer bytes 1..10 at its start
    // and bytes 11..26 at offset 64. It is followed by "0000" and the 40-byte identity, 188 bytes
    // in all.
    out[p++] = len > 0 ? req[0] : 0x31;
    out[p++] = 0x00;
    std::memcpy(out + p, "0000", 4);
    p += 4;
    out[p++] = len > 1 ? req[1] : ' ';
    for (int i = 0; i < 8; ++i) out[p++] = 16 + i < len ? req[16 + i] : ' ';
    out[p++] = answerLen > 0 ? answer[0] : 0x00;
    std::memset(out + p, ' ', 128);
    for (int i = 0; i < 10 && 1 + i < answerLen; ++i) out[p + i] = answer[1 + i];
    for (int i = 0; i < 16 && 11 + i < answerLen; ++i) out[p + 64 + i] = answer[11 + i];
    p += 128;
    std::memcpy(out + p, "0000", 4);
    p += 4;
    std::memcpy(out + p, idShort, CREDIT_ID_SHORT);
    return p + CREDIT_ID_SHORT;
}

int CREDIT_BuildCheckAnswer(uint8_t subCommand, uint32_t resultCode, char flagA, char flagB,
                            const char* serial10, uint32_t counter, const char* buildDate8,
                            uint8_t out[CREDIT_CHECK_ANSWER]) {
    int p = 0;
    // Every field is followed by a 0x1C separator. The first group takes 17 bytes and the identity
    // group 57, 74 in all.
    auto put = [&](const void* s, int n) {
        std::memcpy(out + p, s, size_t(n));
        p += n;
    };
    auto sep = [&] { out[p++] = 0x1C; };
    out[p++] = subCommand;
    put("0012", 4);
    sep();
    out[p++] = 0x00;
    sep();
    PutBE32(out + p, resultCode);
    p += 4;
    sep();
    out[p++] = uint8_t(flagA);
    sep();
    out[p++] = uint8_t(flagB);
    sep();
    // The identity block with separators.
    put("0053", 4);
    sep();
    put("#####XR-K31T", 12);
    sep();
    put("1101", 4);
    sep();
    char serial[10];
    std::memset(serial, ' ', sizeof serial);
    // A shorter serial stops at its NUL and is padded with spaces to ten.
    for (int i = 0; i < 10 && serial10[i]; ++i) serial[i] = serial10[i];
    put(serial, 10);
    sep();
    put("SE", 2);
    sep();
    char count[16];
    // Ten digits fit any 32-bit counter, 4294967295 included.
    std::snprintf(count, sizeof count, "%010u", unsigned(counter));
    put(count, 10);
    sep();
    put(buildDate8, 8);
    sep();
    return p;
}

int CREDIT_LayoutCheckText(const uint8_t* req, int len, char* mark, char lines[][40], int maxLines) {
    *mark = '<';
    for (int i = 0; i < maxLines; ++i) std::memset(lines[i], ' ', 40);
    // Offset 1 skips the sub-command byte. The first field is only skipped, its content is not
    // kept.
    int p = 1;
    // Field 1: up to four characters.
    int n = 0;
    while (p < len && req[p] != 0x1C && n < 4) ++p, ++n;
    while (p < len && req[p] != 0x1C) ++p;  // an overlong field is cut
    if (p < len) ++p;
    // The mark: one character.
    if (p < len && req[p] != 0x1C) *mark = char(req[p++]);
    while (p < len && req[p] != 0x1C) ++p;
    if (p < len) ++p;
    // The text: at most 170 characters into the grid.
    int line = 0, col = 0, taken = 0;
    // The mark is still parsed when no lines are asked for.
    if (maxLines <= 0) return 0;
    for (; p < len && taken < 170; ++p, ++taken) {
        uint8_t c = req[p];
        if (c == 0x1C || c == 0x03) break;
        // At column 32 the character itself starts the next line. CR and LF are not stored, but
        // they count toward the 170.
        if (c == '\r' || c == '\n' || col == 32) {
            if (++line >= maxLines) break;
            col = 0;
            if (c == '\r' || c == '\n') continue;
        }
        lines[line][col++] = char(c);
    }
    // "AB\nC" gives two lines. Rows are space-filled to 40 bytes and never NUL-terminated.
    return (col > 0 || line > 0) ? std::min(line + 1, maxLines) : 0;
}

int CREDIT_BuildNotice(uint32_t code, const uint8_t* idShort, uint8_t out[CREDIT_NOTICE_SIZE]) {
    // 2 + 4 + 40 = 46 bytes.
    out[0] = 0xFF;
    out[1] = 0xCE;
    PutBE32(out + 2, code);
    std::memcpy(out + 6, idShort, CREDIT_ID_SHORT);
    return CREDIT_NOTICE_SIZE;
}

void CREDIT_FillFailureReference(uint8_t out[CREDIT_TX_REF_SIZE]) {
    static const char kRef[] = "      00   000000000001";
    // 23 characters followed by 0x1C make the 24 bytes; the string's NUL is not copied.
    std::memcpy(out, kRef, 23);
    out[23] = 0x1C;
}
