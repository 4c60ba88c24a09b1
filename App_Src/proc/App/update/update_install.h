// Unpacking a program package (a gzip-compressed tar archive) over /kvlpro.
//
// The archive is read in-process with libarchive; no shell, gzip or tar
// program is started, so no name from the archive or the disk ever reaches a
// command line. Before anything is written every member is checked: a plain
// relative path (no absolute path, no "..", no empty name), a regular file, a
// folder, or a link that stays inside the target (symbolic links with a
// relative target that does not climb out, hard links to another member);
// devices, FIFOs and sockets are refused, and the whole archive must read to
// its end (a truncated or damaged archive is refused). Bytes after the gzip
// stream (the 0x1A padding of an XMODEM transfer) are accepted.
//
// A checked archive is unpacked into a staging folder next to the target and
// only then moved into place, so a failed unpack leaves the installed
// program as it was. Runs on the caller's thread (start-up); no state.
#pragma once

#include <string>

// Result of an install: ok, or the reason in plain words for the screen and
// the console.
struct UPDATE_InstallResult {
    bool ok = false;
    std::string reason;
};

// Checks and unpacks the archive (a unit path) over the target folder (a
// unit path, normally "/kvlpro").
UPDATE_InstallResult UPDATE_InstallArchive(const std::string& archivePath, const std::string& targetDir);

// Only the check of every member (nothing written). reason says why not.
UPDATE_InstallResult UPDATE_CheckArchive(const std::string& archivePath);

// The program archive of the download folder (a unit path): the first entry
// that is not a folder and whose name contains ".tar.gz" and is a plain file
// name. "" when there is none; *opened is false when the folder cannot be
// opened.
std::string UPDATE_FindArchive(const std::string& downloadDir, bool* opened = nullptr);
