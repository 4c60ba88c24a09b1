// PIN blocks of the PIN pad (see pin_block.h). Every buffer that held a PIN
// digit or a clear key is wiped with PRIM_Wipe before the function returns.
#include "card/pin_block.h"

#include <cstring>

#include "prim_crypto.h"

namespace {

// A count of 0 returns true without reading digits, so an empty PIN may come with a null pointer.
bool AllDigits(const char* digits, int count) {
    for (int i = 0; i < count; ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    return true;
}

// Half-bytes into out from half-byte position `at` on; the rest stays F.
void PackNibbles(const char* digits, int count, uint8_t* out, int at) {
    // An even half-byte position fills the high half of byte at/2 and an odd one the low half,
    // keeping the other half, so out must already hold 0xFF. For example, "123" from 0 turns FF FF
    // into 12 3F.
    for (int i = 0; i < count; ++i, ++at) {
        const uint8_t v = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& b = out[at / 2];
        b = (at % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | v);
    }
}

// The working key in the clear, for the length of one call.
void DesWorkingKey(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], uint8_t key[8]) {
    // One DES block decrypted under the master key gives the clear working key; the caller owns
    // key and must wipe it.
    DES_Decrypt(masterKey, encWorkingKey, key);
}

void SeedWorkingKey(const uint8_t masterKey[16], const uint8_t encWorkingKey[16], uint8_t key[16]) {
    // The master key's round keys decrypt a copy of the encrypted working key in place and are
    // wiped here; the clear key is left in key for the caller.
    uint32_t rk[32];
    SeedEncRoundKey(rk, masterKey);
    std::memcpy(key, encWorkingKey, 16);
    SeedDecrypt(key, rk);
    PRIM_Wipe(rk, sizeof rk);
}

}  // namespace

int PINB_PinField(const char* digits, int count, uint8_t out[8]) {
    // Filled before any check, so a rejected call still leaves out all 0xFF.
    std::memset(out, 0xFF, PINB_FIELD_SIZE);
    if (count < 0 || count > PINB_MAX_FIELD_DIGITS || (count > 0 && !digits) || !AllDigits(digits, count))
        return -1;
    PackNibbles(digits, count, out, 0);
    return 0;
}

int PINB_Plain(uint8_t entryType, const char* digits, int count, uint8_t out[8]) {
    std::memset(out, 0xFF, PINB_FIELD_SIZE);
    // These types spend two half-bytes on the length, leaving 14 for digits. Type 0 with "1234"
    // gives 04 12 34 FF FF FF FF FF; type 1 gives 12 34 FF FF FF FF FF FF.
    const bool withLength = entryType == 0 || entryType == 3 || entryType == 0xA0 || entryType == 0xA3;
    const int room = withLength ? 14 : 16;
    if (count < 0 || count > room || (count > 0 && !digits) || !AllDigits(digits, count)) return -1;
    int at = 0;
    if (withLength) {
        const char len[2] = {static_cast<char>('0' + count / 10), static_cast<char>('0' + count % 10)};
        PackNibbles(len, 2, out, 0);
        at = 2;
    }
    PackNibbles(digits, count, out, at);
    return 0;
}

int PINB_Format0(const char* digits, int count, const uint8_t accountBlock[8], uint8_t out[8]) {
    std::memset(out, 0xFF, PINB_FIELD_SIZE);
    if (count < 0 || count > PINB_MAX_FORMAT0_DIGITS || (count > 0 && !digits) || !AllDigits(digits, count))
        return -1;
    // count is at most 14, so the high half of byte 0 stays zero; "1234" gives 04 12 34 FF FF FF
    // FF FF before the exclusive-or.
    out[0] = static_cast<uint8_t>(count);
    PackNibbles(digits, count, out, 2);
    // Only bytes 2..7 of the account block take part; the first two are zero.
    for (int i = 2; i < 8; ++i) out[i] ^= accountBlock[i];
    return 0;
}

int PINB_AccountBlockFromPan(const char* pan, uint8_t out[8]) {
    std::memset(out, 0, PINB_FIELD_SIZE);
    // A null number counts as empty and fails the 13-digit minimum.
    const int len = pan ? static_cast<int>(std::strlen(pan)) : 0;
    if (len < 13 || !AllDigits(pan, len)) return -1;
    // For example, "4000001234567899" gives "000123456789", packed from half-byte 4 as 00 00 00 01
    // 23 45 67 89.
    PackNibbles(pan + len - 13, 12, out, 4);  // twelve digits before the check digit
    return 0;
}

int PINB_DesBlock(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const char* digits, int count,
                  uint8_t out[8]) {
    uint8_t field[8], key[8];
    int rc = PINB_PinField(digits, count, field);
    if (rc == 0) {
        DesWorkingKey(masterKey, encWorkingKey, key);
        DES_Encrypt(key, field, out);
    }
    // Both buffers are wiped on either path; out is written only when the field was valid.
    PRIM_Wipe(field, sizeof field);
    PRIM_Wipe(key, sizeof key);
    return rc;
}

