// A kernel in memory for the Linux host's tests: src/kernel-posix.h served
// from a file system in memory (tests/memfs.h), so that the real Linux host
// (its folders, listings, ring and pace) runs in process against the
// reference. It is as strict as a kernel where the host can tell:
// - a table of descriptors with a limit, each a place in the tree (a
//   folder as a mount shows it), so that a lookup relative to a descriptor
//   closed and taken again by another folder looks in that folder;
// - several devices, each numbering its files from one, joined by mounts
//   and bind mounts, with the mount table that /proc/self/mountinfo gives
//   (mounts made after it was read are left out), and statfs telling each
//   device's kind;
// - listings in the kernel's own record layout, over as many calls as it
//   likes, with "." and ".." and no kind for some names;
// - a ring whose requests are carried out later than they are handed on,
//   in any order, by workers that look the descriptor up when they run,
//   while a close is made at once; answers posted only when the caller
//   enters the kernel, into a completion queue of bounded room, the rest
//   held back (and a hand-on refused with EBUSY until there is room); hand-
//   ons of which the kernel takes only a part; a probe that may refuse;
// - a clock that each call moves on by what it costs;
// - failures on purpose: call number k fails with error e, once or many
//   times in a row, and what the failed call concerned is told.
// It knows nothing of the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memfs.h"

namespace memk {

// How the kernel behaves.
struct setup {
  bool ring = true;          // takes an io_uring
  bool probe = true;         // the ring says it takes statx, openat and close
  bool fuse = false;         // the first device says it is FUSE (answers slowly)
  int nofile = 1024;         // descriptors at most
  int unknown = 4;           // one name in this many is listed with no kind (0: none)
  uint32_t seed = 1;         // of the order of answers, the workers and the listings' parts
  int cpus = 2;              // processors the process may run on
  unsigned cq = 0;           // answers the completion queue holds (0: twice the submission queue's entries)
  bool short_hands = false;  // the kernel takes only part of a hand-on, now and then
  // Microseconds the clock moves on: every call, and beyond that every
  // status call in the thread, every io_uring_enter, and every open.
  uint64_t tick = 1, stat_us = 0, enter_us = 0, open_us = 0;
};

// Calls to fail: call number `at` (counted from start) and the `times` - 1
// calls after it fail with `err`. Where `lasting`, an error of the entry's
// own lasts for the entry the call concerned: a folder that could not be
// opened cannot be (nor searched, but for EACCES), one that could not be
// listed cannot be, a file or link whose status could not be had cannot be.
struct fault {
  long at = 0;
  int err = 0;
  long times = 1;
  bool lasting = true;
};

// What the first failed call concerned. A call about no entry (the ring's,
// statfs, the mount table) has `entry` false.
struct struck {
  bool hit = false;       // a call numbered was made
  const char* call = "";  // its name
  bool entry = false;     // it concerned a folder or a name
  long sealed = -1;       // a folder that could not be opened
  long start = -1;        // the current folder, whose path could not be had
  long dir = -1;          // a folder that could not be listed
  long file = -1;         // a file or link whose status could not be had
  long folder = -1;       // a folder whose status could not be had
  long failed = 0;        // calls failed, but for closes (whose failure changes nothing)
  bool before = false;    // the entry was had before it failed (opened, listed, or its status had)
};

// A new kernel over a copy of `fs`, with standard input, output and error
// open and nothing else.
void start(const mem::fs& fs, const setup& s);
// Sets the limit on descriptors from here on.
void set_nofile(int n);
// Closes standard stream `fd`, as a shell's "<&-" does.
void close_std(int fd);
// Fails calls: one run of them, or several.
void inject(const fault& f);
void inject(const std::vector<fault>& fs);
// The calls made since start.
long calls();
// What the first failed call concerned.
struct struck hit();
// Whether descriptor `fd` is open, and whether it is a placeholder of the
// root opened for searching (O_PATH).
bool is_open(int fd);
bool is_placeholder(int fd);
// What went wrong in the kernel's eyes since start, or "": descriptors
// still open beyond those at the start, descriptors closed that were not
// open, a request that used a descriptor closed before it ran, a wait for
// answers with nothing in flight, a ring given up with requests in flight
// or not given up.
std::string wrongs();

}  // namespace memk
