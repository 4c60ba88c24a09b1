// Credit-card transaction: the unit's half of a credit payment that it runs
// together with the card module.
//
// The POS asks for a credit read (0xE1 0x21 short answer, 0xE3 0x11 long
// answer, 0xE3 0x13 long answer with the two module-event bytes). The unit
// shows the customer what to do, hands a 40- or 39-byte read request to the
// module (0xEC, 0xE6 or 0xE7), waits for the module's answer while it
// watches the POS line (waiting POS data cancels) and offers key-in on the
// number keypad, turns the track-2 data into the protected card-data block,
// and answers the POS. After a chip transaction the POS sends the host's
// answer back (IC completion, 0xE1 0x31), which goes to the module as 0xED.
// 0xE1 0x2B (IC check) answers at once. Cards presented while no read runs
// arrive as module notices 0xAD/0xAE/0xAF on "MXSerialThread": the unit
// notes a pre-read marker, keeps the card for five seconds (the module
// link's hold timer) and tells an idle POS with an 0xE1 notice.
//
// Everything here runs on "SerialThread", one command at a time, except the
// notice handlers ("MXSerialThread") and the hold timer's wipe (UI thread).
// Owns the card transaction state g_Credit. Every buffer that held card data
// (answer data, track-2 text, chip data, module frames, the answers built
// for the POS) is wiped with UTIL_Wipe (zeros, 0xFF, zeros) after use.
//
// The pure builders and parsers in the CREDIT_ block below take all their
// inputs as arguments; the flows call them and tests check them against
// bytes written out by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum {
    CREDIT_CARD_DATA_SIZE = 557,     // module answer data, status first
    CREDIT_TRACK2_SIZE = 128,        // track-2 text (NUL-terminated)
    CREDIT_TRACK2_FIELD = 37,        // track-2 bytes in the module answer
    CREDIT_CHIP_MAX = 512,           // chip data / transaction data block
    CREDIT_NONCHIP_SIZE = 336,       // the non-chip transaction block
    CREDIT_BARCODE_SIZE = 4096,      // barcode data of the long answer
    CREDIT_TX_REF_SIZE = 24,         // transaction reference of the error reply
    CREDIT_CARDNO_FIELD = 16,        // card-number field of the second check digit
    CREDIT_REQ_SHORT_MIN = 47,       // 0xE1 0x21: sub-command .. reference B
    CREDIT_REQ_LONG_MIN = 49,        // 0xE3: .. the extension length
    CREDIT_MODULE_REQ_SHORT = 40,    // module request of 0xE1 0x21
    CREDIT_MODULE_REQ_LONG = 39,     // module request of 0xE3
    CREDIT_COMPLETION_REQ_MIN = 40,  // 0xE1 0x31 up to the host-answer fields
    CREDIT_COMPLETION_MODULE = 558,  // 0xED request to the module
    CREDIT_COMPLETION_ANSWER = 188,  // completion answer to the POS
    CREDIT_CHECK_ANSWER = 74,        // IC check answer to the POS
    CREDIT_NOTICE_SIZE = 46,         // card event notice: FF CE code + identity block
    CREDIT_ID_SHORT = 40,            // device identity block, short form
    CREDIT_ID_LONG = 42,             // device identity block, long form
};

// Module commands of the credit exchanges.
enum : uint8_t {
    MXC_CREDIT_SHORT = 0xEC,     // read for 0xE1 0x21
    MXC_CREDIT_RF = 0xE6,        // read for 0xE3, contactless allowed
    MXC_CREDIT_NO_RF = 0xE7,     // read for 0xE3, contactless forbidden
    MXC_CREDIT_ALT = 0xEF,       // another answer command the 0xE3 wait accepts
    MXC_EVENT_A = 0xE8,          // event frame A during a 0xE3 wait
    MXC_EVENT_B = 0xE9,          // event frame B during a 0xE3 wait
    MXC_COMPLETION = 0xED,       // IC completion
    MXC_RELEASE = 0x31,          // "is the card gone?"
    MXC_CARD_GONE = 0xB3,        // answer: the card is gone
    MXC_STATUS = 0xC4,           // contactless reading on ("E") / off ("F")
    MXC_NOTICE_RF = 0xAD,        // contactless card read while idle
    MXC_NOTICE_IC = 0xAE,        // chip card inserted while idle
    MXC_NOTICE_MS = 0xAF,        // stripe read while idle (557 card-data bytes)
};

// Statuses of the module's read answer.
enum : uint8_t {
    MXS_OK = 0x00,
    MXS_PROGRESS = 0xA1,     // card being processed
    MXS_CANCELLED = 0xCD,
    MXS_FALLBACK = 0xCF,     // chip fallback, two code bytes follow
    MXS_REFUSED = 0xE8,
    MXS_FAILED_F2 = 0xF2,
    MXS_FAILED_FF = 0xFF,
};

