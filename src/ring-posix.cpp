// The request ring (see ring-posix.h), and its record: the io_uring, the
// slots of the requests in flight, the descriptors they use, the answers
// not yet handed over, and the kernel's workers. Requests go into the
// submission queue and are answered by the kernel's workers while the
// caller goes on; one io_uring_enter hands them on and takes what has come
// back. Each request's user_data holds its kind and its slot: a status
// query's slot holds its answer buffer and its question's number, an
// open's its path and its folder's tag; a close has no slot and costs no
// call of its own.
//
// Where the kernel refuses a ring (old kernels, kernel.io_uring_disabled,
// seccomp filters, memory or descriptors short), every request is a plain
// call; where the ring fails in a way that waiting cannot mend, what is out
// is asked again with plain calls and the ring is used no more.
#include "ring-posix.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clock-posix.h"

namespace {

constexpr unsigned depth = 256;    // queries in flight at most
constexpr unsigned batch = 32;     // queries handed on by one call at most
constexpr unsigned entries = 512;  // submission queue: queries, opens and closes
constexpr unsigned slow_workers = 32;
// A folder's identity and kind, by its descriptor, are those of the open
// inode, which never change: the file system is not asked again (on a
// network or FUSE file system with attributes that expire, no round trip).
constexpr int identity_flags = AT_EMPTY_PATH | AT_STATX_DONT_SYNC;

// A request's kind, in the top bits of its user_data; its slot below.
constexpr uint64_t r_stat = 0, r_open = 1ull << 62, r_close = 2ull << 62, r_kind_bits = 3ull << 62;

// A status query in flight: the answer buffer, and what is needed to ask
// again with a plain call.
struct query_slot {
  struct statx sx;
  const char* name;
  int fd;
  uint64_t q;  // the question's number
};

// An open in flight: the path it was asked with stays here until it is back.
struct open_slot {
  std::string path;
  uint32_t tag;
  int at;
};

struct ring {
  io_uring uring;
  bool up = false;  // set up, and it takes statx, openat and close
  bool used = true;
  bool tried = false;
  std::vector<query_slot> queries;
  std::vector<uint32_t> free_queries;
  std::vector<open_slot> opens;
  std::vector<uint32_t> free_opens;
  unsigned inflight = 0;        // queries in flight
  unsigned opening = 0;         // opens in flight
  unsigned unsent = 0;          // requests not yet handed to the kernel
  std::vector<answer> ready;    // answered, not yet handed over
  std::vector<uint32_t> users;  // requests in flight, by the descriptor they are relative to
  std::vector<uint8_t> kept;    // closed by their owner, open for requests
  unsigned workers = 1;         // the kernel's, answering
  slowclock stalls;             // the caller's waits for answers
  void (*opened)(uint32_t tag, int res) = nullptr;
};

ring requests;

bool on() { return requests.up && requests.used; }

// Marks descriptor `fd` as used, or no longer used, by a request in flight:
// it is not closed while one is.
void pin(int fd) {
  if (fd < 0) return;
  if (requests.users.size() <= size_t(fd)) {
    requests.users.resize(size_t(fd) + 64);
    requests.kept.resize(size_t(fd) + 64);
  }
  ++requests.users[size_t(fd)];
}

void unpin(int fd) {
  if (fd >= 0 && --requests.users[size_t(fd)] == 0 && requests.kept[size_t(fd)]) {
    requests.kept[size_t(fd)] = 0;
    ring_close(fd);
  }
}

// Takes one completion off the queue. A failed statx is asked again with
// fstatat, whose answer is the definitive one: the ring then never answers
// differently from the plain call.
void complete(const io_uring_cqe* cqe) {
  const uint64_t data = io_uring_cqe_get_data64(cqe);
  if ((data & r_kind_bits) == r_close) return;
  if ((data & r_kind_bits) == r_open) {
    open_slot& o = requests.opens[uint32_t(data)];
    unpin(o.at);
    requests.free_opens.push_back(uint32_t(data));
    --requests.opening;
    clock_answered(requests.stalls, 1);
    requests.opened(o.tag, cqe->res);
    return;
  }
  const uint32_t s = uint32_t(data);
  query_slot& q = requests.queries[s];
  hstat r;
  // A name's time, or a folder's identity (by its descriptor): for a file,
  // one cache line less to read.
  const bool id = q.name[0] == 0;
  const unsigned need = STATX_TYPE | (id ? STATX_INO : STATX_MTIME);
  if (cqe->res == 0 && (q.sx.stx_mask & need) == need) {
    r.kind = kind_of_mode(q.sx.stx_mode);
    if (id) {
      r.dev = makedev(q.sx.stx_dev_major, q.sx.stx_dev_minor);
      r.ino = q.sx.stx_ino;
    } else {
      r.sec = q.sx.stx_mtime.tv_sec;
      r.nsec = q.sx.stx_mtime.tv_nsec;
    }
  } else {
    r = status_at(q.fd, q.name);
  }
  requests.ready.push_back({q.q, r});
  unpin(q.fd);
  requests.free_queries.push_back(s);
  --requests.inflight;
  clock_answered(requests.stalls, 1);
}

// Takes every completion on the queue.
void drain() {
  io_uring_cqe* cqe;
  unsigned head, k = 0;
  io_uring_for_each_cqe(&requests.uring, head, cqe) {
    complete(cqe);
    ++k;
  }
  io_uring_cq_advance(&requests.uring, k);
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
    complete(&fake);
  }
}

