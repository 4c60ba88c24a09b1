// Payload parsers of the POS commands and the card module's answers: the
// credit request and module answer, the IC completion and check texts, the
// relay's frame fields, the selection, dialog and flow-message requests.
// Every parser gets the bytes as a frame would carry them (the whole input,
// and the input cut at each length the first byte picks).
#include <cstring>
#include <vector>

#include "card/credit.h"
#include "card/dialog_answers.h"
#include "fuzz_support.h"
#include "prepaid/prepaid_relay.h"
#include "screens/btnsel_window.h"
#include "screens/flowmsg_window.h"
#include "screens/screen_util.h"
#include "screens/sel_window.h"

namespace {

void Credit(const uint8_t* d, int n) {
    CREDIT_Request req;
    for (bool longForm : {false, true}) {
        if (CREDIT_ParseRequest(d, n, longForm, &req) == 0) {
            uint8_t out[1024];
            uint8_t command = 0;
            const int m = CREDIT_BuildModuleRequest(req, longForm, out, &command);
            FUZZ_CHECK(m <= static_cast<int>(sizeof out));
        }
    }
    CREDIT_ModuleAnswer ans;
    CREDIT_ParseModuleAnswer(d, n, &ans);
    uint8_t completion[CREDIT_COMPLETION_MODULE];
    CREDIT_BuildCompletionRequest(d, n, completion);
    char mark = 0;
    char lines[4][40];
    const int count = CREDIT_LayoutCheckText(d, n, &mark, lines, 4);
    FUZZ_CHECK(count >= 0 && count <= 4);
}

void Relay(const uint8_t* d, int n) {
    std::vector<uint8_t> frame(d, d + n);
    const int len = PrepaidRelay_FrameDataLength(frame.data(), n);
    for (int k = -1; k <= len + 1 && k < 2000; ++k) {
        const int b = PrepaidRelay_FrameDataByte(frame.data(), n, k);
        FUZZ_CHECK(b >= -1 && b <= 255);
    }
    char stamp[32];
    PrepaidRelay_StampFrame(frame.data(), n, stamp);
}

void Screens(const uint8_t* d, int n) {
    SEL_Question q;
    SEL_ParseLrc(n, d, &q);
    SEL_ParseCrc(n, d, &q);
    BtnSel_Question b;
    BtnSel_Parse(n, d, &b);
    FlowMsg_Request f;
    DLG_ParseFlowMessage(n, d, &f);
    char out[64];
    const char* text = reinterpret_cast<const char*>(d);
    int offset = 0;
    for (int step = 0; step < 80 && n > 0; ++step) {
        const int v = FlowMsg_VisibleText(text, n, offset, out);
        FUZZ_CHECK(v >= 0 && v <= 33);
        offset = FlowMsg_NextOffset(text, n, offset);
        FUZZ_CHECK(offset >= 0 && offset <= n);
    }
    char utf8[512];
    const int u = SCR_ToUtf8(text, n, utf8, sizeof utf8);
    FUZZ_CHECK(u >= 0 && u < static_cast<int>(sizeof utf8));
}

void All(const uint8_t* d, int n) {
    Credit(d, n);
    Relay(d, n);
    Screens(d, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;  // a POS frame carries less
    // Each on a buffer of exactly the given length, so a read past it shows.
    std::vector<uint8_t> whole(data, data + size);
    All(whole.data(), static_cast<int>(size));
    if (size > 1) {
        const size_t cut = data[0] % size;
        std::vector<uint8_t> part(data + 1, data + 1 + cut);
        All(part.data(), static_cast<int>(cut));
    }
    return 0;
}
