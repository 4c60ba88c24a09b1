// What a POS register sees on the POS line, decoded for people: every item
// (CRC and LRC frames, key frames, control runs, key-file markers, garbage)
// as nuva-pos prints it, as text or as one JSON object, with the signature
// of a 0xB2 frame opened (sign_view.h) and a protected card-data block of a
// credit answer opened when a base derivation key is known. nuva-pos and the
// web view of `nuva-run up --web` both print through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace posview {

using Bytes = std::vector<uint8_t>;

// "02 00 0B" (sep between the bytes).
std::string Hex(const uint8_t* p, size_t n, const char* sep = " ");
std::string JsonEscape(const std::string& s);

// One conversion between EUC-KR (the POS line's text) and UTF-8 (the
// terminal's). Returns false when some character has no counterpart.
bool Convert(const char* to, const char* from, const std::string& in, std::string& out);

// Data as text: fields split at 0x1C as '|', printable ASCII as it is, a
// two-byte EUC-KR character as its UTF-8 form, anything else as '.'.
std::string Fields(const uint8_t* p, size_t n);

// "crc", "lrc", "control", "marker", "key" or "garbage".
const char* KindName(FrameKind k);
// "EOT", "ENQ", "ACK", "NAK" ("?" for another byte).
const char* ControlName(uint8_t b);

// dir is "->" (towards the unit) or "<-" (from it).
// The text of one item: a summary line, the bytes as hex, and for items from
// the unit the opened signature and card data; every line ends in '\n'.
std::string ItemText(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d);
// One JSON object (no newline) with the same facts; ms >= 0 adds the item's
// time as "ms".
std::string ItemJson(const char* dir, const uint8_t* p, size_t n, const FrameDecoded& d, long long ms = -1);
// Remembers what the POS sent that later items need (the key seed of a
// signature request). Call once for every item towards the unit.
void NoteSent(const FrameDecoded& d);
// True when the item carries a check (CRC or LRC) that does not match.
bool CheckFailed(const FrameDecoded& d);

// The base derivation key (32 hex digits) that opens protected card-data
// blocks; false when it is not one. Without it blocks are left closed.
bool SetCardDataBdk(const std::string& hex);
// "card data: ..." lines for the protected card-data block in an answer from
// the unit (0xE1 / 0xE3 credit answers), "" when there is none or no key.
std::string CardDataText(const FrameDecoded& d);

// The decoded form of an item Stream gave; an item cut short (the line went
// quiet in its middle) is garbage. Its data points into item.
FrameDecoded DecodeItem(const Bytes& item);

// Cuts a byte stream into items. Bytes go in as they arrive; complete items
// come out; the start of an item still missing bytes waits for the rest,
// unless the line has been quiet for kStale (then it comes out as it is).
class Stream {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStale{500};

    // Adds bytes and returns the items they complete.
    std::vector<Bytes> Feed(const uint8_t* p, size_t n);
    // Items held back for more bytes, when the line has been quiet long
    // enough (or force).
    std::vector<Bytes> Flush(bool force = false);
    bool HasPartial() const { return !pending_.empty(); }
    Clock::time_point LastByte() const { return last_; }

private:
    std::vector<Bytes> Cut(bool force);
    Bytes pending_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace posview
