// Shared helpers of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A private unit root (NUVA_ROOT) for the targets that read files; made
// once per process, with the folders of /kvlpro.
const std::string& Fuzz_Root();

// Writes bytes to the unit path (under the root); returns the host path.
std::string Fuzz_WriteUnitFile(const char* unitPath, const uint8_t* data, size_t size);

// Aborts with a message when a property the target checks does not hold
// (libFuzzer then keeps the input as a crash).
#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) Fuzz_Fail(#cond, __FILE__, __LINE__);                          \
    } while (0)
[[noreturn]] void Fuzz_Fail(const char* what, const char* file, int line);
