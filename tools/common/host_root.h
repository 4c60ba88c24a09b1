// Where a host tool finds the unit it talks to.
//
// Every tool looks for the unit's root folder the same way: --root DIR,
// else $NUVA_ROOT, else <build dir>/root, the root `nuva-run up` uses when
// nothing is said (found from the tool's own place, <build dir>/bin/TOOL).
// The POS line of a running unit is its relayed peer end,
// $ROOT/run/peer-ttymxc3 (the UART, USBTYPE = 0) or $ROOT/run/peer-ttymxc6
// (the USB-serial converter), after the USBTYPE line of CONFIG.TXT.
#pragma once

#include <spawn.h>

#include <string>

namespace nuvatool {

// The folder of the running executable.
std::string ExeDir();

// An absolute path for p (relative paths are taken from the working folder),
// without trailing slashes.
std::string Absolute(const std::string& p);

// The root: explicit when not empty, else $NUVA_ROOT, else <build dir>/root
// for a tool in binDir. `source` says which of the three it was.
std::string FindRoot(const std::string& explicitRoot, const std::string& binDir, std::string* source = nullptr);

// "ttymxc6" when USBTYPE in $ROOT/kvlpro/CONFIG.TXT is not 0, else "ttymxc3"
// (also when there is no CONFIG.TXT yet).
std::string ConfiguredPosLine(const std::string& root);

// Sends one request line to the running program's screen channel
// ($ROOT/run/ui.sock: "shot NAME", "touch press|move|release X Y") and
// returns its answer line ("ok ...", "err ..."; "" when nothing answers).
// On the emulated board the same requests go to QEMU (board_link.h).
std::string AskUnit(const std::string& root, const std::string& request);

// Hands one script line to the running card-module simulator through its
// control pipe ($ROOT/run/nuva-mx.ctl). "" when it took the line, else why not.
std::string SendToModule(const std::string& root, const std::string& line);

// Spawn attributes for a child of a tool that blocks signals for its
// signalfd: the child starts with no blocked signals and default handling of
// SIGTERM, SIGINT, SIGCHLD and SIGPIPE. Initialises attr (destroy it after).
void InitChildSpawnAttr(posix_spawnattr_t* attr);

// Splits "[HOST:]PORT" ("9100", "0.0.0.0:9100", "[::1]:9100"); loopback
// when no host is given.
bool SplitHostPort(const std::string& spec, std::string& host, std::string& port);

}  // namespace nuvatool
