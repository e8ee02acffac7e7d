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
