// Serial ports: the raw 8N1 port layer under every serial line of the unit
// (POS line, card-module line, download line) and the POS-port operations
// (the Port... names) through which the whole program talks to the POS.
//
// The POS port object is process-wide and owned here. Its receive side
// belongs to "SerialThread" (serial_recv.cpp), which PortOpen starts and
// PortClose stops; any thread may send through PortSend (the program relies
// on commands being handled one at a time, so writers never overlap).
// In host mode the device path is mapped under NUVA_ROOT, where
// /dev/ttymxcN is a link to a pseudo-terminal held by a peer tool.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Serial port object. No lock: a port is opened and closed by its owner.
struct Serial_Port {
    char name[16];              // unit device path, e.g. "/dev/ttymxc3"
    int speed;                  // bit rate requested at open
    std::atomic<int> open;      // 1 while open
    std::atomic<int> descriptor;  // -1 when closed
    struct termios settings;    // raw settings applied at open
    struct termios saved;       // settings found at open, put back at close
};

// The POS port (port 3 for the UART line, 6 for the USB-serial converter).
extern Serial_Port g_PosPort;

// Port layer. Results and console messages as documented at each function
// in serial.cpp; all messages go to standard output.
int Serial_Open(Serial_Port* port, int number, int speed);
int Serial_Close(Serial_Port* port);
int Serial_Send(Serial_Port* port, const uint8_t* data, int len);
int Serial_Recv(Serial_Port* port, uint8_t* buffer, int size);
int Serial_IsDataReady(Serial_Port* port);

// Waits up to timeoutMs for the port to become readable (poll()). Returns 1
// when readable (or the wait itself fails), 0 on time-out, -1 when closed.
// The receive loop waits here instead of sleeping blindly.
int Serial_WaitDataReady(Serial_Port* port, int timeoutMs);

// POS port.
int PortOpen();
int PortClose();
int PortIsDataReady();
int PortSend(int len, const uint8_t* data);
int PortSendRaw(int len, const uint8_t* data);
int PortRecv(int timeoutMs, uint8_t* buffer, int size);
// Closes and reopens the POS port when it is open (configuration writer).
void PortRestartIfOpen();
// Counts the openings of the POS port (also a reopen in place): what one
// POS said on one opening is not taken as said on another.
uint32_t PortLinkGeneration();
