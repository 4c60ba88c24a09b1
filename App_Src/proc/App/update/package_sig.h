// Signed program packages: the signature trailer and its check.
//
// A package is the gzip-compressed tar archive followed by a trailer of
// PKG_TRAILER_SIZE bytes, so that the 0xE3 download and XMODEM carry it as
// any other file:
//
//   offset  size  content
//   0       8     "NUVASIG1"
//   8       8     length of the archive (the signed bytes before the trailer), big-endian
//   16      1     signature length n (8..PKG_MAX_SIGNATURE)
//   17      n     ECDSA P-256 signature, DER, over the SHA-256 of the archive bytes
//   17+n    ...   zero bytes up to offset 120
//   120     8     "NUVAEND1"
//
// An XMODEM transfer pads the last block with 0x1A; such bytes after the
// trailer are ignored (the end mark never ends with 0x1A). The signing key
// is the vendor's; the unit holds its public key (SubjectPublicKeyInfo, DER)
// in its protected settings.
//
// No process-wide state; shared by the program and the host signing tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t PKG_TRAILER_SIZE = 128;
constexpr size_t PKG_MAX_SIGNATURE = 103;
// At most this many 0x1A bytes after the trailer (one XMODEM block).
constexpr size_t PKG_MAX_PADDING = 1024;

struct PKG_Trailer {
    uint64_t archiveLength = 0;
    uint8_t signature[PKG_MAX_SIGNATURE] = {};
    size_t signatureLength = 0;
};

enum PKG_Form {
    PKG_SIGNED = 0,    // a well-formed trailer; *trailer filled
    PKG_UNSIGNED = 1,  // no trailer: the whole file (padding included) is the archive
    PKG_DAMAGED = -1,  // an end mark with a broken trailer, or the file cannot be read
};

// Looks for the trailer at the end of the open file fd (read with pread).
// For PKG_UNSIGNED, trailer->archiveLength is the file size.
PKG_Form PKG_ReadTrailer(int fd, PKG_Trailer* trailer);

// The trailer bytes for an archive of archiveLength bytes and its signature.
// False when the signature does not fit.
bool PKG_BuildTrailer(uint64_t archiveLength, const uint8_t* signature, size_t length,
                      uint8_t out[PKG_TRAILER_SIZE]);

// SHA-256 of the first length bytes of fd. False on a read error or a short file.
bool PKG_Digest(int fd, uint64_t length, uint8_t digest[32]);

// True when signature is a valid ECDSA P-256 signature of digest under the
// public key (SubjectPublicKeyInfo DER, or its Base64 text).
bool PKG_VerifyDigest(const uint8_t* publicKeyDer, size_t keyLength, const uint8_t digest[32], const uint8_t* signature,
                      size_t signatureLength);
bool PKG_DecodePublicKey(const std::string& base64, std::string& der);
