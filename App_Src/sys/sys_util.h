// Devices, files and text conversion: the small platform services the rest
// of the program calls directly.
//
// - Devices: the I/O device /dev/kvlio (status lamps) and the buzzer device,
//   opened once by the entry point (SYS_DeviceStart) and closed at the end;
//   the backlight; the real-time clock.
// - Files: a small owned handle around a stream; every close of a file that
//   was written flushes it to storage. All paths are the unit's paths (mapped
//   by the platform layer).
// - Text: __ConvertCharEncode between EUC-KR (the POS link, the program's own
//   texts) and UTF-8 (the font renderer), over a four-entry iconv converter
//   cache; hex dump; EUC-KR-safe copy and small field helpers.
//
// Owns the device descriptors and the converter cache. Thread-safe except
// where a function says otherwise (a file handle belongs to one thread).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// ---- process ---------------------------------------------------------------

// No core file, ever: core size limit 0 (soft and hard) and the process not
// dumpable (also no ptrace attach by other processes of the same user).
// Called first thing by the entry point. 0, or -1 when a step failed.
int SYS_NoCoreDumps();
// Leaves the pages that hold [p, p + n) out of any core dump (secret
// storage). 0, or -1.
int SYS_ExcludeFromCoreDump(const void* p, size_t n);

// ---- devices ---------------------------------------------------------------

// Descriptors of /dev/kvlio and /dev/buzzer (-1 when not open). Written only
// by SYS_DeviceStart / SYS_DeviceStop on the main thread.
extern int g_hKvlio;
extern int g_hBuzzer;

// Opens /dev/kvlio and /dev/buzzer read/write ("open /dev/kvlio error!",
// "open /dev/buzzer error!" when they fail; start-up goes on) and opens the
// converters EUC-KR -> UTF-8 and UTF-8 -> EUC-KR into the cache.
void SYS_DeviceStart();

// Closes the converters, prints "step --- 4-1" and "step --- 4-2", closes the
// devices that are open.
void SYS_DeviceStop();

// Lamp 2..6 on (on == 1) or off. Lamps outside 2..6 and a closed I/O device
// do nothing.
void LED_Set(int lamp, int on);

// Lamp pattern by mask: 1 = lamp 2 on, 2 = lamp 3 on, 4 = lamp 4 on,
// 8 = lamp 5 on, the other three of lamps 2..5 off; any other mask switches
// lamps 2..5 off.
void LED_Select(int mask);

// Backlight level 1..10 -> 25, 55, ..., 255; below 1 -> 25, above 10 -> 255.
// Returns the value written, or -1 when it could not be written.
int SYS_SetBacklight(int level);

// The backlight value of a level (the table above).
int SYS_BacklightValue(int level);

// Reads the real-time clock into out as the 14-digit text YYYYMMDDhhmmss
// (out holds at least 15 bytes). 0, or -1 with "g_hRtc Error !!" /
// "RTC Loc_RtcOpen Error!!" (device cannot be opened) or "RTC read ioctl
// Error!!" (read fails); out is then not written.
int SYS_ReadClock(char* out);

// Sets the clock from a 14-digit text YYYYMMDDhhmmss. -1 when the text is not
// 14 digits, the device cannot be opened, or the driver refuses ("RTC write
// ioctl Error!!").
int SYS_SetClock(const char* text);

// ---- files -------------------------------------------------------------------

struct SYS_File {
    FILE* fp;       // the open stream
    int written;    // opened for writing: flushed to storage at close
};

SYS_File* SYS_FileCreateOpen(const char* path);  // "w+"; "SYS_FileCreateOpen Error [%s]\n"
SYS_File* SYS_FileOpenUpdate(const char* path);  // "r+"; nullptr when the file does not exist
SYS_File* SYS_FileOpenRead(const char* path);    // "r"
SYS_File* SYS_FileOpenAppend(const char* path);  // "a"

int SYS_FileExists(const char* path);     // 1 when the file can be opened for reading
int SYS_DirExists(const char* path);      // 1 when path is a directory

