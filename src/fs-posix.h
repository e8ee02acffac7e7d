// The file systems under the Linux host's walk: which of them answer
// slowly, so that folders-posix.cpp opens their folders ahead. A network
// or FUSE file system is known by its type; a local disk whose opens keep
// the walk waiting (a cold cache) by the time they take. It makes no
// request of the ring and holds no folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct fsys {
  bool loaded = false;
  // Mount points, by path, and which lengths any of them has.
  std::unordered_set<std::string> mounts;
  std::vector<bool> mountlen;
  // Plain opens on a local disk, timed: see fs_opened().
  bool cold = false;
  uint64_t span0 = 0, time = 0, opens = 0;
};

// The file systems of the process.
extern fsys fs;

// Reads the mount points, once per process.
void fs_setup();
// Whether folder `fd` (or the current directory, for AT_FDCWD) lies on a
// file system that answers over a network or through a process of its own.
bool fs_remote(int fd);
// Whether absolute path `abs` is a mount point.
bool fs_mountpoint(std::string_view abs);
// Counts a plain open on a local disk, from `t0` to `t1` (microseconds).
// True when the disk has just turned out to be cold (over a quarter of the
// walk's time spent in opens, over 20 us each, in a span of 10 ms or more),
// if `can` says that opening ahead is possible.
bool fs_opened(uint64_t t0, uint64_t t1, bool can);
// A new walk: the disk is not known to be cold.
void fs_begin();
