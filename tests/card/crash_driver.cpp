// A small driver of the key-file code for the crash test: sets up an
// injected DUKPT state (init), or settles the files after a crash and then
// builds protected card-data blocks until killed (run), or checks the final
// state (verify). Every block whose advanced state was stored is logged
// (its key serial number, one line, flushed) as the answer that would leave.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card/card_keys.h"
#include "config.h"
#include "kek_store.h"
#include "orva_dukpt_cli.h"
#include "platform.h"
#include "prim_crypto.h"

namespace {

bool PlainLeft() {
    for (const char* p : {KEYS_FUTURE_KEY, KEK_PLAIN_PATH})
        if (::access(PLAT_MapPath(p).c_str(), F_OK) == 0) return true;
    return false;
}

// The state opens (and is closed again).
bool StateOpens() {
    const bool ok = KEK_OpenFile(KEYS_FUTURE_KEY) == 1;
    KEK_DiscardPlain(KEYS_FUTURE_KEY);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    ::setenv("NUVA_ROOT", argv[2], 1);
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "NV12345678");
    const uint8_t secret[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ORVA_DUKPT_Set_Export_Secret(secret, 16);

    if (mode == "init") {
        // Initial key 6AC292FAA1315B4D858AB3A3D7D5933A, KSN FFFF9876543210E00000.
        const uint8_t ikey[16] = {0x6A, 0xC2, 0x92, 0xFA, 0xA1, 0x31, 0x5B, 0x4D,
                                  0x85, 0x8A, 0xB3, 0xA3, 0xD7, 0xD5, 0x93, 0x3A};
        const uint8_t ksn[10] = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x00};
        char fki[KEYS_FKI_SIZE];
        if (KEK_Generate(16, 1) != 1 || ORVA_DUKPT_Load_Initial_Key(ikey, 16, ksn, 10) != 0 ||
            ORVA_DUKPT_Export_Future_Key_Info(fki) != 0 || KEK_WriteFileAtomic(KEYS_FUTURE_KEY, fki, sizeof fki) != 0 ||
            KEK_ProtectFile(KEYS_FUTURE_KEY) != 1)
            return 1;
        KEYS_DnInfoLoad();  // the record is written only once it was loaded
        std::memset(g_KeyDnInfo.bytes, 0, sizeof g_KeyDnInfo.bytes);
        g_KeyDnInfo.bytes[0] = 'Y';
        return KEYS_DnInfoStore() == 0 ? 0 : 1;
    }
    // After a kill: settle the files first, as the program's start does.
    KEYS_RecoverAtStart();
    const bool plainLeft = PlainLeft();
    const bool opens = StateOpens();
    KEYS_DnInfoLoad();
    if (mode == "verify") {
        const int integrity = KEYS_IntegrityCheck();
        std::printf("verify plain=%d opens=%d integrity=%d\n", plainLeft, opens, integrity);
        return !plainLeft && opens && integrity == 1 ? 0 : 1;
    }
    std::printf("start plain=%d opens=%d\n", plainLeft, opens);
    std::fflush(stdout);
    if (plainLeft || !opens || argc < 4) return 1;
    const int log = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) return 1;
    for (;;) {
        char track[KEYS_TRACK_MAX] = "1234567890123456=2512101123456789012";
        const CardDataInput in{track, static_cast<int>(std::strlen(track)), 'S', ' ', nullptr};
        static uint8_t block[KEYS_BLOCK_AREA];
        std::memset(block, 0, sizeof block);
        int n = 0;
        if (KEYS_BuildCardDataBlock(in, block, &n) != 1) return 3;
        // The key serial number sits after "0000", the index, L, the masked
        // track, the source, its tag, T and K.
        const int l = (block[6] - '0') * 10 + (block[7] - '0');
        char line[24];
        std::memcpy(line, block + 8 + l + 3 + 8, 20);
        line[20] = '\n';
        if (::write(log, line, 21) != 21 || ::fsync(log) != 0) return 4;
    }
}