// Results of the credit read.
enum {
    CREDIT_OK = 1,
    CREDIT_FAILED = 0,          // a failure was reported to the POS
    CREDIT_CANCELLED = -2,      // cancelled from the POS or by the module
    CREDIT_KEYIN_CANCELLED = -3,
};

// Results of the key-in step.
enum {
    KEYIN_DONE = -1000,       // a card number and expiry were keyed in
    KEYIN_IDLE = -1001,       // nothing was asked for
    KEYIN_CANCEL = -1002,     // the customer cancelled the card number
    KEYIN_FAILED = -1003,     // entry ended without a number (time-out, POS data)
};

// The fields of a credit request (0xE1 0x21, 0xE3 0x11/0x13), from the
// sub-command byte on. Texts are NUL-terminated copies.
struct CREDIT_Request {
    uint8_t subCommand;
    uint8_t mark;
    char referenceA[9];
    char transactionType[3];
    char cardKind;
    char amount[11];
    char dateTime[15];
    char referenceB[11];
    int extensionLength;       // 0xE3 only
    int contactlessAllowed;    // 1 unless the extension is T1 with byte 54 '0'
};

// Card transaction state (one process-wide instance). The card source, the
// module-event bytes and the transaction reference that the error reply
// carries live in the card transaction record (g_CardTxn) beside it.
struct Credit_State {
    std::atomic<char> preReadMarker;       // 'C', 'S', 'R' after a card notice, else 0
    uint8_t cardData[CREDIT_CARD_DATA_SIZE];  // module answer data (or a 0xAF notice's)
    char track2[CREDIT_TRACK2_SIZE];       // track-2 text, input of the protected block
    uint8_t txData[CREDIT_CHIP_MAX];       // chip data or the non-chip block
    int txDataLength;                      // 0 when empty
    int fallbackFlag;                      // 1 after a chip fallback: the next read is a stripe read
    uint8_t fallbackCode[2];               // code bytes of the last fallback report
    char fallbackIndicator;                // ' ', or the second fallback code byte
    std::atomic<int> keyInStage;           // -1 idle, 0 asked, 1 number taken
    int keyInLength;                       // characters in track2 after key-in
    uint8_t barcode[CREDIT_BARCODE_SIZE];  // never filled: length 0 in every answer
    int barcodeLength;
    char cardNumberField[CREDIT_CARDNO_FIELD];  // input of the second check digit
    CREDIT_Request request;                // the read being run
};

extern Credit_State g_Credit;

// ---- pure builders and parsers ---------------------------------------------

// Parses a credit request of `len` bytes (sub-command first). longForm: the
// 0xE3 layout. 0 on success; -1 when it is too short for its fixed fields,
// the extension length runs past the data, or the amount or the date and
// time are not digits (or not a date).
int CREDIT_ParseRequest(const uint8_t* data, int len, bool longForm, CREDIT_Request* out);

// Builds the module read request into out (40 bytes for 0xE1 0x21, 39 for
// 0xE3) and returns its length; *command gets 0xEC, 0xE6 or 0xE7.
int CREDIT_BuildModuleRequest(const CREDIT_Request& r, bool longForm, uint8_t* out, uint8_t* command);

// "금액%12s원" with the amount's thousands separators (UTF-8, like every
// screen text of this file). out >= 32.
void CREDIT_AmountLine(const char* amount10, char* out, size_t size);

// Day of the year of "YYYYMMDD..." and the four-digit Julian date
// (last digit of the year * 1000 + day of year). -1 / false for a bad date.
int CREDIT_DayOfYear(const char* date);
bool CREDIT_JulianDate(const char* date, char out[4]);

// Check digits of the non-chip block: over reference A, and over the amount
// and the card-number field.
char CREDIT_CheckDigitRef(const char* referenceA8);
char CREDIT_CheckDigitAmount(const char* amount10, const char* cardNumberField16);

// Fills the 16-character card-number field from a track-2 text: the card
// number up to '=' (at most 16 characters), then '0' characters.
void CREDIT_CardNumberField(const char* track2, char out[CREDIT_CARDNO_FIELD]);

// Builds the 336-byte non-chip block into out from the request and the
// fallback indicator; cardNumberField16 feeds the second check digit.
void CREDIT_BuildNonChipBlock(const CREDIT_Request& r, char fallbackIndicator,
                              const char* cardNumberField16, uint8_t out[CREDIT_NONCHIP_SIZE]);

// A module read answer (its data: status first), checked.
struct CREDIT_ModuleAnswer {
    uint8_t status;
    uint8_t cardType;          // 'R', 'B', 'M', anything else chip
    int chipLength;            // from the four digits at offset 41
    uint8_t fallbackCode[2];   // status 0xCF
};
// 0 when the answer is usable. For status 0x00 the track-2 field must hold
// a card number of digits, '=' and a four-digit expiry (-2 otherwise), the
// chip length must be four digits, at most 512 and inside the data (-3).
// -1 when there is no status byte, or 0xCF comes without its two code bytes.
int CREDIT_ParseModuleAnswer(const uint8_t* data, int len, CREDIT_ModuleAnswer* out);

