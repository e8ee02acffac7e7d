// The request ring (see ring-posix.h). Requests go into the submission
// queue and are answered by the kernel's workers while the caller goes on;
// one io_uring_enter hands them on and takes what has come back. A status
// query carries its own answer buffer and a pointer back to its owner's
// tag; an open carries its path; a close costs no call of its own.
//
// Where the kernel refuses a ring (old kernels, kernel.io_uring_disabled,
// seccomp filters, memory or descriptors short), every request is a plain
// call; where the ring fails in a way that waiting cannot mend, what is out
// is asked again with plain calls and the ring is used no more.
#include "ring-posix.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

ring rq;

namespace {

constexpr unsigned depth = 256;    // queries in flight at most
constexpr unsigned batch = 32;     // queries handed on by one call at most
constexpr unsigned entries = 512;  // submission queue: queries, opens and closes
constexpr unsigned slow_workers = 32;
constexpr uint64_t r_stat = 0, r_open = 1ull << 62, r_close = 2ull << 62, r_kind = 3ull << 62;

// Takes one completion off the queue. A failed statx is asked again with
// fstatat, whose answer is the definitive one: the ring then never answers
// differently from the plain call.
void answer(const io_uring_cqe* cqe) {
  const uint64_t data = io_uring_cqe_get_data64(cqe);
  if ((data & r_kind) == r_close) return;
  if ((data & r_kind) == r_open) {
    oslot& o = rq.oslots[uint32_t(data)];
    ring_unuse(o.at);
    rq.oidle.push_back(uint32_t(data));
    --rq.opening;
    ++rq.answered;
    rq.opened(o.tag, cqe->res);
    return;
  }
  const uint32_t s = uint32_t(data);
  qslot& q = rq.slots[s];
  hstat r;
  constexpr unsigned need = STATX_TYPE | STATX_MTIME;
  if (cqe->res == 0 && (q.sx.stx_mask & need) == need) {
    const uint16_t m = q.sx.stx_mode;
    r.kind = S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : k_other;
    r.sec = q.sx.stx_mtime.tv_sec;
    r.nsec = q.sx.stx_mtime.tv_nsec;
    // Identity only where it was asked for (a folder, by its descriptor):
    // for a file, one cache line less to read.
    if (q.name[0] == 0) {
      r.dev = makedev(q.sx.stx_dev_major, q.sx.stx_dev_minor);
      r.ino = q.sx.stx_ino;
    }
  } else {
    r = status_at(q.fd, q.name);
  }
  rq.ready.push_back({q.tag, r});
  ring_unuse(q.fd);
  rq.idle.push_back(s);
  --rq.inflight;
  ++rq.answered;
}

// Takes every completion on the queue.
void drain() {
  io_uring_cqe* cqe;
  unsigned head, k = 0;
  io_uring_for_each_cqe(&rq.uring, head, cqe) {
    answer(cqe);
    ++k;
  }
  io_uring_cq_advance(&rq.uring, k);
}

// Answers each of the `n` requests of kind `kind` still out (the slots not
// in `free`) as if the kernel had failed it with `res`.
void fail_out(size_t n, const std::vector<uint32_t>& free, uint64_t kind, int res) {
  std::vector<uint8_t> busy(n, 1);
  for (uint32_t s : free) busy[s] = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (!busy[s]) continue;
    io_uring_cqe fake{};
    fake.user_data = kind | s;
    fake.res = res;
    answer(&fake);
  }
}

// The ring failed in a way that waiting cannot mend: every request still
// out is answered with a plain call, and the ring is used no more.
void abandon() {
  // Closes from here on are plain calls.
  rq.ok = false;
  fail_out(rq.slots.size(), rq.idle, r_stat, -ECANCELED);
  // Opens are asked again with a plain call, as after running short.
  fail_out(rq.oslots.size(), rq.oidle, r_open, -EAGAIN);
  io_uring_queue_exit(&rq.uring);
  rq.unsent = 0;
}

// Sets how many kernel workers answer the ring's requests.
void set_workers(unsigned n) {
  rq.workers = n;
  unsigned w[2] = {n, n};
  io_uring_register_iowq_max_workers(&rq.uring, w);
}

}  // namespace

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

hstat status_at(int at, const char* name) {
  hstat r;
  struct stat st;
  if (fstatat(at, name, &st, name[0] ? 0 : AT_EMPTY_PATH) != 0) return r;
  r.kind = S_ISREG(st.st_mode) ? k_file : S_ISDIR(st.st_mode) ? k_dir : k_other;
  r.sec = st.st_mtim.tv_sec;
  r.nsec = uint32_t(st.st_mtim.tv_nsec);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  return r;
}

void ring_setup(void (*opened)(uint32_t tag, int res)) {
  if (rq.tried) return;
  rq.tried = true;
  rq.opened = opened;
  // Completions are posted when the caller asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring).
  if (io_uring_queue_init(entries, &rq.uring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      io_uring_queue_init(entries, &rq.uring, 0) != 0)
    return;
  io_uring_probe* p = io_uring_get_probe_ring(&rq.uring);
  const bool ops = p && io_uring_opcode_supported(p, IORING_OP_STATX) &&
                   io_uring_opcode_supported(p, IORING_OP_OPENAT) && io_uring_opcode_supported(p, IORING_OP_CLOSE);
  if (p) io_uring_free_probe(p);
  if (!ops) {
    io_uring_queue_exit(&rq.uring);
    return;
  }
  set_workers(rq.workers);
  rq.slots.resize(depth);
  for (uint32_t s = depth; s-- > 0;) rq.idle.push_back(s);
  rq.oslots.resize(window);
  for (uint32_t s = window; s-- > 0;) rq.oidle.push_back(s);
  rq.ok = true;
}

io_uring_sqe* ring_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&rq.uring);
  if (!sqe && io_uring_submit(&rq.uring) >= 0) {
    rq.unsent = 0;
    sqe = io_uring_get_sqe(&rq.uring);
  }
  return sqe;
}