// The ring failed in a way that waiting cannot mend: every request still
// out is answered with a plain call, and the ring is used no more.
void abandon() {
  // Closes from here on are plain calls.
  requests.up = false;
  fail_out(requests.queries.size(), requests.free_queries, r_stat, -ECANCELED);
  // Opens are asked again with a plain call, as after running short.
  fail_out(requests.opens.size(), requests.free_opens, r_open, -EAGAIN);
  io_uring_queue_exit(&requests.uring);
  requests.unsent = 0;
}

// Sets how many kernel workers answer the ring's requests.
void set_workers(unsigned n) {
  requests.workers = n;
  unsigned w[2] = {n, n};
  io_uring_register_iowq_max_workers(&requests.uring, w);
}

// A submission queue entry, handing on the queue first when it is full;
// null if none can be had.
io_uring_sqe* entry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&requests.uring);
  if (!sqe && io_uring_submit(&requests.uring) >= 0) {
    requests.unsent = 0;
    sqe = io_uring_get_sqe(&requests.uring);
  }
  return sqe;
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
  pin(at);
  ++requests.unsent;
}

}  // namespace

hstat status_at(int at, const char* name) {
  hstat r;
  if (!name[0]) {
    struct statx sx;
    if (statx(at, "", identity_flags, STATX_TYPE | STATX_INO, &sx) != 0 ||
        (sx.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO))
      return r;
    r.kind = kind_of_mode(sx.stx_mode);
    r.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    r.ino = sx.stx_ino;
    return r;
  }
  struct stat st;
  if (fstatat(at, name, &st, 0) != 0) return r;
  r.kind = kind_of_mode(st.st_mode);
  r.sec = st.st_mtim.tv_sec;
  r.nsec = uint32_t(st.st_mtim.tv_nsec);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  return r;
}

void ring_setup(unsigned opens, void (*opened)(uint32_t tag, int res)) {
  if (requests.tried) return;
  requests.tried = true;
  requests.opened = opened;
  // Completions are posted when the caller asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring).
  if (io_uring_queue_init(entries, &requests.uring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      io_uring_queue_init(entries, &requests.uring, 0) != 0)
    return;
  io_uring_probe* p = io_uring_get_probe_ring(&requests.uring);
  const bool ops = p && io_uring_opcode_supported(p, IORING_OP_STATX) &&
                   io_uring_opcode_supported(p, IORING_OP_OPENAT) && io_uring_opcode_supported(p, IORING_OP_CLOSE);
  if (p) io_uring_free_probe(p);
  if (!ops) {
    io_uring_queue_exit(&requests.uring);
    return;
  }
  set_workers(requests.workers);
  requests.queries.resize(depth);
  for (uint32_t s = depth; s-- > 0;) requests.free_queries.push_back(s);
  requests.opens.resize(opens);
  for (uint32_t s = opens; s-- > 0;) requests.free_opens.push_back(s);
  requests.up = true;
}

bool ring_up() { return requests.up; }

bool ring_on() { return on(); }

void ring_use(bool on) {
  while (requests.up && requests.inflight + requests.opening > 0) ring_reap(true);
  if (requests.up) ring_submit();
  requests.used = on;
}

void ring_close(int fd) {
  if (fd < 0) return;
  if (size_t(fd) < requests.users.size() && requests.users[size_t(fd)] > 0) {
    requests.kept[size_t(fd)] = 1;
    return;
  }
  // With nothing in flight, no call is coming that the close could go
  // with: a plain close costs less than an io_uring_enter of its own.
  io_uring_sqe* sqe = on() && requests.inflight + requests.opening > 0 ? entry() : nullptr;
  if (!sqe) {
    close(fd);
    return;
  }
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, r_close);
  ++requests.unsent;
}

