// Firmware update of the RF card-reader module over its boot loader on
// /dev/ttymxc1 ("megabinload"): the start command "@@@8051@@@", the byte "<",
// one 259-byte packet per 256-byte piece of the file (packet number
// big-endian, data padded with zero bytes, sum of the data modulo 256) and the
// end mark FF FF. Every send waits for one answer byte and acts on it; a send
// without answer is repeated, at most ten sends in all.
//
// Called by the start-up installer before the module link opens the same
// port; runs on the caller's thread and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MX_UPDATE_PAYLOAD_SIZE = 256;
constexpr size_t MX_UPDATE_PACKET_SIZE = MX_UPDATE_PAYLOAD_SIZE + 3;

// Sends the firmware file (a unit path) to the module. 1 when the module took
// the whole file, 2 on any failure (the file is left where it is). A failing
// port ends the transfer with 2; it never ends the program.
int MX_Update(const char* path);

// Waits of the transfer: up to answerMs for each answer byte, pauseMs after
// the start command before that wait, at most sends sends of one packet.
struct MX_UpdateTimings {
    int answerMs = 5000;
    int pauseMs = 1000;
    int sends = 10;
};
// MX_Update with other waits (tests).
int MX_UpdateWithTimings(const char* path, const MX_UpdateTimings& timings);

// The 259-byte packet of piece number `number` (size <= 256 data bytes).
void MX_UpdateFillPacket(uint8_t packet[MX_UPDATE_PACKET_SIZE], uint16_t number, const uint8_t* data,
                         size_t size);
