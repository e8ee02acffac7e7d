// The request ring of the Linux host: one io_uring that takes status
// queries, folder opens and closes, each with a tag, and gives back answers
// in whatever order the kernel has them; and plain calls, one at a time,
// where the kernel refuses a ring, the ring breaks, or it is not in use. It
// knows nothing of folders, patterns or file systems: folders-posix.cpp
// and status-posix.cpp ask, and are answered.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

// The kind of an entry of file mode `m`, as host.h names kinds.
inline uint8_t kind_of_mode(unsigned m) {
  return S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : S_ISLNK(m) ? k_link : k_other;
}

// Sets the ring up, once per process, with room for `opens` opens in
// flight; `opened` is told of each open that comes back: its tag, and the
// descriptor or the error (negative errno).
void ring_setup(unsigned opens, void (*opened)(uint32_t tag, int res));
// Whether a ring is set up and has not been given up.
bool ring_up();
// Whether requests go through the ring: it is up and in use.
bool ring_on();
// Sets whether requests go through the ring while it is up; when not, each
// is a plain call. Every request out is answered first.
void ring_use(bool on);

// Queues a status query of `name` relative to `at` (`name` stays in place
// until answered; an empty name is `at` itself, whose identity is then
// answered too), answered with tag `q`. False if it must be asked with a
// plain call.
bool ring_stat(int at, const char* name, uint64_t q);
// Whether an open can be queued now.
bool ring_can_open();
// Queues the open of folder `path` relative to `at` with `flags`, for tag
// `tag`. False if it must be opened with a plain call.
bool ring_open(uint32_t tag, int at, const std::string& path, int flags);
// Closes `fd`, through the ring where it is on, or keeps it open until the
// requests in flight that use it are answered.
void ring_close(int fd);

// Status queries in flight.
unsigned ring_queries();
// Opens in flight.
unsigned ring_opening();
// Whether requests wait to be handed to the kernel.
bool ring_unsent();

// Hands on what waits to be sent, and takes what has come back.
void ring_submit();
// Takes what has come back; with `wait`, at least one answer when any
// request is out.
void ring_reap(bool wait);
// Waits for an answer because the caller cannot go on without one, and
// grows the kernel's workers when answers keep it waiting.
void ring_stall();
// Starts the kernel's workers at a number that suits slow answers.
void ring_more_workers();
// Gives up the ring (its own descriptor is wanted): every request from
// here on is a plain call.
void ring_quit();
// Appends the answers to status queries that have come back.
void ring_answers(std::vector<answer>& out);

// Status of `name` relative to `at` through links, with a plain call. An
// empty name is `at` itself (the current directory, for AT_FDCWD), and then
// only its kind and identity are given, not its time.
hstat status_at(int at, const char* name);
