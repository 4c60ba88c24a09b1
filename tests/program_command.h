// How a test starts a program of this build or one of the PC-side tools.
//
// In a cross build for the unit (32-bit ARM, run under user-mode emulation)
// CTest sets NUVA_EMULATOR and NUVA_HOST_BIN_DIR: the tools that stand for
// the POS, the card module and the key host (nuva-pos, nuva-mx, nuva-run,
// nuva-keyhost, ccid-sim) then come from the native build, and the build's
// own programs start through the emulator. In a native build both are unset
// and a command is just the program's path.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace nuvatest {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline bool IsHostTool(const std::string& name) {
    for (const char* t : {"nuva-pos", "nuva-mx", "nuva-run", "nuva-keyhost", "ccid-sim"})
        if (name == t) return true;
    return false;
}

// The file of a program: bin/NAME of this build, or of the native build for a
// PC-side tool in a cross build.
inline std::string ProgramFile(const std::string& name) {
    const std::string host = Env("NUVA_HOST_BIN_DIR");
    if (!host.empty() && IsHostTool(name)) return host + "/" + name;
    const std::string build = Env("NUVA_BUILD_DIR");
    return (build.empty() ? std::string(".") : build) + "/bin/" + name;
}

// The start of the argument vector that runs NAME (argv[0] is the file to
// execute): the emulator first for a program of a cross build.
inline std::vector<std::string> Command(const std::string& name) {
    const std::string file = ProgramFile(name);
    const std::string emulator = Env("NUVA_EMULATOR");
    if (emulator.empty() || (IsHostTool(name) && !Env("NUVA_HOST_BIN_DIR").empty())) return {file};
    return {emulator, file};
}

// Command for an executable given by its path (one of this build's).
inline std::vector<std::string> CommandForFile(const std::string& file) {
    const std::string emulator = Env("NUVA_EMULATOR");
    if (emulator.empty()) return {file};
    return {emulator, file};
}

// A time limit for waiting on a program: longer under the emulator, which
// runs the program several times slower (NUVA_TIME_SCALE, set by CTest).
inline int Patience(int ms) {
    const int scale = std::atoi(Env("NUVA_TIME_SCALE").c_str());
    return scale > 1 ? ms * scale : ms;
}

// gtest's death test style: "threadsafe" starts this test program again,
// which an emulated program cannot do (the system does not know how to run
// it), so under the emulator the child is forked without starting again.
inline const char* DeathTestStyle() { return Env("NUVA_EMULATOR").empty() ? "threadsafe" : "fast"; }

}  // namespace nuvatest
