// The request ring (see ring-posix.h), and its record: the io_uring's
// slots of the requests in flight, how many the kernel has been handed,
// and its workers. One io_uring_enter hands the requests on and takes what
// has come back (answers-posix.h keeps it until taken). Each request's
// user_data holds its kind and its slot: a status query's slot holds its
// answer buffer and its question's number, an open's its path and its
// folder's tag; a close's is its descriptor, and it costs no call of its
// own. Where the ring fails in a way that waiting cannot mend, or the walk
// wants its descriptor back, it is given up: what the kernel was handed is
// waited for, what it was not is settled with plain calls, and the walk
// goes on one call at a time.
#include "ring-posix.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

#include "answers-posix.h"
#include "calls-posix.h"
#include "clock-posix.h"
#include "kernel-posix.h"
#include "listing-posix.h"

namespace {

constexpr unsigned depth = 256;    // queries in flight at most
constexpr unsigned batch = 32;     // queries handed on by one call at most
constexpr unsigned entries = 512;  // submission queue: queries, opens and closes
constexpr unsigned slow_workers = 32;

// A request's kind, in the top bits of its user_data; its slot below.
constexpr uint64_t r_stat = 0, r_open = 1ull << 62, r_close = 2ull << 62, r_kind_bits = 3ull << 62;

// A status query in flight: the answer buffer, and what is needed to ask
// again with a plain call.
struct query_slot {
  struct statx sx;
  const char* name;
  int fd;
  uint64_t q;   // the question's number
  bool busy;    // in flight
  uint8_t how;  // what is asked of a name: s_through, s_own, s_kind
};

// An open in flight: the path it was asked with stays here until it is back.
struct open_slot {
  std::string path;
  uint32_t tag;
  int at;
  bool busy;  // in flight
};

struct ring {
  bool up = false;    // set up for this walk, and not given up
  bool used = true;   // walks may set one up (host_queue)
  std::vector<query_slot> queries;
  std::vector<uint32_t> free_queries;
  std::vector<open_slot> opens;
  std::vector<uint32_t> free_opens;
  unsigned nqueries = 0, nopens = 0, ncloses = 0;  // in flight, handed on or not
  // Requests queued and handed to the kernel, counted from the start: the
  // kernel takes them in the order queued. The closes queued and perhaps
  // not yet handed on, with their numbers in that order.
  uint64_t queued = 0, sent = 0;
  std::vector<std::pair<uint64_t, int>> closes;
  unsigned workers = 1;          // the kernel's, answering
  bool prompt = false;           // answers wait on a server or a disk: hand each on at once
  slowclock stalls;              // the caller's waits for answers
  uint64_t spent = 0;            // microseconds the caller spent in the ring's calls and waits
};

ring requests;

bool on() { return requests.up && requests.used; }

unsigned waiting() { return unsigned(requests.queued - requests.sent); }

// Requests that the kernel has been handed and has not answered.
unsigned handed_out() { return requests.nqueries + requests.nopens + requests.ncloses - waiting(); }

// A request that used `fd` is answered: a close that waited for it is made.
void release(int fd) {
  if (answers_unpin(fd)) ring_close(fd);
}

// The answer of a status query that the kernel gave, from its slot.
hstat answer_of(const query_slot& q) {
  hstat r;
  r.kind = kind_of_mode(q.sx.stx_mode);
  r.dev = makedev(q.sx.stx_dev_major, q.sx.stx_dev_minor);
  r.ino = q.sx.stx_ino;
  if (q.name[0] != 0 && q.how != s_kind) {
    r.sec = q.sx.stx_mtime.tv_sec;
    r.nsec = q.sx.stx_mtime.tv_nsec;
  }
  return r;
}

// Query `q`, not answered, is asked again with a plain call.
void ask_again(query_slot& q) {
  q.busy = false;
  answers_again({q.q, q.name, q.fd, q.how == s_through});
}

// Takes the answer of the request `data` with result `res`. A failed query
// is asked again with a plain call (answers_retry), so that an interrupted or
// refused one is never taken for a missing name.
void complete(uint64_t data, int res) {
  const uint32_t s = uint32_t(data);
  if ((data & r_kind_bits) == r_close) {
    --requests.ncloses;
    return;
  }
  clock_answered(requests.stalls, 1);
  if ((data & r_kind_bits) == r_open) {
    open_slot& o = requests.opens[s];
    o.busy = false;
    answers_open(o.tag, res);
    release(o.at);
    requests.free_opens.push_back(s);
    --requests.nopens;
    return;
  }
  query_slot& q = requests.queries[s];
  // A name's time and identity, or its kind and identity alone, or a
  // folder's identity (by its descriptor).
  const unsigned need = identity_mask | (q.name[0] == 0 || q.how == s_kind ? 0 : STATX_MTIME);
  if (res == 0 && (q.sx.stx_mask & need) == need) {
    q.busy = false;
    answers_query(q.q, answer_of(q));
    release(q.fd);
  } else {
    ask_again(q);
  }
  requests.free_queries.push_back(s);
  --requests.nqueries;
}

// Takes every answer posted.
void drain() {
  io_uring_cqe* got[64];
  const uint64_t t0 = now_us();
  for (unsigned n; (n = sys_ring_peek(got, 64)) > 0;) {
    for (unsigned i = 0; i < n; ++i) complete(got[i]->user_data, got[i]->res);
    sys_ring_seen(n);
  }
  requests.spent += now_us() - t0;
}

// Makes ring call `call`, counting the time it takes the caller.
template <class F>
int spending(F call) {
  const uint64_t t0 = now_us();
  const int r = call();
  requests.spent += now_us() - t0;
  return r;
}

// Waits for one answer, asking again while the wait is interrupted: 0, or
// -errno.
int wait_one() {
  int r, again = 0;
  while ((r = spending(sys_ring_wait)) < 0 && failure(-r) == fail_again && ++again <= tries_again) {
  }
  return r;
}

// What the kernel does not hold (it was never handed on, or the ring was
// given up without its answer) is settled with plain calls: closes that
// never reached it made now, queries asked again, opens handed back as
// refused, to be asked again with a plain call. A close it was handed and
// did not answer is left alone: closing its number again could close
// another's descriptor.
void settle() {
  for (const auto& [number, fd] : requests.closes)
    if (number >= requests.sent) sys_close(fd);
  requests.closes.clear();
  requests.sent = requests.queued;
  for (uint32_t s = 0; s < requests.queries.size(); ++s)
    if (query_slot& q = requests.queries[s]; q.busy) {
      ask_again(q);
      requests.free_queries.push_back(s);
    }
  requests.nqueries = requests.nopens = requests.ncloses = 0;
  for (uint32_t s = 0; s < requests.opens.size(); ++s)
    if (open_slot& o = requests.opens[s]; o.busy) {
      o.busy = false;
      requests.free_opens.push_back(s);
      release(o.at);
      answers_open(o.tag, -EAGAIN);
    }
}

// Gives the ring up. What the kernel was handed is waited for first, so
// that no open it completes later leaves a descriptor that nothing holds;
// where waiting fails for good, what it still holds is unknown, and the
// walk is cut short.
void abandon() {
  if (!requests.up) return;
  int fails = 0, err = 0;
  while (handed_out() > 0 && fails <= tries_again) {
    if (const int r = wait_one(); r >= 0) {
      drain();
    } else {
      err = -r;
      ++fails;
    }
  }
  // Closes from here on are plain calls.
  requests.up = false;
  if (handed_out() > 0) {
    // What the kernel holds it may still carry out, with the descriptors
    // it names: they stay open until the walk ends, cut short. A question
    // not answered is answered with nothing, which no longer matters, an
    // open is let go, and a close never handed on is made.
    cut_short(err, "the kernel's answers could not be had");
    for (const auto& [number, fd] : requests.closes)
      if (number >= requests.sent) sys_close(fd);
    requests.closes.clear();
    for (query_slot& q : requests.queries)
      if (q.busy) {
        q.busy = false;
        answers_query(q.q, hstat{});
      }
    for (open_slot& o : requests.opens) o.busy = false;
    requests.nqueries = requests.nopens = requests.ncloses = 0;
    requests.sent = requests.queued;
  } else {
    settle();
  }
  sys_ring_exit();
}

// A submission queue entry, handing on the queue first when it is full;
// null if none can be had.
io_uring_sqe* entry() {
  io_uring_sqe* sqe = sys_ring_sqe();
  if (sqe) return sqe;
  ring_submit();
  return requests.up ? sys_ring_sqe() : nullptr;
}

// A free slot of `free`, taken; there is one.
uint32_t take_slot(std::vector<uint32_t>& free) {
  const uint32_t s = free.back();
  free.pop_back();
  return s;
}

// Request `sqe`, relative to descriptor `at`, is queued as `data`: `at`
// stays open until it is answered.
void queued(io_uring_sqe* sqe, uint64_t data, int at) {
  io_uring_sqe_set_data64(sqe, data);
  answers_pin(at);
  ++requests.queued;
}

}  // namespace

