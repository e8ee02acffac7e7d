// The Linux host's queue of requests (ioq-posix.cpp). A request is one
// record (what to do, relative to which descriptor, for whom, and what came
// of it), handed to the kernel's workers through an io_uring and come back
// in one stream of completions. It names the folder whose descriptor it
// uses (`owner`), which the caller keeps open until it comes back.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

// What a request does.
enum : uint8_t { op_open, op_stat, op_close };
// What a status asks for: the name through a link at its end; the name
// itself (a link's kind, else as through); its kind and identity alone,
// which never change for one file, from what the file system holds; the
// identity of the descriptor's own folder (the name empty).
enum : uint8_t { w_through, w_own, w_kind, w_self };

struct req {
  uint8_t op = op_stat;
  uint8_t want = w_through;
  int at = -1;              // the descriptor it is relative to; op_close: the one closed
  uint32_t owner = no_tag;  // the folder whose descriptor `at` is
  uint64_t q = 0;           // op_stat: the question's number; op_open: the folder's tag
  const char* name = "";    // op_stat: the name, in place until it comes back
  int res = 0;              // op_open: a descriptor, or -errno
  hstat st;                 // op_stat: the answer, k_none where the name cannot be had
};

// The status of `name` relative to `at` as `want` says, by a plain call
// under the rule for failed calls: k_none where it cannot be had.
hstat status_at(int at, const char* name, uint8_t want);

// Sets up the ring for a walk, unless ioq_use turned it off or the kernel
// refuses it; and, the walk over, waits for what the kernel holds and
// gives it up, keeping of what came back and was not taken only the opens.
void ioq_begin();
void ioq_end();
// Whether requests can be handed to the ring; whether the walks from here
// on may use one; and whether the kernel takes one here (tried).
bool ioq_ring();
void ioq_use(bool on);
bool ioq_probe();

// Hands on question `q`, the status of `name` relative to `at` (folder
// `owner`'s) as `want` says: false if the ring cannot take it.
bool ioq_ask(int at, uint32_t owner, uint64_t q, const char* name, uint8_t want);
// Hands on the open of folder `tag` by `path` relative to `at` (folder
// `owner`'s) with `flags`: false if the ring cannot take it.
bool ioq_open(int at, uint32_t owner, uint32_t tag, const std::string& path, int flags);
// Closes `fd`, which no request uses any more: with the next hand-on where
// requests are in flight, else with a plain call.
void ioq_close(int fd);
// The next request that came back, valid until the next call of the
// queue; null when none has. A status the ring could not answer is first
// asked with a plain call: the ring never answers otherwise than one.
const req* ioq_take();

// Hands on what waits to be handed to the kernel.
void ioq_flush();
// Reads what the kernel has done (with `wait`, at least one answer when any
// request is out), handing on a local disk's questions in batches.
void ioq_reap(bool wait);
// Waits for an answer the caller cannot go on without, adding workers where
// answers keep it waiting.
void ioq_stall();
// Requests of kind `op` in flight; the microseconds the ring's calls and
// waits cost the caller's thread in this walk.
unsigned ioq_out(uint8_t op);
uint64_t ioq_spent();
// Answers wait on a server: each request is handed on at once, to many
// workers.
void ioq_prompt();
// Gives the ring up where the kernel holds nothing of it: what waits to be
// handed on comes back to be made otherwise. False if it holds something,
// or there is no ring.
bool ioq_quit();
