// The pace of a local disk's status questions (see pace-posix.h).
#include "pace-posix.h"

#include <algorithm>

namespace {
// A span is this many questions, or this much of the thread's time asking,
// whichever ends first: long enough that the answers still out when a span
// through the ring ends (at most 256) count for little, short enough that
// a span in the thread on a disk that keeps it waiting costs little.
constexpr uint32_t span_questions = 4096;
constexpr uint64_t span_us = 20000;
// Spans taken each way in turn before a way is chosen; then the other way is
// tried for one span in every `recheck`.
constexpr uint32_t trials = 6, recheck = 32;

// The least of the last three spans' costs, or of those there are: what
// else runs on the machine only ever adds to a span's cost, so the least
// is the way's own.
float least_cost(const float (&c)[3], uint32_t n) { return n == 0 ? 0 : *std::min_element(c, c + std::min(n, 3u)); }
}  // namespace

bool pace_count(pace& p, uint64_t ring) {
  if (p.alone) return true;
  if (p.questions++ == 0 && p.timed[0] + p.timed[1] == 0) p.mark = ring;
  const int way = p.thread;
  const uint64_t spent = way ? p.spent : ring - p.mark;
  if (p.questions < span_questions && spent < span_us) return p.thread;
  p.cost[way][p.timed[way] % 3] = float(spent) / float(p.questions);
  ++p.timed[way];
  const uint32_t spans = p.timed[0] + p.timed[1];
  if (spans >= trials) {
    // The ring is the way the walk was built for: the thread is chosen only
    // where it saves a tenth.
    p.chosen = least_cost(p.cost[1], p.timed[1]) * 10 < least_cost(p.cost[0], p.timed[0]) * 9;
    p.thread = spans % recheck == 0 ? !p.chosen : p.chosen;
  } else {
    p.thread = spans % 2 == 1;
  }
  p.questions = 0;
  p.spent = 0;
  p.mark = ring;
  return p.thread;
}
