// Time on the Linux host: the monotonic clock, the rule that tells answers
// that keep the thread waiting on a server or a disk rather than on a
// processor, and the rule that times two ways of asking against each other.
// The request ring uses the first to grow the kernel's workers, the file
// systems to find a cold disk; the file systems use the second to choose
// where a local disk's status questions are asked.
#pragma once

#include <cstdint>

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

// Two ways of asking for a name's status, timed against each other as the
// walk goes: through the ring's workers (0), or in the walk's own thread
// (1). What is timed is what asking costs the walk's thread itself: in the
// thread, the status call; through the ring, the calls that hand questions
// on and take the answers back, and the waits for them. The status call a
// worker makes runs on another processor meanwhile, so this is the cost
// where the workers have one of their own; where they have none, the walk
// asks in its thread (pace_alone). Which costs less depends on the
// machine (how dearly its kernel hands a request to a worker and back) and
// on the disk. The walk asks one way for a span of questions, then the
// other, three spans each; then chooses the way whose cheapest of its last
// three spans cost less a question (the thread only when clearly less:
// what else runs on the machine only adds to a span), and tries the other
// for one span in every 32.
struct pace {
  bool thread = false;     // this span's questions are asked in the thread
  bool alone = false;      // no processor for the workers: always the thread
  uint32_t asked = 0;      // questions in the span
  uint64_t spent = 0;      // microseconds the thread's questions of the span took
  uint64_t mark = 0;       // the ring's time when the span began
  uint32_t timed[2] = {};  // spans ended, by way
  float cost[2][3] = {};   // microseconds a question, in the last three spans of each way
  bool chosen = false;     // the way chosen after the first spans
};
// Counts one question: whether it is to be asked in the thread. `ring` is
// the time, in microseconds, that the ring's calls and waits have cost the
// thread so far.
bool pace_in_thread(pace& p, uint64_t ring);
// A question asked in the thread took `us` microseconds.
inline void pace_took(pace& p, uint64_t us) { p.spent += us; }
// The walk has a processor to itself alone: questions are asked in its
// thread, where handing them to a worker would only wait for it.
inline void pace_alone(pace& p) { p.alone = p.thread = true; }
