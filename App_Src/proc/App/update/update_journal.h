// The install swap and the way back to the previous program.
//
// Works on real paths (the program maps its unit paths; the host launcher
// passes its root's kvlpro folder). P is the program folder (/kvlpro):
//
//   P/.update/staging/         the checked package, unpacked
//   P/.update/prev/            every file the install replaced, at its own path
//   P/.update/new-files        one path a line (relative to P) that the install
//                              added: files first, then folders (ending in "/")
//                              deepest first
//   P/.update/package.tar.gz   the package while its install is not settled
//   P/.update/state            "swapping", or "trial N" (N starts of the new program)
//   P/DOWN/STATUS.TXT          one line: the last install result, for the
//                              console and the download screen
//
// The install: unpack into staging and check it; write new-files; move the
// package into .update; state "swapping"; move each replaced file to prev
// and each staged file into place (one rename each); state "trial 0".
//
// The launcher's rule, before every start of the program (the host
// supervisor follows it here, the unit's start script does the same with mv,
// rm and rmdir):
//   1. No state file: start the program.
//   2. State "swapping" (the power failed during the swap): restore (below),
//      move .update/package.tar.gz back to P/DOWN (it is installed again),
//      then start the program.
//   3. State "trial N" with N < 2: write "trial N+1" and start the program.
//   4. State "trial N" with N >= 2 (two starts did not reach the idle screen
//      with the POS link open): restore, delete the package, write
//      "ROLLED BACK ..." to STATUS.TXT and print it, start the program.
//   Restore: move every file under prev/ back to its path in P (making its
//   folders); remove every path of new-files (rm -f for files, rmdir for
//   folders, both ignoring errors); remove the state file, then .update.
//   Each step can be repeated after a power failure.
// The program, once its idle screen is up with the POS link open, confirms
// a trial: it removes the state file, then .update (the previous program
// goes), and writes "INSTALLED" to STATUS.TXT.
#pragma once

#include <string>

constexpr char UPDATE_JOURNAL_DIR[] = ".update";
constexpr int UPDATE_TRIAL_STARTS = 2;

// The package file name in the download folder and the status file.
constexpr char UPDATE_PACKAGE_NAME[] = "NUVA-2900P.tar.gz";
constexpr char UPDATE_STATUS_FILE[] = "DOWN/STATUS.TXT";

enum UPDATE_StartStep {
    UPDATE_START_NORMAL = 0,       // no install pending
    UPDATE_START_TRIAL = 1,        // the new program is on trial (state "trial N")
    UPDATE_START_ROLLED_BACK = 2,  // the previous program is back
    UPDATE_START_UNDONE = 3,       // an interrupted swap was undone; the package waits again
};

// The launcher's rule (countStart: this start counts as one of the trial's;
// false for the program's own look at start-up, which only undoes an
// interrupted swap). message gets the console line, if any.
UPDATE_StartStep UPDATE_LauncherStep(const std::string& programDir, bool countStart, std::string* message);

// Starts of the new program so far, or -1 when no trial is running.
int UPDATE_TrialStarts(const std::string& programDir);

// Swaps the checked tree under P/.update/staging into P (see above); the
// package (a real path) moves into .update. On failure why says what
// happened: *undone false means the staged tree was refused and nothing
// moved; true means the swap failed midway and everything was put back, the
// package into P/DOWN, so that the next start tries again.
bool UPDATE_SwapStaged(const std::string& programDir, const std::string& packagePath, std::string& why, bool* undone);

// The new program reached its idle screen with the POS link open. True when
// a trial was confirmed.
bool UPDATE_ConfirmTrial(const std::string& programDir);

// Removes whatever an earlier install left under .update when no state file
// holds it (a confirm or restore cut short).
void UPDATE_ClearLeftovers(const std::string& programDir);

void UPDATE_WriteStatus(const std::string& programDir, const std::string& line);
std::string UPDATE_ReadStatus(const std::string& programDir);
