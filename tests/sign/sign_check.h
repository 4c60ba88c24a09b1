// Test side of a signature frame: the key derivation, DES and MD5 done with
// code that is not the program's (the bit-by-bit DES of the tests and
// OpenSSL's MD5), so a fault in the program's primitives cannot cancel out.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../crypt/des_reference.h"

namespace signcheck {

using Bytes = std::vector<uint8_t>;

inline const char* kFactoryMasterKey = "E5D1B7306A4FC829";

// Signature key: the DES key is the master key's first eight characters;
// the block is characters 4..11 of the seed's uppercase hexadecimal text.
inline Bytes SignatureKey(const std::string& master, const uint8_t seed[8]) {
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", seed[i]);
    uint8_t key[8], block[8], out[8];
    std::memcpy(key, master.data(), 8);
    std::memcpy(block, hex + 4, 8);
    des_reference::Crypt(key, block, out, true);
    return Bytes(out, out + 8);
}

inline Bytes DesEcb(const Bytes& key, const Bytes& in, bool decrypt) {
    Bytes out(in.size());
    for (size_t i = 0; i + 8 <= in.size(); i += 8) des_reference::Crypt(key.data(), in.data() + i, out.data() + i, decrypt);
    return out;
}

inline std::string Md5Hex(const Bytes& data) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
    return std::string(hex, 32);
}

inline Bytes Unescape(const Bytes& in) {
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) out.push_back(in[i] == '#' && i + 1 < in.size() ? in[++i] ^ 0x40 : in[i]);
    return out;
}

inline Bytes Base64Decode(const Bytes& in) {
    Bytes out(in.size());
    const int n = EVP_DecodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// What the POS finds in a signature frame.
struct Opened {
    std::string error;        // empty when everything checked out
    std::string type;         // "10" or "11"
    Bytes compressed;         // decrypted, without padding
    std::string digest;       // the frame's 32 characters
};

// Checks the frame's layout and opens it with the key.
inline Opened Open(const Bytes& f, const Bytes& key, char coding) {
    Opened o;
    if (f.size() < 57) return o.error = "short", o;
    const size_t p = static_cast<size_t>(f[20]) << 8 | f[21];
    if (f.size() != p + 57) return o.error = "length", o;
    if (f[0] != 0x02 || f[3] != 0xB2 || (static_cast<size_t>(f[1]) << 8 | f[2]) != p + 53) return o.error = "head", o;
    if (std::string(f.begin() + 4, f.begin() + 12) != "GSPK3117" || std::string(f.begin() + 14, f.begin() + 20) != "      ")
        return o.error = "header", o;
    if (f[22 + p] != 0x1C || f[55 + p] != 0x03) return o.error = "separators", o;
    uint8_t lrc = 0;
    for (size_t i = 1; i <= 55 + p; ++i) lrc ^= f[i];
    if (lrc != f[56 + p]) return o.error = "lrc", o;
    o.type.assign(f.begin() + 12, f.begin() + 14);
    o.digest.assign(f.begin() + 23 + static_cast<long>(p), f.begin() + 55 + static_cast<long>(p));
    Bytes payload(f.begin() + 22, f.begin() + 22 + static_cast<long>(p));
    Bytes cipher = coding == 'E' ? Unescape(payload) : coding == 'B' ? Base64Decode(payload) : payload;
    if (cipher.empty() || cipher.size() % 8) return o.error = "cipher length", o;
    Bytes plain = DesEcb(key, cipher, true);
    const uint8_t pad = plain.back();
    if (pad < 1 || pad > 8) return o.error = "padding", o;
    for (size_t i = plain.size() - pad; i < plain.size(); ++i)
        if (plain[i] != pad) return o.error = "padding", o;
    o.compressed.assign(plain.begin(), plain.end() - pad);
    return o;
}

}  // namespace signcheck
