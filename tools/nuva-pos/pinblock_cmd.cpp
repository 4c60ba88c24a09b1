// `nuva-pos pinblock`: computes a PIN block as the unit does, or opens one
// that a unit sent, with keys given on the command line or taken from a
// unit's settings file. Shares the program's PIN-block code (library
// nuva_pinblock), so what it prints is exactly what the unit computes.
//
//   nuva-pos pinblock FORMAT --pin DIGITS [options]        compute
//   nuva-pos pinblock FORMAT --block HEX [--pin DIGITS] ...  open and check
//
// FORMAT: plain (0xF7 0x00), des (0xF7 0x02), format0 (0xF7 0x01/0x04,
// 0xF8 0x02), seed (0xF7 0x03/0x05).
#include "pinblock_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "card/pin_block.h"
#include "prim_crypto.h"

namespace {

// Prints the option summary to stderr; each caller returns exit status 2 right after it.
void Usage() {
    std::fprintf(stderr,
                 "usage: nuva-pos pinblock plain|des|format0|seed [--pin DIGITS] [--block HEX]\n"
                 "         [--type N] [--pan PAN | --account HEX16] [--wkey HEX]\n"
                 "         [--master TEXT | --conf PROGRAM.CONF]\n"
                 "  --pin     the digits entered (compute; with --block: the PIN expected)\n"
                 "  --block   a PIN block the unit sent: open it and print the PIN\n"
                 "  --type    entry type of a plain block (default 0)\n"
                 "  --pan     card number (account block: 12 digits before the check digit)\n"
                 "  --account the 8-byte account block as the POS sent it (16 hex digits)\n"
                 "  --wkey    the working key as loaded, encrypted under the master key\n"
                 "            (16 hex digits for DES, 32 for SEED)\n"
                 "  --master  the PIN-pad master key (16 characters); default: PINPAD_MASTER_KEY\n"
                 "            of --conf, else of $NUVA_ROOT/kvlpro/ORva/program.conf\n");
}

// Turns an even-length hex string into bytes, two digits per byte, and fails on odd length or on
// any pair strtol cannot read whole. An empty string gives an empty vector and true, so callers
// must check the size themselves.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string b = text.substr(i, 2);
        const long v = std::strtol(b.c_str(), &end, 16);
        // end points past the last character strtol used, so a pair like "G1" leaves text behind
        // and is refused.
        if (!end || *end) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Returns the value of the first line that starts with PINPAD_MASTER_KEY=. A file that cannot be
// opened reads as having no lines, so the result is false.
bool ReadMasterFromConf(const std::string& path, std::string& value) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("PINPAD_MASTER_KEY=", 0) == 0) {
            // 18 is the length of "PINPAD_MASTER_KEY=". Trailing CR and spaces are trimmed so that
            // a file saved with CRLF line ends still gives the bare key.
            value = line.substr(18);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return true;
        }
    }
    return false;
}

// Upper-case hex, two characters per byte, with no separators, e.g. {0x0A, 0xFF} gives "0AFF".
std::string ToHex(const uint8_t* b, size_t n) {
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
    }
    return s;
}

}  // namespace

