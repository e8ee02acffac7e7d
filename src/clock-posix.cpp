// The monotonic clock and the rule for slow answers (see clock-posix.h).
#include "clock-posix.h"

#include <time.h>

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

int clock_verdict(slowclock& c, uint64_t now, unsigned workers, uint64_t us) {
  if (c.start == 0) return -1;
  const uint64_t span = now - c.start;
  if (span < 10000) return -1;
  // Multiplying avoids dividing by zero answers: with span 10000, 4 workers and `us` 500, fewer
  // than 80 answers are slow once waits exceed 2500.
  const bool slow = c.waited * 4 > span && (workers == 0 ? c.waited > us * c.answers : c.answers * us < span * workers);
  // Later spans start here, so time before their first wait counts too.
  c.start = now;
  c.waited = c.answers = 0;
  return slow ? 1 : 0;
}
