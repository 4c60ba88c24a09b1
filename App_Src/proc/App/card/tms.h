// Terminal-management commands of POS command 0xE3, relayed by the POS from
// the terminal-management host: card-module status (long form, "A"),
// capability report ("C"), setting change ("D", USERF), version query ("E"),
// and the program download: its start ("F") and its 4096-byte blocks ("G").
// A downloaded package, complete and verified (CRC-16/XMODEM per block,
// SHA-256 of the whole, the vendor's signature), is moved to
// /kvlpro/DOWN/NUVA-2900P.tar.gz and the unit restarts; the start-up
// installer takes it from there. The download files and the signature check
// are the program download's (update/download_file.h, update_install.h): a
// cross-call kept on purpose, so both ways in check packages alike.
//
// Runs on "SerialThread" (one command at a time). Owns the download state
// g_TmsDownload; its progress-shown flag is the receive loop's download
// watch (SerialRecv_SetDownloadWatch), which keeps the message screen open
// between blocks.
#pragma once

#include <cstdint>

constexpr uint32_t TMS_BLOCK_SIZE = 4096;

// Result bytes of the download answers.
enum : uint8_t {
    TMS_OK = 0,
    TMS_ERR_FILE = 145,        // file cannot be created, block length out of range
    TMS_ERR_VERSION_OLD = 146, // package version not newer than the unit's
    TMS_ERR_MODEL = 147,       // model or application version differs
    TMS_ERR_VERSION = 148,     // version not starting with 'E', empty, or not a plain file name
    TMS_ERR_CRC = 149,         // block CRC mismatch (the block may be sent again)
    TMS_ERR_DIGEST = 150,      // SHA-256 of the whole package differs
    TMS_ERR_SEQUENCE = 152,    // block out of sequence (or no download running)
    TMS_ERR_WRITE = 153,       // non-zero mode of the start, or write failure
};

// Download state (one per process, "SerialThread" only).
struct TMS_DownloadState {
    char path[64];          // /kvlpro/tmsDownload/<package name>
    uint32_t totalSize;     // announced by the start
    uint8_t digest[32];     // SHA-256 of the whole package, from the start
    uint32_t receivedSize;  // bytes in the file so far
    uint32_t blockCount;    // ceil(totalSize / 4096)
    char nextBlock[9];      // "%08d" of the block expected next; 8 spaces when none
    uint32_t crcRetries;    // CRC failures since the start
    uint32_t lastBlockTick; // tick of the last accepted block
};
extern TMS_DownloadState g_TmsDownload;

// Handler of 0xE3 "A", "C", "D", "E", "F", "G" (a POS-link hook): data starts
// with the sub-command.
void TMS_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data);

// The operations, each answering under 0xE3 itself.
void TMS_CardModuleStatus(int n, const uint8_t* data);  // 0x41
void TMS_Capability(int n, const uint8_t* data);        // 0x43
void TMS_SettingChange(int n, const uint8_t* data);     // 0x44
void TMS_VersionQuery(int n, const uint8_t* data);      // 0x45
void TMS_DownloadStart(int n, const uint8_t* data);     // 0x46
void TMS_DownloadBlock(int n, const uint8_t* data);     // 0x47

// Where a complete package goes, and what the unit calls itself.
constexpr char TMS_PACKAGE_PATH[] = "/kvlpro/DOWN/NUVA-2900P.tar.gz";
constexpr char TMS_DOWNLOAD_DIR[] = "/kvlpro/tmsDownload";
constexpr char TMS_VERSION[] = "E103";
constexpr char TMS_MODEL[] = "#####XR-K31T";
constexpr char TMS_APP_VERSION[] = "1101";
