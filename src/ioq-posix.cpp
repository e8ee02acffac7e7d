// The queue of requests (see ioq-posix.h), and its record: the io_uring,
// the slots of requests handed on (user_data: the slot), the completions
// not yet taken, the kernel's workers. One io_uring_enter hands on what
// waits and lets the kernel post what is done, read without a call.
#include "ioq-posix.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <vector>

#include "calls-posix.h"
#include "kernel-posix.h"

namespace {
constexpr unsigned depth = 256;    // status requests in flight at most
constexpr unsigned batch = 32;     // requests handed on together on a local disk
constexpr unsigned entries = 512;  // the submission queue's entries, and the slots
constexpr unsigned slow_workers = 32;
constexpr unsigned id_mask = STATX_TYPE | STATX_INO;

// The statx flags and mask that each `want` asks with: a name as fstatat
// takes it (no automount of the last name); kind and identity alone from
// what the file system holds, which never change for one file.
constexpr int flags_of[] = {AT_NO_AUTOMOUNT, AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW,
                            AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                            AT_EMPTY_PATH | AT_STATX_DONT_SYNC};
constexpr unsigned mask_of[] = {id_mask | STATX_MTIME, id_mask | STATX_MTIME, id_mask, id_mask};

// A request in the ring, with the answer buffer of a status and the path
// of an open.
struct slot {
  req r;
  struct statx sx;
  std::string path;
  uint64_t seq = 0;  // its place among the requests queued: handed on once below `sent`
  bool busy = false;
};

struct queue {
  bool up = false;   // a ring is set up for this walk, and not given up
  bool used = true;  // walks may set one up (ioq_use)
  bool prompt = false;
  std::vector<slot> slots;
  std::vector<uint32_t> free;
  std::vector<req> done;  // come back: those from `taken` on not yet taken
  size_t taken = 0;
  unsigned out[3] = {};  // in flight, by kind
  // Requests queued and handed to the kernel, counted from the start: the
  // kernel takes them in the order queued.
  uint64_t queued = 0, sent = 0;
  unsigned workers = 1;  // the kernel's, answering
  // Since `since`, the microseconds the caller waited for answers, and the
  // answers that came (ioq_stall).
  uint64_t since = 0, waited = 0, answers = 0;
  uint64_t spent = 0;  // microseconds the caller spent in the ring's calls and waits
};

queue io;

unsigned waiting() { return unsigned(io.queued - io.sent); }

// Requests the kernel holds: handed on and not yet come back.
unsigned handed() { return io.out[op_open] + io.out[op_stat] + io.out[op_close] - waiting(); }

// What `sx` answers for `want`: k_none where it lacks a field asked for.
inline hstat answer_of(const struct statx& sx, uint8_t want) {
  hstat r;
  const unsigned need = mask_of[want], m = sx.stx_mode;
  if ((sx.stx_mask & need) != need) return r;
  r.kind = S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : S_ISLNK(m) ? k_link : k_other;
  r.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  r.ino = sx.stx_ino;
  if (need & STATX_MTIME) {
    r.sec = sx.stx_mtime.tv_sec;
    r.nsec = sx.stx_mtime.tv_nsec;
  }
  return r;
}

// Makes ring call `call`, counting the time it costs the caller.
template <class F>
int spending(F call) {
  const uint64_t t0 = now_us();
  const int r = call();
  io.spent += now_us() - t0;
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

// Request `s` came back with `res`: a close is done with; the others join
// the completions, a status the ring could not answer marked (res < 0) to
// be asked again with a plain call.
void came_back(uint32_t s, int res) {
  slot& x = io.slots[s];
  x.busy = false;
  io.free.push_back(s);
  --io.out[x.r.op];
  if (x.r.op == op_close) return;
  ++io.answers;
  x.r.res = res;
  if (x.r.op == op_stat) {
    x.r.st = res == 0 ? answer_of(x.sx, x.r.want) : hstat{};
    if (x.r.st.kind == k_none) x.r.res = -EAGAIN;
  }
  io.done.push_back(x.r);
}

// Reads every answer posted.
void drain() {
  io_uring_cqe* got[64];
  const uint64_t t0 = now_us();
  for (unsigned n; (n = sys_ring_peek(got, 64)) > 0;) {
    for (unsigned i = 0; i < n; ++i) came_back(uint32_t(got[i]->user_data), got[i]->res);
    sys_ring_seen(n);
  }
  io.spent += now_us() - t0;
}

// Gives the ring up. What the kernel was handed is waited for, so that no
// late open leaves a descriptor nothing holds (waiting failing for good,
// the walk is cut short, its descriptors kept to the end); what it never
// had comes back to be made plainly (a status again, an open -EAGAIN).
void give_up() {
  if (!io.up) return;
  int fails = 0, err = 0;
  while (handed() > 0 && fails <= tries_again) {
    if (const int r = wait_one(); r >= 0) {
      drain();
    } else {
      err = -r;
      ++fails;
    }
  }
  if (handed() > 0) cut_short(err, "the kernel's answers could not be had");
  for (slot& x : io.slots) {
    if (!x.busy) continue;
    x.busy = false;
    const bool lost = x.seq < io.sent;
    if (x.r.op == op_close) {
      if (!lost) sys_close(x.r.at);
      continue;
    }
    x.r.res = x.r.op == op_stat && lost ? 0 : -EAGAIN;
    x.r.st = hstat{};
    if (!(lost && x.r.op == op_open)) io.done.push_back(x.r);
  }
  io.out[0] = io.out[1] = io.out[2] = 0;
  io.sent = io.queued;
  io.up = false;
  sys_ring_exit();
}

// A slot for a request of kind `op` and its entry `sqe`, to be prepared;
// what waits is handed on where the queue is full. no_tag if none is had.
uint32_t queued(io_uring_sqe*& sqe, uint8_t op, int at, uint32_t owner = no_tag, uint64_t q = 0) {
  if (!io.up || io.free.empty()) return no_tag;
  if (!(sqe = sys_ring_sqe())) {
    ioq_flush();
    if (!io.up || !(sqe = sys_ring_sqe())) return no_tag;
  }
  const uint32_t s = io.free.back();
  io.free.pop_back();
  slot& x = io.slots[s];
  x.r = {.op = op, .at = at, .owner = owner, .q = q, .st = {}};
  x.busy = true;
  x.seq = io.queued++;
  ++io.out[op];
  io_uring_sqe_set_data64(sqe, s);
  return s;
}
}  // namespace

hstat status_at(int at, const char* name, uint8_t want) {
  struct statx sx;
  if (by_rule(c_stat, [&] { return long(sys_statx(at, name, flags_of[want], mask_of[want], &sx)); }) < 0) return {};
  return answer_of(sx, want);
}

void ioq_begin() {
  io.prompt = false;
  io.workers = 1;
  io.spent = io.queued = io.sent = io.taken = io.since = io.waited = io.answers = 0;
  io.done.clear();
  if (!io.used) return;
  // Completions are posted when the caller asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring).
  if (sys_ring_setup(entries, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      sys_ring_setup(entries, 0) != 0)
    return;
  sys_ring_workers(io.workers);
  io.slots.resize(entries);
  io.free.clear();
  for (uint32_t s = entries; s-- > 0;) io.free.push_back(s);
  io.up = true;
}

// The opens that came back are kept for the caller to take, so that their
// descriptors are closed; the answers no one will ask for are let go.
void ioq_end() {
  ioq_flush();
  give_up();
  io.done.erase(io.done.begin(), io.done.begin() + std::ptrdiff_t(io.taken));
  io.taken = 0;
  std::erase_if(io.done, [](const req& r) { return r.op == op_stat; });
}

bool ioq_ring() { return io.up; }
void ioq_use(bool on) { io.used = on; }

bool ioq_probe() {
  if (io.up || sys_ring_setup(4, 0) != 0) return io.up;
  sys_ring_exit();
  return true;
}

bool ioq_ask(int at, uint32_t owner, uint64_t q, const char* name, uint8_t want) {
  while (io.up && io.out[op_stat] >= depth) ioq_stall();
  io_uring_sqe* sqe;
  const uint32_t s = queued(sqe, op_stat, at, owner, q);
  if (s == no_tag) return false;
  io.slots[s].r.name = name;
  io.slots[s].r.want = want;
  io_uring_prep_statx(sqe, at, name, flags_of[want], mask_of[want], &io.slots[s].sx);
  if (waiting() >= batch) ioq_flush();
  return true;
}

bool ioq_open(int at, uint32_t owner, uint32_t tag, const std::string& path, int flags) {
  io_uring_sqe* sqe;
  const uint32_t s = queued(sqe, op_open, at, owner, tag);
  if (s == no_tag) return false;
  io_uring_prep_openat(sqe, at, (io.slots[s].path = path).c_str(), flags, 0);
  return true;
}

// With nothing in flight, no hand-on is coming that the close could go
// with: a plain close costs less than an io_uring_enter of its own.
void ioq_close(int fd) {
  io_uring_sqe* sqe;
  if (io.out[op_stat] + io.out[op_open] == 0 || queued(sqe, op_close, fd) == no_tag)
    sys_close(fd);
  else
    io_uring_prep_close(sqe, fd);
}

const req* ioq_take() {
  if (io.taken == io.done.size()) {
    io.done.clear();
    io.taken = 0;
    return nullptr;
  }
  req& r = io.done[io.taken++];
  if (r.op == op_stat && r.res < 0) {
    r.st = status_at(r.at, r.name, r.want);
    r.res = 0;
  }
  return &r;
}

// Short of the kernel's resources, or of room for answers (EBUSY), what has
// come back is read first and the hand-on made again; anything else gives
// the ring up.
void ioq_flush() {
  int fails = 0;
  while (io.up && waiting() > 0) {
    const int n = spending(sys_ring_submit);
    if (n > 0) {
      io.sent += std::min(unsigned(n), waiting());
      continue;
    }
    const int err = n == 0 ? EAGAIN : -n;
    if ((err == EBUSY || failure(err) == fail_again) && ++fails <= tries_again) {
      if (handed() > 0 && wait_one() == 0) drain();
      continue;
    }
    give_up();
  }
}

// Without requests to hand on, looking costs a call only when opens are in
// flight.
void ioq_reap(bool wait) {
  if (!io.up) return;
  if (waiting() > 0 && (wait || io.prompt || waiting() >= batch))
    ioq_flush();
  else if (io.out[op_open] > 0 && !wait)
    spending(sys_ring_events);
  if (!io.up) return;
  if (wait && handed() > 0 && wait_one() < 0) {
    give_up();
    return;
  }
  drain();
}

// The workers start as one on a local disk (cached answers cheap, the other
// processors the caller's), doubled where over 10 ms the caller waited a
// quarter of the time for answers of over 20 us each (a server, a disk).
void ioq_stall() {
  const uint64_t t = now_us();
  ioq_reap(true);
  const uint64_t end = now_us();
  if (io.since == 0) io.since = t;
  io.waited += end - t;
  const uint64_t span = end - io.since;
  if (span < 10000) return;
  const bool slow = io.waited * 4 > span && io.answers * 20 < span * io.workers;
  io.since = end;
  io.waited = io.answers = 0;
  if (slow && io.up && io.workers < 64) sys_ring_workers(io.workers *= 2);
}

unsigned ioq_out(uint8_t op) { return io.up ? io.out[op] : 0; }
uint64_t ioq_spent() { return io.spent; }
void ioq_prompt() {
  io.prompt = true;
  if (io.up && io.workers < slow_workers) sys_ring_workers(io.workers = slow_workers);
}
bool ioq_quit() {
  if (!io.up || handed() > 0) return false;
  give_up();
  return true;
}
