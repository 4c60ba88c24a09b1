// Wipe of the program's cipher primitives: every key schedule and context
// that held key material is overwritten before it goes out of scope. The
// write goes through a volatile pointer so that the compiler cannot drop it
// as a dead store.
#include "prim_crypto.h"

void PRIM_Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}
