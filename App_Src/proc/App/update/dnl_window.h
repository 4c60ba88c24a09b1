// The download screen "DNL_Window" (layout screen 570): two port buttons, a
// back button and a restart button over one of two backgrounds.
//
// Program mode (from the upgrade menu): a port button starts "PgmDownThread",
// which closes the POS port, receives a program package over XMODEM-CRC on
// the chosen line into /kvlpro/DOWN/NUVA-2900P.tar.gz.bin, renames it to
// NUVA-2900P.tar.gz for the start-up installer and restarts the unit.
// Serial-number mode (from service code 3062): a port button starts
// "SerailDownThread", which asks a host on the line for the unit's serial
// number, stores it as PRODUCTNUMBER in /kvlpro/SN.TXT and restarts the unit.
//
// Built once at start on the main thread; shown from the menus; the buttons
// run on the UI thread, the transfers on their own thread. This file owns the
// download screen state.
#pragma once

#include <atomic>

void DNL_CreateWindow();
void DNL_DestroyWindow();
// Program mode; show = 0 goes back to the previous window.
void DNL_ShowWindow(int show);
// Serial-number mode; show = 0 goes back to the previous window.
void DNL_ShowSerialWindow(int show);

// Received program file and the name the installer takes.
constexpr char DNL_RECEIVED_FILE[] = "/kvlpro/DOWN/NUVA-2900P.tar.gz.bin";
constexpr char DNL_PACKAGE_FILE[] = "/kvlpro/DOWN/NUVA-2900P.tar.gz";

// Line number of a port button: 3 for button 1, 2 for button 2.
int DNL_PortOfButton(int button);

// What port button 1 or 2 does in the current mode: starts "PgmDownThread" or
// "SerailDownThread" on its line (nothing while a transfer runs).
void DNL_StartTransfer(int button);
// 1 while a transfer thread runs.
int DNL_IsBusy();

// The serial-number exchange on an open line (SerailDownThread's steps 2 and
// 3): sends STX A1 ETX LRC, waits up to waitMs for an answer STX A1 text ETX
// LRC and asks again after a bad or missing one. The text must be 1 to
// size - 1 printable characters without blanks or "=" (it becomes a line of
// SN.TXT). 1 with the number in number, 0 when cancelled, -1 when the line
// failed or `requests` requests went unanswered.
int DNL_RequestSerialNumber(int fd, char* number, int size, const std::atomic<int>* cancel, int waitMs = 10000,
                            int requests = 1000000);

// Acknowledgement frame sent after a serial number was stored: STX 0x06 ETX LRC.
constexpr unsigned char DNL_SN_ACK_CODE = 0x06;
