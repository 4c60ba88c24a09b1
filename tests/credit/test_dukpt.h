// The POS side's view of a protected card-data block, for the credit tests
// and nothing else: the test's own triple-DES DUKPT (ANSI X9.24-1 Annex A,
// originator key derivation from the initial key and the key serial number),
// the data-request key variant encrypted under itself, and AES-128-CBC with
// PKCS#7 under the crypto library's built-in IV, all on OpenSSL's libcrypto
// so that a fault in our own DUKPT library cannot hide behind itself.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testdukpt {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string ToHex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// One ECB block (or more) with an OpenSSL cipher, no padding.
inline Bytes Ecb(const EVP_CIPHER* c, const Bytes& key, const Bytes& in, bool encrypt = true) {
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

// Single DES as two-key triple DES with both halves equal.
inline Bytes Des(const Bytes& k8, const Bytes& in8) {
    Bytes k = k8;
    k.insert(k.end(), k8.begin(), k8.end());
    return Ecb(EVP_des_ede_ecb(), k, in8);
}
inline Bytes Tdes(const Bytes& k16, const Bytes& in8) { return Ecb(EVP_des_ede_ecb(), k16, in8); }

inline Bytes Xor(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

// Non-reversible key generation of X9.24-1.
inline Bytes NonReversible(const Bytes& key, const Bytes& data8) {
    auto half = [&](const Bytes& k) {
        Bytes kl(k.begin(), k.begin() + 8), kr(k.begin() + 8, k.end());
        return Xor(Des(kl, Xor(data8, kr)), kr);
    };
    Bytes right = half(key);
    Bytes mask = FromHex("C0C0C0C000000000C0C0C0C000000000");
    Bytes left = half(Xor(key, mask));
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Initial key from a base derivation key and a key serial number.
inline Bytes InitialKey(const Bytes& bdk, const Bytes& ksn10) {
    Bytes reg(ksn10.begin(), ksn10.begin() + 8);
    reg[7] &= 0xE0;
    Bytes left = Tdes(bdk, reg);
    Bytes right = Tdes(Xor(bdk, FromHex("C0C0C0C000000000C0C0C0C000000000")), reg);
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// The transaction key of a key serial number (its 21-bit counter).
inline Bytes TransactionKey(const Bytes& initialKey, const Bytes& ksn10) {
    Bytes reg(ksn10.begin() + 2, ksn10.end());  // rightmost 8 bytes
    uint32_t counter = (uint32_t(reg[5] & 0x1F) << 16) | uint32_t(reg[6]) << 8 | reg[7];
    reg[5] &= 0xE0;
    reg[6] = reg[7] = 0;
    Bytes key = initialKey;
    for (uint32_t bit = 0x100000; bit; bit >>= 1) {
        if (!(counter & bit)) continue;
        reg[5] |= uint8_t(bit >> 16);
        reg[6] |= uint8_t(bit >> 8);
        reg[7] |= uint8_t(bit);
        key = NonReversible(key, reg);
    }
    return key;
}

// Data request key: variant (bytes 5 and 13 XOR FF) encrypted under itself.
inline Bytes DataRequestKey(const Bytes& key) {
    Bytes v = key;
    v[5] ^= 0xFF;
    v[13] ^= 0xFF;
    Bytes l = Tdes(v, Bytes(v.begin(), v.begin() + 8));
    Bytes r = Tdes(v, Bytes(v.begin() + 8, v.end()));
    l.insert(l.end(), r.begin(), r.end());
    return l;
}

inline Bytes Base64Decode(const std::string& s) {
    Bytes out(s.size() + 4);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!s.empty() && s.back() == '=') ++pad;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
    out.resize(size_t(n) - pad);
    return out;
}

// AES-128-CBC with PKCS#7 under the built-in IV of the crypto library.
inline std::string AesDecrypt(const Bytes& key, const Bytes& ct) {
    static const Bytes iv = FromHex("5C2E9A71D43B08F6A1E75D2C93B06F48");
    Bytes out(ct.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    bool ok = EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), int(ct.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "<does not decrypt>";
    return std::string(out.begin(), out.begin() + n + m);
}

// The fields of a protected card-data block.
struct Block {
    bool ok = false;
    std::string keyIndex, masked, source, tag, ksnHex, clear;
    Bytes cipher;
};

inline Block ParseBlock(const uint8_t* p, size_t n) {
    Block b;
    std::string s(reinterpret_cast<const char*>(p), n);
    auto num = [&](size_t at, size_t len) { return std::stoul(s.substr(at, len)); };
    try {
        if (s.compare(0, 4, "0000") != 0) return b;
        b.keyIndex = s.substr(4, 2);
        size_t L = num(6, 2);
        Bytes m = Base64Decode(s.substr(8, L));
        b.masked.assign(m.begin(), m.end());
        size_t at = 8 + L;
        b.source = s.substr(at, 1);
        b.tag = s.substr(at + 1, 2);
        size_t K = num(at + 7, 4);
        b.ksnHex = s.substr(at + 11, K);
        size_t E = num(at + 11 + K, 4);
        b.cipher = Base64Decode(s.substr(at + 15 + K, E));
        at += 15 + K + E;
        if (s.compare(at, 4, "0000") != 0) return b;
        size_t C1 = num(at + 4, 4);
        b.clear = s.substr(at + 8, C1 - 1);
        b.ok = s.size() == at + 8 + C1 && s.back() == '\x1C';
    } catch (...) {
        b.ok = false;
    }
    return b;
}

// The clear track of a block, decrypted with the key derived from the
// initial key and the block's own key serial number.
inline std::string DecryptTrack(const Bytes& initialKey, const Block& b) {
    Bytes ksn = FromHex(b.ksnHex);
    if (ksn.size() != 10) return "<bad ksn>";
    return AesDecrypt(DataRequestKey(TransactionKey(initialKey, ksn)), b.cipher);
}

}  // namespace testdukpt
