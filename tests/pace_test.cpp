// The pace of two ways of asking (src/pace-posix.h): a walk of questions
// whose cost to the walk's thread each way is set by the case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../src/pace-posix.h"

namespace {

// The time the ring's calls have cost the thread so far.
uint64_t ring_time = 0;

// Asks `n` questions, each way costing what `cost` says (microseconds a
// question: through the ring, in the thread), and counts those asked in
// the thread.
uint64_t ask(pace& p, uint64_t n, const uint64_t (&cost)[2]) {
  uint64_t in_thread = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const bool t = pace_count(p, ring_time);
    in_thread += t;
    if (t)
      pace_took(p, cost[1]);
    else
      ring_time += cost[0];
  }
  return in_thread;
}

// Which way the walk settles on, by the two ways' costs: the thread only
// where it is clearly cheaper, and the other way still tried now and then.
TEST(pace, keeps_the_cheaper_way_and_the_ring_on_a_tie) {
  struct kase {
    uint64_t ring, thread;
    bool thread_chosen;
  } cases[] = {
      {6, 4, true},    // the thread cheaper by a third
      {4, 6, false},   // the ring cheaper
      {5, 5, false},   // a tie keeps the ring
      {10, 9, false},  // a tenth is not clearly cheaper
      {10, 8, true},
  };
  for (const kase& c : cases) {
    pace p;
    const uint64_t n = 1'000'000;
    const double share = double(ask(p, n, {c.ring, c.thread})) / double(n);
    const std::string what =
        std::to_string(c.ring) + " through the ring, " + std::to_string(c.thread) + " in the thread";
    if (c.thread_chosen) {
      EXPECT_GT(share, 0.90) << what;
      EXPECT_LT(share, 0.99) << what << ": the ring is never tried again";
    } else {
      EXPECT_LT(share, 0.10) << what;
      EXPECT_GT(share, 0.01) << what << ": the thread is never tried again";
    }
  }
}

// A disk that turns dear to ask in the thread (its caches gone) is asked
// through the ring again within a few rechecks, and a span in the thread
// that waits on every answer ends by its time, after few questions.
TEST(pace, turns_back_when_the_thread_turns_dear) {
  pace p;
  ask(p, 200'000, {6, 4});
  ASSERT_TRUE(p.chosen);
  ask(p, 4 * 32 * 4096, {6, 400});
  EXPECT_FALSE(p.chosen);
  // From now on a question in the thread waits 5 ms: each span there ends
  // after 20 ms, so in 100 spans through the ring only three or four are
  // tried in the thread, a handful of questions each.
  const uint64_t in_thread = ask(p, 100 * 4096, {6, 5000});
  EXPECT_FALSE(p.chosen);
  EXPECT_LE(in_thread, 4u * 5);
}

// With one processor, no worker answers beside the walk: every question is
// asked in its thread.
TEST(pace, one_processor_asks_in_the_thread) {
  pace p;
  pace_alone(p);
  EXPECT_EQ(ask(p, 100'000, {1, 6}), 100'000u);
}

}  // namespace
