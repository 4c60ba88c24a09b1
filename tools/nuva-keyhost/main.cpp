// nuva-keyhost: command line of the key-injection host (see keyhost.h).
//
//   nuva-keyhost [-d DIR] init                      make the RSA-2048 key pair (once)
//   nuva-keyhost [-d DIR] pubkey                    print the public key file (PEM)
//   nuva-keyhost [-d DIR] sign [B]                  sign B (64 hex digits; random when absent)
//   nuva-keyhost [-d DIR] answer REQUEST KSN IKEY   open the unit's key request (512 hex
//                                                   digits) and print the 144-digit key answer
//   nuva-keyhost answer REQUEST KSN --bdk BDK       the same with the initial key of KSN under BDK
//   nuva-keyhost ipek BDK KSN                       the initial key of KSN under BDK
//   nuva-keyhost sign-package IN OUT [--root DIR] [--key FILE]
//                                                   sign a program package (the development
//                                                   key of ROOT/keyhost unless --key)
//   nuva-keyhost decrypt (--bdk BDK | --ipek IKEY) BLOCK|-
//                                                   a protected card-data block (text, or - for
//                                                   standard input): prints the track and fields
//
// DIR defaults to $NUVA_KEYHOST_DIR, else $HOME/.nuva-keyhost.
#include "host_root.h"
#include "keyhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

