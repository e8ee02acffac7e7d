// The queue of requests (see ioq-posix.h), and its record: the io_uring,
// its slots (user_data: the slot), what came back and is not yet popped,
// the kernel's workers. What fails in the ring's own calls is the queue's
// to mend: anything but a full completion queue or a signal gives it up.
#include "ioq-posix.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kernel-posix.h"

namespace {
constexpr unsigned depth = 256;    // status requests in flight at most
constexpr unsigned batch = 32;     // requests handed on together on a local disk
constexpr unsigned entries = 512;  // the submission queue's entries, and the slots
constexpr unsigned slow_workers = 32;
// A wait that a signal cuts short is waited again, but not for ever: a
// process flooded with signals this long gives the ring up.
constexpr int signals_at_most = 1 << 10;
constexpr unsigned id_mask = STATX_TYPE | STATX_INO;

// The statx flags and mask that each `want` asks with: a name as fstatat
// takes it (no automount of the last name); kind and identity alone from
// what the file system holds, which never change for one file.
constexpr int flags_of[] = {AT_NO_AUTOMOUNT, AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW,
                            AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                            AT_EMPTY_PATH | AT_STATX_DONT_SYNC};
constexpr unsigned mask_of[] = {id_mask | STATX_MTIME, id_mask | STATX_MTIME, id_mask, id_mask};

// A request in the ring, with a status's answer buffer and an open's path.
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
  std::vector<req> back;  // come back: those from `head` on not yet popped
  size_t head = 0;
  unsigned out[3] = {};        // in the ring, by kind
  std::vector<uint32_t> uses;  // by descriptor: the requests in the ring relative to it
  // Requests queued and handed to the kernel, counted from the start: the
  // kernel takes them in the order queued.
  uint64_t queued = 0, sent = 0;
  unsigned workers = 1;  // the kernel's, answering
  // Since `since`, the microseconds the caller waited for answers, and the
  // answers that came (ioq_stall).
  uint64_t since = 0, waited = 0, answers = 0;
  uint64_t spent = 0;  // microseconds the caller spent in the ring's calls and waits
  int lost = 0;        // the errno of a wait that failed for good
};

queue io;

unsigned waiting() { return unsigned(io.queued - io.sent); }

// Requests the kernel holds: handed on and not yet come back.
unsigned handed() { return io.out[op_open] + io.out[op_stat] + io.out[op_close] - waiting(); }

// Fills `r` from `sx` for `want`: 0, or -ENODATA where `sx` lacks a field
// that the answer needs (the kind, a file's time asked, a folder's number).
inline int answer_of(const struct statx& sx, uint8_t want, hstat& r) {
  const unsigned m = sx.stx_mode & S_IFMT;
  const unsigned has = sx.stx_mask;
  r.kind = m == S_IFREG ? k_file : m == S_IFDIR ? k_dir : m == S_IFLNK ? k_link : k_other;
  const bool timed = r.kind == k_file && (want == w_through || want == w_own);
  const unsigned need = STATX_TYPE | (r.kind == k_dir ? STATX_INO : 0) | (timed ? STATX_MTIME : 0);
  if ((has & need) != need) return -ENODATA;
  r.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  r.ino = sx.stx_ino;
  if (timed) {
    r.sec = sx.stx_mtime.tv_sec;
    r.nsec = sx.stx_mtime.tv_nsec;
  }
  return 0;
}

// Makes ring call `call`, counting the time it costs the caller.
template <class F>
int spending(F call) {
  const uint64_t t0 = now_us();
  const int r = call();
  io.spent += now_us() - t0;
  return r;
}

// Waits for one answer: 0, or -errno. A signal's interruption costs no
// try; any other failure is waited again as often as a call is asked again
// (what the kernel holds must be waited for before the ring is given up).
int wait_one() {
  int r, again = 0, signals = 0;
  while ((r = spending(sys_ring_wait)) < 0) {
    if (r == -EINTR && ++signals <= signals_at_most) continue;
    if (++again > tries_again) break;
  }
  return r;
}

// Slot `s` is free again: what it held is no longer in the ring.
void freed(uint32_t s) {
  slot& x = io.slots[s];
  x.busy = false;
  io.free.push_back(s);
  if (x.r.op != op_close && x.r.at >= 0) --io.uses[size_t(x.r.at)];
}

