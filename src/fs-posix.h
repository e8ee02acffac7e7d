// The file systems under the Linux host's walk: which of them answer
// slowly, so that folders-posix.cpp opens their folders ahead. A network
// or FUSE file system is known by its type; a local disk whose opens keep
// the walk waiting (a cold cache) by the time they take. On a local disk
// that does not, which way its status questions cost less (the ring, or
// the walk's own thread) is timed as the walk goes. It makes no request of
// the ring and holds no folder; its record (the mount points, the opens
// timed and the pace of questions) is fs-posix.cpp's.
#pragma once

#include <cstdint>
#include <string_view>

// Reads the mount points, for a walk.
void fs_setup();
// What the walk needs to know of the file system of folder `fd` (or of the
// current directory, for AT_FDCWD).
struct fsinfo {
  // It answers over a network or through a process of its own.
  bool slow = false;
  // A listing's file numbers are the files' own (d_ino is st_ino; a
  // folder's own number is its "." entry's): ext2/3/4, XFS and tmpfs, with
  // the mount table read.
  bool dino = false;
};
fsinfo fs_of(int fd);
// Whether the folder whose real path (one that crosses no link) is `abs`
// is a mount point, as the mount table says.
bool fs_mountpoint(std::string_view abs);
// Whether some mount lies on a folder of device `dev`, as the mount table
// says.
bool fs_covers(uint64_t dev);
// Counts a plain open on a local disk, from `t0` to `t1` (microseconds).
// True when the disk has just turned out to be cold and slow (its opens keep
// the walk waiting, half a millisecond each: clock_verdict), if `can` says
// that opening ahead is possible.
bool fs_note_open(uint64_t t0, uint64_t t1, bool can);
// Whether the disk has turned out to be cold in this walk.
bool fs_cold();
// Counts a status question about a name on a local disk: whether it is to
// be asked in the walk's thread rather than through the ring, as the two
// ways' costs so far in this walk say (pace); never on a cold disk. `ring`
// is what the ring's calls and waits have cost the thread so far.
bool fs_in_thread(uint64_t ring);
// A question asked in the thread took from `t0` to `t1` (microseconds).
void fs_took(uint64_t t0, uint64_t t1);
// A new walk: the disk is not known to be cold; with `alone`, the process
// has one processor, and questions on a local disk are asked in its thread.
void fs_begin(bool alone);