int PINB_DesFormat0Block(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const char* digits,
                         int count, const uint8_t accountBlock[8], uint8_t out[8]) {
    uint8_t clear[8], key[8];
    int rc = PINB_Format0(digits, count, accountBlock, clear);
    if (rc == 0) {
        DesWorkingKey(masterKey, encWorkingKey, key);
        DES_Encrypt(key, clear, out);
    }
    PRIM_Wipe(clear, sizeof clear);
    PRIM_Wipe(key, sizeof key);
    return rc;
}

int PINB_SeedBlock(const uint8_t masterKey[16], const uint8_t encWorkingKey[16], const char* digits, int count,
                   uint8_t out[16]) {
    uint8_t block[16], key[16];
    uint32_t rk[32];
    // Only the first 8 bytes become the PIN field; the 0xFF fill of the last 8 completes the SEED
    // block.
    std::memset(block, 0xFF, sizeof block);
    int rc = PINB_PinField(digits, count, block);
    if (rc == 0) {
        SeedWorkingKey(masterKey, encWorkingKey, key);
        SeedEncRoundKey(rk, key);
        SeedEncrypt(block, rk);
        // Encryption ran in place in block, so out is written only on success.
        std::memcpy(out, block, 16);
    }
    PRIM_Wipe(block, sizeof block);
    PRIM_Wipe(key, sizeof key);
    PRIM_Wipe(rk, sizeof rk);
    return rc;
}

void PINB_DesOpen(const uint8_t masterKey[8], const uint8_t encWorkingKey[8], const uint8_t block[8],
                  uint8_t clear[8]) {
    uint8_t key[8];
    DesWorkingKey(masterKey, encWorkingKey, key);
    // No format check: the clear block is left for PINB_DigitsFromField or PINB_DigitsFromFormat0.
    DES_Decrypt(key, block, clear);
    PRIM_Wipe(key, sizeof key);
}

void PINB_SeedOpen(const uint8_t masterKey[16], const uint8_t encWorkingKey[16], const uint8_t block[16],
                   uint8_t clear[16]) {
    uint8_t key[16];
    uint32_t rk[32];
    SeedWorkingKey(masterKey, encWorkingKey, key);
    SeedEncRoundKey(rk, key);
    std::memcpy(clear, block, 16);
    SeedDecrypt(clear, rk);
    PRIM_Wipe(key, sizeof key);
    PRIM_Wipe(rk, sizeof rk);
}

int PINB_DigitsFromField(const uint8_t field[8], char* digits) {
    int n = 0;
    for (; n < PINB_MAX_FIELD_DIGITS; ++n) {
        const uint8_t v = (n % 2 == 0) ? field[n / 2] >> 4 : field[n / 2] & 0x0F;
        // The first F ends the digits, and A to E before it make the field malformed. For example,
        // 12 34 FF FF FF FF FF FF gives "1234" and 4, and an all-F field gives "" and 0.
        if (v == 0x0F) break;
        if (v > 9) return -1;
        digits[n] = static_cast<char>('0' + v);
    }
    for (int i = n; i < PINB_MAX_FIELD_DIGITS; ++i) {
        const uint8_t v = (i % 2 == 0) ? field[i / 2] >> 4 : field[i / 2] & 0x0F;
        if (v != 0x0F) return -1;  // F fill must run to the end
    }
    // With 16 digits there is no F, so the terminator lands at digits[16].
    digits[n] = '\0';
    return n;
}

int PINB_DigitsFromFormat0(const uint8_t clear[8], const uint8_t accountBlock[8], char* digits) {
    uint8_t b[8];
    std::memcpy(b, clear, 8);
    for (int i = 2; i < 8; ++i) b[i] ^= accountBlock[i];
    const int len = b[0];
    int rc = -1;
    // The whole of byte 0 is the length, so any value above 14 fails without touching digits.
    if (len <= PINB_MAX_FORMAT0_DIGITS) {
        rc = len;
        for (int i = 0; i < 14; ++i) {
            // The 14 half-bytes span bytes 1..7. A bad one sets rc to -1, but the loop still
            // checks all of them.
            const uint8_t v = (i % 2 == 0) ? b[1 + i / 2] >> 4 : b[1 + i / 2] & 0x0F;
            if (i < len) {
                if (v > 9) rc = -1;
                else digits[i] = static_cast<char>('0' + v);
            } else if (v != 0x0F) {
                rc = -1;
            }
        }
        digits[rc < 0 ? 0 : len] = '\0';
    }
    PRIM_Wipe(b, sizeof b);
    return rc;
}
