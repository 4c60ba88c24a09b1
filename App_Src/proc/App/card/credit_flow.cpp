// Credit-card transaction (see credit.h): the flows. Everything runs on
// "SerialThread" except the card-notice handlers ("MXSerialThread") and the
// hold timer's wipe (UI thread).
//
// Card data passes through: the module frame buffer (g_frame), the
// card-data store, the track-2 store, the transaction data block, the
// card-number field of the second check digit, the protected-block area,
// the key-in digits, and the reply under construction. Each is wiped with
// UTIL_Wipe as soon as it is spent and all of them again before a read
// returns (WipeReadBuffers), whatever the outcome.
//
// Choices where the read's description is open:
// - Cancel reply: the error reply with result 0xDA and code 0x000B0000.
// - The card source, the event bytes, the reply format and the transaction
//   reference start afresh with every read, so an answer depends only on its
//   own read: source none (the error code of a read that found no card is
//   the IC/stripe one), events 'N', reply format the 0xE3 sub-command or
//   none for 0xE1, reference 24 zero bytes.
// - The second check digit of the non-chip block reads the card-number
//   field filled from this read's track-2 data (its card number, '0'-padded
//   to 16) before the block is built.
// - A success answer whose track or chip-data length does not hold up is
//   answered as a module failure (IC/RF processing error): no card data
//   leaves the unit from an answer the parser refused.
// - 0xE1 0x21 cancels the card-data hold timer before it reads, as 0xE3
//   does: the timer's wipe must not run while the read uses the stored card.
// - The card-release loop and the contactless switch: the module answers
//   0xC4 with a frame that is discarded; the release loop passes over such
//   frames instead of taking them for "card still in".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "card/card_keys.h"
#include "card/credit.h"
#include "card/main_proc.h"
#include "config.h"
#include "frame_codec.h"
#include "mx_link.h"
#include "pos_reply.h"
#include "card/card_screen.h"
#include "serial.h"
#include "serial_recv.h"
#include "sound.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "util.h"

#include "screens/msg_window.h"
#include "screens/num_window.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyInDigits = 16;  // card-number digits the keypad takes

constexpr const char* k22 = "                      ";  // 22 spaces

// Buffers of the module exchange.
uint8_t g_frame[MX_SCAN_LIMIT];                // one module frame
uint8_t g_moduleRequest[CREDIT_COMPLETION_MODULE];
uint8_t g_block[KEYS_BLOCK_AREA];              // protected card-data block
int g_blockLength = 0;
char g_keyIn[kKeyInDigits + 8];                // digits from the keypad

// ---- screens ---------------------------------------------------------------------

// Six screen lines, converted from this file's UTF-8 texts to EUC-KR.
class Lines {
public:
    Lines(const char* l1, const char* l2 = nullptr, const char* l3 = nullptr, const char* l4 = nullptr,
          const char* l5 = nullptr, const char* l6 = nullptr) {
        const char* in[6] = {l1, l2, l3, l4, l5, l6};
        for (int i = 0; i < 6; ++i) {
            ptr_[i] = nullptr;
            if (!in[i]) continue;
            int n = int(std::strlen(in[i]));
            if (n == 0 || __ConvertCharEncode("UTF-8", "EUC-KR", in[i], n, text_[i], int(sizeof text_[i]) - 1) <= 0)
                std::snprintf(text_[i], sizeof text_[i], "%s", in[i]);
            ptr_[i] = text_[i];
        }
    }
    void Plain() const { CARD_ShowLines(ptr_[0], ptr_[1], ptr_[2], ptr_[3], ptr_[4], ptr_[5]); }
    void WithCancel() const {
        MSG_ShowLinesWithCancel(ptr_[0], ptr_[1], ptr_[2], ptr_[3], ptr_[4], ptr_[5]);
    }

private:
    char text_[6][128];
    const char* ptr_[6];
};

// A title in EUC-KR for the number keypad.
void ToEucKr(const char* utf8, char* out, int size) {
    if (__ConvertCharEncode("UTF-8", "EUC-KR", utf8, int(std::strlen(utf8)), out, size - 1) <= 0)
        std::snprintf(out, size_t(size), "%s", utf8);
}

// Waits until the clock moved on by more than one second or POS data waits.
void WaitSecondOrPosData() { SYS_WaitPosData(1000); }

// ---- buffers -----------------------------------------------------------------------

