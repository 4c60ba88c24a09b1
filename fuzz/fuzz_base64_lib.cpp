// Base64 of the crypto library (liborva_crypt-3.0): the same checks as the
// program's copy.
#include "fuzz_base64.cpp"
