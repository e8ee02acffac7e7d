// The Windows host's rules that need no Windows to run: a FILETIME as a
// time since 1970, local time's offset from two clock readings, a path's
// root and its verbatim ("\\?\") form, what a reparse tag makes of an
// entry, and the rule for failed calls. Plain text and numbers in, plain
// text and numbers out, so that the tests hold them against tables on
// every host; host-win32.cpp converts at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Seconds from 1601-01-01, where a FILETIME counts from, to 1970-01-01,
// and the FILETIME's ticks (100 ns) in a second.
constexpr int64_t win_epoch = 11644473600LL;
constexpr uint64_t win_tick = 10000000ULL;

// FILETIME `ticks`, as the file system hands them over (signed: a time
// before 1601 is negative), as whole seconds since 1970, rounded down, and
// the nanoseconds past them.
void win_time(int64_t ticks, int64_t& sec, uint32_t& nsec);
// The FILETIME ticks of whole second `sec` since 1970: false where a
// FILETIME (and a SYSTEMTIME, to the year 30827) cannot hold it.
bool win_ticks(int64_t sec, uint64_t& ticks);

// A reading of a clock, as a SYSTEMTIME holds it.
struct win_clock {
  int year, month, day, hour, minute, second;
};
// Seconds that clock reading `loc` is ahead of `utc` (negative west of
// UTC), for readings of one instant: whatever the year, 1600 included.
int64_t win_offset(const win_clock& utc, const win_clock& loc);

// Length of the root prefix of `p`: "C:\" or "C:" (a drive), "\" (the
// current drive's root), "\\server\share\" with both names, and the same
// in verbatim or device form ("\\?\C:\", "\\?\UNC\server\share\"); 0 for
// a relative path. Either slash separates.
size_t win_root(std::string_view p);
// The verbatim form of lexical absolute path `abs` ("\\?\C:\a",
// "\\?\UNC\server\share\a"), which the wide API takes as it stands, past
// MAX_PATH: a verbatim path is kept, and a device path ("\\.\") differs
// only in its prefix.
std::string win_verbatim(std::string_view abs);

// The attributes the host reads: a folder, a reparse point.
constexpr uint32_t a_directory = 0x10, a_reparse_point = 0x400;

// What a listed entry with attributes `attrs` and reparse tag `tag` is to
// the walk (host.h's kinds): a name surrogate (a symbolic link, a
// junction, a WSL link), or a reparse point listed with no tag at all (as
// Wine lists a link), is a link; a WSL socket, FIFO or device and an app
// execution alias are none of the walk's files (k_other); any other
// reparse point (a cloud placeholder, a deduplicated file) is what its
// attributes say.
uint8_t win_kind(uint32_t attrs, uint32_t tag);

// The Windows errors the host names.
enum : uint32_t {
  e_invalid_function = 1,
  e_file_not_found = 2,
  e_path_not_found = 3,
  e_access_denied = 5,
  e_not_enough_memory = 8,
  e_no_more_files = 18,
  e_invalid_parameter = 87,
  e_broken_pipe = 109,
  e_insufficient_buffer = 122,
  e_invalid_name = 123,
  e_no_data = 232,
  e_pipe_not_connected = 233,
  e_directory = 267,
  e_arithmetic_overflow = 534,
  e_no_system_resources = 1450,
};

// The calls of the Windows host, for the rule below.
enum : uint8_t {
  w_start,   // the start's full path (GetCurrentDirectoryW, GetFullPathNameW)
  w_open,    // a folder opened to be listed
  w_list,    // a listing's first call
  w_more,    // a listing's later calls
  w_status,  // a name opened for its status, or its status read
  w_kind,    // a name's own attributes (not through a link)
  w_check,   // whether a handle whose listing failed is a folder's
};
// What a call that failed is: the entry's own state, passed over as if it
// were not there; a listing class or size the file system refuses, listed
// another way; a server or volume that cannot be reached, passed over
// where the walk has had no answer from it yet, else asked again by the
// folder it lies in (host-win32.cpp); or anything else, said (the walk is
// cut short).
enum : uint8_t { r_passed, r_other_way, r_server, r_said };
uint8_t win_rule(uint8_t call, uint32_t err);

// Splits command line `line` into its arguments, as CommandLineToArgvW
// does, where it holds no double quote but around argument zero (as
// programs are started): at runs of spaces and tabs, every backslash kept,
// and a line that begins with a blank has an empty argument zero. False,
// and `out` untouched, for any other quote (or an empty line), whose rules
// are the system's own.
bool win_split(std::u16string_view line, std::vector<std::u16string>& out);

// Whether a write to standard output that failed with `err` means that a
// pipe's reader has gone (`pipe`: the output is a pipe), which ends the
// run in silence, as a Unix tool ends in a closed pipe.
bool win_reader_gone(uint32_t err, bool pipe);