void WipeFrame() { UTIL_Wipe(g_frame, sizeof g_frame); }

// Everything a read used. The card-data store is kept at the start of a
// read (it may hold a card swiped in advance) and wiped at its end.
void WipeReadBuffers(bool cardDataToo) {
    Credit_State& S = g_Credit;
    UTIL_Wipe(g_frame, sizeof g_frame);
    if (cardDataToo) UTIL_Wipe(S.cardData, sizeof S.cardData);
    UTIL_Wipe(S.track2, sizeof S.track2);
    UTIL_Wipe(S.txData, sizeof S.txData);
    S.txDataLength = 0;
    UTIL_Wipe(S.cardNumberField, sizeof S.cardNumberField);
    UTIL_Wipe(g_block, sizeof g_block);
    g_blockLength = 0;
    UTIL_Wipe(g_keyIn, sizeof g_keyIn);
    S.keyInLength = 0;
    UTIL_Wipe(g_moduleRequest, sizeof g_moduleRequest);
    UTIL_Wipe(g_CardTxn.reply, sizeof g_CardTxn.reply);
    g_CardTxn.replyLength = 0;
}

// The track-2 bytes of the card-data store into the track-2 store, and the
// card-number field of the second check digit from them.
void TakeTrack2() {
    Credit_State& S = g_Credit;
    std::memset(S.track2, 0, sizeof S.track2);
    std::memcpy(S.track2, S.cardData + 4, CREDIT_TRACK2_FIELD);
    CREDIT_CardNumberField(S.track2, S.cardNumberField);
}

void BuildNonChip() {
    Credit_State& S = g_Credit;
    CREDIT_BuildNonChipBlock(S.request, S.fallbackIndicator, S.cardNumberField, S.txData);
    S.txDataLength = CREDIT_NONCHIP_SIZE;
    S.fallbackIndicator = ' ';
    UTIL_Wipe(S.cardNumberField, sizeof S.cardNumberField);
}

// ---- module ------------------------------------------------------------------------

int FrameDataLength() { return int(g_frame[7]) << 8 | g_frame[8]; }
const uint8_t* FrameData() { return g_frame + CRC_FRAME_HEADER; }

// Waits up to ms for a module frame; 1 with the frame in g_frame.
int TakeFrame(int ms) {
    int len = 0;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (MX_RecvFrame(g_frame, sizeof g_frame, &len) == 1) return 1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || SYS_IsQuit()) return 0;
        // A fragment kept in the ring makes the wait return at once; then
        // give the rest of the frame a moment.
        auto before = Clock::now();
        MX_WaitData(int(std::min<long long>(left, 20)));
        if (Clock::now() - before < std::chrono::milliseconds(1)) SYS_Sleep(2);
    }
}

}  // namespace

void CARD_ReleaseLoop() {
    while (!SYS_IsQuit()) {
        MX_PortSend(MXC_RELEASE, 0, nullptr);
        bool gone = false;
        auto end = Clock::now() + std::chrono::milliseconds(50);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (!TakeFrame(int(std::max<long long>(left, 0)))) break;
            uint8_t cmd = g_frame[6];
            WipeFrame();
            if (cmd == MXC_CARD_GONE) {
                gone = true;
                break;
            }
            if (cmd != MXC_STATUS) break;  // 0xC4 answers are passed over
        }
        if (gone) break;
        SYS_Sleep(400);
    }
    MX_SetWaiting(0);
    WipeFrame();
}

