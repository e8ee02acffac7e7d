// The pace of a local disk's status questions (pace-posix.cpp): through the
// ring's workers (0) or in the walk's thread (1), whichever costs the
// thread less on this machine and disk: in the thread the status call,
// through the ring its calls and waits. Three spans of questions each way
// in turn, then the way whose cheapest of its last three spans cost less a
// question (the thread only where clearly less), the other tried again one
// span in 32.
#pragma once

#include <cstdint>

struct pace {
  bool thread = false;     // this span's questions are asked in the thread
  bool alone = false;      // no processor for the workers: always the thread
  uint32_t questions = 0;  // in the span
  uint64_t spent = 0;      // microseconds the thread's questions of the span took
  uint64_t mark = 0;       // the ring's time when the span began
  uint32_t timed[2] = {};  // spans ended, by way
  float cost[2][3] = {};   // microseconds a question, in the last three spans of each way
  bool chosen = false;     // the way chosen after the first spans
};
// Counts one question, and says where it is asked: in the thread (true) or
// through the ring. `ring` is the time, in microseconds, that the ring's
// calls and waits have cost the thread so far.
bool pace_count(pace& p, uint64_t ring);
// A question asked in the thread took `us` microseconds.
inline void pace_took(pace& p, uint64_t us) { p.spent += us; }
// The walk has a processor to itself alone: questions are asked in its
// thread, where handing them to a worker would only wait for it.
inline void pace_alone(pace& p) { p.alone = p.thread = true; }
