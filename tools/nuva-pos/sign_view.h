// nuva-pos: what the POS sees of a signature. Point frames (STX B1 column
// row ETX LRC) are named as dots or as the clear marker; a signature frame
// (LRC code 0xB2) is opened with the key seed and payload coding of the last
// 0xA1 request this session sent and the signature master key (--sign-key,
// else SIGN_MASTER_KEY of the unit's settings file): the payload is decoded,
// decrypted (single DES, ECB), unpadded, its MD5 digest checked, and the
// signature decompressed with the program's own codec and drawn as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_codec.h"

namespace signview {

// A master key given on the command line (16 hexadecimal characters).
// Returns false when it is not one.
bool SetMasterKey(const std::string& hex);
// Reads SIGN_MASTER_KEY from ROOT/kvlpro/ORva/program.conf unless a key was
// given already. Returns true when a key is known afterwards.
bool LoadMasterKey(const std::string& root);

// Remembers the flags and key seed of a signature request the POS sent.
void NoteSent(const FrameDecoded& d);

// "POINT column=12 row=40" or "POINT clear" for a dot frame.
std::string PointText(const FrameDecoded& d);

// The opened signature of a 0xB2 frame (bytes p, n) as text lines, each
// ending in a newline; "" for any other item.
std::string Describe(const uint8_t* p, size_t n, const FrameDecoded& d);

// The 128 x 64 dot bitmap as 32 lines of 128 characters (two dot rows per
// line: ' ' none, '\'' upper, '.' lower, ':' both) in a frame.
std::string Art(const uint8_t bitmap[1024]);

}  // namespace signview
