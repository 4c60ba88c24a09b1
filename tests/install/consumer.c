/* A program of another vendor built against the installed libraries: one
 * call into each, checked. */
#include <stdio.h>
#include <string.h>

#include <cardreader.h>
#include <orva_crypt.h>
#include <orva_dukpt_cli.h>

int main(void) {
    /* SHA-256("abc"), FIPS 180-2 */
    static const char want[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    unsigned char digest[32];
    char hex[65];
    unsigned int hexLen = sizeof hex;
    uint32_t ms = 0;
    if (ORVA_CRYPT_HASH_SHA256((const unsigned char*)"abc", 3, digest) != 0) return 1;
    if (ORVA_DUKPT_ByteToHex(hex, &hexLen, digest, sizeof digest) != 0) return 2;
    if (strcmp(hex, want) != 0) {
        printf("digest %s\n", hex);
        return 3;
    }
    if (PP_SetTimeOut(1234) != 1 || PP_GetTimeOut(&ms) != 1 || ms != 1234) return 4;  /* 1: done */
    printf("consumer ok\n");
    return 0;
}
