// The install swap and the way back (see update_journal.h).
#include "update/update_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Every journal path is rebuilt from the program folder alone, so each public call finds the same
// staging, prev, new-files, package and state names.
struct Paths {
    explicit Paths(const std::string& p)
        : program(p), journal(p + "/" + UPDATE_JOURNAL_DIR), staging(journal + "/staging"), prev(journal + "/prev"),
          newFiles(journal + "/new-files"), package(journal + "/package.tar.gz"), state(journal + "/state") {}
    std::string program, journal, staging, prev, newFiles, package, state;
};

// Reads the whole file as text. A file that cannot be opened gives an empty string, which
// TrialCount turns into -1.
std::string ReadSmall(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s;
}

// fsync on a folder makes the names created, renamed or removed in it durable. A folder that
// cannot be opened is skipped silently.
void SyncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Flushes the file system of the program folder (all renames so far).
void SyncAll(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Writes a small file whole: a temporary, flushed, then renamed over path.
bool WriteAtomic(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary sits beside path, so the rename replaces path in one step within one file
    // system. A reader then sees either the old text or the new.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A short write counts as failure. The data is flushed before the rename, so the new name does
    // not point at unwritten bytes after a power cut.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    // The parent is synced on failure too, making the rename or the removal of the temporary
    // durable.
    SyncDir(Parent(path));
    return ok;
}

// Creates missing parents first, each with mode 0755. An existing non-folder, a link included
// (lstat), gives false, and EEXIST counts as success.
bool MakeDirs(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeDirs(Parent(path))) return false;
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Names are sorted so that plans, lists and removals follow the same order on every run. An
// unreadable folder gives no names.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* de = ::readdir(d))
            if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& n : Names(path)) RemoveTree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Every file (not folder) under dir, relative, depth first.
void Files(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    for (const auto& n : Names(dir + (rel.empty() ? "" : "/" + rel))) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat((dir + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) Files(dir, r, out);
        else out.push_back(r);
    }
}

// Restore: prev back into place, the added paths removed, then the journal.
void Restore(const Paths& p, bool keepPackage) {
    std::vector<std::string> prev;
    Files(p.prev, "", prev);
    // Each set-aside file returns to its old path, replacing the new file there. Files already
    // moved are gone from prev, so a restore that is cut short can run again.
    for (const auto& r : prev) {
        MakeDirs(Parent(p.program + "/" + r));
        ::rename((p.prev + "/" + r).c_str(), (p.program + "/" + r).c_str());
    }
    std::istringstream added(ReadSmall(p.newFiles));
    // new-files lists files before folders, and folders deepest first, so each folder is empty
    // when rmdir reaches it. A folder still holding other files stays.
    for (std::string line; std::getline(added, line);) {
        if (line.empty()) continue;
        if (line.back() == '/') ::rmdir((p.program + "/" + line).c_str());
        else ::unlink((p.program + "/" + line).c_str());
    }
    struct stat st {};
    if (::lstat(p.package.c_str(), &st) == 0) {
        if (keepPackage) {
            MakeDirs(p.program + "/DOWN");
            ::rename(p.package.c_str(), (p.program + "/DOWN/" + UPDATE_PACKAGE_NAME).c_str());
        } else {
            ::unlink(p.package.c_str());
        }
    }
    // Everything restored is flushed before state is removed. A power cut before that point leaves
    // state behind, and the next start restores again.
    SyncAll(p.program);
    ::unlink(p.state.c_str());
    SyncDir(p.journal);
    RemoveTree(p.journal);
    SyncAll(p.program);
}

