// The status of names on the Linux host, asked with a plain call by the
// rule for failed calls (calls-posix.h); status-posix.cpp also serves
// host.h's status questions, asked in the walk's thread or through the
// ring.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "host.h"

// A folder's identity and kind, by its descriptor, are those of the open
// inode, which never change: the file system is not asked again (on a
// network or FUSE file system with attributes that expire, no round trip).
constexpr int identity_flags = AT_EMPTY_PATH | AT_STATX_DONT_SYNC;

// The kind of an entry of file mode `m`, as host.h names kinds.
inline uint8_t kind_of_mode(unsigned m) {
  return S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : S_ISLNK(m) ? k_link : k_other;
}

// Status of `name` relative to `at`, following links: kind, time and
// identity; k_none when the name cannot be had for what it is.
hstat status_at(int at, const char* name);
// Kind and identity of the folder open as `fd` (AT_FDCWD: the current
// directory), the open inode's; k_none when it cannot be had.
hstat identity_at(int fd);
