// Time on the Linux host: the monotonic clock, and the rule that tells
// answers that keep the thread waiting on a server or a disk rather than on
// a processor. The request ring uses it to grow the kernel's workers, the
// file systems to find a cold disk.
#pragma once

#include <cstdint>

// Microseconds on the monotonic clock.
uint64_t now_us();

// Waits and answers over a span of time; see clock_verdict.
struct slowclock {
  uint64_t start = 0;    // of the span, at its first wait
  uint64_t waited = 0;   // microseconds the thread waited in it
  uint64_t answers = 0;  // answers that came in it
};

// The thread waited from `t0` to `t1` (microseconds).
inline void clock_wait(slowclock& c, uint64_t t0, uint64_t t1) {
  if (c.start == 0) c.start = t0;
  c.waited += t1 - t0;
}
// `n` answers came: counted at each answer, so here, where it costs nothing.
inline void clock_answered(slowclock& c, uint64_t n) { c.answers += n; }
// At `now`, once the span is 10 ms or more long: whether the answers were
// slow (1) or not (0), and a new span begins; -1 while it is shorter. Slow:
// the thread waited over a quarter of the span, and the answers took over
// `us` microseconds each. Answers come one at a time (`workers` 0), when
// each took what the thread waited for it; or from `workers` kernel workers
// at once, when each took the span times the workers over their number.
int clock_verdict(slowclock& c, uint64_t now, unsigned workers, uint64_t us);
