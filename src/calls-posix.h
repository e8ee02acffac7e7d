// The rule for a failed system call on the Linux host (host.h, "A call
// that fails"), in one place: which errno is which failure, a call made by
// the rule, and the record of a walk cut short. What can be given back
// when the process runs short is the folders' to say (calls_begin).
#pragma once

#include <cstdint>

#include "host.h"

// The kind of failure that errno `err` is (host.h).
uint8_t failure(int err);

// What a call was for, as the line that ends a walk cut short says it.
constexpr const char* c_open = "a folder could not be opened";
constexpr const char* c_list = "a folder could not be listed";
constexpr const char* c_stat = "a name could not be looked up";

// Cuts the walk short: a call for `what` failed with errno `err` (the
// first cut is the one said); and whether it has been.
void cut_short(int err, const char* what);
bool walk_cut();
// A new walk: no cut, and `shed` gives back one descriptor that nothing
// uses when a call runs short (false when none is left).
void calls_begin(bool (*shed)());
// A call for `what` failed with limit `err`: true when something was given
// back and the call may be made again. False when nothing is left: the
// walk is cut short, unless `wait` (the caller waits for answers in flight
// to free descriptors).
bool relieve(int err, const char* what, bool wait);

// Makes `call` (a result >= 0, or -errno) by the rule: again while it is
// interrupted (at most tries_again times), and after a limit once more for
// each thing given back. The result, or -errno (the entry's own failure, a
// walk cut short, or with `wait` nothing idle to give back). `call` reads
// afresh what giving back may change (a folder's descriptor).
template <class F>
long by_rule(const char* what, F call, bool wait = false) {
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