namespace {

// ---- replies -------------------------------------------------------------------------

// IC/RF processing error reply.
void IcRfErrorReply() {
    LED_Select(8);
    bool rf = g_CardTxn.cardSource == 'R';
    SetCardResultCode(rf ? CARD_RC_RF_CREDIT : CARD_RC_IC_MS_CREDIT);
    SendErrorReply(CARD_RESULT_ERROR);
    Lines(rf ? "RF 신용 처리 에러" : "IC 신용 처리 에러", k22, " ", k22, "다시 거래해 주세요", k22).Plain();
    Sound_Request(SND_BANG);
    WaitSecondOrPosData();
}

// Builds the protected card-data block from the track-2 store. false when
// the key state could not be used: the read is then answered as failed.
bool BuildBlock() {
    Credit_State& S = g_Credit;
    std::memset(g_block, 0, sizeof g_block);
    g_blockLength = 0;
    CardDataInput in{S.track2, int(strnlen(S.track2, sizeof S.track2 - 1)), g_CardTxn.cardSource,
                     S.fallbackIndicator, S.cardNumberField};
    int ok = KEYS_BuildCardDataBlock(in, g_block, &g_blockLength);
    UTIL_Wipe(S.track2, sizeof S.track2);
    return ok == 1;
}

// Builds and sends the short or long answer from the protected block and
// the transaction data, then wipes both.
void SendCreditAnswer(bool longForm) {
    Credit_State& S = g_Credit;
    CardTxnRecord& T = g_CardTxn;
    uint8_t id[CARD_IDENTITY_LONG];
    int idLen = BuildDeviceIdentity(id, longForm);
    int n;
    if (longForm)
        n = CREDIT_BuildLongAnswer(T.subCommand, g_block, g_blockLength, S.txData, S.txDataLength, S.barcode,
                                   S.barcodeLength, T.eventA, T.eventB, id, idLen, T.reply, int(sizeof T.reply));
    else
        n = CREDIT_BuildShortAnswer(T.subCommand, g_block, g_blockLength, S.txData, S.txDataLength, id, idLen,
                                    T.reply, int(sizeof T.reply));
    UTIL_Wipe(g_block, sizeof g_block);
    g_blockLength = 0;
    UTIL_Wipe(S.txData, sizeof S.txData);
    S.txDataLength = 0;
    if (longForm) {
        std::memset(S.barcode, 0, sizeof S.barcode);
        S.barcodeLength = 0;
    }
    if (n < 0) {  // cannot happen with the fixed sizes; never send half an answer
        UTIL_Wipe(T.reply, sizeof T.reply);
        IcRfErrorReply();
        return;
    }
    T.replyLength = n;
    CardSendReply();
}

// The end of a read that has its card data: protected block (the download
// information goes to storage with it), answer, then the completion screen
// (short form) and the card-release loop.
int FinishWithCard(bool longForm) {
    LED_Select(4);
    if (longForm && g_Config.useRF == 1) {
        const uint8_t on = 'E';
        MX_PortSend(MXC_STATUS, 1, &on);
        MX_WaitAnswer(MXC_STATUS, 3000);
    }
    if (!BuildBlock()) {
        IcRfErrorReply();
        CARD_ReleaseLoop();
        return CREDIT_FAILED;
    }
    SendCreditAnswer(longForm);
    if (!longForm) {
        Lines(" <IC 신용카드 거래> ", k22, " ", " ", k22, "처리가 완료 되었습니다").Plain();
        Sound_Request(SND_START);
    }
    CARD_ReleaseLoop();
    return CREDIT_OK;
}

// Success handling: the card data is in the card-data store.
int HandleSuccess(bool longForm) {
    Credit_State& S = g_Credit;
    CardTxnRecord& T = g_CardTxn;
    CREDIT_ModuleAnswer a;
    if (CREDIT_ParseModuleAnswer(S.cardData, CREDIT_CARD_DATA_SIZE, &a) != 0 || a.status != MXS_OK) {
        IcRfErrorReply();
        CARD_ReleaseLoop();
        return CREDIT_FAILED;
    }
    TakeTrack2();
    S.txDataLength = a.chipLength;
    std::memcpy(S.txData, S.cardData + 45, size_t(a.chipLength));
    if (S.fallbackFlag) {
        S.txDataLength = 0;
        T.cardSource = 'S';
        BuildNonChip();
        S.fallbackFlag = 0;
    } else if (a.cardType == 'R') {
        S.fallbackIndicator = ' ';
        T.cardSource = 'R';
    } else if (longForm && a.cardType == 'B') {
        S.fallbackIndicator = ' ';
        T.cardSource = 'B';
    } else if (a.cardType == 'M') {
        S.fallbackIndicator = ' ';
        T.cardSource = 'S';
        std::memset(S.txData, ' ', sizeof S.txData);
        S.txDataLength = CREDIT_NONCHIP_SIZE;
    } else {
        S.fallbackIndicator = ' ';
        T.cardSource = 'C';
        if (a.chipLength < 1) {
            CardErrorReport(-202);
            CARD_ReleaseLoop();
            return CREDIT_FAILED;
        }
    }
    return FinishWithCard(longForm);
}

// Key-in step: returns at once, or runs one entry to its end.
int KeyInStep() {
    Credit_State& S = g_Credit;
    if (S.keyInStage.load() == -1) return KEYIN_IDLE;
    char title[64];
    if (S.keyInStage.load() == 0) {
        int r;
        ToEucKr("카드번호입력", title, sizeof title);
        do {
            NUM_SetMaxLength(16);
            NUM_SetMask(1);
            r = NUM_GetInput(title, g_keyIn);
        } while (r == -2 && !SYS_IsQuit());
        if (r == 0) {
            S.keyInStage = -1;
            return KEYIN_CANCEL;
        }
        if (r < 0) {
            UTIL_Wipe(S.track2, sizeof S.track2);
            UTIL_Wipe(g_keyIn, sizeof g_keyIn);
            S.keyInLength = 0;
            S.keyInStage = -1;
            return KEYIN_FAILED;
        }
        int n = std::min(r, kKeyInDigits);
        std::memset(S.track2, 0, sizeof S.track2);
        std::memcpy(S.track2, g_keyIn, size_t(n));
        UTIL_Wipe(g_keyIn, sizeof g_keyIn);
        S.keyInLength = n;
        S.keyInStage = 1;
        SYS_Sleep(500);
    }
    ToEucKr("유효기간입력(00년/ 00월)", title, sizeof title);
    int r;
    do {
        NUM_SetMaxLength(4);
        NUM_SetMask(1);
        r = NUM_GetInput(title, g_keyIn);
    } while (r == -2 && !SYS_IsQuit());
    S.keyInStage = -1;
    if (r < 0) {
        UTIL_Wipe(S.track2, sizeof S.track2);
        UTIL_Wipe(g_keyIn, sizeof g_keyIn);
        S.keyInLength = 0;
        return KEYIN_FAILED;
    }
    int n = std::min(r, 4);
    int at = S.keyInLength;
    S.track2[at++] = '=';
    std::memcpy(S.track2 + at, g_keyIn, size_t(n));
    at += n;
    S.track2[at] = '\0';
    S.keyInLength = at;
    UTIL_Wipe(g_keyIn, sizeof g_keyIn);
    return KEYIN_DONE;
}

// Keyed-in finish.
int FinishKeyedIn(bool longForm) {
    Credit_State& S = g_Credit;
    UTIL_Wipe(S.cardData, sizeof S.cardData);
    S.fallbackIndicator = ' ';
    g_CardTxn.cardSource = 'K';
    SYS_Trace(1, "Track2 Data by KeyIN");
    CREDIT_CardNumberField(S.track2, S.cardNumberField);
    BuildNonChip();
    LED_Select(4);
    Lines(" <카드번호입력거래> ", k22, k22, k22, "처리 중입니다", k22).Plain();
    return FinishWithCard(longForm);
}

// Module status other than success and progress.
int HandleStatus(uint8_t status, const uint8_t* data, int dlen) {
    Credit_State& S = g_Credit;
    switch (status) {
        case MXS_FALLBACK: {
            Sound_Request(SND_DING);
            S.fallbackCode[0] = dlen > 1 ? data[1] : ' ';
            S.fallbackCode[1] = dlen > 2 ? data[2] : ' ';
            S.fallbackIndicator = char(S.fallbackCode[1]);
            SYS_Trace(1, "FallBack Code ");
            Lines(k22, "FallBack 발생", "카드를 제거해 주세요", k22, k22, k22).Plain();
            CardErrorReport(-4009);
            LED_Select(8);
            S.fallbackFlag = 1;
            CARD_ReleaseLoop();
            return CREDIT_FAILED;
        }
        case MXS_FAILED_FF:
            Sound_Request(SND_DING);
            CardErrorReport(51);
            CARD_ReleaseLoop();
            return CREDIT_FAILED;
        case MXS_FAILED_F2:
            CardErrorReport(51);
            CARD_ReleaseLoop();
            return CREDIT_FAILED;
        case MXS_CANCELLED:
            SendCancelReply();
            CARD_ReleaseLoop();
            return CREDIT_CANCELLED;
        case MXS_REFUSED:
            Sound_Request(SND_DING);
            Lines("신용카드", "카드를 삽입하여", "거래해 주세요", k22, k22, k22).Plain();
            [[fallthrough]];
        default:
            IcRfErrorReply();
            CARD_ReleaseLoop();
            return CREDIT_FAILED;
    }
}

int CancelFromPos() {
    SendCancelReply();
    CARD_ReleaseLoop();
    return CREDIT_CANCELLED;
}

// The first screen of a read that goes to the module.
void FirstScreen(bool longForm, char marker, bool typeE, const char* amountLine) {
    const CREDIT_Request& r = g_Credit.request;
    if (longForm) {
        if (r.contactlessAllowed)
            Lines("  <IC/MS/RF 카드 거래>  ", nullptr, amountLine, nullptr, "IC카드를 넣어주세요",
                  "또는,MS/RF카드를 읽혀주세요").WithCancel();
        else
            Lines("  <IC/MS 카드 거래>  ", nullptr, amountLine, nullptr, "IC카드를 넣어주세요",
                  "또는,MS카드를 읽혀주세요").WithCancel();
    } else if (typeE && marker == 'C') {
        Lines("  <IC카드 거래>  ", nullptr, amountLine, nullptr, "IC카드를 삽입하여 주십시오!").WithCancel();
    } else if (r.cardKind == 'F' || r.cardKind == 'f') {
        Lines("  <IC/MS/RF카드 거래>  ", nullptr, amountLine, nullptr, "IC카드를 넣어주세요",
              "또는, MS/RF카드를 읽혀주세요").WithCancel();
    } else {
        Lines("  <IC카드 거래>  ", nullptr, amountLine, nullptr, "IC카드를 삽입하여 주십시오!").WithCancel();
    }
    Sound_Request(SND_DING);
}

bool AcceptsAnswer(bool longForm, uint8_t cmd) {
    if (!longForm) return cmd == MXC_CREDIT_SHORT;
    return cmd == MXC_CREDIT_RF || cmd == MXC_CREDIT_NO_RF || cmd == MXC_CREDIT_SHORT || cmd == MXC_CREDIT_ALT;
}

// The module frames a read waits for: its answers and, for 0xE3, the event
// frames. Frames of other commands stay in the ring for their own waiter.
const uint8_t kShortReadFrames[] = {MXC_CREDIT_SHORT};
const uint8_t kLongReadFrames[] = {MXC_CREDIT_RF, MXC_CREDIT_NO_RF, MXC_CREDIT_SHORT, MXC_CREDIT_ALT,
                                   MXC_EVENT_A, MXC_EVENT_B};

int RunRead(bool longForm, const uint8_t* data, int len) {
    Credit_State& S = g_Credit;
    CardTxnRecord& T = g_CardTxn;
    WipeReadBuffers(false);
    S.keyInStage = -1;
    SYS_Trace(1, "[APP_VNQ_CreditProcess] ReqMsg");

    // Every read starts without a card source, with events 'N' and a zero
    // reference: its answer depends on this read only.
    T.cardSource = 0;
    T.eventA = T.eventB = 'N';
    T.replyFormat = longForm ? T.subCommand : 0;
    std::memset(T.txnReference, 0, sizeof T.txnReference);

    if (CREDIT_ParseRequest(data, len, longForm, &S.request) != 0) {
        SetCardResultCode(CARD_RC_IC_MS_CREDIT);
        SendErrorReply(CARD_RESULT_ERROR);
        return CREDIT_FAILED;
    }
    const CREDIT_Request& r = S.request;
    T.transactionType[0] = r.transactionType[0];
    T.transactionType[1] = r.transactionType[1];
    std::memcpy(T.txnDateTime, r.dateTime, sizeof T.txnDateTime);
    char amountLine[64];
    CREDIT_AmountLine(r.amount, amountLine, sizeof amountLine);
    char type = r.transactionType[0];
    bool typeE = type == 'E' || type == 'e';
    bool typeC = type == 'C' || type == 'c';
    char marker = S.preReadMarker.load();

    if (longForm) {
        if (typeC) {
            S.preReadMarker = 0;
            UTIL_Wipe(S.cardData, sizeof S.cardData);
        } else if (typeE && marker == 'S') {
            std::memset(S.barcode, 0, sizeof S.barcode);
            S.barcodeLength = 0;
            Lines(nullptr, nullptr, "카드가 리딩되었습니다").WithCancel();
            Sound_Request(SND_DING);
            return HandleSuccess(true);
        }
        std::memset(S.barcode, 0, sizeof S.barcode);
        S.barcodeLength = 0;
        FirstScreen(true, marker, typeE, amountLine);
    } else if (typeE && marker == 'S') {
        T.cardSource = 'S';
        if (r.cardKind == 'F') {
            // Finish from the card swiped in advance, without the module.
            Lines("  <MS카드 거래>  ", nullptr, amountLine, nullptr, "전송중입니다").WithCancel();
            Sound_Request(SND_DING);
            LED_Select(1);
            CREDIT_ModuleAnswer a;
            if (CREDIT_ParseModuleAnswer(S.cardData, CREDIT_CARD_DATA_SIZE, &a) != 0 || a.status != MXS_OK) {
                IcRfErrorReply();
                return CREDIT_FAILED;
            }
            TakeTrack2();
            if (!BuildBlock()) {
                IcRfErrorReply();
                return CREDIT_FAILED;
            }
            BuildNonChip();
            SendCreditAnswer(false);
            S.fallbackFlag = 0;
            return CREDIT_OK;
        }
    } else {
        FirstScreen(false, marker, typeE, amountLine);
    }

    // The read request to the module.
    uint8_t command = 0;
    int reqLen = CREDIT_BuildModuleRequest(r, longForm, g_moduleRequest, &command);
    MX_FlushRing();
    MX_ResetKeys(1);
    MX_PortSend(command, reqLen, g_moduleRequest);

    // Wait for the module's answer, the POS or the customer. The answer is
    // taken the moment it is whole, however it arrives; the POS and the
    // keypad are looked at between waits of at most 20 ms.
    const uint8_t* readFrames = longForm ? kLongReadFrames : kShortReadFrames;
    const int readFrameCount = longForm ? int(sizeof kLongReadFrames) : int(sizeof kShortReadFrames);
    int dlen = 0;
    for (;;) {
        if (SYS_IsQuit()) {
            MX_SetWaiting(0);
            return CREDIT_CANCELLED;
        }
        int len2 = 0;
        if (MX_TakeFrameOf(readFrames, readFrameCount, g_frame, sizeof g_frame, &len2, 20) == 1) {
            uint8_t cmd = g_frame[6];
            dlen = std::min(FrameDataLength(), len2 - int(CRC_FRAME_OVERHEAD));
            if (longForm && (cmd == MXC_EVENT_A || cmd == MXC_EVENT_B)) {
                (cmd == MXC_EVENT_A ? T.eventA : T.eventB) = 'Y';
                WipeFrame();
                continue;
            }
            if (AcceptsAnswer(longForm, cmd) && dlen >= 1) {
                if (FrameData()[0] != MXS_PROGRESS) break;
                WipeFrame();
                Lines("  <IC 신용카드 거래>  ", k22, k22, k22, "처리 중입니다", k22).Plain();
                S.fallbackFlag = 0;
                if (PortIsDataReady()) return CancelFromPos();
                continue;
            }
            WipeFrame();  // an answer without a status is passed over
            continue;
        }
        if (PortIsDataReady()) return CancelFromPos();
        // The cancel button of the first screen asks for key-in.
        if (S.keyInStage.load() == -1 && MSG_GetResult() == MSG_RESULT_STOP)
            S.keyInStage = 0;
        int k = KeyInStep();
        if (k == KEYIN_DONE) {
            MX_SetWaiting(0);
            return FinishKeyedIn(longForm);
        }
        if (k == KEYIN_CANCEL || k == KEYIN_FAILED) {
            SendCancelReply();
            CARD_ReleaseLoop();
            return CREDIT_KEYIN_CANCELLED;
        }
    }
    MX_SetWaiting(0);

    const uint8_t* d = FrameData();
    uint8_t status = d[0];
    if (longForm) {
        Lines(nullptr, k22, k22, k22, "처리 중입니다", k22).Plain();
        const uint8_t off = 'F';
        MX_PortSend(MXC_STATUS, 1, &off);
        if (status != MXS_OK) CREDIT_FillFailureReference(T.txnReference);
    }
    if (status != MXS_OK) {
        uint8_t copy[3] = {status, dlen > 1 ? d[1] : uint8_t(' '), dlen > 2 ? d[2] : uint8_t(' ')};
        WipeFrame();
        return HandleStatus(status, copy, std::min(dlen, 3));
    }
    std::memset(S.cardData, 0, sizeof S.cardData);
    std::memcpy(S.cardData, d, size_t(std::min(dlen, int(CREDIT_CARD_DATA_SIZE))));
    WipeFrame();
    return HandleSuccess(longForm);
}

// Build date "Nov 17 2022 ..." (or already YYYYMMDD) as YYYYMMDD.
void BuildDate(char out[8]) {
    static const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* b = g_Config.buildDate;
    std::memcpy(out, "00000000", 8);
    if (std::strlen(b) >= 11) {
        const char* m = std::strstr(kMonths, std::string(b, 3).c_str());
        if (m && (m - kMonths) % 3 == 0) {
            int month = int(m - kMonths) / 3 + 1;
            std::memcpy(out, b + 7, 4);
            out[4] = char('0' + month / 10);
            out[5] = char('0' + month % 10);
            out[6] = b[4] == ' ' ? '0' : b[4];
            out[7] = b[5];
        }
    }
}

}  // namespace

