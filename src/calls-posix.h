// The rule for a failed system call on the Linux host (host.h, "A call
// that fails"): which errno is which kind of failure, and the record of a
// walk cut short. Making a call by the rule, and what is given back when
// the process runs short, are the folders' (folders-posix.h).
#pragma once

#include <cstdint>

#include "host.h"

// The kind of failure that errno `err` is (host.h).
uint8_t failure(int err);

// What a call was for, as the line that ends a walk cut short says it.
constexpr const char* c_open = "a folder could not be opened";
constexpr const char* c_list = "a folder could not be listed";
constexpr const char* c_stat = "a name could not be looked up";
constexpr const char* c_ring = "the kernel's answers could not be had";

// Cuts the walk short: a call for `what` failed with errno `err` (the
// first cut is the one said); whether it has been; and a new walk, not cut.
void cut_short(int err, const char* what);
bool walk_cut();
void calls_begin();
