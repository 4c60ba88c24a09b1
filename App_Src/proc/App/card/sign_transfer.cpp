// Signature transfer and the stroke encoder (see sign_transfer.h).
#include "card/sign_transfer.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "pos_reply.h"
#include "prim_crypto.h"
#include "screens/sign_window.h"
#include "secrets.h"
#include "serial.h"
#include "sys_util.h"

Sign_State g_SignState;

namespace {

// Work areas of the send: the largest result (a worst-case bitmap coded
// with method 1, padded, encrypted and escaped) stays well below this.
constexpr size_t kArea = 5120;

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kFs = 0x1C, kNak = 0x15;

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Keeps the shorter of the two methods (method 1 on a tie) unless the
// setting names one. Method 2 is used only when the stroke record could be
// finished; otherwise method 1 stands in.
int Compress(const Sign_State& s, int signCompress, uint8_t* out, size_t cap, char type[2]) {
    uint8_t m1[kArea];
    uint8_t m2[SIGN_STROKE_RECORD_SIZE + 1];
    // A method switched off by the setting keeps -1, as does one that fails: setting 1 skips
    // method 2, and setting 2 skips method 1 at first.
    const int n1 = signCompress == 2 ? -1 : SignMethod1_Compress(s.bitmap, m1, sizeof m1);
    int n2 = -1;
    if (signCompress != 1) {
        SignStrokeEncoder copy = s.stroke;  // finishing must not change the kept record
        n2 = SignStroke_FinishRecord(&copy, m2, sizeof m2);
        if (n2 < 0 && signCompress == 2) std::printf("Stroke record unusable: method 1 instead\n");
    }
    int n;
    const uint8_t* src;
    // Method 2 wins when forced or strictly shorter, so a tie goes to method 1: 120 bytes against
    // 120 gives type "10".
    if (n2 >= 0 && (signCompress == 2 || n1 < 0 || n2 < n1)) {
        n = n2, src = m2, type[0] = '1', type[1] = '1';
    } else {
        // When setting 2 skipped method 1 and the stroke record failed, method 1 is computed here
        // after all.
        n = n1 >= 0 ? n1 : SignMethod1_Compress(s.bitmap, m1, sizeof m1);
        src = m1, type[0] = '1', type[1] = '0';
    }
    if (n < 0 || static_cast<size_t>(n) > cap) return -1;
    std::memcpy(out, src, static_cast<size_t>(n));
    PRIM_Wipe(m1, sizeof m1);
    PRIM_Wipe(m2, sizeof m2);
    return n;
}

void SendSignature() {
    Sign_State& s = g_SignState;
    // Without a captured signature the NAK goes out first; the key failure below then sends no
    // second NAK.
    if (s.ready != 1) SendLrcCode(kNak);  // the frame still follows

    SecretBuffer<64> master("SIGN_MASTER_KEY");
    uint8_t key[8];
    if (!master.ok() ||
        !SIGN_DeriveKey(master.value, static_cast<size_t>(master.length), s.keySeed, key)) {
        std::printf("Signature send: signature master key missing or malformed in the settings file\n");
        if (s.ready == 1) SendLrcCode(kNak);
        return;
    }
    // Static, so the frame buffer is not on the stack of this call.
    static uint8_t frame[kArea];
    const size_t len = SIGN_BuildSignatureFrame(s, g_Config.signCompress, key, frame, sizeof frame);
    PRIM_Wipe(key, sizeof key);
    if (len == 0) {
        std::printf("Signature send: signature does not fit the frame\n");
        SendLrcCode(kNak);
        return;
    }
    PortSend(static_cast<int>(len), frame);
}

}  // namespace

void SignStroke_Reset() { SignStroke_ResetEncoder(&g_SignState.stroke); }

int SignStroke_Add(int event, int column, int row) {
    return SignStroke_AddEvent(&g_SignState.stroke, event, column, row);
}

int SignStroke_Finish(uint8_t* out, size_t cap) { return SignStroke_FinishRecord(&g_SignState.stroke, out, cap); }

