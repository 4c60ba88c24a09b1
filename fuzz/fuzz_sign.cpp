// The signature codec's decoders (stroke record, zero runs, run lengths,
// compression method 1, PKCS#5 padding, escaping, signature frame fields):
// no output past its capacity, and what an encoder makes decodes back.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "sign_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::vector<uint8_t> in(data, data + size);
    uint8_t bitmap[SIGN_CODEC_BITMAP_SIZE];
    SignStroke_DecodeRecord(in.data(), size, bitmap);
    if (SignMethod1_Decompress(in.data(), size, bitmap) >= 0) {
        // A bitmap the decoder produced compresses and decompresses to itself.
        std::vector<uint8_t> packed(4 * SIGN_CODEC_BITMAP_SIZE);
        const int p = SignMethod1_Compress(bitmap, packed.data(), packed.size());
        if (p >= 0) {
            uint8_t again[SIGN_CODEC_BITMAP_SIZE];
            FUZZ_CHECK(SignMethod1_Decompress(packed.data(), static_cast<size_t>(p), again) >= 0);
            FUZZ_CHECK(std::memcmp(again, bitmap, sizeof bitmap) == 0);
        }
    }
    const size_t cap = size < 64 ? 64 : size;  // a small cap must be respected too
    std::vector<uint8_t> out(cap);
    int n = SignZeroRun_Decode(in.data(), size, out.data(), cap);
    FUZZ_CHECK(n <= static_cast<int>(cap));
    n = SignRunLength_Decode(in.data(), size, size ? data[0] : 0, out.data(), cap);
    FUZZ_CHECK(n <= static_cast<int>(cap));
    SignPad_Pkcs5Length(in.data(), size);
    n = SignEscape_Decode(in.data(), size, out.data(), cap);
    FUZZ_CHECK(n <= static_cast<int>(cap));
    // Escaping round trip.
    std::vector<uint8_t> esc(2 * size + 8);
    const int e = SignEscape_Encode(in.data(), size, esc.data(), esc.size());
    if (e >= 0) {
        std::vector<uint8_t> back(size + 8);
        FUZZ_CHECK(SignEscape_Decode(esc.data(), static_cast<size_t>(e), back.data(), back.size()) == static_cast<int>(size));
        FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    }
    // Zero-run round trip.
    std::vector<uint8_t> zr(2 * size + 8);
    const int z = SignZeroRun_Encode(in.data(), size, zr.data(), zr.size());
    if (z >= 0) {
        std::vector<uint8_t> back(size + 8);
        FUZZ_CHECK(SignZeroRun_Decode(zr.data(), static_cast<size_t>(z), back.data(), back.size()) == static_cast<int>(size));
        FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    }
    SignFrameFields f;
    SignFrame_Parse(in.data(), size, &f);
    return 0;
}