int CREDIT_Read(uint8_t command, const uint8_t* data, int len) {
    int r = RunRead(command == 0xE3, data, len);
    WipeReadBuffers(true);
    return r;
}

void CREDIT_StartCommand() {
    g_Credit.request.cardKind = 0;
}

void APP_VNQ_CreditProcess() {
    CARD_ShowEmpty();
    MX_SetNotificationsSuspended(1);
    // A card swiped in advance stays for this read: its hold timer must not
    // wipe the card-data store on the UI thread while the read uses it.
    MX_CancelHoldTimer();
    CREDIT_Read(g_CardTxn.commandByte, g_CardTxn.request, g_CardTxn.requestLength);
    g_Credit.preReadMarker = 0;
    MX_SetNotificationsSuspended(0);
    CARD_MsgHide();
    LED_Select(1);
}

void APP_VNQ_CreditProcessE3(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    CardTxnRecord& T = g_CardTxn;
    std::memset(T.request, 0, sizeof T.request);
    n = std::max(0, std::min(n, int(sizeof T.request)));
    if (n > 0 && data) std::memcpy(T.request, data, size_t(n));
    T.requestLength = n;
    T.commandByte = code;
    T.subCommand = subcode;
    CREDIT_Read(code, T.request, n);
    UTIL_Wipe(T.request, sizeof T.request);
    CREDIT_WipeCardData();
}