// Request `s` came back with `res`.
void came_back(uint32_t s, int res) {
  slot& x = io.slots[s];
  freed(s);
  --io.out[x.r.op];
  req& r = io.back.emplace_back(x.r);
  r.ring = true;
  r.res = res;
  if (r.op == op_stat) {
    ++io.answers;
    if (res == 0) r.res = answer_of(x.sx, r.want, r.st);
    if (r.res < 0) r.st = hstat{};
  } else if (r.op == op_open) {
    ++io.answers;
    r.name = "";
  }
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
// late open leaves a descriptor that nothing holds (the wait failing for
// good, the rest is lost: ioq_lost). What it never had comes back
// cancelled, to be made otherwise; a close is made now.
void give_up() {
  if (!io.up) return;
  while (handed() > 0) {
    if (const int r = wait_one(); r < 0) {
      io.lost = -r;
      break;
    }
    drain();
  }
  for (uint32_t s = 0; s < io.slots.size(); ++s) {
    slot& x = io.slots[s];
    if (!x.busy) continue;
    freed(s);
    req r = x.r;
    r.ring = true;
    r.name = r.op == op_stat ? r.name : "";
    r.res = -ECANCELED;
    if (r.op == op_close) {
      if (x.seq >= io.sent) sys_close(r.at);
      r.res = 0;
    }
    io.back.push_back(r);
  }
  io.out[0] = io.out[1] = io.out[2] = 0;
  io.sent = io.queued;
  io.up = false;
  sys_ring_exit();
}

// A slot for `r` and its entry `sqe`, to be prepared; what waits is handed
// on where the submission queue is full. no_tag if none is had.
uint32_t take_slot(io_uring_sqe*& sqe, const req& r) {
  if (!io.up || io.free.empty()) return no_tag;
  if (!(sqe = sys_ring_sqe())) {
    ioq_flush();
    if (!io.up || !(sqe = sys_ring_sqe())) return no_tag;
  }
  const uint32_t s = io.free.back();
  io.free.pop_back();
  slot& x = io.slots[s];
  x.r = r;
  x.busy = true;
  x.seq = io.queued++;
  ++io.out[r.op];
  if (r.op != op_close && r.at >= 0) {
    if (io.uses.size() <= size_t(r.at)) io.uses.resize(size_t(r.at) + 1);
    ++io.uses[size_t(r.at)];
  }
  return s;
}
}  // namespace

void ioq_begin() {
  io.prompt = false;
  io.workers = 1;
  io.spent = io.queued = io.sent = io.since = io.waited = io.answers = 0;
  io.lost = 0;
  io.back.clear();
  io.head = 0;
  if (!io.used) return;
  // Completions are posted when the caller asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring).
  if (sys_ring_setup(entries, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      sys_ring_setup(entries, 0) != 0)
    return;
  sys_ring_workers(io.workers);
  io.slots.assign(entries, slot{});
  io.free.clear();
  for (uint32_t s = entries; s-- > 0;) io.free.push_back(s);
  io.up = true;
}

void ioq_end() {
  ioq_flush();
  give_up();
}

bool ioq_ring() { return io.up; }
void ioq_use(bool on) { io.used = on; }

bool ioq_probe() {
  if (io.up || sys_ring_setup(4, 0) != 0) return io.up;
  sys_ring_exit();
  return true;
}

void ioq_make(req& r) {
  r.ring = false;
  if (r.op == op_stat) {
    struct statx sx;
    r.st = hstat{};
    r.res = sys_statx(r.at, r.name, flags_of[r.want], mask_of[r.want], &sx);
    if (r.res == 0) r.res = answer_of(sx, r.want, r.st);
    if (r.res < 0) r.st = hstat{};
  } else if (r.op == op_open) {
    r.res = sys_openat(r.at, r.name, r.flags);
  } else {
    sys_close(r.at);
    r.res = 0;
  }
}

// With nothing in flight, no hand-on is coming that a close could go with:
// a plain close costs less than an io_uring_enter of its own.
bool ioq_push(const req& r) {
  if (r.op == op_stat)
    while (io.up && io.out[op_stat] >= depth) ioq_stall();
  io_uring_sqe* sqe = nullptr;
  const bool idle = r.op == op_close && io.out[op_stat] + io.out[op_open] == 0;
  const uint32_t s = idle ? no_tag : take_slot(sqe, r);
  if (s == no_tag) {
    ioq_make(io.back.emplace_back(r));
    return false;
  }
  slot& x = io.slots[s];
  if (r.op == op_stat) {
    io_uring_prep_statx(sqe, r.at, r.name, flags_of[r.want], mask_of[r.want], &x.sx);
  } else if (r.op == op_open) {
    x.path = r.name;
    io_uring_prep_openat(sqe, r.at, x.path.c_str(), r.flags, 0);
  } else {
    io_uring_prep_close(sqe, r.at);
  }
  io_uring_sqe_set_data64(sqe, s);
  if (r.op == op_stat && waiting() >= batch) ioq_flush();
  return true;
}

bool ioq_pop(req& out) {
  if (io.head == io.back.size()) {
    io.back.clear();
    io.head = 0;
    return false;
  }
  out = io.back[io.head++];
  return true;
}

bool ioq_undo_open() {
  for (size_t i = io.head; i < io.back.size(); ++i)
    if (io.back[i].op == op_open && io.back[i].res >= 0) {
      sys_close(io.back[i].res);
      io.back[i].res = -ECANCELED;
      return true;
    }
  return false;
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
    if ((err == EBUSY || err == EAGAIN || err == EINTR) && ++fails <= tries_again) {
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
bool ioq_uses(int fd) { return fd >= 0 && size_t(fd) < io.uses.size() && io.uses[size_t(fd)] > 0; }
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
int ioq_lost() { return io.lost; }
