// A folder on the Linux host from its name to its listing: opened by a
// path of any length, and listed to its end. The calls alone: which folder
// to open and when is folders-posix.cpp's policy.
#pragma once

#include <fcntl.h>

#include <string>

#include "host.h"

// How a folder is opened to be listed.
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens folder `rel` relative to `at` with plain calls, in steps where the
// path is too long for one: a descriptor, or -errno. A folder that may be
// searched but not read is opened for searching alone (`search`): it still
// leads to the names a pattern spells out, and is not listed.
int open_path(int at, const std::string& rel, bool& search);
// Reads the listing of folder `fd` to its end into `out` (without "." and
// ".."), each entry with the kind the listing gives, by the rule for failed
// calls. False if it cannot be listed whole: `out` then holds no entry, and
// the walk may have been cut short (a folder is listed whole, or not at
// all).
bool list_entries(int fd, hlist& out);