void ring_use(int fd) {
  if (fd < 0) return;
  if (rq.pend.size() <= size_t(fd)) {
    rq.pend.resize(size_t(fd) + 64);
    rq.kept.resize(size_t(fd) + 64);
  }
  ++rq.pend[size_t(fd)];
}

void ring_unuse(int fd) {
  if (fd >= 0 && --rq.pend[size_t(fd)] == 0 && rq.kept[size_t(fd)]) {
    rq.kept[size_t(fd)] = 0;
    ring_close(fd);
  }
}

void ring_close(int fd) {
  if (fd < 0) return;
  if (size_t(fd) < rq.pend.size() && rq.pend[size_t(fd)] > 0) {
    rq.kept[size_t(fd)] = 1;
    return;
  }
  io_uring_sqe* sqe = rq.ok && rq.how != q_sync ? ring_sqe() : nullptr;
  if (!sqe) {
    close(fd);
    return;
  }
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, r_close);
  ++rq.unsent;
}

bool ring_stat(int at, const char* name, uint64_t q) {
  const bool queued = rq.ok && rq.how != q_sync;
  while (queued && rq.ok && rq.inflight == depth) ring_stall();
  io_uring_sqe* sqe = queued && rq.ok ? ring_sqe() : nullptr;
  if (!sqe) return false;
  const uint32_t s = rq.idle.back();
  rq.idle.pop_back();
  rq.slots[s].name = name;
  rq.slots[s].fd = at;
  rq.slots[s].tag = q;
  // A file as fstatat takes it: through links, and no automount of the
  // last name. A folder by its descriptor, with its identity.
  if (name[0])
    io_uring_prep_statx(sqe, at, name, AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MTIME, &rq.slots[s].sx);
  else
    io_uring_prep_statx(sqe, at, name, AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &rq.slots[s].sx);
  io_uring_sqe_set_data64(sqe, r_stat | s);
  ring_use(at);
  ++rq.inflight;
  if (++rq.unsent >= batch) ring_submit();
  return true;
}

bool ring_open(uint32_t tag, int at, const std::string& path, int flags) {
  if (rq.oidle.empty()) return false;
  io_uring_sqe* sqe = ring_sqe();
  if (!sqe) return false;
  const uint32_t s = rq.oidle.back();
  rq.oidle.pop_back();
  oslot& o = rq.oslots[s];
  o.path = path;
  o.tag = tag;
  o.at = at;
  io_uring_prep_openat(sqe, at, o.path.c_str(), flags, 0);
  io_uring_sqe_set_data64(sqe, r_open | s);
  ring_use(at);
  ++rq.opening;
  ++rq.unsent;
  return true;
}

void ring_submit() {
  while (rq.unsent > 0) {
    const int n = io_uring_submit_and_get_events(&rq.uring);
    if (n >= 0) {
      rq.unsent -= std::min(rq.unsent, unsigned(n));
      if (n == 0) rq.unsent = 0;
      continue;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EBUSY) {
      // Short of kernel resources, or completions to take first.
      io_uring_cqe* cqe;
      if (rq.inflight + rq.opening > 0 && io_uring_wait_cqe(&rq.uring, &cqe) == 0) {
        drain();
        continue;
      }
    }
    abandon();
    return;
  }
}

// Without requests to hand on, looking costs a call only when opens are in
// flight.
void ring_reap(bool wait) {
  if (!rq.ok) return;
  if (rq.unsent > 0) {
    ring_submit();
    if (!rq.ok) return;
  } else if (rq.opening > 0 && !wait) {
    io_uring_get_events(&rq.uring);
  }
  if (wait && rq.inflight + rq.opening > 0) {
    io_uring_cqe* cqe;
    int r;
    while ((r = io_uring_wait_cqe(&rq.uring, &cqe)) == -EINTR) {
    }
    if (r < 0) {
      abandon();
      return;
    }
  }
  drain();
}

// The kernel's workers start as one on a local disk, which keeps cached
// answers cheap and leaves the other processors to the caller. They double
// when, over the last 10 ms or more, the caller spent over a quarter of its
// time waiting here and each worker took over 20 us per answer: answers
// that wait on a server or a disk, not on a processor.
void ring_stall() {
  const uint64_t t = now_us();
  ring_reap(true);
  const uint64_t end = now_us();
  rq.blocked += end - t;
  if (rq.span0 == 0) rq.span0 = t;
  const uint64_t span = end - rq.span0;
  if (span < 10000) return;
  if (rq.ok && rq.blocked * 4 > span && rq.answered * 20 < span * rq.workers && rq.workers < 64)
    set_workers(rq.workers * 2);
  rq.span0 = end;
  rq.blocked = rq.answered = 0;
}

void ring_more_workers() {
  if (rq.ok && rq.workers < slow_workers) set_workers(slow_workers);
}

void ring_quit() {
  io_uring_queue_exit(&rq.uring);
  rq.ok = false;
}
