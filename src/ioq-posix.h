// The Linux host's queue of requests (ioq-posix.cpp): opens, status
// questions and closes, handed to an io_uring or made by a plain call, and
// popped by value as they come back. It only carries requests: it never
// retries one, never gives back what the walk holds and calls nothing of
// the walk's. While a request is in the ring its descriptor is in use
// (ioq_uses); once it has come back, what uses it again asks by `owner`.
#pragma once

#include <cstdint>
#include <string_view>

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
  uint8_t want = w_through;  // op_stat's question
  bool ring = false;         // made through the ring (a failure may be the ring's own)
  int at = -1;               // the descriptor it is relative to; op_close: the one closed
  int flags = 0;             // op_open's
  uint32_t owner = no_tag;   // the folder whose descriptor `at` is
  uint64_t q = 0;            // the sender's: a question's number, or the folder opened
  const char* name = "";     // op_stat: the name, in place until popped; op_open: the path
  int res = 0;               // 0 or a descriptor, or -errno; -ENODATA: an answer short of a field it needs
  hstat st;                  // op_stat: the answer
};

// Sets up the ring for a walk, unless ioq_use turned it off or the kernel
// refuses it; and, the walk over, waits for what the kernel holds and gives
// the ring up. What has come back and was not popped stays to be popped.
void ioq_begin();
void ioq_end();
// Whether requests go to the ring; whether the walks from here on may use
// one; and whether the kernel takes one here (tried).
bool ioq_ring();
void ioq_use(bool on);
bool ioq_probe();

// Sends `r`: to the ring (true), or, where the ring cannot take it, made
// now by one plain call. Either way it comes back through ioq_pop. An
// op_open's path is copied; an op_stat's name stays in place until popped.
bool ioq_push(const req& r);
// Makes `r` now by one plain call: its result in it.
void ioq_make(req& r);
// The next request that came back, by value: false when none has.
bool ioq_pop(req& out);
// Closes the descriptor that the first open come back and not yet popped
// made, which then comes back as cancelled: false when there is none.
bool ioq_undo_open();

// Hands on what waits to be handed to the kernel.
void ioq_flush();
// Reads what the kernel has done (with `wait`, at least one answer when any
// request is out), handing on a local disk's questions in batches.
void ioq_reap(bool wait);
// Waits for an answer the caller cannot go on without, adding workers where
// answers keep it waiting.
void ioq_stall();
// Requests of kind `op` in the ring and not yet come back; whether a
// request in the ring, not yet come back, is relative to descriptor `fd`
// (which must then stay open); the microseconds the ring's calls and waits
// cost the caller's thread in this walk.
unsigned ioq_out(uint8_t op);
bool ioq_uses(int fd);
uint64_t ioq_spent();
// Answers wait on a server: each request is handed on at once, to many
// workers.
void ioq_prompt();
// Gives the ring up where the kernel holds nothing of it, so that its own
// descriptor is given back: what waits to be handed on comes back to be made
// otherwise. False if it holds something, or there is no ring.
bool ioq_quit();
// The errno of a wait for the kernel's answers that failed for good, so
// that what the kernel held was lost; else 0.
int ioq_lost();
