// A kernel in memory for the Linux host's tests: src/kernel-posix.h served
// from a file system in memory (tests/memfs.h), so that the real Linux host
// (its folders, listings, ring and pace) runs in process against the
// reference. It keeps a table of descriptors with a limit; lists folders
// in the kernel's own record layout, over as many calls as it likes, with
// no kind for some names; answers a ring's requests out of order and a few
// at a time; keeps a clock that each call moves on by what it costs; and
// fails call number k with error e, once. It knows nothing of the walk.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "memfs.h"

namespace memk {

// How the kernel behaves.
struct setup {
  bool ring = true;          // takes an io_uring
  bool fuse = false;         // every folder says it is on FUSE (answers slowly)
  int nofile = 1024;         // descriptors at most
  int unknown = 4;           // one name in this many is listed with no kind (0: none)
  uint32_t seed = 1;         // of the order of answers and the listings' parts
  int cpus = 2;              // processors the process may run on
  // Microseconds the clock moves on: every call, and beyond that every
  // status call in the thread, every io_uring_enter, and every open.
  uint64_t tick = 1, stat_us = 0, enter_us = 0, open_us = 0;
};

// A call to fail: call number `at` (counted from start) fails with `err`.
// Where `lasting`, a listing that fails with an error of the entry's own
// keeps failing for that folder, and a status call for that file: the
// folder cannot be listed, the file cannot be had.
struct fault {
  long at = 0;
  int err = 0;
  bool lasting = true;
};

// What the failed call concerned, where it is known: a folder whose
// listing failed, or a file whose status did.
struct struck {
  bool hit = false;       // the call numbered was made
  const char* call = "";  // its name
  long dir = -1, file = -1;
};

// A new kernel over `fs`, with standard input, output and error open and
// nothing else.
void start(mem::fs& fs, const setup& s);
// Sets the limit on descriptors from here on.
void set_nofile(int n);
// Closes standard stream `fd`, as a shell's "<&-" does.
void close_std(int fd);
// Fails one call.
void inject(const fault& f);
// The calls made since start.
long calls();
// What the injected call concerned.
struct struck hit();
// Whether descriptor `fd` is open, and whether it is a placeholder of the
// root opened for searching (O_PATH).
bool is_open(int fd);
bool is_placeholder(int fd);
// What went wrong in the kernel's eyes since start, or "": descriptors
// still open beyond those at the start, descriptors closed that were not
// open, a wait for answers with nothing in flight, a ring left set up.
std::string wrongs();

}  // namespace memk
