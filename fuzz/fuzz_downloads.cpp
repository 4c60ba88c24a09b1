// Checks of downloaded files before the unit takes them: the logo's BMP
// header (LogoDown_CheckFile) and every member of a program package
// (UPDATE_CheckArchive). The first byte picks the check; the rest is the file.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "secrets.h"
#include "settings/logo_download.h"
#include "update/update_install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    static const std::string root = Fuzz_Root();
    // The member checks behind the signature: a lab unit's setting lets
    // unsigned archives through to them.
    static const bool lab = [] {
        const uint8_t conf[] = "PACKAGE_ALLOW_UNSIGNED=1\n";
        const std::string path = Fuzz_WriteUnitFile("/kvlpro/ORva/program.conf", conf, sizeof conf - 1);
        ::chmod(path.c_str(), 0600);
        return Secrets_LoadFile(path.c_str()) == SECRETS_OK;
    }();
    (void)lab;
    if (data[0] & 1) {
        const std::string host = Fuzz_WriteUnitFile("/tmp/logo.bmp", data + 1, size - 1);
        char message[256];
        int w = 0, h = 0, bits = 0;
        const int rc = LogoDown_CheckFile(host.c_str(), message, sizeof message, &w, &h, &bits);
        FUZZ_CHECK(std::memchr(message, 0, sizeof message) != nullptr);
        if (rc == 0) FUZZ_CHECK(w == 480 && h == 272 && bits == 24 && size - 1 >= 480u * 272u * 3u);
    } else {
        Fuzz_WriteUnitFile("/kvlpro/DOWN/fuzz.tar.gz", data + 1, size - 1);
        UPDATE_CheckArchive("/kvlpro/DOWN/fuzz.tar.gz");
    }
    return 0;
}
