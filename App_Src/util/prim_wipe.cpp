// Wipe of the program's cipher primitives: every key schedule and context
// that held key material is overwritten before it goes out of scope, as the
// program does with all such buffers: 0x00, then 0xFF, then 0x00. The writes
// go through a volatile pointer so that the compiler cannot drop them as
// dead stores.
#include "prim_crypto.h"

#include <initializer_list>

void PRIM_Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x00}})
        for (size_t i = 0; i < n; ++i) b[i] = fill;
}
