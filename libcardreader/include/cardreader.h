/*
 * libcardreader: a serial smart-card reader driven from plain C calls.
 *
 * Layers, bottom to top:
 *   PP_       the serial port (termios, raw mode, two stop bits, time-outs)
 *   VP_       maps port results to 16-bit transport codes
 *   TL_       block protocol (NAD, PCB, LEN, data, LRC)
 *   TLSeCCID_ serial CCID framing (SYNC, ACK/NAK, CCID message, LRC)
 *   VTB_      LRC helpers
 *   PreLCCID_ CCID message builders and the answer integrity check
 *   TLCCIDGeneric_ dispatch of a built request to its transport
 *   card API  reader, card, PIN entry, display and SAM slot commands
 *
 * One reader per process; all state is process-wide and unlocked, so one
 * thread at a time may use the library. Every buffer passed in belongs to the
 * caller and is only borrowed for the call; the library allocates nothing.
 *
 * Result conventions:
 *   PP_ functions: 1 success / 0 failure, except PP_Receive (0 success,
 *     1 end of file, 2 time-out). The pass-through functions of VP_ and TL_
 *     (Close, Set/GetTimeOut, Set/GetCommState, RI events) return the PP_
 *     result unchanged.
 *   VP_Open/Send/Receive, TL_SendReceive, TL_Reset, TLSeCCID_SendReceive,
 *     TLCCIDGeneric_SendReceive: 0 or a transport code TL_ERR_*.
 *   Card API: 0 or an 8-bit code CR_*. Builders: 0 or a builder code CCID_*.
 */
#ifndef CARDREADER_H
#define CARDREADER_H

#include <stdint.h>

#if defined(__GNUC__)
#define CR_EXPORT __attribute__((visibility("default")))
#else
#define CR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 16-bit transport codes -------------------------------------------- */
#define TL_OK 0x0000
#define TL_ERR_TIMEOUT 0x0F01      /* no byte within the time-out */
#define TL_ERR_SYNC 0x0F02         /* unexpected first byte, sequence error */
#define TL_ERR_PROTOCOL 0x0F03     /* bad frame, retries used up, resync refused */
#define TL_ERR_NAK 0x0F04          /* the reader answered NAK or an R-block */
#define TL_ERR_LRC 0x0F05          /* LRC mismatch */
#define TL_ERR_PORT_NUMBER 0x0F08  /* port number above 16 */
#define TL_ERR_WRITE 0x0F0D        /* write to the port failed */
#define TL_ERR_EOF 0x0F0E          /* the port returned end of file */
#define TL_ERR_OPEN 0x0F10         /* the port could not be opened/configured */

/* ---- 8-bit card API codes ---------------------------------------------- */
#define CR_OK 0
#define CR_BAD_ARGUMENT 1
#define CR_BUILD_FAILED 2
#define CR_TRANSPORT 3
#define CR_TIMEOUT 4
#define CR_INTEGRITY 5
#define CR_UNEXPECTED_TYPE 6
#define CR_TOO_LARGE 7
#define CR_PARAM_LENGTH 8
#define CR_OPEN_FAILED 9
#define CR_CLOSE_FAILED 10
#define CR_SET_TIMEOUT_FAILED 11
#define CR_MODE_FAILED 12
#define CR_INIT_FAILED 13
#define CR_UNKNOWN_PROTOCOL 14
#define CR_ATR_FAILED 15
#define CR_CONNECTION_UNSUPPORTED 16
#define CR_NOT_CONNECTED 19
#define CR_PPS_SHORT 22
#define CR_PPS_PCK 23
#define CR_PPS_PPSS 24
#define CR_PPS_PROTOCOL 25
#define CR_PPS_PPS0 26
#define CR_PPS_UNREQUESTED_PPS1 27
#define CR_PPS_PPS1 28
#define CR_DISPLAY_FAILED 29

