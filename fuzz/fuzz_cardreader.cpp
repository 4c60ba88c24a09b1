// libcardreader's checks of what the reader and the card send: the ATR
// analysis, the PPS answer check and the CCID answer integrity check.
// Nothing past the given bytes may be read.
#include <cstring>
#include <vector>

// The ATR and PPS checks are internal to this file of the library.
#include "../libcardreader/src/card_api.cpp"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 600) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> in(data + 1, data + size);
    const size_t n = in.size();

    AtrChoice choice;
    if (n <= 255 && AnalyseAtr(in.data(), static_cast<uint8_t>(n), mode & 1, mode >> 1, &choice))
        FUZZ_CHECK(choice.protocol <= 1 || choice.protocol == 15 || choice.protocol == 0);

    // PPS: the request is the first four bytes (padded), the answer the rest.
    if (n >= 4) {
        std::vector<uint8_t> req(in.begin(), in.begin() + 4);
        std::vector<uint8_t> ans(in.begin() + 4, in.end());
        CheckPpsAnswer(req.data(), ans.data(), static_cast<uint16_t>(ans.size()));
    }

    // CCID answer against a command of ten header bytes.
    uint8_t command[10] = {0x62, 0, 0, 0, 0, static_cast<uint8_t>(mode & 3), static_cast<uint8_t>(mode >> 2), 0, 0, 0};
    uint16_t answerLen = static_cast<uint16_t>(n);
    CCID_REQUEST req{};
    req.pucCommand = command;
    req.usCommandLength = sizeof command;
    req.pucResponse = in.data();
    req.pusResponseLength = &answerLen;
    uint8_t status = 0, error = 0;
    uint16_t dataLength = 0;
    if (PreLCCID_RDR_to_PC_CheckIntegrity(&req, &status, &error, &dataLength) == CCID_OK)
        FUZZ_CHECK(10u + dataLength <= n);
    return 0;
}
