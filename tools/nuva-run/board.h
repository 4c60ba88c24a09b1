// The emulated board behind `nuva-run up --board`: the armhf program in
// device mode on qemu-system-arm -M virt, booted from the board made by
// scripts/board/make-board.sh (kernel, initramfs tree, USB stick image).
//
// The root's kvlpro folder is the board's /kvlpro (9p), so what the program
// stores there (keys, settings, an installed update) survives a reboot of
// the board as it survives one of the unit; `up --board` puts the armhf
// program there first (the factory's program).
//
// The serial lines stay the relayed pseudo-terminals of host mode: QEMU
// opens the program side of the POS line as the PL011 UART (/dev/ttyAMA0,
// which the board calls /dev/ttymxc3) and of the module line as a virtio
// console (/dev/hvc1 = /dev/ttymxc1), so run/peer-ttymxcN works unchanged.
// The screen and the touch panel are reached through QEMU's QMP socket
// (run/qmp.sock): screendump for `shot`, input-send-event on the tablet for
// `touch`. The guest's console goes to run/board-console.log; the board's
// control console (run/board-ctl.sock) takes "stop" and "stats".
#pragma once

#include <string>

#include "board_link.h"
#include <vector>

namespace board {

// Writes the initramfs (the board's tree) to out. false with a message on
// stderr.
bool PackInitrd(const std::string& boardDir, const std::string& root, const std::string& out);

// The qemu-system-arm argument vector. posPty and mxPty are the program
// sides of the relayed POS and module lines.
std::vector<std::string> QemuArgs(const std::string& boardDir, const std::string& root, const std::string& initrd,
                                  const std::string& posPty, const std::string& mxPty);

}  // namespace board
