// A host-mode root for one test program: a fresh temporary folder set as
// NUVA_ROOT before the platform layer reads it, with the files helpers to
// look inside it.
#pragma once

#include <string>

// Creates the root on first call (with kvlpro/, dev/, run/ and the device
// stand-in files dev/kvlio, dev/buzzer, dev/rtc0) and returns its path.
const std::string& TestRoot();

// Whole contents of a real file ("" when missing).
std::string ReadRealFile(const std::string& path);

// Writes a real file (creating it).
void WriteRealFile(const std::string& path, const std::string& data);
