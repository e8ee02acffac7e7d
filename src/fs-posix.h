// The file systems under the Linux host's walk (fs-posix.cpp): which
// answer slowly, by what statfs says, learnt once per device.
#pragma once

#include <cstdint>

// Forgets what was learnt, for a new walk.
void fs_begin();
// Whether device `dev`, of which `fd` is a folder (or AT_FDCWD the current
// directory), answers slowly: over a network or through a process of its
// own. Asked of statfs once per device; one that cannot say counts as
// local, which costs speed, never a file.
bool fs_slow(uint64_t dev, int fd);
// Whether device `dev`'s answer is known without a call.
bool fs_known(uint64_t dev);
