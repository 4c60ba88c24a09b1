// `nuva-pos tms FILE VERSION`: plays the terminal-management host through the
// POS and sends a program package to the unit with 0xE3 "F" (download start)
// and 0xE3 "G" (4096-byte blocks, CRC-16/XMODEM each), resuming where the
// unit says, with progress on standard error.
#pragma once

#include <string>

struct TmsOptions {
    std::string file;         // the package
    std::string version;      // package version, at most 8 characters ("E104")
    int stopAfter = -1;       // send only this many blocks, then stop (resume tests)
    int badCrcBlock = -1;     // send this block once with a wrong CRC
    int timeoutMs = 15000;    // wait for each answer
    bool quiet = false;       // no progress lines
};

// Parses the words after "tms" (argv[first..]); false on a usage error.
bool ParseTms(int argc, char** argv, int first, TmsOptions& o);

// Runs the download on the open line fd. Exit status: 0 the unit took the
// whole package (or had it already), 1 the unit refused or did not answer.
int RunTms(int fd, const TmsOptions& o);
