// The file systems under the Linux host's walk (fs-posix.cpp): which answer
// slowly, whose listings give the files' own numbers, and where the mount
// table puts mounts (its record). It holds no folder.
#pragma once

#include <cstdint>
#include <string_view>

// Reads the mount table, for a walk.
void fs_setup();
// What the walk needs to know of the file system of folder `fd` (or of the
// current directory, for AT_FDCWD).
struct fsinfo {
  bool slow = false;  // it answers over a network or through a process of its own
  // A listing's file numbers are the files' own (d_ino is st_ino, a
  // folder's its "." entry's): ext2/3/4, XFS and tmpfs, with the table read.
  bool dino = false;
};
fsinfo fs_of(int fd);
// Whether the folder whose real path (one that crosses no link) is `abs`
// is a mount point, as the mount table says.
bool fs_mountpoint(std::string_view abs);
// Whether some mount lies on a folder of device `dev`, as the mount table
// says.
bool fs_covers(uint64_t dev);