namespace {

// Help text goes to stdout with exit 0 on -h or --help, and to stderr with exit 2 through Usage.
// Its exit-status line matches the values that Usage and Fail return.
const char kHelp[] =
    "usage: nuva-keyhost [-d DIR] COMMAND\n"
    "  init                     make the host's RSA-2048 key pair once; prints the public key\n"
    "                           file the unit gets (keyfile line of nuva-pos)\n"
    "                             nuva-keyhost init\n"
    "  pubkey                   print the public key file (PEM)\n"
    "                             nuva-keyhost pubkey > vnq_pk.pem\n"
    "  sign [B]                 sign B (64 hex digits; random when absent): B=... SIGNATURE=...\n"
    "                             nuva-keyhost sign\n"
    "  answer REQUEST KSN IKEY  open the unit's key request (512 hex digits) and print the\n"
    "                           144-digit key answer for KSN (20 hex) and IKEY (32 hex)\n"
    "                             nuva-keyhost answer 3A5F...(512) FFFF9876543210E00000 0123...(32)\n"
    "  answer REQUEST KSN --bdk BDK   the same with the initial key of KSN under BDK\n"
    "  ipek BDK KSN             the initial key of KSN under BDK (ANSI X9.24-1 triple-DES DUKPT)\n"
    "                             nuva-keyhost ipek 0123456789ABCDEFFEDCBA9876543210 FFFF9876543210E00000\n"
    "  sign-package IN OUT [--root DIR] [--key FILE]\n"
    "                           sign the program package IN (tar.gz) and write OUT with its\n"
    "                           signature; the key is FILE, else the development key that\n"
    "                           nuva-run prepare made in ROOT/keyhost (ROOT: --root, $NUVA_ROOT,\n"
    "                           <build dir>/root)\n"
    "                             nuva-keyhost sign-package NUVA-2900P.tar.gz NUVA-2900P.signed.tar.gz\n"
    "  decrypt (--bdk BDK | --ipek IKEY) BLOCK|-   a protected card-data block (text, or - for\n"
    "                           standard input): prints the track and the block's fields\n"
    "DIR (the host's keys) is -d DIR, else $NUVA_KEYHOST_DIR, else ~/.nuva-keyhost.\n"
    "Exit status: 0, 1 on a failure, 2 on a usage error.\n";

// Returns the usage exit status so that main can end with `return Usage();` in any branch that
// sees bad arguments.
int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

// Prefixes the message with the program name and returns 1, the failure status, so each failed
// step in main is a one-line `return Fail(...)`.
int Fail(const std::string& msg) {
    std::fprintf(stderr, "nuva-keyhost: %s\n", msg.c_str());
    return 1;
}

// Seeds a new CTR-DRBG from the mbed TLS entropy source on every call and draws n bytes. Both
// contexts are freed whether seeding or drawing fails or not.
bool RandomBytes(uint8_t* out, size_t n) {
    mbedtls_entropy_context e;
    mbedtls_ctr_drbg_context d;
    mbedtls_entropy_init(&e);
    mbedtls_ctr_drbg_init(&d);
    // The && short-circuits, so no bytes are drawn from a generator whose seeding failed, and ok
    // stays false.
    bool ok = mbedtls_ctr_drbg_seed(&d, mbedtls_entropy_func, &e, nullptr, 0) == 0 &&
              mbedtls_ctr_drbg_random(&d, out, n) == 0;
    mbedtls_ctr_drbg_free(&d);
    mbedtls_entropy_free(&e);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so args[0] is the first operand, which is normally the command
    // or -d.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is checked before anything else, so "-h" or "--help" in any position prints help and
    // exits 0, even where a value such as B was expected.
    for (const auto& a : args)
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    // sign-package works on the unit's root, not on the host's own keys.
    if (!args.empty() && args[0] == "sign-package") {
        std::string root, key;
        std::vector<std::string> files;
        for (size_t i = 1; i < args.size(); ++i) {
            // An option with no following value fails this test. It then falls to the "--" branch
            // below and gives a usage error.
            if ((args[i] == "--root" || args[i] == "--key") && i + 1 < args.size()) {
                (args[i] == "--root" ? root : key) = args[i + 1];
                ++i;
            }
            else if (args[i].rfind("--", 0) == 0) {
                return Usage();
            } else {
                files.push_back(args[i]);
            }
        }
        // Exactly two plain arguments are required: the input package and the output path.
        if (files.size() != 2) return Usage();
        // Without --key, the key path is formed inside ROOT/keyhost. FindRoot receives the --root
        // value, which may be empty, and the executable's folder.
        if (key.empty()) key = keyhost::PackageKeyPath(nuvatool::FindRoot(root, nuvatool::ExeDir()) + "/keyhost");
        std::string err;
        if (!keyhost::SignPackage(files[0], files[1], key, err)) return Fail(err);
        std::printf("%s\n", files[1].c_str());
        return 0;
    }
    std::string dir;
    // -d is honoured only as the first argument. It and its value are erased so args[0] becomes
    // the command. Otherwise a non-empty NUVA_KEYHOST_DIR is used, then a non-empty HOME.
    if (args.size() >= 2 && args[0] == "-d") {
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (const char* env = std::getenv("NUVA_KEYHOST_DIR"); env && *env) {
        dir = env;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dir = std::string(home) + "/.nuva-keyhost";
    } else {
        return Fail("no folder for the host keys: give -d DIR");
    }
    // This also catches "-d DIR" given with no command after it.
    if (args.empty()) return Usage();
    const std::string& cmd = args[0];
    std::string err;

    if (cmd == "init") {
        // EnsureKeys makes keys only when none exist, so init can be run again safely. On success
        // it prints the public key path for the unit's keyfile line.
        if (!keyhost::EnsureKeys(dir, err)) return Fail(err);
        std::printf("%s\n", keyhost::PublicKeyPath(dir).c_str());
        return 0;
    }
    if (cmd == "pubkey") {
        // pubkey never creates keys. A missing file leads to a hint to run init first.
        std::ifstream in(keyhost::PublicKeyPath(dir));
        if (!in) return Fail("no public key in " + dir + " (run: nuva-keyhost init)");
        std::cout << in.rdbuf();
        return 0;
    }
    if (cmd == "sign") {
        uint8_t b[32], sig[256];
        if (args.size() > 2) return Usage();
        // With B given, FromHex must fill exactly 32 bytes. Without B, RandomBytes fills it. Both
        // failures print the same message, so a DRBG failure also reads as a bad B.
        if (args.size() == 2 ? !keyhost::FromHex(args[1], b, sizeof b) : !RandomBytes(b, sizeof b))
            return Fail("B must be 64 hex digits");
        if (!keyhost::SignB(dir, b, sig, err)) return Fail(err);
        // B is echoed even when it was random, so the signature can be matched to the value it
        // covers.
        std::printf("B=%s\nSIGNATURE=%s\n", keyhost::ToHex(b, sizeof b).c_str(), keyhost::ToHex(sig, sizeof sig).c_str());
        return 0;
    }
    if (cmd == "ipek") {
        // Expects exactly "ipek BDK KSN". For example, BDK 0123456789ABCDEFFEDCBA9876543210 with
        // KSN FFFF9876543210E00000 gives 16 bytes printed as 32 hex digits.
        if (args.size() != 3) return Usage();
        uint8_t bdk[16], ksn[10], ipek[16];
        if (!keyhost::FromHex(args[1], bdk, sizeof bdk)) return Fail("BDK must be 32 hex digits");
        if (!keyhost::FromHex(args[2], ksn, sizeof ksn)) return Fail("KSN must be 20 hex digits");
        keyhost::DeriveInitialKey(bdk, ksn, ipek);
        std::printf("%s\n", keyhost::ToHex(ipek, sizeof ipek).c_str());
        return 0;
    }
    if (cmd == "decrypt") {
        // Expects exactly four items: decrypt, --bdk or --ipek, a key, and the block text or "-".
        if (args.size() != 4 || (args[1] != "--bdk" && args[1] != "--ipek")) return Usage();
        uint8_t key[16];
        // Both options take a 16-byte key, so one hex check serves either one.
        if (!keyhost::FromHex(args[2], key, sizeof key)) return Fail("the key must be 32 hex digits");
        std::string text = args[3];
        if (text == "-") {
            std::ostringstream all;
            all << std::cin.rdbuf();
            text = all.str();
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The parser counts the 0x1C terminator in the block length, so one is appended only when
        // it is missing. A pasted "...\x1C\n" becomes "...\x1C" and is not doubled.
        if (text.empty() || text.back() != '\x1C') text += '\x1C';
        keyhost::CardDataBlock block;
        if (!keyhost::ParseCardDataBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size(), block, err))
            return Fail(err);
        uint8_t ipek[16], ksn[10];
        // The KSN comes from the block itself, so it must be exactly 20 hex digits.
        if (!keyhost::FromHex(block.ksnHex, ksn, sizeof ksn)) return Fail("bad key serial number in the block");
        // --bdk derives the initial key for this block's own KSN. --ipek uses the given key as is,
        // so it must already belong to that KSN.
        if (args[1] == "--bdk")
            keyhost::DeriveInitialKey(key, ksn, ipek);
        else
            std::memcpy(ipek, key, sizeof ipek);
        std::string track;
        if (!keyhost::DecryptCardData(block, ipek, track, err)) return Fail(err);
        std::printf("track=%s\nksn=%s\nkey_index=%s\nsource=%c %s\nmasked=%s\nclear=%s\n", track.c_str(),
                    block.ksnHex.c_str(), block.keyIndex.c_str(), block.cardSource, block.sourceTag.c_str(),
                    block.maskedTrack.c_str(), block.clearPart.c_str());
        return 0;
    }
    if (cmd == "answer") {
        // Accepts either "answer REQUEST KSN IKEY" (four items) or "answer REQUEST KSN --bdk BDK"
        // (five items). Five items without --bdk in the fourth position are a usage error.
        if (args.size() != 4 && !(args.size() == 5 && args[3] == "--bdk")) return Usage();
        uint8_t request[256], ksn[10], ikey[16], r[16], answer[72];
        if (!keyhost::FromHex(args[1], request, sizeof request)) return Fail("REQUEST must be 512 hex digits");
        if (!keyhost::FromHex(args[2], ksn, sizeof ksn)) return Fail("KSN must be 20 hex digits");
        if (args.size() == 5) {
            uint8_t bdk[16];
            if (!keyhost::FromHex(args[4], bdk, sizeof bdk)) return Fail("BDK must be 32 hex digits");
            keyhost::DeriveInitialKey(bdk, ksn, ikey);
        } else if (!keyhost::FromHex(args[3], ikey, sizeof ikey)) {
            return Fail("IKEY must be 32 hex digits");
        }
        // All hex input is checked before the private key is used. OpenRequest then decrypts the
        // request and verifies H before giving R.
        if (!keyhost::OpenRequest(dir, request, r, err)) return Fail(err);
        // Default AnswerFaults are passed, so the answer is never spoiled here. Its 72 bytes print
        // as 144 hex digits.
        keyhost::BuildAnswer(r, ksn, ikey, answer);
        std::printf("%s\n", keyhost::ToHex(answer, sizeof answer).c_str());
        return 0;
    }
    // Any unrecognized command ends as a usage error with status 2.
    return Usage();
}