void APP_VNQ_IcCheck() {
    CardTxnRecord& T = g_CardTxn;
    CARD_ShowEmpty();
    char mark;
    char lines[8][40];
    CREDIT_LayoutCheckText(T.request, T.requestLength, &mark, lines, 8);
    Lines("  <IC 기능 확인 >  ", nullptr, nullptr, nullptr, "IC카드를 삽입하여 주십시오!").Plain();
    Sound_Request(SND_REQICCARD);
    LED_Select(1);
    char date[8];
    BuildDate(date);
    int n = CREDIT_BuildCheckAnswer(T.subCommand, T.resultCode, 'N', 'N', g_Config.productNumber, KEYS_Counter(),
                                    date, T.reply);
    T.replyLength = n;
    CardSendReply();
    CARD_MsgHide();
}

void APP_VNQ_IcCompletion() {
    CardTxnRecord& T = g_CardTxn;
    CARD_ShowEmpty();
    if (T.requestLength < CREDIT_COMPLETION_REQ_MIN) {
        // Not a completion request: no host answer to hand on.
        T.cardSource = 0;
        SetCardResultCode(CARD_RC_IC_MS_CREDIT);
        SendErrorReply(CARD_RESULT_ERROR);
        CARD_MsgHide();
        return;
    }
    LED_Select(2);
    CREDIT_BuildCompletionRequest(T.request, T.requestLength, g_moduleRequest);
    MX_FlushRing();
    MX_ResetKeys(1);
    MX_PortSend(MXC_COMPLETION, CREDIT_COMPLETION_MODULE, g_moduleRequest);
    UTIL_Wipe(g_moduleRequest, sizeof g_moduleRequest);
    Sound_Request(SND_DING);
    int dlen = 0;
    bool got = false;
    while (!SYS_IsQuit()) {
        if (!TakeFrame(1000)) continue;
        uint8_t cmd = g_frame[6];
        int len = FrameDataLength();
        if (cmd == MXC_CARD_GONE || (cmd == 0xE0 && len >= 1 && FrameData()[0] == 0x12)) {
            WipeFrame();
            continue;
        }
        dlen = len;
        got = true;
        break;
    }
    MX_SetWaiting(0);
    if (!got) {
        CARD_MsgHide();
        return;
    }
    if (dlen < 1 || FrameData()[0] != 0x00) {
        WipeFrame();
        IcRfErrorReply();
        CARD_MsgHide();
        return;
    }
    LED_Select(4);
    Lines(" <IC 신용카드 거래> ", k22, " ", " ", k22, "거래가 정상처리 되었습니다").Plain();
    Sound_Request(SND_START);
    uint8_t id[CARD_IDENTITY_LONG];
    BuildDeviceIdentity(id, false);
    T.replyLength = CREDIT_BuildCompletionAnswer(T.request, T.requestLength, FrameData(), dlen, id, T.reply);
    WipeFrame();
    CardSendReply();
    SYS_Sleep(1000);
    CARD_MsgHide();
}

