// The folders of the Linux host's walk, as folders-posix.cpp keeps them:
// what status-posix.cpp needs to know of them to ask about their names.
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