// Reads the options, picks compute mode or open mode, then works out the account block (format0
// only) and the keys (not for plain) before calling the shared PIN-block routines. Exit status
// follows pinblock_cmd.h: 2 for any usage or input error, 1 for a malformed or mismatched block, 0
// otherwise.
int PinblockMain(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string format = argv[1];
    std::string pin, blockHex, pan, accountHex, wkeyHex, master, conf;
    int type = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so an option given as the last word is a usage error rather
        // than a flag.
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--pin") pin = v;
        else if (a == "--block") blockHex = v;
        else if (a == "--type") type = static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
        else if (a == "--pan") pan = v;
        else if (a == "--account") accountHex = v;
        else if (a == "--wkey") wkeyHex = v;
        else if (a == "--master") master = v;
        else if (a == "--conf") conf = v;
        else {
            Usage();
            return 2;
        }
    }
    if (format != "plain" && format != "des" && format != "format0" && format != "seed") {
        Usage();
        return 2;
    }
    // A --block selects open mode; --pin then becomes the PIN the opened block is compared with,
    // not input to compute.
    const bool check = !blockHex.empty();
    if (!check && pin.empty()) {
        std::fprintf(stderr, "nuva-pos pinblock: --pin or --block is needed\n");
        return 2;
    }

    // Stays all zero for the formats that take no account block.
    uint8_t account[8] = {};
    if (format == "format0") {
        std::vector<uint8_t> acct;
        if (!pan.empty()) {
            // --pan takes precedence over --account when both are given.
            if (PINB_AccountBlockFromPan(pan.c_str(), account) != 0) {
                std::fprintf(stderr, "nuva-pos pinblock: the card number needs at least 13 digits\n");
                return 2;
            }
        } else if (ParseHex(accountHex, acct) && acct.size() == 8) {
            std::memcpy(account, acct.data(), 8);
        } else {
            std::fprintf(stderr, "nuva-pos pinblock: format0 needs --pan or --account (16 hex digits)\n");
            return 2;
        }
    }

    // SEED works on 16-byte keys and blocks, DES on 8; plain uses no key at all.
    const size_t keyLen = format == "seed" ? 16 : 8;
    std::vector<uint8_t> wkey;
    if (format != "plain") {
        // Key source order: --master, then PINPAD_MASTER_KEY in --conf, then in the default
        // settings file under $NUVA_ROOT. With NUVA_ROOT unset, the path starts at /kvlpro.
        if (master.empty()) {
            if (conf.empty()) {
                const char* root = std::getenv("NUVA_ROOT");
                conf = std::string(root ? root : "") + "/kvlpro/ORva/program.conf";
            }
            if (!ReadMasterFromConf(conf, master)) {
                std::fprintf(stderr, "nuva-pos pinblock: no master key (--master, or PINPAD_MASTER_KEY in %s)\n",
                             conf.c_str());
                return 2;
            }
        }
        if (master.size() < keyLen) {
            std::fprintf(stderr, "nuva-pos pinblock: the master key has fewer than %zu characters\n", keyLen);
            return 2;
        }
        // --wkey may be shorter than the key; a missing --wkey parses as zero bytes and, after the
        // resize, becomes a key of keyLen zero bytes.
        if (!ParseHex(wkeyHex, wkey) || wkey.size() > keyLen) {
            std::fprintf(stderr, "nuva-pos pinblock: --wkey takes up to %zu hex bytes\n", keyLen);
            return 2;
        }
        wkey.resize(keyLen, 0);  // the unit zero-fills a shorter key
    }
    const uint8_t* mk = reinterpret_cast<const uint8_t*>(master.data());
    // The count is the length of the --pin text; its digits are checked by the PINB_ routines,
    // which return nonzero when the PIN does not fit.
    const int count = static_cast<int>(pin.size());

    if (!check) {
        uint8_t out[16];
        int rc;
        if (format == "plain") rc = PINB_Plain(static_cast<uint8_t>(type), pin.c_str(), count, out);
        else if (format == "des") rc = PINB_DesBlock(mk, wkey.data(), pin.c_str(), count, out);
        else if (format == "format0") rc = PINB_DesFormat0Block(mk, wkey.data(), pin.c_str(), count, account, out);
        else rc = PINB_SeedBlock(mk, wkey.data(), pin.c_str(), count, out);
        if (rc != 0) {
            std::fprintf(stderr, "nuva-pos pinblock: the PIN does not fit this block (digits only, at most %d)\n",
                         format == "format0" || format == "plain" ? 14 : 16);
            return 2;
        }
        // A SEED block is printed as 32 hex digits, every other format as 16.
        std::printf("%s\n", ToHex(out, keyLen == 16 ? 16 : 8).c_str());
        // The computed block is wiped from the stack once printed.
        PRIM_Wipe(out, sizeof out);
        return 0;
    }

    std::vector<uint8_t> block;
    // The block length must match the format exactly: 16 bytes for SEED, 8 for the others.
    if (!ParseHex(blockHex, block) || block.size() != (format == "seed" ? 16u : 8u)) {
        std::fprintf(stderr, "nuva-pos pinblock: --block takes %d hex digits\n", format == "seed" ? 32 : 16);
        return 2;
    }
    uint8_t clear[16] = {};
    char digits[20] = {};
    int n;
    if (format == "plain") {
        std::memcpy(clear, block.data(), 8);
        // Only these entry types carry two leading length digits; other types are read as a bare
        // PIN field.
        const bool withLength = type == 0 || type == 3 || type == 0xA0 || type == 0xA3;
        uint8_t field[8];
        std::memset(field, 0xFF, 8);
        // Drop the two length digits so that the rest reads as a PIN field.
        for (int i = 0; i < 16; ++i) {
            // With length digits, nibble i of the field comes from nibble i+2 of the block. For
            // example, 04 12 34 FF.. becomes the nibbles 1 2 3 4 F F.. .
            const int src = i + (withLength ? 2 : 0);
            // Positions past the block's 16 nibbles are padded with F.
            const uint8_t v = src < 16 ? ((src % 2 == 0) ? clear[src / 2] >> 4 : clear[src / 2] & 0x0F) : 0x0F;
            // An even i fills the high nibble of the field byte and an odd i fills the low one,
            // keeping the other half.
            field[i / 2] = (i % 2 == 0) ? uint8_t((field[i / 2] & 0x0F) | (v << 4)) : uint8_t((field[i / 2] & 0xF0) | v);
        }
        n = PINB_DigitsFromField(field, digits);
        // The two length digits are read as decimal: 0x04 gives 4, and the block is refused unless
        // the field yielded exactly that many digits.
        if (withLength && n >= 0 && ((clear[0] >> 4) * 10 + (clear[0] & 0x0F)) != n) n = -1;
    } else if (format == "format0") {
        PINB_DesOpen(mk, wkey.data(), block.data(), clear);
        n = PINB_DigitsFromFormat0(clear, account, digits);
    } else if (format == "des") {
        PINB_DesOpen(mk, wkey.data(), block.data(), clear);
        n = PINB_DigitsFromField(clear, digits);
    } else {
        PINB_SeedOpen(mk, wkey.data(), block.data(), clear);
        n = PINB_DigitsFromField(clear, digits);
        // For SEED, only the first 8 clear bytes hold the PIN field; any byte other than FF in the
        // second half rejects the block.
        for (int i = 8; i < 16; ++i)
            if (clear[i] != 0xFF) n = -1;
    }
    // The clear block is printed even when it is malformed, to help tell wrong keys from a wrong
    // account, and then wiped.
    std::printf("clear block %s\n", ToHex(clear, format == "seed" ? 16 : 8).c_str());
    PRIM_Wipe(clear, sizeof clear);
    // A negative n covers every rejection above: an unreadable field, a length mismatch or bad
    // SEED padding.
    if (n < 0) {
        std::printf("not a well-formed %s PIN block (wrong keys or account?)\n", format.c_str());
        return 1;
    }
    std::printf("PIN %s (%d digits)\n", digits, n);
    int rc = 0;
    if (!pin.empty()) {
        // The comparison is exact, so a --pin with extra characters or leading zeros missing
        // counts as a mismatch and gives exit status 1.
        const bool same = pin == digits;
        std::printf("%s\n", same ? "matches --pin" : "does NOT match --pin");
        rc = same ? 0 : 1;
    }
    // The opened digits are wiped once they are printed and compared.
    PRIM_Wipe(digits, sizeof digits);
    return rc;
}
