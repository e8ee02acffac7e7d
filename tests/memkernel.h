// A kernel in memory for the Linux host's tests: src/kernel-posix.h served
// from a file system in memory (tests/memfs.h), so that the real Linux host
// (its folders, listings, ring and pace) runs in process against the
// reference. It is as strict as a kernel where the host can tell:
// - a table of descriptors with a limit, each a place in the tree (a
//   folder as a mount shows it), so that a lookup relative to a descriptor
//   closed and taken again by another folder looks in that folder; each
//   number taken again is a new generation of it, so that a request that
//   named the number before is caught running on the folder after;
// - several devices, each numbering its files from one, joined by mounts
//   and bind mounts, with the mount table that /proc/self/mountinfo gives
//   (mounts made after it was read are left out, and one mount may be made
//   between any two calls), and statfs telling each device's kind; devices
//   whose listings give numbers that are not the files' own, and one whose
//   number in the table is not its status's;
// - listings in the kernel's own record layout, over as many calls as it
//   likes (or each call filled to what fits), with "." and ".." first,
//   anywhere or missing, and no kind for some names, all or none;
// - status answers that lack a field asked for, through the ring only or
//   on every path;
// - a ring whose requests (closes too) are carried out later than they are
//   handed on, in any order, by workers that look the descriptor up when
//   they run; answers posted only when the caller enters the kernel where
//   the ring was set up with IORING_SETUP_DEFER_TASKRUN, else between any
//   two calls; a completion queue of bounded room, the rest held back (and
//   a hand-on refused with EBUSY until there is room); hand-ons of which
//   the kernel takes only a part, or none; a ring given up that cancels
//   what no worker has started; a probe that may refuse;
// - a clock that each call moves on by what it costs;
// - failures on purpose: call number k (of all calls, or of calls of one
//   name) fails with error e, once or many times in a row, and what the
//   failed call concerned is told, with what the walk could have given
//   back at that moment.
// It knows nothing of the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memfs.h"

namespace memk {

// How a listing call fills its buffer: with one to seven records; with
// every record that fits; with any number of records from one to every
// one that fits.
enum : int { l_few, l_full, l_any };
// Where "." and ".." stand in a listing: first; anywhere, the names in an
// order of the folder's own; nowhere.
enum : int { o_first, o_anywhere, o_missing };
// How much of a hand-on the kernel takes: all of it; now and then a part;
// now and then a part or nothing.
enum : int { h_whole, h_part, h_none };

// How the kernel behaves.
struct setup {
  bool ring = true;   // takes an io_uring
  bool probe = true;  // the ring says it takes statx, openat and close
  // Takes IORING_SETUP_DEFER_TASKRUN (kernels from 6.1): answers are then
  // posted only inside io_uring_enter. Else a ring asked for with it is
  // refused (EINVAL), and one set up without it posts answers at any time.
  bool defer = true;
  bool fuse = false;        // the first device says it is FUSE (answers slowly)
  int nofile = 1024;        // descriptors at most
  int unknown = 4;          // one name in this many is listed with no kind (1: every name; 0: none)
  int dots = o_first;       // where "." and ".." stand in listings
  int lists = l_few;        // how much a listing call gives
  uint32_t seed = 1;        // of the order of answers, the workers and the listings' parts
  int cpus = 2;             // processors the process may run on
  unsigned cq = 0;          // answers the completion queue holds (0: twice the submission queue's entries)
  int hands = h_whole;      // how much of a hand-on the kernel takes
  bool late_close = false;  // a close handed on runs after every other request handed on
  // Status answers lack the fields `lacks` (STATX_TYPE, STATX_INO,
  // STATX_MTIME) for one entry in `lacking` (1: every entry), through the
  // ring only where `ring_lacks`, else on every path.
  unsigned lacks = 0;
  int lacking = 0;
  bool ring_lacks = true;
  // Microseconds the clock moves on: every call, and beyond that every
  // status call in the thread, every io_uring_enter, and every open.
  uint64_t tick = 1, stat_us = 0, enter_us = 0, open_us = 0;
};

// Calls to fail: the `at`-th call (counted from 1) of those this fault
// counts, and the `times` - 1 it counts after it, fail with `err`. It
// counts every call, or only those named `call` (as the kernel names
// them: "openat", "statx", "getdents64", "close", "io_uring_enter", ...),
// and of those only the ones a ring's worker makes (`ring` 1) or only the
// others (0); with `chain`, only from the call after the fault before it
// in the list first failed. Where `lasting`, an error of the entry's own
// lasts for the entry the call concerned: a folder that could not be
// opened cannot be (nor searched, but for EACCES), one that could not be
// listed cannot be, a file or link whose status could not be had cannot
// be.
struct fault {
  long at = 0;
  int err = 0;
  long times = 1;
  bool lasting = true;
  const char* call = "";
  int ring = -1;
  bool chain = false;
};

// What the first failed call concerned. A call about no entry (the ring's,
// statfs, the mount table) has `entry` false.
struct struck {
  bool hit = false;       // a call numbered was made
  const char* call = "";  // its name
  int err = 0;            // the error it failed with
  bool entry = false;     // it concerned a folder or a name
  long sealed = -1;       // a folder that could not be opened
  long start = -1;        // the current folder, whose path could not be had
  long dir = -1;          // a folder that could not be listed
  long file = -1;         // a file or link whose status could not be had
  long folder = -1;       // a folder whose status could not be had
  long failed = 0;        // calls failed, but for closes (whose failure changes nothing)
  long waits = 0;         // of those, waits for answers (io_uring_enter waiting)
  bool before = false;    // the entry was had before it failed (opened, listed, or its status had)
  // What the walk could have given back when the first of its own calls
  // (not the ring's workers') that is no close failed: the descriptors of folders (listed, searched or opened
  // ahead) that no request in flight or in the submission queue names,
  // but for the one the failed call is relative to and one whose listing
  // is under way; and the ring's own, where no request is in flight or
  // queued. A descriptor that a ring's open made counts only once its
  // answer has been taken.
  long spare = 0;
};

// Whether `err` is a failure of the entry a call concerned, as the
// kernel's file systems give them: gone, no folder, not for this user, a
// loop of links, a name too long, stale, unreadable, a size past what the
// call can give.
bool entry_error(int err);

// A new kernel over `fs`, with standard input, output and error open and
// nothing else. `fs` stays as it is (the kernel changes a copy of its
// own), and must outlive the kernel's use of it.
void start(const mem::fs& fs, const setup& s);
// Makes mount `m` of the file system (an index of mem::fs::mounts) only
// when call number `at` is made, before that call acts: until then it is
// not there, and no mount table read shows it.
void mount_later(size_t m, long at);
// Makes entry `name` of folder node `parent` name node `node` from call
// `at` on, as a rename over it would: a folder swapped for a link, say.
void swap_later(size_t parent, const std::string& name, size_t node, long at);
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
// root opened for searching (O_PATH); the folders of device `dev` that the
// ring's workers opened since start.
bool is_open(int fd);
long opened_ahead(uint32_t dev);
bool is_placeholder(int fd);
// What went wrong in the kernel's eyes since start, or "": descriptors
// still open beyond those at the start (but where a wait for answers
// failed, those that the ring's opens made and whose answers were lost,
// and those whose closes a ring given up cancelled), descriptors closed
// that were not open, a call or request relative to a descriptor not open,
// a request that ran on a descriptor closed (and taken again) after it
// was made, a wait for answers with nothing in flight, a ring given up
// with requests in flight or not given up.
std::string wrongs();

}  // namespace memk