void ring_setup(unsigned opens) {
  requests.workers = 1;
  requests.prompt = false;
  requests.spent = 0;
  requests.stalls = slowclock{};
  if (!requests.used) return;
  // Completions are posted when the caller asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring).
  if (sys_ring_setup(entries, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      sys_ring_setup(entries, 0) != 0)
    return;
  if (!sys_ring_takes_ops()) {
    sys_ring_exit();
    return;
  }
  sys_ring_workers(requests.workers);
  requests.queries.resize(depth);
  requests.free_queries.clear();
  for (uint32_t s = depth; s-- > 0;) requests.free_queries.push_back(s);
  requests.opens.resize(opens);
  requests.free_opens.clear();
  for (uint32_t s = opens; s-- > 0;) requests.free_opens.push_back(s);
  requests.up = true;
}

void ring_end() {
  if (requests.up) {
    ring_submit();
    abandon();
  }
  for (retry r; answers_retry(r);) release(r.fd);
  answers_forget();
}

bool ring_on() { return on(); }

void ring_use(bool on) { requests.used = on; }

bool ring_possible() {
  if (requests.up) return true;
  if (sys_ring_setup(4, 0) != 0) return false;
  const bool ok = sys_ring_takes_ops();
  sys_ring_exit();
  return ok;
}

void ring_close(int fd) {
  if (fd < 0) return;
  if (answers_close_later(fd)) return;
  // With nothing in flight, no call is coming that the close could go
  // with: a plain close costs less than an io_uring_enter of its own.
  io_uring_sqe* sqe = on() && requests.nqueries + requests.nopens > 0 ? sys_ring_sqe() : nullptr;
  if (!sqe) {
    sys_close(fd);
    return;
  }
  io_uring_prep_close(sqe, fd);
  requests.closes.push_back({requests.queued, fd});
  queued(sqe, r_close | uint32_t(fd), -1);
  ++requests.ncloses;
}

bool ring_stat(int at, const char* name, uint64_t q, uint8_t how) {
  if (!on()) return false;
  while (requests.up && requests.nqueries == depth) ring_stall();
  io_uring_sqe* sqe = requests.up ? entry() : nullptr;
  if (!sqe) return false;
  const uint32_t s = take_slot(requests.free_queries);
  query_slot& slot = requests.queries[s];
  slot.busy = true;
  slot.name = name;
  slot.fd = at;
  slot.q = q;
  slot.how = how;
  // A name as fstatat takes it: no automount of the last name. A folder's
  // identity by its descriptor, as identity_flags.
  if (!name[0])
    io_uring_prep_statx(sqe, at, name, identity_flags, identity_mask, &slot.sx);
  else if (how == s_kind)
    io_uring_prep_statx(sqe, at, name, AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, identity_mask,
                        &slot.sx);
  else
    io_uring_prep_statx(sqe, at, name, AT_NO_AUTOMOUNT | (how == s_own ? AT_SYMLINK_NOFOLLOW : 0),
                        STATX_TYPE | STATX_MTIME | STATX_INO, &slot.sx);
  queued(sqe, r_stat | s, at);
  ++requests.nqueries;
  if (waiting() >= batch) ring_submit();
  return true;
}

bool ring_can_open() { return on() && !requests.free_opens.empty(); }

bool ring_open(uint32_t tag, int at, const std::string& path, int flags) {
  if (!ring_can_open()) return false;
  io_uring_sqe* sqe = entry();
  if (!sqe || requests.free_opens.empty()) return false;
  const uint32_t s = take_slot(requests.free_opens);
  open_slot& o = requests.opens[s];
  o.busy = true;
  o.path = path;
  o.tag = tag;
  o.at = at;
  io_uring_prep_openat(sqe, at, o.path.c_str(), flags, 0);
  queued(sqe, r_open | s, at);
  ++requests.nopens;
  return true;
}

unsigned ring_queries() { return requests.up ? requests.nqueries : 0; }

unsigned ring_opening() { return requests.up ? requests.nopens : 0; }

bool ring_unsent() { return requests.up && waiting() > 0; }

void ring_submit() {
  int fails = 0;
  while (requests.up && waiting() > 0) {
    const int n = spending(sys_ring_submit);
    if (n > 0) {
      requests.sent += std::min(unsigned(n), waiting());
      if (waiting() == 0) requests.closes.clear();
      continue;
    }
    // Short of the kernel's resources, or of room for answers (EBUSY):
    // what has come back is taken first. Anything else gives the ring up.
    const int err = n == 0 ? EAGAIN : -n;
    if ((err == EBUSY || failure(err) == fail_again) && ++fails <= tries_again) {
      if (handed_out() > 0 && wait_one() == 0) drain();
      continue;
    }
    abandon();
  }
}

// Without requests to hand on, looking costs a call only when opens are in
// flight.
void ring_reap(bool wait) {
  if (!requests.up) return;
  if (waiting() > 0 && (wait || requests.prompt || waiting() >= batch))
    ring_submit();
  else if (requests.nopens > 0 && !wait)
    spending(sys_ring_events);
  if (!requests.up) return;
  if (wait && handed_out() > 0 && wait_one() < 0) {
    abandon();
    return;
  }
  drain();
}

// The kernel's workers start as one on a local disk, which keeps cached
// answers cheap and leaves the other processors to the caller. They double
// when answers keep the caller waiting (clock_verdict): answers that wait on
// a server or a disk, not on a processor.
void ring_stall() {
  const uint64_t t = now_us();
  ring_reap(true);
  const uint64_t end = now_us();
  clock_wait(requests.stalls, t, end);
  if (clock_verdict(requests.stalls, end, requests.workers, 20) == 1 && requests.up && requests.workers < 64)
    sys_ring_workers(requests.workers *= 2);
}

uint64_t ring_spent() { return requests.spent; }

void ring_more_workers() {
  requests.prompt = true;
  if (requests.up && requests.workers < slow_workers) sys_ring_workers(requests.workers = slow_workers);
}

void ring_quit() { abandon(); }
