// Both POS dispatchers behind the receive loop's buffer logic: the input
// arrives in pieces (the first byte of each piece sets its size), every
// complete frame goes to DispatchCrcCommand or DispatchLrcCommand. The
// handlers that need neither the screen nor the card module are the real
// ones (PIN-pad commands 0xF1/0xF2/0xF6, device and version information,
// terminal management, card error 245); the others are stood in by a
// handler that reads every byte it is given, so a length that runs past the
// frame shows. Answers go to a line that takes everything.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "card/dialog_answers.h"
#include "card/main_proc.h"
#include "card/pin_pad.h"
#include "card/tms.h"
#include "frame_codec.h"
#include "fuzz_support.h"
#include "serial.h"
#include "serial_recv.h"

namespace {

thread_local bool t_inHandler = false;

void StandIn(uint8_t, uint8_t, int n, const uint8_t* data) {
    FUZZ_CHECK(n >= 0);
    if (n == 0) return;
    FUZZ_CHECK(data != nullptr);
    volatile uint8_t sum = 0;
    for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);  // ASan checks each byte
    (void)sum;
}

void PinPad(uint8_t code, uint8_t sub, int n, const uint8_t* data) {
    // 0xF8 shows texts on the screen: stood in.
    if (code == 0xF8) return StandIn(code, sub, n, data);
    PinPad_Command(code, sub, n, data);
}

void Terminal(uint8_t code, uint8_t sub, int n, const uint8_t* data) {
    // 'A' asks the card module, 'D' changes the settings for good: stood in.
    if (sub == 'A' || sub == 'D') return StandIn(code, sub, n, data);
    TMS_Command(code, sub, n, data);
}

void Install() {
    Fuzz_Root();
    g_PosPort.descriptor = ::open("/dev/null", O_WRONLY);
    g_PosPort.open = 1;
    SerialRecv_Hooks& h = g_SerialRecvHooks;
    h = SerialRecv_Hooks{};
    for (PosCommandHandler* p : {&h.crcPrepaid, &h.crcNfcAppCard, &h.crcPrepaidBalance, &h.crcHipass,
                                 &h.crcHipassDisplay, &h.crcCardCommand, &h.crcCashIcCard, &h.crcCreditRead,
                                 &h.crcDialogSelect, &h.lrcSignRequest, &h.lrcSignSend, &h.lrcSelection,
                                 &h.lrcFlowMessage, &h.lrcPinPadEntry})
        *p = StandIn;
    h.crcTerminalMgmt = Terminal;
    h.crcCardError = CardE3ErrorHandler;
    h.lrcDeviceInfo = DLG_DeviceInfoCommand;
    h.lrcPinPad = PinPad;
}

}  // namespace

// The unit's pauses would make every input take seconds: time stands still
// inside the dispatchers; the fuzzer's own threads sleep as usual.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (t_inHandler) return 0;
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (Install(), true);
    (void)installed;
    static uint8_t buffer[FRAME_RECV_BUFFER_SIZE];
    static uint8_t frame[FRAME_RECV_BUFFER_SIZE];
    int count = 0;
    size_t pos = 0;
    t_inHandler = true;
    while (pos < size) {
        const size_t piece = std::min<size_t>(size - pos, 1 + data[pos]);
        const size_t take = std::min<size_t>(piece, FRAME_RECV_BUFFER_SIZE - static_cast<size_t>(count));
        std::memcpy(buffer + count, data + pos, take);
        pos += piece;
        count += static_cast<int>(take);
        for (;;) {
            int frameLen = 0;
            FrameParseInfo info;
            std::memset(frame, 0, sizeof frame);
            const int consumed = ParseFrame(count, buffer, &frameLen, frame, &info);
            if (frameLen > 0) {
                // The handlers get the frame in a buffer of exactly its size.
                uint8_t* exact = new uint8_t[static_cast<size_t>(frameLen)];
                std::memcpy(exact, frame, static_cast<size_t>(frameLen));
                if (info.kind == FRAME_KIND_CRC) DispatchCrcCommand(exact, frameLen);
                if (info.kind == FRAME_KIND_LRC) DispatchLrcCommand(exact, frameLen);
                delete[] exact;
            }
            count -= consumed;
            if (frameLen == 0 || count <= 0) break;
        }
        if (count < 0) count = 0;
        if (count == static_cast<int>(FRAME_RECV_BUFFER_SIZE)) count = 0;  // full: start again
    }
    t_inHandler = false;
    return 0;
}
