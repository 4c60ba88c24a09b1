// Unpacking a program package (see update_install.h).
#include "update/update_install.h"

#include "platform.h"
#include "secrets.h"
#include "update/package_sig.h"
#include "update/update_journal.h"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr size_t kMaxMembers = 100000;
constexpr size_t kMaxPathLength = 1024;

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() {
        if (a) archive_read_free(a);
    }
};
struct WriteDisk {
    archive* a = archive_write_disk_new();
    ~WriteDisk() {
        if (a) archive_write_free(a);
    }
};

// libarchive's text of the last error; it has none for some damaged
// streams (a null pointer that must not reach a std::string).
const char* ArchiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// The archive bytes of the package: the first `length` bytes of the one
// open descriptor whose signature was checked (the trailer and any padding
// after it are never handed to libarchive).
struct Range {
    int fd = -1;
    uint64_t length = 0;
    uint64_t at = 0;
    std::vector<char> buf = std::vector<char>(64 * 1024);
};

la_ssize_t ReadRange(archive* a, void* data, const void** out) {
    Range* r = static_cast<Range*>(data);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(r->buf.size(), r->length - r->at));
    if (n == 0) return 0;
    ssize_t got;
    do {
        got = pread(r->fd, r->buf.data(), n, static_cast<off_t>(r->at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        archive_set_error(a, errno, "read error");
        return -1;
    }
    r->at += static_cast<uint64_t>(got);
    *out = r->buf.data();
    return got;
}

bool OpenArchive(ReadArchive& r, Range& range, std::string& why) {
    if (!r.a) {
        why = "out of memory";
        return false;
    }
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    range.at = 0;
    if (archive_read_open(r.a, &range, nullptr, ReadRange, nullptr) != ARCHIVE_OK) {
        why = std::string("cannot read the package: ") + ArchiveError(r.a);
        return false;
    }
    return true;
}

// Folders of the program folder that no package may write: the protected
// settings and key files, and the install journal.
bool Protected(const std::vector<std::string>& parts) {
    return !parts.empty() && (parts[0] == "ORva" || parts[0] == UPDATE_JOURNAL_DIR);
}

// Splits a member path into its parts; "./" and empty parts are dropped.
// False for an absolute path, a ".." part or a control character. The
// archive's own top folder ("." or "./") gives no parts.
bool PlainRelativePath(const char* path, std::vector<std::string>& parts) {
    parts.clear();
    if (!path || !*path || path[0] == '/' || std::strlen(path) > kMaxPathLength) return false;
    std::string part;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == 0) {
            if (part == "..") return false;
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
            if (*p == 0) break;
            continue;
        }
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
        part += *p;
    }
    return true;
}

bool IsTopFolder(const std::vector<std::string>& parts, archive_entry* e) {
    return parts.empty() && archive_entry_filetype(e) == AE_IFDIR && !archive_entry_hardlink(e);
}

std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
    return s;
}

// Reads every member of the archive, data included, and checks it.
bool CheckAll(Range& range, std::string& why) {
    ReadArchive r;
    if (!OpenArchive(r, range, why)) return false;
    std::set<std::string> seen;
    archive_entry* e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            why = std::string("damaged package: ") + ArchiveError(r.a);
            return false;
        }
        const char* name = archive_entry_pathname(e);
        std::vector<std::string> parts;
        if (!PlainRelativePath(name, parts) || (parts.empty() && !IsTopFolder(parts, e))) {
            why = std::string("member outside the program folder: ") + (name ? name : "(none)");
            return false;
        }
        if (IsTopFolder(parts, e)) {
            archive_read_data_skip(r.a);
            continue;
        }
        const std::string clean = Join(parts);
        if (Protected(parts)) {
            why = "the package would write the protected " + clean;
            return false;
        }
        // No links at all: a program package needs none, and a link is the
        // way a later file write leaves the program folder.
        if (archive_entry_hardlink(e)) {
            why = "hard link in the package: " + clean;
            return false;
        }
        switch (archive_entry_filetype(e)) {
            case AE_IFREG:
            case AE_IFDIR: break;
            case AE_IFLNK:
                why = "symbolic link in the package: " + clean;
                return false;
            default:
                why = "device, FIFO or socket in the package: " + clean;
                return false;
        }
        seen.insert(clean);
        if (seen.size() > kMaxMembers) {
            why = "too many members";
            return false;
        }
        // Reading the data finds a truncated or damaged archive now, before
        // anything is written.
        rc = archive_read_data_skip(r.a);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            why = std::string("damaged package: ") + ArchiveError(r.a);
            return false;
        }
    }
    if (seen.empty()) {
        why = "empty package";
        return false;
    }
    return true;
}

