// Mapping layer of libcardreader (VP_): turns the port layer's results into
// the 16-bit transport codes the framings report. Called by the block
// protocol (tl_gbp.cpp) and the serial CCID framing (tl_seccid.cpp); owns no
// state.
#include "cr_internal.h"

extern "C" {

uint16_t VP_Open(uint8_t port, uint32_t speed, uint8_t dataBits, char parity) {
    if (port > 16) return TL_ERR_PORT_NUMBER;
    return PP_Open(speed, dataBits, parity, port) == 1 ? TL_OK : TL_ERR_OPEN;
}

int VP_Close(void) { return PP_Close(); }

uint16_t VP_Send(uint16_t count, const uint8_t* bytes) {
    return PP_Send(count, bytes) == 1 ? TL_OK : TL_ERR_WRITE;
}

uint16_t VP_Receive(uint16_t* count, uint8_t* buffer, PP_FrameTest test) {
    switch (PP_Receive(count, buffer, test)) {
        case 0: return TL_OK;
        case 2: return TL_ERR_TIMEOUT;
        default: return TL_ERR_EOF;
    }
}

int VP_SetTimeOut(uint32_t ms) { return PP_SetTimeOut(ms); }
int VP_GetTimeOut(uint32_t* ms) { return PP_GetTimeOut(ms); }
int VP_SetCommState(const void* state) { return PP_SetCommState(state); }
int VP_GetCommState(void* state) { return PP_GetCommState(state); }
int VP_SetRICommEvent(void* event) { return PP_SetRICommEvent(event); }
int VP_ClearRICommEvent(void* event) { return PP_ClearRICommEvent(event); }

}  // extern "C"
