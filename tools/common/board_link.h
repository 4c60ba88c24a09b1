// The running emulated board (`nuva-run up --board`) as the host tools reach
// it: its files under ROOT/run, its control console (run/board-ctl.sock,
// lines "stop" and "stats") and QEMU's QMP socket (run/qmp.sock), through
// which the screen is read (screendump) and the touch panel touched
// (input-send-event on the virtio tablet). nuvatool::AskUnit turns the
// screen channel's requests into these on a board, so every tool that takes
// shots or touches works on the board unchanged.
#pragma once

#include <string>

namespace board {

// Files of a running board under ROOT/run.
std::string MarkerPath(const std::string& root);   // present while `up --board` runs
std::string ConsolePath(const std::string& root);  // the guest's console
bool Running(const std::string& root);

// One line to the board's control console ("stop", "stats"). false when the
// board does not listen.
bool Control(const std::string& root, const std::string& line);

// A request of the program's screen channel, answered by QEMU:
//   "shot NAME.png"                  QMP screendump as ROOT/run/NAME.png: "ok PATH"
//   "touch press|move|release X Y"   the tablet at pixel (X, Y): "ok"
// anything else "err ..."; "" when QEMU does not answer.
std::string Ask(const std::string& root, const std::string& request);

// The tablet's coordinate (0..32767) for a pixel column or row: the middle
// of the pixel under the board's calibration (pixel = size * raw / 32768).
int TabletCoordinate(int pixel, int size);

}  // namespace board