// *size := the file's length (64 bits, also on the 32-bit unit); returns 1,
// or 0 (and *size = 0) when the file cannot be opened or measured.
int SYS_FileSize(const char* path, int64_t* size);

int SYS_FileSeek(SYS_File* f, int64_t offset, int whence);           // 0 or -1
size_t SYS_FileRead(SYS_File* f, void* buffer, size_t n);            // n or 0
size_t SYS_FileWrite(SYS_File* f, const void* data, size_t n);       // n or 0
int SYS_FileEof(SYS_File* f);                                        // 1 at end of file

// Reads one line (at most 1023 characters; the rest of a longer line is
// skipped), removes a trailing LF or CR LF, copies at most size - 1
// characters and a terminator into buffer. Returns the length of the text
// copied (0 for an empty line; a NUL byte in the line ends the text), or -1 at
// the end of the file.
int SYS_FileReadLine(SYS_File* f, char* buffer, int size);

int SYS_FileWriteLine(SYS_File* f, const char* text);    // text + CR LF; 0 or -1
int SYS_FileWriteLineLF(SYS_File* f, const char* text);  // text + LF; 0 or -1

// Closes the stream and frees the handle; a file that was written is flushed
// to storage first. 0, or -1 when flushing or closing failed (disk full).
int SYS_FileClose(SYS_File* f);

int SYS_FileSync(SYS_File* f);         // flushes the file's data to storage

// Deletes the file and flushes its folder to storage. 0 or -1.
int SYS_FileRemove(const char* path);

// Flushes the folder that holds path to storage (after a rename or delete).
void SYS_SyncFolder(const char* path);

// Owner of an open handle: closes it when it goes out of scope.
struct SYS_FileCloser {
    void operator()(SYS_File* f) const { SYS_FileClose(f); }
};
using SYS_FilePtr = std::unique_ptr<SYS_File, SYS_FileCloser>;

// ---- directory listing -------------------------------------------------------

enum { SYS_DIRLIST_MAX = 10, SYS_DIRLIST_NAME = 64 };

struct SYS_DirList {
    int count;                                      // entries in path[]
    char path[SYS_DIRLIST_MAX][SYS_DIRLIST_NAME];   // "dir/name", at most 63 characters
};

// Examines at most the first 10 entries of directory (its "." and ".."
// count) and appends every regular file whose name contains pattern. Returns
// 0 after ten entries, -2 when the directory ended earlier (the list is still
// valid), -1 when it cannot be opened, -3 when closing it fails.
int SYS_GetDirectoryList(SYS_DirList* list, const char* directory, const char* pattern);

// ---- text --------------------------------------------------------------------

// Converts length bytes of text from character set `from` to `to` into out
// (zeroed first, out_size bytes). Returns the number of converted bytes
// (capped at out_size), 0 for no text, -1 when no converter can be had, -2
// when the conversion fails (out untouched) or its final flush fails (the
// converted bytes are still delivered). Works in a 1024-byte buffer.
int __ConvertCharEncode(const char* from, const char* to, const char* text, int length, char* out,
                        int out_size);

// Leveled trace: produces no output in this system; the calls mark the points
// of interest.
void SYS_Trace(int level, const char* format, ...);

// Prints length bytes as a coloured hex dump to standard output.
void SYS_HexDump(int length, const unsigned char* data);

// Copies at most n bytes of text into out (n + 1 bytes) without ending inside
// a two-byte EUC-KR character. Returns the count copied.
int SYS_CopyEucKr(char* out, const char* text, int n);

// The first n characters of text read as a decimal number.
long SYS_DecimalField(int n, const char* text);

// value right-aligned in width characters, padded on the left with fill; a
// negative value gets "-" directly before its digits ("000-42"). out holds at
// least max(width, 21) + 1 bytes. Returns the length written.
int SYS_PadNumber(long value, char fill, int width, char* out);

// Copies characters of text up to (not including) delimiter, at most n, into
// out (n + 1 bytes, terminated). Returns the count; *next (when given) is the
// position after the characters read, past the delimiter when one ended the
// field.
int SYS_CopyToDelimiter(char* out, const char* text, int n, char delimiter, const char** next);
