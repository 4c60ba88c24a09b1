// Transaction controller: "MainProcThread" with the main request slot and
// the service-code menu; the card command handler of POS command 0xE1; and
// the reply pieces every card-payment answer ends with (device identity
// block, card result code, error reply, cancel reply, card error reporter).
//
// Owns the card transaction record g_CardTxn, the main request slot and the
// transaction-idle flag. The record is used only by "SerialThread" (one
// command at a time); the slot and the flag are single aligned words.
#pragma once

#include <atomic>
#include <cstdint>

// ---- card result codes (sent big-endian in four bytes) ------------------------
enum : uint32_t {
    CARD_RC_OK = 0x000B0000,           // no error; also a cancelled transaction
    CARD_RC_INTEGRITY = 0x000B8001,    // key-file integrity check failed
    CARD_RC_IC_MS_CREDIT = 0x000B8003, // IC or magnetic-stripe credit processing error
    CARD_RC_FALLBACK = 0x000B8007,     // chip fallback occurred
    CARD_RC_MODULE = 0x000B8008,       // card module error, or IC processing error
    CARD_RC_RF_MS = 0x000B8010,        // contactless or magnetic-stripe processing error
    CARD_RC_RF_CREDIT = 0x000B8011,    // contactless credit processing error
    CARD_RC_TERMINAL_NO = 0x000B8012,  // terminal number error
    CARD_RC_RF_2 = 0x000B8014,         // contactless processing error (second kind)
};

// Result bytes of the error reply.
enum : uint8_t {
    CARD_RESULT_OK = 0x00,
    CARD_RESULT_ERROR = 0xE0,
    CARD_RESULT_CANCELLED = 0xDA,
    CARD_RESULT_F2 = 0xF2,
    CARD_RESULT_F3 = 0xF3,
    CARD_RESULT_OTHER = 0xFF,
};

enum {
    CARD_TXN_BUFFER = 4096,
    CARD_IDENTITY_SHORT = 40,  // key-management and status replies
    CARD_IDENTITY_LONG = 42,   // credit answers and the error reply
    CARD_ERROR_REPLY = 428,    // 433 with the reply format 0x13
    CARD_TXN_REFERENCE = 24,
    MAIN_REQUEST_NONE = -1,
    MAIN_REQUEST_SERVICE_MENU = 164,
};

// Card transaction record (one per process, "SerialThread" only).
struct CardTxnRecord {
    uint8_t request[CARD_TXN_BUFFER];  // the command's data, sub-command first
    int32_t requestLength;
    uint8_t commandByte;               // 0xE1 or 0xE3: every reply goes under it
    uint8_t subCommand;                // echoed as byte 0 of every reply
    uint32_t resultCode;               // CARD_RC_*; CARD_RC_OK at every 0xE1 start
    uint8_t reply[CARD_TXN_BUFFER];    // reply under construction
    int32_t replyLength;
    char transactionType[2];           // from the credit request; cleared per 0xE1
    char cardSource;                   // 'C', 'S', 'R', 'B', 'K' (credit read)
    uint8_t replyFormat;               // 0x11 or 0x13 (0xE3 credit read)
    char integrityFlag;                // 'Y' while the last key-file check failed
    // Filled by the credit read for the error reply:
    uint8_t txnReference[CARD_TXN_REFERENCE];  // transaction reference
    char eventA, eventB;                        // module event bytes ('N' / 'Y')
    char txnDateTime[14];                       // transaction date and time
};

extern CardTxnRecord g_CardTxn;

// ---- MainProcThread and the main request slot --------------------------------

// Creates and starts "MainProcThread" (program start) / stops and destroys it.
int MainProc_Start();
void MainProc_Stop();
// Thread body: waits for a request in the slot (woken by MainProc_PostRequest);
// 164 runs the service-code menu, other values are consumed.
void* MainProcThread(void* thread);
// Stores a request in the main request slot (the settings screen posts 164).
void MainProc_PostRequest(int value);
int MainProc_PeekRequest();

