// A folder on the Linux host, and the names in it, by plain calls and the
// rule for failed calls: a folder opened by a path of any length and
// listed to its end, and the status of a name or of a folder by its
// descriptor. The calls alone: which folder to open and when is
// queue-posix.cpp's policy, and which folders are open folders-posix.cpp's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "host.h"

// How a folder is opened to be listed.
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens folder `rel` relative to `at` with plain calls, in steps where the
// path is too long for one: a descriptor, or -errno. A folder that may be
// searched but not read is opened for searching alone (`search`): it still
// leads to the names a pattern spells out, and is not listed. With
// `nofollow`, a link as the last name fails with -ELOOP.
int open_path(int at, const std::string& rel, bool& search, bool nofollow = false);
// The file numbers that a listing gives for the folder itself ("." and
// ".."), or 0 where it gives none.
struct dots {
  uint64_t self = 0, up = 0;
};
// Reads the listing of folder `fd` to its end into `out` (without "." and
// ".." , whose numbers go to `d`), each entry with the kind the listing
// gives and a folder's with the file number it gives, by the rule for
// failed calls. False if it cannot be listed whole: `out` then holds no
// entry, and the walk may have been cut short (a folder is listed whole,
// or not at all).
bool list_entries(int fd, hlist& out, dots& d);

// A folder's identity and kind, by its descriptor, are those of the open
// inode, which never change: the file system is not asked again (on a
// network or FUSE file system with attributes that expire, no round trip).
constexpr int identity_flags = AT_EMPTY_PATH | AT_STATX_DONT_SYNC;

// The kind of an entry of file mode `m`, as host.h names kinds.
inline uint8_t kind_of_mode(unsigned m) {
  return S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : S_ISLNK(m) ? k_link : k_other;
}

// What a folder's identity is asked with, and the kind and identity that
// the answer `sx` gives (k_none when it holds them not).
constexpr unsigned identity_mask = STATX_TYPE | STATX_INO;
hstat identity_of(const struct statx& sx);
// Status of `name` relative to `at`, through a link at its end where
// `follow`: kind, time and identity; k_none when the name cannot be had
// for what it is.
hstat status_at(int at, const char* name, bool follow = true);
// Kind and identity of the folder open as `fd` (AT_FDCWD: the current
// directory), the open inode's; k_none when it cannot be had.
hstat identity_at(int fd);