// "trial N" -> N; -1 for anything else.
int TrialCount(const std::string& state) {
    int n = -1;
    char extra = 0;
    if (std::sscanf(state.c_str(), "trial %d%c", &n, &extra) >= 1 && n >= 0 && (extra == 0 || extra == '\n')) return n;
    return -1;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// MakePlan fills this in sorted, depth-first order, so dirs and newDirs list each folder before
// its children.
struct Plan {
    std::vector<std::string> dirs;      // staged folders, parents first
    std::vector<std::string> newDirs;   // of those, the ones P lacks
    std::vector<std::string> files;     // staged files
    std::vector<std::string> newFiles;  // of those, the ones P lacks
};

// What the swap will do; false (with why) when a staged path would replace
// an installed folder, or meets anything but a file or folder in P.
bool MakePlan(const Paths& p, const std::string& rel, Plan& plan, std::string& why) {
    for (const auto& n : Names(p.staging + (rel.empty() ? "" : "/" + rel))) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat s {}, t {};
        if (::lstat((p.staging + "/" + r).c_str(), &s) != 0) {
            why = "staged file vanished: " + r;
            return false;
        }
        const bool there = ::lstat((p.program + "/" + r).c_str(), &t) == 0;
        if (S_ISDIR(s.st_mode)) {
            if (there && !S_ISDIR(t.st_mode)) {
                why = "would put a folder in place of the file or link " + r;
                return false;
            }
            plan.dirs.push_back(r);
            if (!there) plan.newDirs.push_back(r);
            if (!MakePlan(p, r, plan, why)) return false;
        } else if (S_ISREG(s.st_mode)) {
            // A staged file may replace an installed file or link. A folder or special file there
            // stops the plan before anything moves.
            if (there && !S_ISREG(t.st_mode) && !S_ISLNK(t.st_mode)) {
                why = "would replace the installed folder or special file " + r;
                return false;
            }
            plan.files.push_back(r);
            if (!there) plan.newFiles.push_back(r);
        } else {
            why = "not a file or folder in the staging: " + r;
            return false;
        }
    }
    return true;
}

}  // namespace

void UPDATE_WriteStatus(const std::string& programDir, const std::string& line) {
    MakeDirs(Parent(programDir + "/" + UPDATE_STATUS_FILE));
    WriteAtomic(programDir + "/" + UPDATE_STATUS_FILE, line + "\n");
}

