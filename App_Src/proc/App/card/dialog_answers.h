// POS commands that ask the customer something or ask for the unit's
// identity, and the answers they get: device information (LRC 0xD0 ->
// 0xD1) and version information (0xD2 -> 0xD3), the button and list
// selections (0xAB -> 0xBB, 0xAF -> 0xBF), the dialog selection (CRC 0xFD)
// and the flow message (0xCA -> 0xDA). The handlers run on the POS receive
// thread, reached through g_SerialRecvHooks (main.cpp wires them); the
// screens they open (selection, two-button, flowing message) take that
// thread until the customer answers. The answer builders are public so the
// fixed layouts can be checked byte for byte.
#pragma once

#include <cstdint>

enum {
    DEVICE_INFO_SIZE = 181,
    VERSION_INFO_SIZE = 222,
    SELECTION_ANSWER_SIZE = 8,
    DIALOG_ANSWER_SIZE = 27,
};

// Device information: "K31", the serial number (10), "E52001", the software
// version "221117" and eight empty entries 001..008, separated by 0x1C.
void DLG_BuildDeviceInfo(uint8_t out[DEVICE_INFO_SIZE]);
// Version information: the device information and the model, "P0" and the
// twenty flag characters.
void DLG_BuildVersionInfo(uint8_t out[VERSION_INFO_SIZE]);
// 02 00 04 code sub item 03 LRC (code 0xBB or 0xBF).
void DLG_BuildSelectionAnswer(uint8_t out[SELECTION_ANSWER_SIZE], uint8_t code, uint8_t sub, uint8_t item);
// "Select Dialog Box" 1C 00 1C 00 0B 00 00 1C item 1C.
void DLG_BuildDialogAnswer(uint8_t out[DIALOG_ANSWER_SIZE], uint8_t item);

// Handlers (PosCommandHandler form: code, subcode, n data bytes).
void DLG_DeviceInfoCommand(uint8_t code, uint8_t sub, int n, const uint8_t* data);    // 0xD0, 0xD2
void DLG_SelectionCommand(uint8_t code, uint8_t sub, int n, const uint8_t* data);     // 0xAB, 0xAF
void DLG_DialogSelectCommand(uint8_t code, uint8_t sub, int n, const uint8_t* data);  // 0xFD
void DLG_FlowMessageCommand(uint8_t code, uint8_t sub, int n, const uint8_t* data);   // 0xCA

// The flow message request of a 0xCA payload. False when it is malformed.
struct FlowMsg_Request;
bool DLG_ParseFlowMessage(int n, const uint8_t* data, FlowMsg_Request* request);