/* ---- builder and answer check codes ------------------------------------ */
#define CCID_OK 0
#define CCID_BAD_ARGUMENT 225
#define CCID_ANSWER_SHORT 226
#define CCID_ANSWER_SEQUENCE 227
#define CCID_ANSWER_SLOT 228
#define CCID_ANSWER_LENGTH 229
#define CCID_ANSWER_FAILED 230
#define CCID_CONNECTION_UNSUPPORTED 231
#define CCID_NOT_BUILT 232

/* Connection types of a request descriptor / the library. */
#define CR_CONNECTION_NONE 0
#define CR_CONNECTION_SERIAL_CCID 1
#define CR_CONNECTION_OTHER 2

/* Sizes of the process-wide buffers. */
#define CCID_HEADER_SIZE 10
#define CCID_MAX_DATA 270          /* data of an outgoing XfrBlock/Escape/Secure */
#define CCID_RESPONSE_CAPACITY 268 /* incoming CCID message, header included */
#define TL_FRAME_SIZE 291          /* serial frame buffers of both framings */

/* Request descriptor: filled by the PreLCCID_ builders (which point it at the
 * library's command and response buffers), sent by TLCCIDGeneric_SendReceive
 * or TLSeCCID_SendReceive. pusResponseLength holds the response capacity on
 * the way in and the received message length on the way out. */
typedef struct {
    uint8_t ucConnectionType;
    uint8_t* pucCommand;
    uint16_t usCommandLength;
    uint8_t* pucResponse;
    uint16_t* pusResponseLength;
} CCID_REQUEST;

/* CCID PIN verification / modification data structure, serialised by
 * PreLCCID_PC_to_RDR_Secure (fields of modification only where noted). */
typedef struct {
    uint8_t bPINOperation;       /* 0 verify, 1 modify */
    uint8_t bTimerOut;           /* seconds */
    uint8_t bmFormatString;
    uint8_t bmPINBlockString;
    uint8_t bmPINLengthFormat;
    uint8_t bInsertionOffsetOld; /* modify */
    uint8_t bInsertionOffsetNew; /* modify */
    uint16_t wPINMaxExtraDigit;  /* high byte minimum, low byte maximum digits */
    uint8_t bConfirmPIN;         /* modify */
    uint8_t bEntryValidationCondition;
    uint8_t bNumberMessage;
    uint16_t wLangId;
    uint8_t bMsgIndex1;
    uint8_t bMsgIndex2;          /* modify */
    uint8_t bMsgIndex3;          /* modify */
    uint8_t bTeoPrologue[3];
} CCID_PIN_OPERATION;

/* Frame test of PP_Receive: non-zero when buf[0..len) is a complete frame. */
typedef int (*PP_FrameTest)(const uint8_t* buf, uint16_t len);

/* ---- port layer -------------------------------------------------------- */
/* Port 1..4 opens /dev/ttymxc1..4 (under $NUVA_ROOT in host mode); speed
 * 9600..230400; data bits 5..8; parity 'N', 'O' or 'E'. */
CR_EXPORT int PP_Open(uint32_t speed, uint8_t dataBits, char parity, uint8_t port);
CR_EXPORT int PP_Close(void);
CR_EXPORT int PP_Send(uint16_t count, const uint8_t* bytes);
/* *count: bytes wanted (the buffer's capacity) in, bytes read out. */
CR_EXPORT int PP_Receive(uint16_t* count, uint8_t* buffer, PP_FrameTest test);
CR_EXPORT int PP_SetTimeOut(uint32_t ms);
CR_EXPORT int PP_GetTimeOut(uint32_t* ms);
CR_EXPORT int PP_SetCommState(const void* state);
CR_EXPORT int PP_GetCommState(void* state);
CR_EXPORT int PP_SetRICommEvent(void* event);
CR_EXPORT int PP_ClearRICommEvent(void* event);

/* ---- mapping layer ----------------------------------------------------- */
CR_EXPORT uint16_t VP_Open(uint8_t port, uint32_t speed, uint8_t dataBits, char parity);
CR_EXPORT int VP_Close(void);
CR_EXPORT uint16_t VP_Send(uint16_t count, const uint8_t* bytes);
CR_EXPORT uint16_t VP_Receive(uint16_t* count, uint8_t* buffer, PP_FrameTest test);
CR_EXPORT int VP_SetTimeOut(uint32_t ms);
CR_EXPORT int VP_GetTimeOut(uint32_t* ms);
CR_EXPORT int VP_SetCommState(const void* state);
CR_EXPORT int VP_GetCommState(void* state);
CR_EXPORT int VP_SetRICommEvent(void* event);
CR_EXPORT int VP_ClearRICommEvent(void* event);

