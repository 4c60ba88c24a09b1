// The unit's file readers: the three configuration files (SYSFIG.TXT,
// CONFIG.TXT, SN.TXT) and the skin's resource file. The input is split at
// the first two 0x00 0xFF pairs into the three configuration files; the
// whole input is the resource file too.
#include <cstring>
#include <string>

#include "config.h"
#include "fuzz_support.h"
#include "ui_resource.h"

namespace {

// The next part of the input up to a 00 FF pair (or the end).
size_t Part(const uint8_t* d, size_t n, size_t from) {
    for (size_t i = from; i + 1 < n; ++i)
        if (d[i] == 0x00 && d[i + 1] == 0xFF) return i;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static const std::string root = Fuzz_Root();
    const char* paths[3] = {CONFIG_SYSFIG_PATH, CONFIG_CONFIG_PATH, CONFIG_SN_PATH};
    size_t from = 0;
    for (const char* p : paths) {
        const size_t end = from <= size ? Part(data, size, from) : size;
        const size_t len = end > from ? end - from : 0;
        Fuzz_WriteUnitFile(p, data + std::min(from, size), len);
        from = end + 2;
    }
    Config_LoadAll();
    FUZZ_CHECK(std::memchr(g_Config.productNumber, 0, sizeof g_Config.productNumber) != nullptr);
    FUZZ_CHECK(std::memchr(g_Config.winSkin, 0, sizeof g_Config.winSkin) != nullptr);
    char value[16] = {};  // left as it is when the key is missing
    Config_ReadValue(CONFIG_CONFIG_PATH, "WINSKIN", value, sizeof value);
    FUZZ_CHECK(std::memchr(value, 0, sizeof value) != nullptr);

    Fuzz_WriteUnitFile("/kvlpro/SKIN/FUZZ.TXT", data, size);
    RES_Clear();
    RES_LoadFile("/kvlpro/SKIN/FUZZ.TXT");
    RES_ForEachKnown(
        [](int screen, int item, void*) {
            const UI_LayoutItem* it = RES_GetItem(screen, item);
            FUZZ_CHECK(it != nullptr);
            FUZZ_CHECK(std::memchr(it->image1, 0, sizeof it->image1) != nullptr);
            FUZZ_CHECK(std::memchr(it->image2, 0, sizeof it->image2) != nullptr);
        },
        nullptr);
    return 0;
}
