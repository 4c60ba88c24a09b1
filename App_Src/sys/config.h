// Configuration files: /kvlpro/SYSFIG.TXT (volume, brightness),
// /kvlpro/CONFIG.TXT (line, skin, advertisement, reader and behaviour
// settings) and /kvlpro/SN.TXT (the product serial number).
//
// The entry point loads all three once into g_Config (Config_LoadAll); screens
// and handlers read and change its fields directly and store a whole file
// again with Config_StoreFile. The record also carries the program's identity
// texts (model, version, build date, kernel release, line description) that
// the device-information replies send. Fields are read on every thread and
// written by the settings screens and the management commands; each is a
// plain word or text as on the unit.
#pragma once

// File names of the unit (mapped by the platform layer).
#define CONFIG_SYSFIG_PATH "/kvlpro/SYSFIG.TXT"
#define CONFIG_CONFIG_PATH "/kvlpro/CONFIG.TXT"
#define CONFIG_SN_PATH "/kvlpro/SN.TXT"

struct Config {
    int soundVolume;          // SOUNDVOLUME (SYSFIG) 0..10; sound level = volume x 10
    int lcdBright;            // LCDBRIGHT (SYSFIG) 0..10; backlight step
    int commSpeed;            // COMMSPEED: 0 = 9600, 1 = 19200, 2 = 38400, 3 = 57600, 4 = 115200 bit/s
    int usbType;              // USBTYPE: 0 = UART /dev/ttymxc3 ("SERIAL"), else /dev/ttymxc6 ("U2S")
    char winSkin[256];        // WINSKIN: resource file handed to the skin loader
    char productNumber[24];   // PRODUCTNUMBER (SN.TXT): serial number; command 0xDA sends 10 characters
    char shopName[64];        // SHOPNAME
    int signCompress;         // SIGNCOMPRESS: always 1 after loading; the settings reset stores 0
    int signWait;             // SIGNWAIT: 1..5 selects the signature screen's finishing idle time
    int cardWait;             // CARDWAIT: stored and written back; the settings reset stores 1
    int adWait;               // ADWAIT: idle-time index before advertisements; 0 = off
    char adPath[256];         // ADPATH: advertisement media folder
    int adMute;               // ADMUTE: 1 = advertisements without sound
    int adType;               // ADTYPE: advertisement kind
    int adPictureTime;        // ADPICTIME: seconds each advertisement picture stays on screen (1..60, default 5)
    char devReader[5];        // DEVREADER: reader letters, "I" = IC reader, "R" = RF reader
    int icReader;             // derived from DEVREADER: 1 when an "I" is in it
    int rfReader;             // derived from DEVREADER: 1 when an "R" is in it
    int numType;              // NUMTYPE: number-pad variant
    char commData[100];       // COMMDATA: rebuilt after loading, e.g. "SERIAL 38400bps"
    int lotation;             // LOTATION: non-zero = screen upside down
    int useRF;                // USERF: 1 = the module's contactless reader is in use
    int useHipass;            // USEHIPASS: Hi-Pass support on
    int logoType;             // LOGOTYPE: idle-screen logo choice
    int crcCheck;             // CRCCHECK: 1 = a POS frame whose CRC does not match is refused (status 0x9C);
                              // 0 (factory) = carried out, with a console line
    char model[13];           // "#####XR-K31T"
    char kernelVersion[21];   // third word of /proc/version, at most 20 characters
    char version[32];         // "221117,E103,E52001"
    char buildDate[32];       // "Nov 17 2022 17:58:59"
};

// The configuration record (one per process).
extern Config g_Config;

// The process-wide module-reader flag: a copy of USERF made by the entry
// point after loading; the command dispatchers and the idle screen consult
// it (1 = switch the module's contactless reading on again after a
// transaction).
extern int g_nUseModuleRF;

// Bit rate of a line speed index 0..4; 0 for any other index (the POS port
// open then fails, as 0 is not a speed the port accepts).
int Config_LineSpeed(int index);

// Loads the three files into g_Config (defaults, clamps, first-start
// recreation of CONFIG.TXT and SN.TXT, identity texts). Returns 0.
int Config_LoadAll();

// Reads the value of key from the file at path into value (value_size bytes,
// cut to value_size - 1 characters). Returns 0 when the file opened (value is
// written only when the key was found) and -1 when it cannot be opened.
int Config_ReadValue(const char* path, const char* key, char* value, int value_size);

// Stores SYSFIG.TXT, CONFIG.TXT or SN.TXT (by its path) from g_Config. Returns
// 0, or -1 with "Config File Open Error, (%s)\n" when it cannot be written
// (the previous file then stays as it was). After SYSFIG.TXT or CONFIG.TXT
// the POS port is restarted through the registered hook.
int Config_StoreFile(const char* path);

// Settings reset: copies /kvlpro/pointercal to /etc/, sets line speed 4, line
// type 1, card wait 1, signature compression 0, signature wait 0,
// advertisement wait 0, logo type 0, and stores CONFIG.TXT.
void Config_ResetSettings();

// The POS port registers the function that closes and reopens it when it is
// open (PortClose, PortOpen); without one nothing is restarted.
void Config_SetPortRestartHook(void (*restartIfOpen)());
