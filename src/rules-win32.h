// The Windows host's rules that need no Windows to run: a FILETIME as a
// time since 1970, a path's root and its verbatim ("\\?\") form. Plain
// text and numbers in, plain text and numbers out, so that the tests hold
// them against tables on every host; host-win32.cpp converts at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Seconds from 1601-01-01, where a FILETIME counts from, to 1970-01-01,
// and the FILETIME's ticks (100 ns) in a second.
constexpr int64_t win_epoch = 11644473600LL;
constexpr uint64_t win_tick = 10000000ULL;

// FILETIME `ticks` as whole seconds since 1970, rounded down (negative
// before 1970), and the nanoseconds past them.
void win_time(uint64_t ticks, int64_t& sec, uint32_t& nsec);
// The FILETIME ticks of whole second `sec` since 1970: false where a
// FILETIME (and a SYSTEMTIME, to the year 30827) cannot hold it.
bool win_ticks(int64_t sec, uint64_t& ticks);
// Length of the root prefix of `p`: "C:\" or "C:" (a drive), "\" (the
// current drive's root), or "\\server\share\" with both names; 0 for a
// relative path. Either slash separates.
size_t win_root(std::string_view p);
// The verbatim form of lexical absolute path `abs` ("\\?\C:\a",
// "\\?\UNC\server\share\a"), which the wide API takes as it stands, past
// MAX_PATH: a verbatim path is kept, and a device path ("\\.\") differs
// only in its prefix.
std::string win_verbatim(std::string_view abs);
