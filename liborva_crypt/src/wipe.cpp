// The library's single wipe and constant-time comparison, used by every unit
// that holds key material, seeds or padding on the stack.
#include <string.h>

#include "internal.h"

namespace orva {

void wipe(void *p, std::size_t n) noexcept {
    // explicit_bzero is a memset the compiler may not drop; the empty asm with a
    // memory clobber keeps the stores even if the call were ever inlined.
    explicit_bzero(p, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ct_compare(const unsigned char *a, const unsigned char *b, std::size_t n) noexcept {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff != 0;
}

}  // namespace orva
