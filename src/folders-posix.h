// The folders of the Linux host's walk, as folders-posix.cpp keeps them:
// what the rest of the host needs to know of them.
#pragma once

#include <fcntl.h>

#include <cstdint>

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }
// The descriptor of folder `tag` (AT_FDCWD for a start in the current
// directory), or -1 when it is not open.
int folder_fd(uint32_t tag);
// Whether folder `tag` lies on a file system that answers slowly (over a
// network, or through a process of its own).
bool folder_slow(uint32_t tag);
// Whether the status of names in folder `tag` may be asked either way, in
// the walk's thread or through the ring, as the walk finds cheaper
// (fs_in_thread): on a local disk, when the walk chooses for itself.
bool folder_paced(uint32_t tag);
// Opens folder `tag` once more, from the nearest folder still open, as a
// descriptor of the caller's own to close: a descriptor, or -errno.
int folder_open_alone(uint32_t tag);
// Gives back one descriptor that the walk can do without, or the ring, for
// a call that ran short (relieve): false when nothing is left to give.
bool folders_give_back();