// Unpacks the checked archive under staging (a real path).
bool Unpack(Range& range, const std::string& staging, std::string& why) {
    ReadArchive r;
    if (!OpenArchive(r, range, why)) return false;
    WriteDisk w;
    if (!w.a) {
        why = "out of memory";
        return false;
    }
    // Permissions and times as in the package ("tar xvpf"); the owner is the
    // program's. The secure flags repeat the member check as a second fence
    // (paths are the staging folder's, absolute, built from checked members).
    archive_write_disk_set_options(w.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            why = std::string("damaged package: ") + ArchiveError(r.a);
            return false;
        }
        std::vector<std::string> parts;
        if (!PlainRelativePath(archive_entry_pathname(e), parts)) {
            why = "member changed between check and unpack";
            return false;
        }
        if (parts.empty()) continue;  // the top folder: the staging folder itself
        const auto type = archive_entry_filetype(e);
        if (Protected(parts) || archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
            why = "member changed between check and unpack";
            return false;
        }
        archive_entry_set_pathname(e, (staging + "/" + Join(parts)).c_str());
        rc = archive_write_header(w.a, e);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            why = std::string("cannot unpack: ") + ArchiveError(w.a);
            return false;
        }
        if (archive_entry_size(e) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            while ((rc = archive_read_data_block(r.a, &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(w.a, buf, size, offset) != ARCHIVE_OK) {
                    why = std::string("cannot unpack: ") + ArchiveError(w.a);
                    return false;
                }
            }
            if (rc != ARCHIVE_EOF) {
                why = std::string("damaged package: ") + ArchiveError(r.a);
                return false;
            }
        }
        if (archive_write_finish_entry(w.a) != ARCHIVE_OK) {
            why = std::string("cannot unpack: ") + ArchiveError(w.a);
            return false;
        }
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) {
        why = std::string("cannot unpack: ") + ArchiveError(w.a);
        return false;
    }
    return true;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* de = readdir(d)) {
                if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
                RemoveTree(path + "/" + de->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// An open package file (never through a link) and the checked range.
struct Package {
    int fd = -1;
    Range range;
    ~Package() {
        if (fd >= 0) close(fd);
    }
};

bool OpenAndCheck(const std::string& realPath, Package& pkg, std::string& why) {
    pkg.fd = open(realPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (pkg.fd < 0 || fstat(pkg.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot read the package";
        return false;
    }
    unsigned long long length = 0;
    if (!UPDATE_CheckSignature(pkg.fd, &length, why)) return false;
    pkg.range.fd = pkg.fd;
    pkg.range.length = length;
    return CheckAll(pkg.range, why);
}

}  // namespace

bool UPDATE_CheckSignature(int fd, unsigned long long* archiveLength, std::string& why) {
    PKG_Trailer trailer;
    const PKG_Form form = PKG_ReadTrailer(fd, &trailer);
    if (form == PKG_DAMAGED) {
        why = "damaged signature trailer";
        return false;
    }
    SecretBuffer<8> lab("PACKAGE_ALLOW_UNSIGNED");
    const bool unsignedAllowed = lab.ok() && std::strcmp(lab.value, "1") == 0;
    SecretBuffer<160> key("PACKAGE_SIGN_KEY");
    if (form == PKG_UNSIGNED) {
        if (!unsignedAllowed) {
            why = "package not signed";
            return false;
        }
        *archiveLength = trailer.archiveLength;
        std::printf("update: unsigned package taken (lab setting PACKAGE_ALLOW_UNSIGNED)\n");
        return true;
    }
    std::string der;
    if (!key.ok() || !PKG_DecodePublicKey(key.value, der)) {
        if (unsignedAllowed) {
            // A lab unit without a key takes the archive as it stands.
            *archiveLength = trailer.archiveLength;
            std::printf("update: signature not checked (no package key; lab setting PACKAGE_ALLOW_UNSIGNED)\n");
            return true;
        }
        why = "no package signing key in the protected settings (PACKAGE_SIGN_KEY)";
        return false;
    }
    uint8_t digest[32];
    if (!PKG_Digest(fd, trailer.archiveLength, digest)) {
        why = "cannot read the package";
        return false;
    }
    if (!PKG_VerifyDigest(reinterpret_cast<const uint8_t*>(der.data()), der.size(), digest, trailer.signature,
                          trailer.signatureLength)) {
        why = "bad package signature";
        return false;
    }
    *archiveLength = trailer.archiveLength;
    return true;
}

UPDATE_InstallResult UPDATE_CheckArchive(const std::string& archivePath) {
    UPDATE_InstallResult res;
    Package pkg;
    res.ok = OpenAndCheck(PLAT_MapPath(archivePath), pkg, res.reason);
    return res;
}

UPDATE_InstallResult UPDATE_InstallArchive(const std::string& archivePath, const std::string& targetDir) {
    UPDATE_InstallResult res;
    const std::string real = PLAT_MapPath(archivePath);
    const std::string target = PLAT_MapPath(targetDir);
    Package pkg;
    if (!OpenAndCheck(real, pkg, res.reason)) return res;
    if (UPDATE_TrialStarts(target) >= 0) {
        // The program that runs now is itself on trial: its own install is
        // settled first (at its idle screen, or by the launcher).
        res.reason = "the previous install is still on trial";
        res.keepPackage = true;
        return res;
    }
    UPDATE_ClearLeftovers(target);
    // The staging folder sits in the target's file system, so the swap is
    // made of renames.
    const std::string journal = target + "/" + UPDATE_JOURNAL_DIR;
    const std::string staging = journal + "/staging";
    if ((mkdir(journal.c_str(), 0700) != 0 && errno != EEXIST) || mkdir(staging.c_str(), 0700) != 0) {
        res.reason = "cannot make the staging folder";
        RemoveTree(journal);
        return res;
    }
    if (!Unpack(pkg.range, staging, res.reason)) {
        RemoveTree(journal);
        return res;
    }
    bool undone = false;
    if (!UPDATE_SwapStaged(target, real, res.reason, &undone)) {
        // Undone midway: the package is back in the download folder and
        // waits for the next start.
        res.keepPackage = undone;
        RemoveTree(journal);
        return res;
    }
    res.ok = true;
    res.reason.clear();
    return res;
}

std::string UPDATE_FindArchive(const std::string& downloadDir, bool* opened) {
    const std::string dir = PLAT_MapPath(downloadDir);
    DIR* d = opendir(dir.c_str());
    if (opened) *opened = d != nullptr;
    if (!d) return "";
    std::string found;
    while (dirent* de = readdir(d)) {
        std::string name = de->d_name;
        if (name.find(".tar.gz") == std::string::npos || !PLAT_IsPlainFileName(name)) continue;
        struct stat st {};
        if (stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        found = name;
        break;
    }
    closedir(d);
    return found;
}
