// What the request ring's requests came back with, until the walk takes
// it (answers-posix.cpp): answers to status queries, queries to ask again
// with a plain call, and opens come back; and the descriptors that
// requests use, which are closed only once none does. The ring
// (ring-posix.cpp) hands them in; status-posix.cpp and queue-posix.cpp take
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"

// A status query that the ring could not answer, to be asked again with a
// plain call, whose answer is the definitive one: the ring then never
// answers differently from the plain call. `fd` stays open until
// answers_unpin.
struct retry {
  uint64_t q;
  const char* name;
  int fd;
  bool follow;  // through a link at the name's end
};
// An open that has come back: its tag, and the descriptor or -errno. One
// that the ring could not finish comes back as -EAGAIN.
struct open_answer {
  uint32_t tag;
  int res;
};

// The ring's side: query `q` answered with `st`, or to be asked again;
// open `tag` come back with `res`.
void answers_query(uint64_t q, const hstat& st);
void answers_again(const retry& r);
void answers_open(uint32_t tag, int res);
// Descriptor `fd` is used by one request more (pin), or one fewer (unpin:
// true when it has no users left and its close waited for them, to be made
// now by the caller).
void answers_pin(int fd);
bool answers_unpin(int fd);
// Whether `fd` is used by a request: then its close waits until none does.
bool answers_close_later(int fd);
// The walk is over: what came back and was not taken is let go (the
// queries to ask again unpinned first), and the closes that still wait on
// requests are made.
void answers_forget();

// The walk's side. Appends to `out` the answers to status queries.
void answers_take(std::vector<answer>& out);
// The next query to ask again, taken; false when there is none.
bool answers_retry(retry& r);
// Hands over in `out` (empty) the opens that have come back, in the order
// they came; false when none has. Opens are taken when the caller asks,
// never while it is in the midst of handing requests on, so that no
// descriptor it holds changes under it.
bool answers_opened(std::vector<open_answer>& out);
