// nuva-pos: signature frames opened on the POS side (see sign_view.h).
#include "sign_view.h"

#include <mbedtls/base64.h>
#include <mbedtls/des.h>
#include <mbedtls/md5.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "sign_codec.h"

namespace signview {
namespace {

// State shared by the functions below: the master key from SetMasterKey or LoadMasterKey, and the
// seed, payload coding and digest flag of the last 0xA1 request NoteSent saw. A later request
// overwrites an earlier one, and Describe reads all of it.
std::string g_master;          // 16 hex characters, or empty
bool g_haveRequest = false;
uint8_t g_seed[8];
char g_coding = 0, g_digestFlag = 0;

bool IsHexKey(const std::string& s) {
    // A key needs exactly sixteen hex digits; upper and lower case both pass.
    if (s.size() != 16) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

void Wipe(void* p, size_t n) {
    // Writes go through a volatile pointer so the zeroing is not removed as dead stores.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// DES-ECB with mbed TLS, one block at a time.
void DesEcb(const uint8_t key[8], bool decrypt, const uint8_t* in, uint8_t* out, size_t n) {
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    if (decrypt)
        mbedtls_des_setkey_dec(&ctx, key);
    else
        mbedtls_des_setkey_enc(&ctx, key);
    // Only whole 8-byte blocks are processed; a trailing partial block is left untouched in out.
    for (size_t i = 0; i + 8 <= n; i += 8) mbedtls_des_crypt_ecb(&ctx, in + i, out + i);
    mbedtls_des_free(&ctx);
}

}  // namespace

bool SetMasterKey(const std::string& hex) {
    if (!IsHexKey(hex)) return false;
    g_master = hex;
    return true;
}

bool LoadMasterKey(const std::string& root) {
    // A key already set wins over the file; the settings file is read only when none is set.
    if (!g_master.empty()) return true;
    if (root.empty()) return false;
    std::ifstream in(root + "/kvlpro/ORva/program.conf");
    for (std::string line; std::getline(in, line);) {
        // A trailing CR is stripped so CRLF files still match. Every line read is wiped
        // afterwards, matching or not.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string name = "SIGN_MASTER_KEY=";
        // A SIGN_MASTER_KEY line whose value is not exactly sixteen hex digits is skipped, so a
        // later line may still supply the key.
        if (line.compare(0, name.size(), name) == 0 && IsHexKey(line.substr(name.size()))) {
            g_master = line.substr(name.size());
            Wipe(&line[0], line.size());
            return true;
        }
        if (!line.empty()) Wipe(&line[0], line.size());
    }
    return false;
}

void NoteSent(const FrameDecoded& d) {
    // Only LRC frames with code 0xA1 and at least ten data bytes count: byte 0 is the digest flag,
    // byte 1 the payload coding, and bytes 2..9 the key seed.
    if (d.kind != FRAME_KIND_LRC || d.code != 0xA1 || d.dataLen < 10) return;
    g_haveRequest = true;
    g_digestFlag = static_cast<char>(d.data[0]);
    g_coding = static_cast<char>(d.data[1]);
    std::memcpy(g_seed, d.data + 2, 8);
}

std::string PointText(const FrameDecoded& d) {
    if (d.kind != FRAME_KIND_KEY || d.dataLen < 2) return "";
    // 0xEE in both position bytes means clear rather than a point.
    if (d.data[0] == 0xEE && d.data[1] == 0xEE) return "POINT clear";
    return "POINT column=" + std::to_string(d.data[0]) + " row=" + std::to_string(d.data[1]);
}

std::string Art(const uint8_t bitmap[1024]) {
    std::string out = "   +" + std::string(128, '-') + "+\n";
    // Each text row packs two bitmap rows, so the 64 rows print as 32: ':' when both are set, '\''
    // for the upper only, '.' for the lower only.
    for (int line = 0; line < 32; ++line) {
        out += "   |";
        for (int c = 0; c < 128; ++c) {
            const bool up = SignBitmap_Get(bitmap, c, 2 * line), down = SignBitmap_Get(bitmap, c, 2 * line + 1);
            out += up && down ? ':' : up ? '\'' : down ? '.' : ' ';
        }
        out += "|\n";
    }
    return out + "   +" + std::string(128, '-') + "+\n";
}

std::string Describe(const uint8_t* p, size_t n, const FrameDecoded& d) {
    if (d.kind != FRAME_KIND_LRC || d.code != 0xB2) return "";
    SignFrameFields f;
    if (SignFrame_Parse(p, n, &f) != 0) return "   signature: the frame's fields do not add up\n";
    std::string out = "   signature: compression " + std::string(f.compressType) +
                      (std::strcmp(f.compressType, "10") == 0 ? " (bitmap)" : " (strokes)") + ", payload " +
                      std::to_string(f.payloadLen) + " bytes\n";
    if (!g_haveRequest) return out + "   signature: no 0xA1 request sent in this session: key seed unknown\n";
    if (g_master.empty()) return out + "   signature: no signature master key (--sign-key or the settings file)\n";
    if (f.payloadLen == 0) return out + "   signature: no payload (payload coding of the request: none)\n";

    // Payload coding of the request.
    std::vector<uint8_t> cipher(f.payloadLen + 8);
    size_t clen = 0;
    // 'E' means escaped, 'B' means Base64, and anything else is taken as raw ciphertext.
    if (g_coding == 'E') {
        const int r = SignEscape_Decode(f.payload, f.payloadLen, cipher.data(), cipher.size());
        if (r < 0) return out + "   signature: escaped payload ends inside an escape\n";
        clen = static_cast<size_t>(r);
    } else if (g_coding == 'B') {
        if (mbedtls_base64_decode(cipher.data(), cipher.size(), &clen, f.payload, f.payloadLen) != 0)
            return out + "   signature: payload is not Base64\n";
    } else {
        std::memcpy(cipher.data(), f.payload, f.payloadLen);
        clen = f.payloadLen;
    }
    if (clen == 0 || clen % 8) return out + "   signature: ciphertext is not whole blocks\n";

    // Signature key: DES key = the master key's first eight characters; the
    // block = characters 4..11 of the seed's hexadecimal text.
    uint8_t desKey[8], block[8], key[8];
    // The first eight ASCII characters of the hex master key are used as raw DES key bytes, not
    // the bytes they spell.
    std::memcpy(desKey, g_master.data(), 8);
    char hex[17];
    // The seed becomes sixteen uppercase hex characters: seed 01 23 45 67 89 AB CD EF gives
    // "0123456789ABCDEF", and characters 4..11 give the block "456789AB".
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", g_seed[i]);
    std::memcpy(block, hex + 4, 8);
    DesEcb(desKey, true, block, key, 8);
    // plain holds the derived key in its first eight bytes, ahead of the decrypted data, because
    // the digest below covers both together.
    std::vector<uint8_t> plain(8 + clen);
    std::memcpy(plain.data(), key, 8);
    DesEcb(key, true, cipher.data(), plain.data() + 8, clen);
    Wipe(desKey, sizeof desKey);
    Wipe(key, sizeof key);
    // The result is the data length without its padding; a negative result means the last block's
    // padding did not check out.
    const int len = SignPad_Pkcs5Length(plain.data() + 8, clen);
    if (len < 0) return out + "   signature: padding wrong after decryption (wrong key?)\n";

    if (g_digestFlag == '1') {
        uint8_t md[16];
        // The digest covers the eight key bytes plus the unpadded data, and is compared as 32
        // uppercase hex characters with the frame's digest field.
        mbedtls_md5_ret(plain.data(), static_cast<size_t>(len) + 8, md);
        char want[33];
        for (int i = 0; i < 16; ++i) std::snprintf(want + 2 * i, 3, "%02X", md[i]);
        out += std::memcmp(want, f.digest, 32) == 0 ? "   signature: MD5 digest good\n" : "   signature: MD5 digest BAD\n";
    }
    uint8_t bitmap[1024];
    const uint8_t* packed = plain.data() + 8;
    // Compression "10" is decoded as a bitmap and any other type as stroke records; either way the
    // 1024-byte bitmap that Art draws is filled.
    const int r = std::strcmp(f.compressType, "10") == 0 ? SignMethod1_Decompress(packed, static_cast<size_t>(len), bitmap)
                                                         : SignStroke_DecodeRecord(packed, static_cast<size_t>(len), bitmap);
    // The decrypted plaintext is wiped before any return, whether decoding succeeded or not.
    Wipe(plain.data(), plain.size());
    if (r != 0) return out + "   signature: the compressed signature is malformed\n";
    return out + Art(bitmap);
}

}  // namespace signview
