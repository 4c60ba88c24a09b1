// LRC helpers of libcardreader (VTB_): the check byte of both serial
// framings is the XOR of every byte before it. Used by tl_gbp.cpp and
// tl_seccid.cpp and by callers that build frames themselves; no state.
#include "cr_internal.h"

extern "C" {

uint8_t VTB_ComputeLRC(const uint8_t* bytes, uint16_t length) {
    uint8_t lrc = 0;
    if (!bytes) return 0;
    for (uint16_t i = 0; i < length; ++i) lrc ^= bytes[i];
    return lrc;
}

uint16_t VTB_TestLRCs(uint8_t a, uint8_t b) { return a == b ? TL_OK : TL_ERR_LRC; }

uint8_t VTB_GetLRC(const uint8_t* bytes, uint16_t position) { return bytes ? bytes[position] : 0; }

}  // extern "C"
