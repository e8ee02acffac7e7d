// The request ring of the Linux host: one io_uring a walk, which takes
// status queries, folder opens and closes, each with a tag, and gives back
// answers in whatever order the kernel has them; and plain calls, one at a
// time, where the kernel refuses a ring (old kernels,
// kernel.io_uring_disabled, seccomp filters, memory or descriptors short),
// the ring is given up, or it is not in use. It knows nothing of folders, patterns or file systems:
// folders-posix.cpp and status-posix.cpp ask, and are answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

// Sets the ring up for a walk, with room for `opens` opens in flight,
// unless ring_use turned it off or the kernel refuses it.
void ring_setup(unsigned opens);
// The walk is over: what was handed to the kernel is waited for, closes
// that never reached it are made, and the ring is given up. Opens that
// came back are still to be taken (answers_opened).
void ring_end();
// Whether requests go through the ring: one is set up for this walk, in
// use, and has not been given up.
bool ring_on();
// Sets whether the walks from here on may use a ring; when not, each
// request is a plain call.
void ring_use(bool on);
// Whether the kernel takes a ring here (sets one up and gives it up).
bool ring_possible();

// What a status query of a name asks for: its status through a link at
// its end (s_through); its own (s_own); or its own kind and identity alone,
// which never change for one file, from what the file system holds
// without asking its server again (s_kind).
enum : uint8_t { s_through, s_own, s_kind };
// Queues a status query of `name` relative to `at`, as `how` says (`name`
// stays in place until answered; an empty name is `at` itself, whose kind
// and identity alone are answered), answered with tag `q`. False if it
// must be asked with a plain call.
bool ring_stat(int at, const char* name, uint64_t q, uint8_t how);
// Whether an open can be queued now.
bool ring_can_open();
// Queues the open of folder `path` relative to `at` with `flags`, for tag
// `tag`. False if it must be opened with a plain call.
bool ring_open(uint32_t tag, int at, const std::string& path, int flags);
// Closes `fd`: through the ring with the next requests when any are in
// flight, else with a plain call; once no request uses it any more.
void ring_close(int fd);

// Status queries, and opens, in flight.
unsigned ring_queries();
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
// The microseconds that the ring's calls and waits have cost the caller's
// thread in this walk.
uint64_t ring_spent();
// Starts the kernel's workers at a number that suits slow answers.
void ring_more_workers();
// Gives the ring up (its own descriptor is wanted): what it holds is
// settled with plain calls, and every request from here on is one.
void ring_quit();
