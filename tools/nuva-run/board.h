// The emulated board behind `nuva-run up --board`: the armhf program in
// device mode on qemu-system-arm -M virt, booted from the board made by
// scripts/board/make-board.sh (kernel, initramfs tree, USB stick image).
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
#include <vector>

namespace board {

// Files of a running board under ROOT/run.
std::string MarkerPath(const std::string& root);   // present while `up --board` runs
std::string ConsolePath(const std::string& root);  // the guest's console
bool Running(const std::string& root);

// Writes the initramfs ROOT/run/board-initrd.cpio: the root's /kvlpro first,
// then the board's tree (whose files win: the program, the start script).
// false with a message on stderr.
bool PackInitrd(const std::string& boardDir, const std::string& root, const std::string& out);

// The qemu-system-arm argument vector. posPty and mxPty are the program
// sides of the relayed POS and module lines.
std::vector<std::string> QemuArgs(const std::string& boardDir, const std::string& root, const std::string& initrd,
                                  const std::string& posPty, const std::string& mxPty);

// One line to the board's control console ("stop", "stats"). false when the
// board does not listen.
bool Control(const std::string& root, const std::string& line);

// `nuva-run shot FILE.png` on the board: QMP screendump as PNG. 0 or 1.
int Shot(const std::string& root, const std::string& file);

// One touch event at pixel (x, y) of the 480 x 272 screen through the
// tablet: what is "press", "move" or "release". "" or an error text.
std::string Touch(const std::string& root, const std::string& what, int x, int y);

// The tablet's coordinate (0..32767) for a pixel column or row: the middle
// of the pixel under the board's calibration (pixel = size * raw / 32768).
int TabletCoordinate(int pixel, int size);

}  // namespace board
