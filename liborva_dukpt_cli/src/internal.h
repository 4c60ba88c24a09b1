// Internals shared by the units of liborva_dukpt_cli-3.0 (dukpt_cli,
// auth_proto, settings): the wipe, the constant-time comparison and access to
// the two secret settings. Nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva_dukpt {

// Overwrites key material; the compiler cannot drop it as a dead store.
void Wipe(void* p, size_t n);

// Wipes a buffer when it goes out of scope, on every return path.
class WipeOnExit {
public:
    WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
    ~WipeOnExit() { Wipe(p_, n_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* p_;
    size_t n_;
};

// 0 when equal; the time taken does not depend on where the bytes differ.
int ConstTimeCompare(const uint8_t* a, const uint8_t* b, size_t n);

// The settings: null when not set, else the 16-byte value.
const uint8_t* ExportSecret();
const uint8_t* PreSharedKey();

}  // namespace orva_dukpt