std::string UPDATE_ReadStatus(const std::string& programDir) {
    std::string s = ReadSmall(programDir + "/" + UPDATE_STATUS_FILE);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Returns -1 when there is no state or it says swapping, and 0 or more while a new program is on
// trial.
int UPDATE_TrialStarts(const std::string& programDir) {
    return TrialCount(ReadSmall(Paths(programDir).state));
}

UPDATE_StartStep UPDATE_LauncherStep(const std::string& programDir, bool countStart, std::string* message) {
    const Paths p(programDir);
    if (!Exists(p.state)) return UPDATE_START_NORMAL;
    const int starts = TrialCount(ReadSmall(p.state));
    std::string line;
    UPDATE_StartStep step = UPDATE_START_TRIAL;
    // A state that is not a trial count means the swap was cut short. It is undone with the
    // package kept, even when countStart is false.
    if (starts < 0) {
        Restore(p, true);
        line = "INSTALL UNDONE: the install was cut short; the previous program stays and the package waits";
        step = UPDATE_START_UNDONE;
    } else if (!countStart) {
        return UPDATE_START_TRIAL;
    } else if (starts >= UPDATE_TRIAL_STARTS) {
        Restore(p, false);
        line = "ROLLED BACK: the new program did not reach the idle screen with the POS link in " +
               std::to_string(UPDATE_TRIAL_STARTS) + " starts; the previous program is back";
        step = UPDATE_START_ROLLED_BACK;
    } else {
        // Each counted start raises the count before the new program runs, so "trial 0" becomes
        // "trial 1". Only undo and rollback write the status line.
        WriteAtomic(p.state, "trial " + std::to_string(starts + 1) + "\n");
        if (message) *message = "update: new program on trial, start " + std::to_string(starts + 1) + " of " +
                                std::to_string(UPDATE_TRIAL_STARTS);
        return UPDATE_START_TRIAL;
    }
    UPDATE_WriteStatus(programDir, line);
    if (message) *message = "update: " + line;
    return step;
}

bool UPDATE_ConfirmTrial(const std::string& programDir) {
    const Paths p(programDir);
    // Only a trial count is confirmed. state is removed and synced before the journal and prev go,
    // so a cut after the unlink keeps the new program.
    if (TrialCount(ReadSmall(p.state)) < 0) return false;
    ::unlink(p.state.c_str());
    SyncDir(p.journal);
    RemoveTree(p.journal);
    UPDATE_WriteStatus(programDir, "INSTALLED: the new program reached the idle screen with the POS link");
    SyncAll(p.program);
    return true;
}

void UPDATE_ClearLeftovers(const std::string& programDir) {
    const Paths p(programDir);
    // A journal without state is left over from an install that stopped before swapping, or from a
    // restore or confirm cut short after state was removed.
    if (!Exists(p.state)) RemoveTree(p.journal);
}

// The order is: plan, write new-files, move in the package, flush, write swapping, make folders,
// move files, flush, write trial 0. A failure before swapping leaves the program untouched with
// undone false; a failure after it restores with the package kept.
bool UPDATE_SwapStaged(const std::string& programDir, const std::string& packagePath, std::string& why, bool* undone) {
    const Paths p(programDir);
    *undone = false;
    Plan plan;
    if (!MakePlan(p, "", plan, why)) return false;
    // The added paths: files, then folders deepest first, so that the
    // restore can take them in order.
    std::string added;
    for (const auto& f : plan.newFiles) added += f + "\n";
    for (auto it = plan.newDirs.rbegin(); it != plan.newDirs.rend(); ++it) added += *it + "/\n";
    // new-files is written before anything moves, so a restore at any later point knows which
    // added paths to delete.
    if (!MakeDirs(p.prev) || !WriteAtomic(p.newFiles, added)) {
        why = std::string("cannot write the install journal: ") + std::strerror(errno);
        return false;
    }
    if (::rename(packagePath.c_str(), p.package.c_str()) != 0) {
        why = std::string("cannot keep the package: ") + std::strerror(errno);
        return false;
    }
    SyncAll(p.program);
    // Without the swapping state, a cut would go unnoticed at the next start. So the package is
    // moved back and the install fails.
    if (!WriteAtomic(p.state, "swapping\n")) {
        ::rename(p.package.c_str(), packagePath.c_str());
        why = std::string("cannot write the install journal: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const auto& d : plan.newDirs) {
        struct stat s {};
        ::lstat((p.staging + "/" + d).c_str(), &s);
        // newDirs lists parents first, so each mkdir finds its parent. The new folder takes its
        // mode from the staged folder.
        if (::mkdir((p.program + "/" + d).c_str(), s.st_mode & 0777) != 0 && errno != EEXIST) {
            why = "cannot make " + d + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    for (size_t i = 0; ok && i < plan.files.size(); ++i) {
        const std::string& f = plan.files[i];
        const std::string target = p.program + "/" + f;
        // An installed file is moved into prev at the same relative path before the staged file
        // replaces it, which lets Restore put it back.
        if (Exists(target) &&
            (!MakeDirs(Parent(p.prev + "/" + f)) || ::rename(target.c_str(), (p.prev + "/" + f).c_str()) != 0)) {
            why = "cannot set aside " + f + ": " + std::strerror(errno);
            ok = false;
        } else if (::rename((p.staging + "/" + f).c_str(), target.c_str()) != 0) {
            why = "cannot move " + f + " into place: " + std::strerror(errno);
            ok = false;
        }
    }
    // All renames are flushed before trial 0 is written, so the state does not claim a swap the
    // disk lacks.
    SyncAll(p.program);
    if (!ok || !WriteAtomic(p.state, "trial 0\n")) {
        if (ok) why = std::string("cannot write the install journal: ") + std::strerror(errno);
        Restore(p, true);
        *undone = true;
        return false;
    }
    // Only the emptied staging folders are left, and they are removed after trial 0 is durable.
    RemoveTree(p.staging);
    SyncAll(p.program);
    return true;
}
