// Files of the program downloads (0xE3 terminal-management download into
// /kvlpro/tmsDownload, XMODEM into /kvlpro/DOWN).
//
// A download file is only ever opened relative to a checked folder
// descriptor and with O_NOFOLLOW: the folder is a real folder (a link or a
// file in its place is removed and a folder made), owned by the program's
// user and writable by nobody else. A download is capped at the setting
// DOWNLOAD_MAX_BYTES of the protected settings (factory value 64 MiB) and at
// the free space less DL_RESERVE_BYTES, which keeps the key files and the
// DUKPT state writable. At most one partial download exists: a new start
// removes the others, a failed one is removed.
#pragma once

#include <cstdint>

// The two download folders, and the file XMODEM receives into (renamed to
// the package name once it is whole and signed).
constexpr char DL_TMS_FOLDER[] = "/kvlpro/tmsDownload";
constexpr char DL_DOWN_FOLDER[] = "/kvlpro/DOWN";
constexpr char DL_XMODEM_NAME[] = "NUVA-2900P.tar.gz.bin";

constexpr uint64_t DL_DEFAULT_MAX_BYTES = 64ull * 1024 * 1024;
constexpr uint64_t DL_RESERVE_BYTES = 4ull * 1024 * 1024;

// Opens (making it when missing) the download folder at the unit path as a
// descriptor; -1 with a console line when it cannot be trusted.
int DL_OpenFolder(const char* unitPath);

// The largest download that may start in the folder, where `already` bytes
// of it are there (a resumed file).
uint64_t DL_Cap(int folderFd, uint64_t already);

// Removes every entry of the folder but `keep` (null: all). Subfolders are
// removed only when empty.
void DL_RemoveOthers(int folderFd, const char* keep);
