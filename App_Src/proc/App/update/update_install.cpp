// Unpacking a program package (see update_install.h).
#include "update/update_install.h"

#include "platform.h"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool OpenArchive(ReadArchive& r, const std::string& realPath, std::string& why) {
    if (!r.a) {
        why = "out of memory";
        return false;
    }
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_filename(r.a, realPath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        why = std::string("cannot read the package: ") + ArchiveError(r.a);
        return false;
    }
    return true;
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

// A symbolic link's target, taken relative to the folder of the link, must
// stay inside the target folder.
bool LinkStaysInside(const std::vector<std::string>& linkParts, const char* target) {
    if (!target || !*target || target[0] == '/') return false;
    std::vector<std::string> stack(linkParts.begin(), linkParts.end() - 1);
    std::string part;
    for (const char* p = target;; ++p) {
        if (*p == '/' || *p == 0) {
            if (part == "..") {
                if (stack.empty()) return false;
                stack.pop_back();
            } else if (!part.empty() && part != ".") {
                stack.push_back(part);
            }
            part.clear();
            if (*p == 0) break;
            continue;
        }
        if (static_cast<unsigned char>(*p) < 0x20) return false;
        part += *p;
    }
    return true;
}

// Reads every member of the archive, data included, and checks it.
bool CheckAll(const std::string& realPath, std::string& why) {
    ReadArchive r;
    if (!OpenArchive(r, realPath, why)) return false;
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
        if (const char* hard = archive_entry_hardlink(e)) {
            std::vector<std::string> target;
            if (!PlainRelativePath(hard, target) || target.empty() || !seen.count(Join(target))) {
                why = "hard link pointing outside the package: " + clean;
                return false;
            }
        } else {
            switch (archive_entry_filetype(e)) {
                case AE_IFREG:
                case AE_IFDIR: break;
                case AE_IFLNK:
                    if (!LinkStaysInside(parts, archive_entry_symlink(e))) {
                        why = "symbolic link pointing outside the program folder: " + clean;
                        return false;
                    }
                    break;
                default:
                    why = "device, FIFO or socket in the package: " + clean;
                    return false;
            }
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
bool Unpack(const std::string& realPath, const std::string& staging, std::string& why) {
    ReadArchive r;
    if (!OpenArchive(r, realPath, why)) return false;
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
        archive_entry_set_pathname(e, (staging + "/" + Join(parts)).c_str());
        if (const char* hard = archive_entry_hardlink(e)) {
            std::vector<std::string> target;
            if (!PlainRelativePath(hard, target) || target.empty()) {
                why = "member changed between check and unpack";
                return false;
            }
            archive_entry_set_hardlink(e, (staging + "/" + Join(target)).c_str());
        }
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

// Moves the staged tree into the target: folders are merged, everything
// else replaces what is there (each file by one rename).
bool MoveInto(const std::string& from, const std::string& to, std::string& why) {
    DIR* d = opendir(from.c_str());
    if (!d) {
        why = "cannot read the staging folder";
        return false;
    }
    std::vector<std::string> names;
    while (dirent* de = readdir(d))
        if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
    closedir(d);
    for (const auto& n : names) {
        const std::string src = from + "/" + n, dst = to + "/" + n;
        struct stat s {}, t {};
        if (lstat(src.c_str(), &s) != 0) continue;
        const bool dstExists = lstat(dst.c_str(), &t) == 0;
        if (S_ISDIR(s.st_mode) && dstExists && S_ISDIR(t.st_mode)) {
            if (!MoveInto(src, dst, why)) return false;
            chmod(dst.c_str(), s.st_mode & 07777);
            continue;
        }
        if (dstExists && S_ISDIR(t.st_mode)) RemoveTree(dst);
        if (rename(src.c_str(), dst.c_str()) != 0) {
            why = "cannot move " + n + " into place: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

UPDATE_InstallResult UPDATE_CheckArchive(const std::string& archivePath) {
    UPDATE_InstallResult res;
    res.ok = CheckAll(PLAT_MapPath(archivePath), res.reason);
    return res;
}

UPDATE_InstallResult UPDATE_InstallArchive(const std::string& archivePath, const std::string& targetDir) {
    UPDATE_InstallResult res;
    const std::string real = PLAT_MapPath(archivePath);
    const std::string target = PLAT_MapPath(targetDir);
    if (!CheckAll(real, res.reason)) return res;
    // The staging folder sits in the target's file system, so the final
    // moves are renames.
    const std::string staging = target + "/.update-staging";
    RemoveTree(staging);
    if (mkdir(staging.c_str(), 0700) != 0) {
        res.reason = "cannot make the staging folder";
        return res;
    }
    bool ok = Unpack(real, staging, res.reason) && MoveInto(staging, target, res.reason);
    RemoveTree(staging);
    res.ok = ok;
    if (ok) res.reason.clear();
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