/* ---- block protocol ---------------------------------------------------- */
CR_EXPORT uint16_t TL_Open(uint8_t port, uint32_t speed, uint8_t dataBits, char parity);
CR_EXPORT int TL_Close(void);
CR_EXPORT int TL_SetTimeOut(uint32_t ms);
CR_EXPORT int TL_GetTimeOut(uint32_t* ms);
CR_EXPORT int TL_SetCommState(const void* state);
CR_EXPORT int TL_GetCommState(void* state);
CR_EXPORT int TL_SetRICommEvent(void* event);
CR_EXPORT int TL_ClearRICommEvent(void* event);
CR_EXPORT uint16_t TL_GBP_SetNAD(uint8_t nad);
CR_EXPORT uint16_t TL_GBP_GetNAD(uint8_t* nad);
CR_EXPORT uint16_t TL_GBP_SetSeqNumber(uint8_t pcb);
CR_EXPORT uint16_t TL_GBP_GetSeqNumber(uint8_t* pcb);
/* *responseLength: capacity of response in, data length out. Data up to 287
 * bytes (256 and more are marked with bit 0 of the PCB, LEN = length - 256). */
CR_EXPORT uint16_t TL_SendReceive(uint16_t length, const uint8_t* data, uint16_t* responseLength,
                                  uint8_t* response);
CR_EXPORT uint16_t TL_Reset(void);
CR_EXPORT const char* Get_TL_Version(void);

/* ---- serial CCID ------------------------------------------------------- */
CR_EXPORT uint16_t TLSeCCID_SendReceive(CCID_REQUEST* request);
CR_EXPORT uint16_t TLSeCCID_SetCommandEcho(uint8_t echo);
CR_EXPORT uint16_t TLSeCCID_GetCommandEcho(uint8_t* echo);

/* ---- LRC --------------------------------------------------------------- */
CR_EXPORT uint8_t VTB_ComputeLRC(const uint8_t* bytes, uint16_t length);
CR_EXPORT uint16_t VTB_TestLRCs(uint8_t a, uint8_t b);
CR_EXPORT uint8_t VTB_GetLRC(const uint8_t* bytes, uint16_t position);

/* ---- CCID builders and checks ------------------------------------------ */
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_IccPowerOn(CCID_REQUEST* request, uint8_t powerSelect);
/* which: 'c' power off, 'e' slot status */
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_IccPowerOff_GetSlotStatus(char which, CCID_REQUEST* request);
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_GetParameters(CCID_REQUEST* request);
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_SetParameters(CCID_REQUEST* request, uint8_t protocol,
                                                   const uint8_t* structure);
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_XfrBlock(CCID_REQUEST* request, uint16_t length, const uint8_t* data,
                                              uint8_t blockWaitingExtension);
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_Escape(CCID_REQUEST* request, uint16_t length, const uint8_t* data);
CR_EXPORT uint8_t PreLCCID_PC_to_RDR_Secure(CCID_REQUEST* request, uint8_t blockWaitingExtension,
                                            const CCID_PIN_OPERATION* pin, uint16_t apduLength,
                                            const uint8_t* apdu);
/* raw: message type, 4-byte little-endian data length (must be 0), three
 * message-specific bytes; slot and sequence number are the library's. */
CR_EXPORT uint8_t PreLCCID_SetupCommand(CCID_REQUEST* request, const uint8_t raw[8]);
CR_EXPORT uint8_t PreLCCID_RDR_to_PC_CheckIntegrity(const CCID_REQUEST* request, uint8_t* status,
                                                    uint8_t* error, uint16_t* dataLength);