// Runs the service-code menu once (MainProcThread calls it for request 164).
void MainProc_ServiceMenu();
// What a service entry asks for: the first code (in the menu's order) whose
// digits the entry starts with. Codes come from the protected settings; a
// missing code matches nothing.
enum ServiceAction {
    SERVICE_NONE = 0,
    SERVICE_VERSION,
    SERVICE_QUIT,
    SERVICE_SETTINGS,
    SERVICE_FACTORY,
    SERVICE_SN_DOWNLOAD,
    SERVICE_SAM_INIT,
    SERVICE_ERASE,
};
ServiceAction MainProc_ServiceAction(const char* entry);
// Carries out one action of the menu (SERVICE_NONE: back to the idle screen).
void MainProc_RunServiceAction(ServiceAction action);

// 1 once the factory code was entered (nothing reads it further).
int MainProc_FactoryMode();

// Screens of other parts that the service-code menu opens (filled in at
// start; an empty entry does nothing).
struct MainProcHooks {
    void (*openDetailSettings)();        // CFG_DETAIL1_Window
    void (*openSerialNumberDownload)();  // serial-number download screen
};
extern MainProcHooks g_MainProcHooks;

// Transaction-idle flag (1 = no card-module transaction runs).
void SetTransactionIdle(int idle);
int IsTransactionIdle();

// ---- card command handler (POS command 0xE1) ---------------------------------

// Common start (record reset, request copied, code := CARD_RC_OK), then the
// sub-command: 0x11/0x12/0x13/0x51 key management, 0x22 acknowledgement,
// 0x41 module status, 0x21/0x2B/0x31 the credit flow (through
// g_CardCreditHooks), any other: no reply. Signature of a POS-link hook.
void CardCommandHandler(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// 0xE3 0x12: the card error reporter's code 245.
void CardE3ErrorHandler(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// The credit flow's entries behind 0xE1 (filled in by the credit read at
// start; an empty entry leaves its sub-command unanswered). They find the
// request in g_CardTxn.
struct CardCreditHooks {
    void (*startCommand)(); // common start of every 0xE1 command: clear the card-kind flag
    void (*creditRead)();   // 0xE1 0x21
    void (*icCheck)();      // 0xE1 0x2B
    void (*icCompletion)(); // 0xE1 0x31
};
extern CardCreditHooks g_CardCreditHooks;

// ---- reply pieces -------------------------------------------------------------

// Writes the device identity block at `at` (room for 42 bytes): short form
// (40 bytes) or long form (42, ends with "T1"). Returns its length.
int BuildDeviceIdentity(uint8_t* at, bool longForm);

// Builds the error reply (428 bytes, 433 with reply format 0x13; "Select
// Dialog Box" in place of the sub-command byte for sub-command 'S') into the
// record's reply and sends it under the command byte.
void SendErrorReply(uint8_t result);

// The cancel reply: code CARD_RC_OK, error reply with result 0xDA.
void SendCancelReply();

// Short error form: sub-command, 0xE0, result code, short identity block
// (46 bytes).
void SendShortErrorReply();

// Card error reporter: the reply, screen and sound of one error number
// (219, 245, 7, 51, -300, -301, -202, -4009, -5001..-5004, -4010, others).
void CardErrorReport(int error);

// Asks the card module for its status (0xC4, up to 5000 ms) and sets the
// record's result code: CARD_RC_MODULE when the answer's second data byte is
// not '0', CARD_RC_INTEGRITY while the integrity flag is 'Y'. No reply.
void CardModuleStatusQuery();

// The card result code of the last step (prepaid handlers).
uint32_t CardResultCode();
void SetCardResultCode(uint32_t code);

// Sends the record's reply (replyLength bytes) with SendData under the
// command byte, then wipes it.
void CardSendReply();
