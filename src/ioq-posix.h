// The Linux host's queue of requests (ioq-posix.cpp). A request is one
// record: what to do (open a folder, ask the status of a name or of a
// folder, close a descriptor), relative to which descriptor, for whom, and
// what came of it. It is handed to the kernel through an io_uring, whose
// workers answer it while the walk goes on, and comes back in one stream
// of completions, in the order it came back; a status the ring cannot
// take the caller asks with a plain call (status_at). The queue knows
// nothing of folders: a request names the folder whose descriptor it uses
// (`owner`), which the caller keeps open until the request comes back.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

// What a request does.
enum : uint8_t { op_open, op_stat, op_close };
// What a status request asks for: the name's status through a link at its
// end; its own (a link's kind, else as through); its own kind and identity
// alone, which never change for one file, from what the file system holds;
// the identity of the descriptor's own folder (the name empty).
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

// The status of `name` relative to `at`, as `want` says, with a plain call
// by the rule for failed calls: k_none where it cannot be had.
hstat status_at(int at, const char* name, uint8_t want);

// Sets up the ring for a walk, unless ioq_use turned it off or the kernel
// refuses it.
void ioq_begin();
// The walk is over: what the kernel holds is waited for, and the ring given
// up. Of what came back and was not taken, only the opens are kept.
void ioq_end();
// Whether requests can be handed to the ring.
bool ioq_ring();
// Sets whether the walks from here on may use a ring.
void ioq_use(bool on);
// Sets a ring up and gives it up: whether the kernel takes one here.
bool ioq_probe();

// Hands to the ring the status request of `name` relative to `at`, the
// descriptor of folder `owner`, as `want` says, for question `q`; false if
// it cannot take it (no ring).
bool ioq_ask(int at, uint32_t owner, uint64_t q, const char* name, uint8_t want);
// Hands to the ring the open of folder `tag` by `path` relative to `at`,
// the descriptor of folder `owner`, with `flags`; false if it cannot take
// it.
bool ioq_open(int at, uint32_t owner, uint32_t tag, const std::string& path, int flags);
// Closes `fd`: with the next hand-on where requests are in flight, else
// with a plain call. No request may use it any more.
void ioq_close(int fd);
// The next request that came back, in the order they came back, valid
// until the next call of the queue; null when none has. A status the ring
// could not answer is asked again with a plain call first, so that the
// ring never answers differently from one.
const req* ioq_take();

// Hands on what waits to be handed to the kernel.
void ioq_flush();
// Lets the kernel post what is done and reads it; with `wait`, at least
// one answer when any request is out. A local disk's questions wait to be
// handed on in batches; a slow one's go at once.
void ioq_reap(bool wait);
// Waits for an answer because the caller cannot go on without one, and
// grows the kernel's workers where answers keep it waiting.
void ioq_stall();
// Requests of kind `op` in flight.
unsigned ioq_out(uint8_t op);
// The microseconds that the ring's calls and waits have cost the caller's
// thread in this walk.
uint64_t ioq_spent();
// Answers wait on a server or a disk: each request is handed on at once,
// by many of the kernel's workers.
void ioq_prompt();
// Gives the ring up where the kernel holds nothing of it (its descriptor is
// wanted): what waits to be handed on comes back to be made otherwise.
// False if it holds something, or there is no ring.
bool ioq_quit();
