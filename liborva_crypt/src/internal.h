// Internal helpers shared by the units of liborva_crypt-3.0: byte-order loads
// and stores, the one wipe the compiler cannot remove, and a constant-time
// comparison. Nothing here is exported.
#ifndef ORVA_CRYPT_INTERNAL_H
#define ORVA_CRYPT_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace orva {

// Overwrites n bytes at p with zeros through a volatile pointer, so the store
// survives dead-store elimination even when p is about to go out of scope.
void wipe(void *p, std::size_t n) noexcept;

template <typename T>
inline void wipe_object(T &obj) noexcept { wipe(&obj, sizeof obj); }

// 0 when the n bytes at a and b are equal; time does not depend on the data.
int ct_compare(const unsigned char *a, const unsigned char *b, std::size_t n) noexcept;

inline std::uint32_t load_be32(const unsigned char *p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
inline void store_be32(unsigned char *p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline std::uint32_t load_le32(const unsigned char *p) noexcept {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline void store_le32(unsigned char *p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace orva

#endif
