// Hex helpers for the crypto library's vector tables.
#ifndef NUVA_TESTS_CRYPT_HEX_H
#define NUVA_TESTS_CRYPT_HEX_H

#include <cctype>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// "0a 1B..." -> bytes; spaces are ignored so vectors can be grouped as published.
inline Bytes H(const std::string &hex) {
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes B(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline std::string X(const unsigned char *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string X(const Bytes &b) { return X(b.data(), b.size()); }

#endif