CR_EXPORT uint8_t PreLCCID_SetSlotNb(uint8_t slot);
CR_EXPORT uint8_t PreLCCID_GetSlotNb(void);
CR_EXPORT uint8_t PreLCCID_SetSequenceNb(uint8_t sequence);
CR_EXPORT uint8_t PreLCCID_GetSequenceNb(void);
CR_EXPORT uint8_t PreLCCID_InitializeSequenceNb(void);
CR_EXPORT uint16_t TLCCIDGeneric_SendReceive(CCID_REQUEST* request);
CR_EXPORT uint8_t TLCCIDGeneric_SetupCommand(CCID_REQUEST* request, const uint8_t raw[8]);

/* ---- reader ------------------------------------------------------------ */
/* type 1: parameters[0] port, parameters[1] speed code (1..5). */
CR_EXPORT uint8_t OpenReaderComm(uint8_t type, const uint32_t* parameters, uint32_t timeoutMs);
/* speed code 1..5: 9600, 19200, 38400, 57600, 115200 baud */
CR_EXPORT uint8_t OpenAndInit(uint8_t port, uint8_t speedCode, uint32_t timeoutMs, uint8_t slot);
CR_EXPORT uint8_t CloseReaderComm(void);
CR_EXPORT uint8_t Close(void);
CR_EXPORT uint8_t GetFirmwareVersion(char* text, uint16_t* length, uint16_t capacity);
/* mode 0 queries; 1 or 2 sets. *current receives the reader's mode. */
CR_EXPORT uint8_t SetGetReaderMode(uint8_t mode, uint8_t* current);
CR_EXPORT uint8_t SecureMessageSelectList(uint8_t list);
CR_EXPORT uint8_t SecureMessageUpdate(uint8_t line, const char* text);

/* ---- card -------------------------------------------------------------- */
CR_EXPORT uint8_t IccPowerOn(uint8_t powerSelect, uint8_t nad, uint8_t negotiate, uint8_t* atr,
                             uint8_t* atrLength, uint8_t capacity);
CR_EXPORT uint8_t IccPowerOff(void);
CR_EXPORT uint8_t GetStatus(uint8_t* cardPresent, uint8_t* cardPowered);
CR_EXPORT uint8_t ExchangeAPDU(const uint8_t* command, uint16_t length, uint8_t* answer,
                               uint16_t* answerLength, uint16_t capacity);
CR_EXPORT uint8_t ExchangeESCAPE(const uint8_t* command, uint16_t length, uint8_t* answer,
                                 uint16_t* answerLength, uint16_t capacity);
/* type 0x6F (XfrBlock) or 0x6B (Escape) */
CR_EXPORT uint8_t ExchangeDATA(uint8_t type, const uint8_t* command, uint16_t length, uint8_t* answer,
                               uint16_t* answerLength, uint16_t capacity);
/* t0: 5-byte T=0 structure, t1: 7-byte T=1 structure; the chosen one's Fi/Di
 * takes the value the card agreed to. */
CR_EXPORT uint8_t ExchangePPS(uint8_t protocol, uint8_t* t0, uint8_t* t1);
/* protocol 0 or 1 with its 5- or 7-byte structure (capacity >= its size);
 * the reader's answer is copied back into the structure. */
CR_EXPORT uint8_t SetParameters(uint8_t protocol, uint8_t* structure, uint8_t capacity);
CR_EXPORT uint8_t GetParameters(uint8_t* protocol, uint8_t* structure, uint8_t capacity);
/* pinRecord: 10 bytes (verify, byte 0 = 0) or 13 bytes (modify, byte 0 = 1). */
CR_EXPORT uint8_t SecureCommand(const uint8_t* pinRecord, const uint8_t* apdu, uint16_t apduLength,
                                uint8_t* answer, uint16_t* answerLength, uint16_t capacity);

/* ---- SAM sockets ------------------------------------------------------- */
CR_EXPORT uint8_t ICCSetSamIoHandle(int fd);
CR_EXPORT uint8_t ICCSetSamSlotNb(uint8_t slot);
CR_EXPORT uint8_t ICCGetSamSlotNb(void);

#ifdef __cplusplus
}
#endif

#endif /* CARDREADER_H */