// ---- card notices ----------------------------------------------------------------------

void CREDIT_OnCardNotice(uint8_t command, const uint8_t*, int) {
    char marker;
    uint32_t code;
    switch (command) {
        case MXC_NOTICE_IC: marker = 'C'; code = 0x000B0005; break;
        case MXC_NOTICE_MS: marker = 'S'; code = 0x000B0004; break;
        case MXC_NOTICE_RF: marker = 'R'; code = 0x000B0013; break;
        default: return;
    }
    g_Credit.preReadMarker = marker;
    SetCardResultCode(code);
    uint8_t id[CARD_IDENTITY_LONG];
    BuildDeviceIdentity(id, false);
    uint8_t notice[CREDIT_NOTICE_SIZE];
    CREDIT_BuildNotice(code, id, notice);
    ResetLinkState();
    if (IsTransactionIdle() == 1) SendData(0xE1, CREDIT_NOTICE_SIZE, notice);
}

void CREDIT_StoreCardData(const uint8_t* data, int len) {
    Credit_State& S = g_Credit;
    UTIL_Wipe(S.cardData, sizeof S.cardData);
    len = std::max(0, std::min(len, int(CREDIT_CARD_DATA_SIZE)));
    if (len > 0 && data) std::memcpy(S.cardData, data, size_t(len));
}

