// Platform layer: the only code that knows whether the program runs on the
// unit or on a host ("host mode", switched on by the environment variable
// NUVA_ROOT, the folder that stands for / of the unit).
//
// Every absolute path of the unit (/kvlpro/..., /dev/..., /proc/version,
// /sys/class/backlight/...) is turned into a real path by PLAT_MapPath; no
// other code builds a device or file path by itself. The functions below that
// take a path take the unit's path and map it themselves (mapping is
// idempotent, so an already mapped path is accepted too).
//
// Devices without a host counterpart get a stand-in here that keeps their
// behaviour observable: lamps (run/lamps), backlight (run/backlight), the
// real-time clock (an offset from the system clock kept in run/rtc_offset),
// reboot (exit status 75, which tools/nuva-run answers by starting the
// program again). On the unit the same calls issue the real ioctls and
// system calls. Shell commands of the unit ("rm", "mv", "cp -f", "mkdir",
// "sync") are system calls here; external programs are started only with an
// argument vector (PLAT_RunProgram), never through a shell.
//
// Thread-safe: any thread may call any function.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// True when NUVA_ROOT is set and not empty.
bool PLAT_IsHostMode();

// The root folder in host mode ("" on the unit).
const std::string& PLAT_Root();

// Maps an absolute path of the unit to the path to open. On the unit the
// path is returned unchanged; in host mode NUVA_ROOT is put in front (a path
// already inside NUVA_ROOT is returned unchanged).
std::string PLAT_MapPath(std::string_view unitPath);

// $NUVA_ROOT/run/<name> in host mode (the folder is created on first use);
// "" on the unit, where there is no run folder.
std::string PLAT_RunPath(std::string_view name);

// ---- devices ---------------------------------------------------------------

// open(2) of a unit device path (mapped), with O_CLOEXEC. Returns the
// descriptor or -1 (errno set). In host mode the root holds plain files in
// place of /dev/kvlio, /dev/buzzer and /dev/rtc0 (nuva-run prepare makes
// them); a missing one fails exactly like a missing device.
int PLAT_OpenDevice(std::string_view unitPath, int flags);

// Argument-less request on the I/O device (lamps 0xA0..0xA9). Unit: ioctl.
// Host: the lamp state is recorded in run/lamps, one line "N=0|1" per lamp
// 2..6. Returns 0, or -1 for a failed or unknown request.
int PLAT_KvlioIoctl(int fd, unsigned long request);

// Current host lamp state (host mode only; -1 for an unknown lamp or on the
// unit). Lamps start off.
int PLAT_LampState(int lamp);

// Real-time clock read and set on an open /dev/rtc0 descriptor. Unit:
// RTC_RD_TIME / RTC_SET_TIME. Host: the clock is the system's local time plus
// an offset kept in run/rtc_offset, so a set followed by a read returns the
// set time (plus the time gone by). Fields as struct tm (year - 1900,
// month 0..11). Return 0 or -1.
int PLAT_RtcReadTime(int fd, std::tm* out);
int PLAT_RtcSetTime(int fd, const std::tm& in);

// Writes the backlight brightness value (25..255). Unit: the value followed
// by a newline into /sys/class/backlight/backlight/device/backlight/
// backlight/brightness. Host: run/backlight. Returns 0 or -1.
int PLAT_SetBacklightValue(int value);

// A prompt was handed to the mixer. Unit: nothing. Host: run/sound holds
// "COUNT FILE" (sounds played so far and the last one's path), so tests and
// people can tell which prompt played.
void PLAT_NoteSound(const char* file);

// Restarts the unit: flushes standard output and files ("sync"), then on the
// unit runs "reboot -f"; in host mode ends the process with status 75 so that
// nuva-run starts it again as the unit would boot.
[[noreturn]] void PLAT_Reboot();

// ---- files (replacing the shell commands of the unit) ----------------------

// "rm": deletes one file. 0, or -1 with errno.
int PLAT_RemoveFile(std::string_view unitPath);

// "rm dir/pattern": deletes every regular file in dir whose name matches the
// shell-style pattern (fnmatch, no path separators). Returns the number
// removed, or -1 when the directory cannot be opened.
int PLAT_RemoveMatching(std::string_view unitDir, const char* pattern);

// "mv": rename; falls back to copy + remove across file systems. 0 or -1.
int PLAT_Rename(std::string_view unitFrom, std::string_view unitTo);

// "cp -f": copies a regular file (a destination that is a directory gets the
// source's name), replacing the target; written to a temporary name and
// renamed, so a failed copy never leaves a half file. 0 or -1.
int PLAT_CopyFile(std::string_view unitFrom, std::string_view unitTo);

// "mkdir" (with parents when recursive). An existing folder is success.
int PLAT_MakeDir(std::string_view unitPath, bool recursive);

// "sync": flushes every file system.
void PLAT_Sync();

// True when name is a plain file name: not empty, not "." or "..", no '/',
// no control characters. Every name that came from outside (POS, disk)
// passes this before it becomes part of a path or an argument.
bool PLAT_IsPlainFileName(std::string_view name);

// Starts argv[0] (a full path; searched in PATH when it has no '/') with the
// argument vector argv (null-terminated), without a shell, and waits for it.
// Returns its exit status, 128 + signal when killed, or -1 when it could not
// be started.
int PLAT_RunProgram(const char* const argv[]);

// ---- touch panel, raw samples ("/dev/input/event1") ------------------------
// Unit: tslib (ts_open, ts_config, ts_read_raw). Host: no evdev device
// exists; "/dev/input/event1" in the root is a FIFO (nuva-run prepare makes
// it) that carries one sample per text line "X Y PRESSURE" (decimal), fed by
// `nuva-run touch raw` or a test. A held finger is samples with a pressure
// above 0; a sample with pressure 0 lifts it.
struct PLAT_TouchSample {
    int x, y;
    unsigned pressure;
};
struct PLAT_Touch;
// Opens the touch device (non-blocking reads when nonBlocking). Null when it
// cannot be opened.
PLAT_Touch* PLAT_TouchOpen(bool nonBlocking);
// Reads one raw sample. A non-blocking device answers 0 at once when none is
// waiting; a blocking one waits up to timeoutMs (-1: no limit) and returns 0
// when it ran out or when wakeFd (ignored when < 0) became readable.
// Returns 1 with a sample, 0 without, -1 on a read error (errno set).
int PLAT_TouchRead(PLAT_Touch* touch, PLAT_TouchSample* sample, int timeoutMs, int wakeFd);
void PLAT_TouchClose(PLAT_Touch* touch);

// ---- USB memory stick ("/dev/sda1" mounted on "/mnt/udisk") ----------------
// Unit: mount(2) / umount(2). Host: the stick is the folder "/dev/sda1" of
// the root (a test or a person puts files in it); mounting makes
// "/mnt/udisk" a symbolic link to it, unmounting removes the link again.
// True when the device (host: the stick folder) exists.
bool PLAT_DeviceExists(std::string_view unitPath);
// 0, or -1 with errno.
int PLAT_Mount(std::string_view unitDevice, std::string_view unitTarget, const char* fsType, unsigned long flags);
int PLAT_Unmount(std::string_view unitTarget);