bool ring_stat(int at, const char* name, uint64_t q) {
  const bool in_ring = on();
  while (in_ring && requests.up && requests.inflight == depth) ring_stall();
  io_uring_sqe* sqe = in_ring && requests.up ? entry() : nullptr;
  if (!sqe) return false;
  const uint32_t s = take_slot(requests.free_queries);
  query_slot& slot = requests.queries[s];
  slot.name = name;
  slot.fd = at;
  slot.q = q;
  // A file as fstatat takes it: through links, and no automount of the
  // last name. A folder's identity by its descriptor, as identity_flags.
  if (name[0])
    io_uring_prep_statx(sqe, at, name, AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MTIME, &slot.sx);
  else
    io_uring_prep_statx(sqe, at, name, identity_flags, STATX_TYPE | STATX_INO, &slot.sx);
  queued(sqe, r_stat | s, at);
  ++requests.inflight;
  if (requests.unsent >= batch) ring_submit();
  return true;
}

bool ring_can_open() { return requests.up && !requests.free_opens.empty(); }

bool ring_open(uint32_t tag, int at, const std::string& path, int flags) {
  if (requests.free_opens.empty()) return false;
  io_uring_sqe* sqe = entry();
  if (!sqe) return false;
  open_slot& o = requests.opens[take_slot(requests.free_opens)];
  o.path = path;
  o.tag = tag;
  o.at = at;
  const uint32_t s = uint32_t(&o - requests.opens.data());
  io_uring_prep_openat(sqe, at, o.path.c_str(), flags, 0);
  queued(sqe, r_open | s, at);
  ++requests.opening;
  return true;
}

unsigned ring_queries() { return requests.up ? requests.inflight : 0; }

unsigned ring_opening() { return requests.up ? requests.opening : 0; }

bool ring_unsent() { return requests.up && requests.unsent > 0; }

void ring_submit() {
  while (requests.unsent > 0) {
    const int n = io_uring_submit_and_get_events(&requests.uring);
    if (n >= 0) {
      requests.unsent -= std::min(requests.unsent, unsigned(n));
      if (n == 0) requests.unsent = 0;
      continue;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EBUSY) {
      // Short of kernel resources, or completions to take first.
      io_uring_cqe* cqe;
      if (requests.inflight + requests.opening > 0 && io_uring_wait_cqe(&requests.uring, &cqe) == 0) {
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
  if (!requests.up) return;
  if (requests.unsent > 0) {
    ring_submit();
    if (!requests.up) return;
  } else if (requests.opening > 0 && !wait) {
    io_uring_get_events(&requests.uring);
  }
  if (wait && requests.inflight + requests.opening > 0) {
    io_uring_cqe* cqe;
    int r;
    while ((r = io_uring_wait_cqe(&requests.uring, &cqe)) == -EINTR) {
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
// when answers keep the caller waiting (clock_verdict): answers that wait on
// a server or a disk, not on a processor.
void ring_stall() {
  const uint64_t t = now_us();
  ring_reap(true);
  const uint64_t end = now_us();
  clock_wait(requests.stalls, t, end);
  if (clock_verdict(requests.stalls, end, requests.workers, 20) == 1 && requests.up && requests.workers < 64)
    set_workers(requests.workers * 2);
}

void ring_more_workers() {
  if (requests.up && requests.workers < slow_workers) set_workers(slow_workers);
}

void ring_quit() {
  io_uring_queue_exit(&requests.uring);
  requests.up = false;
}

void ring_answers(std::vector<answer>& out) {
  if (out.empty())
    out.swap(requests.ready);
  else
    out.insert(out.end(), requests.ready.begin(), requests.ready.end());
  requests.ready.clear();
}
