// Base64 decoding (the program's own copy; fuzz_base64_lib links the crypto
// library's): never more output than the size offered, and encoding then
// decoding gives the bytes back.
#include <cstring>
#include <vector>

#include "fuzz_support.h"

// Both copies have this interface; the target's link decides which one runs.
extern "C" int ORVA_CRYPT_Base64_Encode(unsigned char* dst, size_t* dstSize, const unsigned char* src, size_t srcLen);
extern "C" int ORVA_CRYPT_Base64_Decode(unsigned char* dst, size_t* dstSize, const unsigned char* src, size_t srcLen);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    std::vector<uint8_t> in(data, data + size);
    // Exactly the size the caller offers (a small one must be respected).
    const size_t offer = size ? data[0] % (size + 1) : 0;
    std::vector<uint8_t> out(offer + 1);
    size_t n = offer;
    const int rc = ORVA_CRYPT_Base64_Decode(out.data(), &n, in.data(), size);
    if (rc == 0) FUZZ_CHECK(n <= offer);

    // Round trip (an empty source leaves the size as it was: the interface's rule).
    if (size == 0) return 0;
    size_t encSize = 0;
    ORVA_CRYPT_Base64_Encode(nullptr, &encSize, in.data(), size);
    std::vector<uint8_t> enc(encSize + 4 * (size / 3) + 8);
    size_t e = enc.size();
    FUZZ_CHECK(ORVA_CRYPT_Base64_Encode(enc.data(), &e, in.data(), size) == 0);
    std::vector<uint8_t> back(size + 4);
    size_t b = back.size();
    FUZZ_CHECK(ORVA_CRYPT_Base64_Decode(back.data(), &b, enc.data(), e) == 0);
    FUZZ_CHECK(b == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));
    return 0;
}