// Answer layouts. idBlock is the device identity block (short form for the
// short answer, long form for the long one). Each returns the answer length,
// or -1 when it does not fit `size`.
int CREDIT_BuildShortAnswer(uint8_t subCommand, const uint8_t* block, int n, const uint8_t* txData,
                            int m, const uint8_t* idBlock, int idLen, uint8_t* out, int size);
int CREDIT_BuildLongAnswer(uint8_t subCommand, const uint8_t* block, int n, const uint8_t* txData,
                           int m, const uint8_t* barcode, int b, char eventA, char eventB,
                           const uint8_t* idBlock, int idLen, uint8_t* out, int size);

// IC completion: the 558-byte module request from the request (len bytes,
// sub-command first; the host-answer fields may be cut short).
int CREDIT_BuildCompletionRequest(const uint8_t* req, int len, uint8_t out[CREDIT_COMPLETION_MODULE]);
// The 188-byte completion answer from the request and the module's answer
// data (status first).
int CREDIT_BuildCompletionAnswer(const uint8_t* req, int len, const uint8_t* answer, int answerLen,
                                 const uint8_t* idShort, uint8_t out[CREDIT_COMPLETION_ANSWER]);

// IC check: the 74-byte answer. serial10: the serial number; counter: the
// card-data encryption counter; buildDate8: YYYYMMDD.
int CREDIT_BuildCheckAnswer(uint8_t subCommand, uint32_t resultCode, char flagA, char flagB,
                            const char* serial10, uint32_t counter, const char* buildDate8,
                            uint8_t out[CREDIT_CHECK_ANSWER]);
// Lays the IC check request's text out into lines of 40 bytes (CR or LF
// starts a new line, at most 32 characters a line, 0x1C or 0x03 ends it).
// Returns the number of lines (at most maxLines). mark gets the one-character
// mark ('<' by default).
int CREDIT_LayoutCheckText(const uint8_t* req, int len, char* mark, char lines[][40], int maxLines);

// Card event notice: FF CE, the code big-endian, the short identity block.
int CREDIT_BuildNotice(uint32_t code, const uint8_t* idShort, uint8_t out[CREDIT_NOTICE_SIZE]);

// The 24-byte transaction reference an error reply carries after a module
// failure in a 0xE3 read.
void CREDIT_FillFailureReference(uint8_t out[CREDIT_TX_REF_SIZE]);

// ---- flows (credit_flow.cpp) ---------------------------------------------------

// The credit read: command byte 0xE1 (sub-command 0x21, short answer) or
// 0xE3 (0x11 / 0x13, long answer), the request data (sub-command first) and
// its length. CREDIT_OK, CREDIT_FAILED after a reported failure,
// CREDIT_CANCELLED, CREDIT_KEYIN_CANCELLED. Runs the screens, the module
// exchange, key-in, the answer and the card-release loop; wipes every
// card-data buffer before it returns.
int CREDIT_Read(uint8_t command, const uint8_t* data, int len);

// 0xE1 entries behind the card command handler (request in g_CardTxn):
void CREDIT_StartCommand();      // common start of every 0xE1 command
void APP_VNQ_CreditProcess();    // 0xE1 0x21, with its screen and lamp steps
void APP_VNQ_IcCheck();          // 0xE1 0x2B
void APP_VNQ_IcCompletion();     // 0xE1 0x31
// 0xE3 0x11 / 0x13 as a POS-link hook (the dispatcher suspends the card
// notices and cancels the hold timer around it).
void APP_VNQ_CreditProcessE3(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// Card notices from "MXSerialThread" and the hold timer's wipe.
void CREDIT_OnCardNotice(uint8_t command, const uint8_t* frame, int len);
void CREDIT_StoreCardData(const uint8_t* data, int len);
// Clears the pre-read marker and the barcode data and wipes the card-data
// store (hold timer expiry, after every 0xE3 read, LRC 0xA0).
void CREDIT_WipeCardData();

// Card screen presets, shared with the prepaid-card flows: 0x4001 (with
// cancel, DING), 0x4002 (done, START), 0x4003 (processing), 0x4004
// (REQICCARD), 0x4007 (try again, BANG); other numbers do nothing. Texts
// are EUC-KR.
void CARD_ShowPreset(int preset, const char* title, const char* l1, const char* l2, const char* l3,
                     const char* l4, const char* l5);

// Card-release loop: 0x31 to the module until it answers 0xB3 (no time
// limit; ends early only when the program stops). Clears the waiting flag.
void CARD_ReleaseLoop();

// Installs the entries above: the 0xE1 credit hooks, the 0xE3 credit hook
// and the card-data wipe of the POS link, the module link's card handlers.
void CREDIT_Install();
