// The Windows host's one door to the system: every Win32 call of the
// host's walk, its command line and its local time passes here and
// nowhere else, in plain records and numbers, so that host-win32.cpp
// builds without <windows.h> and runs on any host over a Windows in
// memory (tests/memwin.cpp). system-win32.cpp hands each call on to
// Win32. A call that can fail gives back 0 or the Win32 error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules-win32.h"

// An open handle.
using sys_file = void*;

// How a name is opened, through links, sharing everything, a folder as
// well as a file: to list it (FILE_LIST_DIRECTORY), or for its status
// alone, with no data access and no recall of an offline file
// (FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_NO_RECALL).
enum : uint8_t { o_list, o_status };

// The listing classes, from the one that tells the most: with the 128-bit
// file number and the reparse tag (FileIdExtdDirectoryInfo); with the
// 64-bit file number (FileIdBothDirectoryInfo); with neither number
// (FileFullDirectoryInfo). The last two give a reparse point's tag where
// the file system does (in EaSize).
enum : uint8_t { l_id128, l_id64, l_plain };

// A file number: 128 bits, or 64 in `lo`.
struct sys_id {
  uint64_t lo = 0, hi = 0;
};

// One entry of a listing: its name, at `off` in sys_listing::names and
// `len` code units long; its last-write time (FILETIME ticks, signed),
// attributes, reparse tag and file number (0 in l_plain).
struct sys_entry {
  int64_t write;
  sys_id id;
  uint32_t attrs, tag, off, len;
};

// One listing call's entries, "." and ".." included.
struct sys_listing {
  std::u16string names;
  std::vector<sys_entry> ents;
};

// Status of an open handle: its attributes and last-write time; with
// `id`, where it is a folder, its volume's serial and its file number
// (FileIdInfo; where the file system refuses that, the 32-bit serial and
// the 64-bit index of GetFileInformationByHandle), else 0.
struct sys_status {
  int64_t write = 0;
  uint32_t attrs = 0;
  uint64_t vol = 0;
  sys_id id;
};

// CreateFileW of an existing entry, as `how` says.
uint32_t sys_open(const std::u16string& path, uint8_t how, sys_file& h);
// GetFileInformationByHandleEx: the status of `h`, a folder's number if `id`.
uint32_t sys_stat(sys_file h, bool id, sys_status& st);
// GetFileInformationByHandleEx of a folder's listing in class `cls` into
// `room` bytes, from its start where `first`: `out` holds this call's
// entries; e_no_more_files past the last.
uint32_t sys_list(sys_file h, uint8_t cls, bool first, uint32_t room, sys_listing& out);
// CloseHandle.
void sys_shut(sys_file h);
// GetFileAttributesW: the attributes of `path` itself, not through a link.
uint32_t sys_attributes(const std::u16string& path, uint32_t& attrs);
// GetCurrentDirectoryW, and GetFullPathNameW of `path`.
uint32_t sys_cwd(std::u16string& out);
uint32_t sys_full(const std::u16string& path, std::u16string& out);
// CommandLineToArgvW of the process's command line.
uint32_t sys_args(std::vector<std::u16string>& out);
// The upper-case form of each of the `n` code units at `s`, in place, by
// the table that NTFS compares names with (RtlUpcaseUnicodeChar).
void sys_upper(char16_t* s, size_t n);
// The reading of UTC and of local time, by the zone's rules for that
// year, at FILETIME `ticks`: false where the system cannot say.
bool sys_clocks(uint64_t ticks, win_clock& utc, win_clock& loc);
// The system's sentence for error `e` (FormatMessageW), or empty.
std::u16string sys_message(uint32_t e);