bool SIGN_DeriveKey(const char* masterHex, size_t masterLen, const uint8_t keySeed[8], uint8_t key[8]) {
    // All 16 characters must be hexadecimal, although only the first eight are used below, as
    // ASCII bytes and not decoded.
    if (!masterHex || masterLen != 16) return false;
    for (size_t i = 0; i < masterLen; ++i)
        if (Hex(masterHex[i]) < 0) return false;
    // DES key: the first eight characters of the master key as ASCII bytes.
    uint8_t desKey[8];
    std::memcpy(desKey, masterHex, 8);
    // Block: characters 4..11 of the key seed's hexadecimal text (uppercase).
    static const char kDigits[] = "0123456789ABCDEF";
    char text[16];
    for (int i = 0; i < 8; ++i) {
        text[2 * i] = kDigits[keySeed[i] >> 4];
        text[2 * i + 1] = kDigits[keySeed[i] & 15];
    }
    uint8_t block[8];
    // For example, seed bytes 01 23 45 67 89 AB CD EF give the text "0123456789ABCDEF" and the
    // block "456789AB", the hex of seed bytes 2..5.
    std::memcpy(block, text + 4, 8);
    DES_Decrypt(desKey, block, key);
    PRIM_Wipe(desKey, sizeof desKey);
    PRIM_Wipe(block, sizeof block);
    PRIM_Wipe(text, sizeof text);
    return true;
}

size_t SIGN_BuildSignatureFrame(const Sign_State& s, int signCompress, const uint8_t* key, uint8_t* out,
                                size_t cap) {
    static uint8_t plain[kArea], cipher[kArea], payload[kArea];
    char type[2];
    // Digest input: the key, then the compressed signature.
    std::memcpy(plain, key, 8);
    // The cap keeps n at most kArea - 16, so the key plus data fit plain, and the PKCS5 result, at
    // most n + 8, fits cipher.
    const int n = Compress(s, signCompress, plain + 8, sizeof plain - 8 - 8, type);
    if (n < 0) return 0;
    std::printf("Compress Type : %2.2s\n", type);

    uint8_t digestHex[32];
    std::memset(digestHex, 0, sizeof digestHex);
    // Without the flag, the frame carries 32 zero bytes in place of the digest. The MD5 covers the
    // key and the compressed data, n + 8 bytes, written as 32 uppercase hex characters.
    if (s.digestFlag == '1') {
        MD5_CTX ctx;
        uint8_t d[16];
        MD5Init(&ctx);
        MD5Update(&ctx, plain, static_cast<size_t>(n) + 8);
        MD5Final(d, &ctx);
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = 0; i < 16; ++i) {
            digestHex[2 * i] = static_cast<uint8_t>(kDigits[d[i] >> 4]);
            digestHex[2 * i + 1] = static_cast<uint8_t>(kDigits[d[i] & 15]);
        }
    }
    const int padded = SignPad_Pkcs5(plain + 8, static_cast<size_t>(n), cipher, sizeof cipher);
    // plain also holds the key, so it is wiped as soon as padding has copied the data out.
    PRIM_Wipe(plain, sizeof plain);
    if (padded < 0) return 0;
    // Each 8-byte block is encrypted in place on its own, with no chaining.
    for (int i = 0; i < padded; i += 8) DES_Encrypt(key, cipher + i, cipher + i);

    int p = 0;
    // '0' sends the cipher bytes as they are, 'B' as Base64 and 'E' through the escape encoder;
    // any other value leaves p at 0 and the frame without payload.
    switch (s.payloadCoding) {
        case '0':
            std::memcpy(payload, cipher, static_cast<size_t>(padded));
            p = padded;
            break;
        case 'B': {
            size_t size = sizeof payload;
            if (ORVA_CRYPT_Base64_Encode(payload, &size, cipher, static_cast<size_t>(padded)) != 0) return 0;
            p = static_cast<int>(size);
            break;
        }
        case 'E':
            p = SignEscape_Encode(cipher, static_cast<size_t>(padded), payload, sizeof payload);
            if (p < 0) return 0;
            break;
        default:  // no payload
            break;
    }
    const size_t total = static_cast<size_t>(p) + SIGN_FRAME_OVERHEAD;
    if (!out || cap < total) return 0;
    // From the byte after the count to the ETX there are 19 header bytes, p payload bytes, the
    // separator, 32 digest bytes and the ETX, so p + 53.
    const size_t count = static_cast<size_t>(p) + 53;
    out[0] = kStx;
    out[1] = static_cast<uint8_t>(count >> 8);
    out[2] = static_cast<uint8_t>(count);
    out[3] = 0xB2;
    std::memcpy(out + 4, "GSPK3117", 8);
    out[12] = static_cast<uint8_t>(type[0]);
    out[13] = static_cast<uint8_t>(type[1]);
    std::memset(out + 14, ' ', 6);
    out[20] = static_cast<uint8_t>(p >> 8);
    out[21] = static_cast<uint8_t>(p);
    std::memcpy(out + 22, payload, static_cast<size_t>(p));
    out[22 + p] = kFs;
    std::memcpy(out + 23 + p, digestHex, 32);
    out[55 + p] = kEtx;
    uint8_t lrc = 0;
    // The LRC is the exclusive-or of every byte after the STX through the ETX. With p = 0, the ETX
    // is out[55] and the LRC out[56].
    for (int i = 1; i <= 55 + p; ++i) lrc ^= out[i];
    out[56 + p] = lrc;
    return total;
}