void CREDIT_WipeCardData() {
    Credit_State& S = g_Credit;
    S.preReadMarker = 0;
    std::memset(S.barcode, 0, sizeof S.barcode);
    S.barcodeLength = 0;
    UTIL_Wipe(S.cardData, sizeof S.cardData);
}

// ---- presets -----------------------------------------------------------------------------

void CARD_ShowPreset(int preset, const char* title, const char* l1, const char* l2, const char* l3,
                     const char* l4, const char* l5) {
    char done[64], busy[64], again[64];
    switch (preset) {
        case 0x4001:
            MSG_ShowLinesWithCancel(title, l1, l2, l3, l4, l5);
            Sound_Request(SND_DING);
            break;
        case 0x4002:
            ToEucKr("처리가 완료 되었습니다", done, sizeof done);
            CARD_ShowLines(title, k22, l1, l2, k22, done);
            Sound_Request(SND_START);
            break;
        case 0x4003:
            ToEucKr("처리 중입니다", busy, sizeof busy);
            CARD_ShowLines(title, k22, k22, k22, busy, k22);
            break;
        case 0x4004:
            CARD_ShowLines(title, l1, l2, l3, l4, l5);
            Sound_Request(SND_REQICCARD);
            break;
        case 0x4007:
            ToEucKr("다시 거래해 주세요", again, sizeof again);
            CARD_ShowLines(title, k22, l1, k22, again, k22);
            Sound_Request(SND_BANG);
            break;
        default:
            break;
    }
}

void CREDIT_Install() {
    g_Credit.keyInStage = -1;
    g_Credit.fallbackIndicator = ' ';
    g_CardCreditHooks.startCommand = CREDIT_StartCommand;
    g_CardCreditHooks.creditRead = APP_VNQ_CreditProcess;
    g_CardCreditHooks.icCheck = APP_VNQ_IcCheck;
    g_CardCreditHooks.icCompletion = APP_VNQ_IcCompletion;
    g_SerialRecvHooks.crcCreditRead = APP_VNQ_CreditProcessE3;
    g_SerialRecvHooks.wipeCardData = CREDIT_WipeCardData;
    static const MX_CardHandlers handlers = {CREDIT_OnCardNotice, CREDIT_StoreCardData, CREDIT_WipeCardData};
    MX_SetCardHandlers(&handlers);
}
