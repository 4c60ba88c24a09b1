// Installing a signed program package (a gzip-compressed tar archive with a
// signature trailer, package_sig.h) over /kvlpro.
//
// The signature is checked first, against the public key of the protected
// settings (PACKAGE_SIGN_KEY); a package without one is taken only on a lab
// unit (PACKAGE_ALLOW_UNSIGNED=1). Then every member is checked before
// anything is written: a plain relative path (no absolute path, no "..", no
// empty name), a regular file or a folder. Symbolic and hard links, devices,
// FIFOs and sockets are refused, and so is any member under ORva/ (the
// protected settings and the key files) or under the install journal; the
// whole archive must read to its end. The archive is read in-process with
// libarchive from the one descriptor whose bytes were checked; no shell,
// gzip or tar program is started.
//
// A checked archive is unpacked into a staging folder and swapped in as a
// whole through the install journal (update_journal.h), which keeps the
// previous program until the new one has proved itself. Runs on the
// caller's thread (start-up); no state.
#pragma once

#include <string>

// Result of an install: ok, or the reason in plain words for the screen and
// the console.
struct UPDATE_InstallResult {
    bool ok = false;
    std::string reason;
    bool keepPackage = false;  // the swap failed and was undone: the package waits for the next start
};

// Checks, unpacks and swaps in the package (a unit path) over the target
// folder (a unit path, normally "/kvlpro").
UPDATE_InstallResult UPDATE_InstallArchive(const std::string& archivePath, const std::string& targetDir);

// Only the checks: signature and every member (nothing written). reason
// says why not.
UPDATE_InstallResult UPDATE_CheckArchive(const std::string& archivePath);

// The signature check of an open package file: true when the unit takes
// it; *archiveLength is then the length of the archive in front of the
// trailer. why says why not (for the console; the key is never printed).
bool UPDATE_CheckSignature(int fd, unsigned long long* archiveLength, std::string& why);

// The program archive of the download folder (a unit path): the first entry
// that is not a folder and whose name contains ".tar.gz" and is a plain file
// name. "" when there is none; *opened is false when the folder cannot be
// opened.
std::string UPDATE_FindArchive(const std::string& downloadDir, bool* opened = nullptr);
