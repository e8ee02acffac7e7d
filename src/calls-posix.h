// The rule for a failed system call on the Linux host (host.h, "A call
// that fails"), in one place: which errno is which kind of failure, a call
// made by the rule, and the record of a walk cut short. What can be given
// back when the process runs short is the folders' to say: queue-posix.cpp
// hands it over at the start of a walk.
#pragma once

#include <cstdint>

#include "host.h"

// The kind of failure that errno `err` is (host.h).
uint8_t failure(int err);

// What a call was for, as the line that ends a walk cut short says it.
constexpr const char* c_open = "a folder could not be opened";
constexpr const char* c_list = "a folder could not be listed";
constexpr const char* c_stat = "a name could not be looked up";

// Cuts the walk short: a call for `what` failed with errno `err`. The
// first cut is the one said.
void cut_short(int err, const char* what);
// Whether the walk has been cut short.
bool walk_cut();
// A new walk: no cut, and `shed` gives back one descriptor that nothing
// uses when a call runs short (false when none is left).
void calls_begin(bool (*shed)());
// A call for `what` failed with limit `err`: true when something was given
// back and the call may be made again. False when nothing is left: the
// walk is cut short, unless `wait` (the caller waits for answers in flight
// to free descriptors, and then makes the call again).
bool relieve(int err, const char* what, bool wait);

// Makes `call` (which returns a result >= 0, or -errno) by the rule: made
// again while it is interrupted (at most tries_again times), and after a
// limit once more for each thing given back. Returns the result, or -errno
// when the entry itself failed, the walk was cut short, or (with `wait`)
// nothing idle was left to give back. `call` reads anything that giving
// back may change (a folder's descriptor) afresh.
template <class F>
long asked(const char* what, F call, bool wait = false) {
  int again = 0;
  for (;;) {
    const long r = call();
    if (r >= 0) return r;
    const uint8_t f = failure(int(-r));
    if (f == fail_entry) return r;
    if (f == fail_again && ++again <= tries_again) continue;
    if (!relieve(int(-r), what, wait)) return r;
  }
}
