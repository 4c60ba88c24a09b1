// The library's single wipe and constant-time comparison, used by every unit
// that holds key material, seeds or padding on the stack.
#include "internal.h"

namespace orva {

void wipe(void *p, std::size_t n) noexcept {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--) *v++ = 0;
    // Keep the compiler from treating the stores as dead even under LTO.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ct_compare(const unsigned char *a, const unsigned char *b, std::size_t n) noexcept {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff != 0;
}

}  // namespace orva
