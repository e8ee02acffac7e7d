// The request ring of the Linux host: one io_uring that takes status
// queries, folder opens and closes, each with a tag, and gives back answers
// in whatever order the kernel has them; and plain calls, one at a time,
// where the kernel refuses a ring or the ring breaks. It knows nothing of
// folders, patterns or file systems: folders-posix.cpp asks, and is told
// when an open comes back.
#pragma once

#include <liburing.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

// A status query in flight: the answer buffer, and what is needed to ask
// again with a plain call.
struct qslot {
  struct statx sx;
  const char* name;
  int fd;
  uint64_t tag;
};

// An open in flight: the path it was asked with stays here until it is back.
struct oslot {
  std::string path;
  uint32_t tag;
  int at;
};

struct ring {
  io_uring uring;
  bool ok = false;  // set up, and it takes statx, openat and close
  bool tried = false;
  int how = q_auto;
  std::vector<qslot> slots;
  std::vector<uint32_t> idle;  // free query slots
  std::vector<oslot> oslots;
  std::vector<uint32_t> oidle;  // free open slots
  unsigned inflight = 0;        // queries in flight
  unsigned opening = 0;         // opens in flight
  unsigned unsent = 0;          // requests not yet handed to the kernel
  std::vector<hans> ready;      // answered, not yet handed over
  std::vector<uint32_t> pend;   // requests in flight, by the descriptor they are relative to
  std::vector<uint8_t> kept;    // closed by their owner, open for requests
  // Kernel workers answering: see ring_stall().
  unsigned workers = 1;
  uint64_t span0 = 0, blocked = 0, answered = 0;
  // Told of each open that comes back: the tag, and the descriptor or the
  // error (negative errno).
  void (*opened)(uint32_t tag, int res) = nullptr;
};

// The one ring of the process.
extern ring rq;

// Microseconds on the monotonic clock.
uint64_t now_us();
// Status of `name` relative to `at` through links, with a plain call; an
// empty name is `at` itself.
hstat status_at(int at, const char* name);

// Sets the ring up, once; afterwards rq.ok tells whether there is one.
// `opened` is told of each open that comes back.
void ring_setup(void (*opened)(uint32_t tag, int res));
// A submission queue entry, handing on the queue first when it is full;
// null if none can be had.
io_uring_sqe* ring_sqe();
// Marks descriptor `fd` as used, or no longer used, by a request in flight.
void ring_use(int fd);
void ring_unuse(int fd);
// Closes `fd`, through the ring where there is one, or keeps it open until
// the requests in flight that use it are answered.
void ring_close(int fd);
// Queues a status query of `name` relative to `at` (`name` stays in place
// until answered; an empty name is `at` itself, whose identity is then
// answered too), answered into rq.ready with tag `q`. False if it must be
// asked with a plain call.
bool ring_stat(int at, const char* name, uint64_t q);
// Queues the open of folder `path` relative to `at` with `flags`, for tag
// `tag`. False if it must be opened with a plain call.
bool ring_open(uint32_t tag, int at, const std::string& path, int flags);
// Hands on what waits in the submission queue, and takes what has come back.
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