void SIGN_RequestCommand(uint8_t, uint8_t, int n, const uint8_t* data) {
    Sign_State& s = g_SignState;
    // Cleared first, so a short or failed request leaves no signature for a later send.
    s.ready = 0;
    SignStroke_Reset();
    // Needs at least 10 bytes: digest flag, payload coding and 8 key-seed bytes, with the texts
    // from byte 10.
    if (n <= 9 || data == nullptr) return;

    s.digestFlag = data[0];
    s.payloadCoding = data[1];
    std::memcpy(s.keySeed, data + 2, 8);
    // Up to four texts separated by 0x1C (or 0x03), at most 16 bytes each.
    std::memset(s.lines, 0, sizeof s.lines);
    int line = 0, start = 10;
    for (int i = 10; i <= n && line < 4; ++i) {
        if (i == n || data[i] == kFs || data[i] == kEtx) {
            const int len = i - start;
            if (len > 0) {
                char text[SIGN_LINE_SIZE + 1];
                const int copied = SYS_CopyEucKr(text, reinterpret_cast<const char*>(data + start),
                                                 len < SIGN_LINE_SIZE ? len : SIGN_LINE_SIZE);
                // Only the byte count SYS_CopyEucKr returns is copied into the zeroed line.
                std::memcpy(s.lines[line], text, static_cast<size_t>(copied));
            }
            ++line;
            start = i + 1;
            if (i < n && data[i] == kEtx) break;
        }
    }
    std::memset(s.bitmap, 0, sizeof s.bitmap);
    // The screen hands every pen event to the stroke encoder of this record.
    static const SIGN_StrokeRecorder kRecorder = {
        SignStroke_Add, [] { return g_SignState.stroke.phase == SIGN_STROKE_IN ? 1 : 0; }};
    SIGN_SetStrokeRecorder(&kRecorder);
    SIGN_Capture(s.lines, s.bitmap);
    const int result = SIGN_GetResult();
    // With no result, ready stays 0. Any other result marks the signature as captured; only
    // SIGN_RESULT_OK sends it now, and the rest wait for SIGN_SendCommand.
    if (result == SIGN_RESULT_NONE) return;
    s.ready = 1;
    if (result == SIGN_RESULT_OK) SendSignature();
}

void SIGN_SendCommand(uint8_t, uint8_t, int, const uint8_t*) { SendSignature(); }
