// Configuration files (see config.h). Owns g_Config and g_nUseModuleRF.
// Loaded once by the entry point on the main thread before any other thread
// runs; stored again by the settings screens (UI thread) and the terminal
// management commands ("SerialThread"). A stored file is written under a
// temporary name and renamed over the old one, so a full disk or a power cut
// never leaves a half-written settings file behind.
#include "config.h"

#include "platform.h"
#include "sys_util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

Config g_Config;
int g_nUseModuleRF = 0;

namespace {

std::atomic<void (*)()> g_portRestart{nullptr};

constexpr int kLineMax = 1024;  // lines of up to 1023 characters
constexpr int kAdPictureTimeDefault = 5;  // seconds an advertisement picture stays up

// Copies src into a field of size bytes, cut to size - 1 characters.
void CopyField(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

// Decimal with an optional sign; trailing characters ignored; clamped to int.
int ParseInt(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Integer key: the file's value (0 when the key is missing) or, when the file
// cannot be opened, dflt.
int ReadInt(const char* path, const char* key, int dflt) {
    char value[kLineMax] = "";
    if (Config_ReadValue(path, key, value, sizeof value) < 0) return dflt;
    return ParseInt(value);
}

// Text key: written only when found (the field keeps its value otherwise).
void ReadText(const char* path, const char* key, char* field, size_t size) {
    Config_ReadValue(path, key, field, static_cast<int>(size));
}

int Clamp10(int v) { return (v > 10 || v < 0) ? 10 : v; }

void DeriveReaders() {
    g_Config.icReader = std::memchr(g_Config.devReader, 'I', ::strnlen(g_Config.devReader, 5)) ? 1 : 0;
    g_Config.rfReader = std::memchr(g_Config.devReader, 'R', ::strnlen(g_Config.devReader, 5)) ? 1 : 0;
}

void RebuildCommData() {
    std::snprintf(g_Config.commData, sizeof g_Config.commData, "%s %dbps", g_Config.usbType == 0 ? "SERIAL" : "U2S",
                  Config_LineSpeed(g_Config.commSpeed));
}

void ReadKernelRelease() {
    SYS_FilePtr f(SYS_FileOpenRead("/proc/version"));
    if (!f) return;
    char line[kLineMax] = "";
    if (SYS_FileReadLine(f.get(), line, sizeof line) < 0) return;
    // Third blank-separated word: "Linux version <release> ...".
    char* save = nullptr;
    char* word = strtok_r(line, " \t", &save);
    for (int i = 0; word && i < 2; ++i) word = strtok_r(nullptr, " \t", &save);
    if (!word) return;
    std::printf("Kernel Version = %s\n", word);
    CopyField(g_Config.kernelVersion, sizeof g_Config.kernelVersion, word);
    std::printf("Kernel Version1 = %s\n", g_Config.kernelVersion);
}

// Writes the lines of one file; false when a write fails.
bool WriteLines(SYS_File* f, const char* path) {
    char line[kLineMax];
    auto putInt = [&](const char* key, int v) {
        std::snprintf(line, sizeof line, "%s = %d", key, v);
        return SYS_FileWriteLine(f, line) == 0;
    };
    // A text field is read up to its own size, even if a caller left it
    // without a terminator.
    auto putText = [&](const char* key, const auto& v) {
        std::snprintf(line, sizeof line, "%s = %.*s", key, static_cast<int>(::strnlen(v, sizeof v)), v);
        return SYS_FileWriteLine(f, line) == 0;
    };
    const Config& c = g_Config;
    if (std::strcmp(path, CONFIG_SYSFIG_PATH) == 0)
        return putInt("SOUNDVOLUME", c.soundVolume) && putInt("LCDBRIGHT", c.lcdBright);
    if (std::strcmp(path, CONFIG_SN_PATH) == 0) return putText("PRODUCTNUMBER", c.productNumber);
    return putInt("USBTYPE", c.usbType) && putInt("COMMSPEED", c.commSpeed) && putText("WINSKIN", c.winSkin) &&
           putText("SHOPNAME", c.shopName) && putInt("SIGNCOMPRESS", c.signCompress) &&
           putInt("CARDWAIT", c.cardWait) && putInt("SIGNWAIT", c.signWait) && putInt("ADWAIT", c.adWait) &&
           putText("ADPATH", c.adPath) && putInt("ADMUTE", c.adMute) && putInt("ADTYPE", c.adType) &&
           putText("DEVREADER", c.devReader) && putInt("NUMTYPE", c.numType) && putText("COMMDATA", c.commData) &&
           putInt("LOTATION", c.lotation) && putInt("USERF", c.useRF) && putInt("USEHIPASS", c.useHipass) &&
           putInt("LOGOTYPE", c.logoType) &&
           // Our own key, kept only when set away from its default, so a
           // factory file keeps its known layout.
           (c.adPictureTime == kAdPictureTimeDefault || putInt("ADPICTIME", c.adPictureTime)) &&
           (c.crcCheck == 0 || putInt("CRCCHECK", c.crcCheck));
}

}  // namespace

int Config_LineSpeed(int index) {
    static const int kSpeeds[5] = {9600, 19200, 38400, 57600, 115200};
    return index >= 0 && index < 5 ? kSpeeds[index] : 0;
}

int Config_ReadValue(const char* path, const char* key, char* value, int value_size) {
    if (!path || !key) return -1;
    SYS_FilePtr f(SYS_FileOpenRead(path));
    if (!f) return -1;
    const size_t keyLen = std::strlen(key);
    char line[kLineMax];
    int len;
    // An empty line ends the search as the end of the file would.
    while ((len = SYS_FileReadLine(f.get(), line, sizeof line)) > 0) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#') continue;
        if (keyLen == 0 || ::strncasecmp(p, key, keyLen) != 0) continue;
        const char* eq = std::strchr(p + keyLen, '=');
        const char* v = eq ? eq + 1 : p + std::strlen(p);
        while (*v == ' ' || *v == '\t' || *v == '=') ++v;
        if (value && value_size > 0) CopyField(value, static_cast<size_t>(value_size), v);
        return 0;
    }
    return 0;
}

int Config_LoadAll() {
    std::memset(&g_Config, 0, sizeof g_Config);
    Config& c = g_Config;

    c.lcdBright = Clamp10(ReadInt(CONFIG_SYSFIG_PATH, "LCDBRIGHT", 5));
    c.soundVolume = Clamp10(ReadInt(CONFIG_SYSFIG_PATH, "SOUNDVOLUME", 5));

    const char* cfg = CONFIG_CONFIG_PATH;
    ReadText(cfg, "WINSKIN", c.winSkin, sizeof c.winSkin);
    c.commSpeed = ReadInt(cfg, "COMMSPEED", 2);
    c.usbType = ReadInt(cfg, "USBTYPE", 1);
    ReadText(cfg, "SHOPNAME", c.shopName, sizeof c.shopName);
    c.signCompress = ReadInt(cfg, "SIGNCOMPRESS", 1);
    c.signCompress = 1;  // always compressed, whatever the file holds
    c.cardWait = ReadInt(cfg, "CARDWAIT", 0);
    c.signWait = ReadInt(cfg, "SIGNWAIT", 0);
    c.adWait = ReadInt(cfg, "ADWAIT", 0);
    ReadText(cfg, "ADPATH", c.adPath, sizeof c.adPath);
    c.adMute = ReadInt(cfg, "ADMUTE", 0);
    c.adType = ReadInt(cfg, "ADTYPE", 0);
    // How long an advertisement picture stays up: long enough to read it.
    c.adPictureTime = ReadInt(cfg, "ADPICTIME", kAdPictureTimeDefault);
    if (c.adPictureTime < 1 || c.adPictureTime > 60) c.adPictureTime = kAdPictureTimeDefault;
    c.numType = ReadInt(cfg, "NUMTYPE", 1);
    c.lotation = ReadInt(cfg, "LOTATION", 0);
    c.useRF = ReadInt(cfg, "USERF", 0);
    c.useHipass = ReadInt(cfg, "USEHIPASS", 0);
    c.logoType = ReadInt(cfg, "LOGOTYPE", 0);
    // Our own key: registers in the field send frames with a wrong or
    // byte-swapped CRC, so the factory value carries them out.
    c.crcCheck = ReadInt(cfg, "CRCCHECK", 0) == 1 ? 1 : 0;
    ReadText(cfg, "DEVREADER", c.devReader, sizeof c.devReader);
    DeriveReaders();

    if (Config_ReadValue(cfg, "PRODUCTNUMBER", c.productNumber, sizeof c.productNumber) < 0) {
        // First start or lost file: recreate CONFIG.TXT, keep the serial number.
        c.usbType = 0;
        c.adType = 0;
        CopyField(c.shopName, sizeof c.shopName, "VNQ");
        CopyField(c.devReader, sizeof c.devReader, "IR");
        c.adMute = 1;
        c.numType = 1;
        DeriveReaders();
        ReadText(CONFIG_SN_PATH, "PRODUCTNUMBER", c.productNumber, sizeof c.productNumber);
        // Each store replaces its file by rename: the old file stays until
        // the new one is whole.
        Config_StoreFile(CONFIG_SN_PATH);
        Config_StoreFile(cfg);
    } else {
        ReadText(CONFIG_SN_PATH, "PRODUCTNUMBER", c.productNumber, sizeof c.productNumber);
    }

    ReadText(cfg, "COMMDATA", c.commData, sizeof c.commData);

    CopyField(c.model, sizeof c.model, "#####XR-K31T");
    ReadKernelRelease();
    CopyField(c.version, sizeof c.version, "221117,E103,E52001");
    std::snprintf(c.buildDate, sizeof c.buildDate, "%s %s", "Nov 17 2022", "17:58:59");

    RebuildCommData();
    return 0;
}

int Config_StoreFile(const char* path) {
    if (!path) return -1;
    const bool sysfig = std::strcmp(path, CONFIG_SYSFIG_PATH) == 0;
    const bool config = std::strcmp(path, CONFIG_CONFIG_PATH) == 0;
    const bool sn = std::strcmp(path, CONFIG_SN_PATH) == 0;
    if (!sysfig && !config && !sn) {
        std::printf("Config File Open Error, (%s)\n", path);
        return -1;
    }
    // The line description always follows the line type and speed.
    if (config) RebuildCommData();

    std::string tmp = std::string(path) + ".new";
    PLAT_RemoveFile(tmp);
    SYS_File* f = SYS_FileOpenAppend(tmp.c_str());
    if (!f) {
        std::printf("Config File Open Error, (%s)\n", path);
        return -1;
    }
    bool ok = WriteLines(f, path);
    ok = (SYS_FileClose(f) == 0) && ok;
    if (!ok || PLAT_Rename(tmp, path) != 0) {
        PLAT_RemoveFile(tmp);
        std::printf("Config File Open Error, (%s)\n", path);
        return -1;
    }
    SYS_SyncFolder(path);

    if (!sn) {
        void (*restart)() = g_portRestart.load();
        if (restart) restart();
    }
    return 0;
}

void Config_ResetSettings() {
    PLAT_CopyFile("/kvlpro/pointercal", "/etc/.");
    g_Config.commSpeed = 4;
    g_Config.usbType = 1;
    g_Config.cardWait = 1;
    g_Config.signCompress = 0;
    g_Config.signWait = 0;
    g_Config.adWait = 0;
    g_Config.logoType = 0;
    Config_StoreFile(CONFIG_CONFIG_PATH);
}

void Config_SetPortRestartHook(void (*restartIfOpen)()) { g_portRestart.store(restartIfOpen); }
