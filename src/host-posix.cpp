// POSIX host (Linux): directory descriptors, getdents64, and status queries
// through an io_uring, with fstatat where no ring can be had.
//
// Cost per directory: openat, getdents64 until it returns nothing, close.
// Cost per matching file: one statx relative to the directory descriptor,
// placed in the ring's submission queue and answered by the kernel's workers
// while the walk goes on listing; one io_uring_enter hands on up to 32 of
// them, or what one folder asked. Answers are read from the completion queue
// without a system call. Without a ring, one fstatat per matching file.
// Names that do not match, and those whose kind the listing gives, cost no
// call at all.
//
// The descriptor stack holds at most `maxopen` descriptors; a deeper level
// that is needed again after its descriptor was closed is reopened from the
// nearest open ancestor, in steps short enough for PATH_MAX, so a chain of
// any depth can be walked. A descriptor that queries in flight still use is
// kept open until their answers arrive; no more of those than questions in
// flight, and fewer where the process runs short of descriptors.
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

const bool host_nocase = false;
const char host_sep = '/';
const char* const host_eol = "\n";

namespace {

struct lvl {
  int fd;            // -1 when closed (AT_FDCWD for the current directory)
  std::string name;  // relative to the level below, for reopening
};

std::vector<lvl> stk;
constexpr size_t maxopen = 32;
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The ring and its questions. A slot holds one question in flight: the
// answer buffer, and what is needed to ask again synchronously.
constexpr unsigned depth = 256;  // questions in flight at most
constexpr unsigned batch = 32;   // questions handed on by one call at most
struct slot {
  struct statx sx;
  const char* name;
  int fd;
  uint64_t tag;
};
io_uring ring;
bool ring_ok = false;  // set up, and it takes statx
bool use = false;      // questions go to the ring
std::vector<slot> slots;
std::vector<uint32_t> idle;  // free slots
unsigned inflight = 0, unsent = 0;
std::vector<hans> ready;     // answered, not yet handed over
std::vector<uint32_t> pend;  // questions in flight, by descriptor
std::vector<uint8_t> kept;   // closed by the walk, open for its questions
// Kernel workers answering: see stall().
unsigned workers = 1;
uint64_t window = 0, blocked = 0, answered = 0;

hstat status_at(int at, const char* name) {
  hstat r;
  struct stat st;
  if (fstatat(at, name, &st, 0) != 0) return r;
  r.kind = S_ISREG(st.st_mode) ? k_file : S_ISDIR(st.st_mode) ? k_dir : k_other;
  r.sec = st.st_mtim.tv_sec;
  r.nsec = uint32_t(st.st_mtim.tv_nsec);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  return r;
}

// Closes `fd`, or keeps it open for the questions in flight that use it;
// false when it was kept. Keeping them all lets the walk go on while a
// cold disk or a server answers; each holds a question, so they are never
// more than `depth`.
bool closefd(int fd) {
  if (fd < 0) return true;
  if (size_t(fd) < pend.size() && pend[size_t(fd)] > 0) {
    kept[size_t(fd)] = 1;
    return false;
  }
  close(fd);
  return true;
}

// Takes one answer off the completion queue. A failed statx is asked again
// with fstatat, whose answer is the definitive one: the ring then never
// answers differently from the plain call.
void answer(const io_uring_cqe* cqe) {
  const uint32_t s = uint32_t(io_uring_cqe_get_data64(cqe));
  slot& q = slots[s];
  hstat r;
  constexpr unsigned need = STATX_TYPE | STATX_MTIME;
  if (cqe->res == 0 && (q.sx.stx_mask & need) == need) {
    const uint16_t m = q.sx.stx_mode;
    r.kind = S_ISREG(m) ? k_file : S_ISDIR(m) ? k_dir : k_other;
    r.sec = q.sx.stx_mtime.tv_sec;
    r.nsec = q.sx.stx_mtime.tv_nsec;
    // Questions are asked about files only: no identity, one cache line
    // less to read.
  } else {
    r = status_at(q.fd, q.name);
  }
  ready.push_back({q.tag, r});
  if (q.fd >= 0 && --pend[size_t(q.fd)] == 0 && kept[size_t(q.fd)]) {
    close(q.fd);
    kept[size_t(q.fd)] = 0;
  }
  idle.push_back(s);
  --inflight;
  ++answered;
}

// Takes every answer on the completion queue.
void drain() {
  io_uring_cqe* cqe;
  unsigned head, k = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    answer(cqe);
    ++k;
  }
  io_uring_cq_advance(&ring, k);
}

// The ring failed in a way that waiting cannot mend: every question still
// out is answered synchronously, and the ring is used no more.
void abandon() {
  std::vector<uint8_t> busy(slots.size(), 1);
  for (uint32_t s : idle) busy[s] = 0;
  for (uint32_t s = 0; s < slots.size(); ++s) {
    if (!busy[s]) continue;
    io_uring_cqe fake{};
    fake.user_data = s;
    fake.res = -ECANCELED;
    answer(&fake);
  }
  ring_ok = use = false;
  unsent = 0;
}

// Hands on the questions not yet sent, and has the answers that are in
// posted, in one call.
void submit() {
  while (unsent > 0) {
    const int n = io_uring_submit_and_get_events(&ring);
    if (n >= 0) {
      unsent -= std::min(unsent, unsigned(n));
      if (n == 0) unsent = 0;
      continue;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EBUSY) {
      // Short of kernel resources, or answers to take first.
      io_uring_cqe* cqe;
      if (inflight > unsent && io_uring_wait_cqe(&ring, &cqe) == 0) {
        drain();
        continue;
      }
    }
    abandon();
    return;
  }
}

// Takes the answers that have arrived; with `wait`, at least one when any
// question is out.
void reap(bool wait) {
  if (!ring_ok) return;
  submit();
  if (!ring_ok || inflight == 0) return;
  if (wait) {
    io_uring_cqe* cqe;
    int r;
    while ((r = io_uring_wait_cqe(&ring, &cqe)) == -EINTR) {
    }
    if (r < 0) {
      abandon();
      return;
    }
  }
  drain();
}

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Waits for answers because the walk cannot go on without them (the ring is
// full). The kernel's workers start as one, which
// keeps cached answers cheap and leaves the other processors to the walk.
// They double when, over the last 10 ms or more, the walk spent over a
// quarter of its time waiting here and each worker took over 20 us per
// answer: answers that wait on a server or a disk, not on a processor.
void stall() {
  const uint64_t t = now_us();
  reap(true);
  const uint64_t end = now_us();
  blocked += end - t;
  if (window == 0) window = t;
  const uint64_t span = end - window;
  if (span < 10000) return;
  if (ring_ok && blocked * 4 > span && answered * 20 < span * workers && workers < 64) {
    workers *= 2;
    unsigned w[2] = {workers, workers};
    io_uring_register_iowq_max_workers(&ring, w);
  }
  window = end;
  blocked = answered = 0;
}

void setup() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  // Answers are posted when the walk asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring). A
  // ring is refused by old kernels, kernel.io_uring_disabled, seccomp
  // filters, and when memory or descriptors run short: then every question
  // goes to fstatat.
  if (io_uring_queue_init(depth, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      io_uring_queue_init(depth, &ring, 0) != 0)
    return;
  io_uring_probe* p = io_uring_get_probe_ring(&ring);
  const bool statx = p && io_uring_opcode_supported(p, IORING_OP_STATX);
  if (p) io_uring_free_probe(p);
  if (!statx) {
    io_uring_queue_exit(&ring);
    return;
  }
  unsigned w[2] = {workers, workers};
  io_uring_register_iowq_max_workers(&ring, w);
  slots.resize(depth);
  for (uint32_t s = depth; s-- > 0;) idle.push_back(s);
  ring_ok = use = true;
}

// Gives up the descriptor of the shallowest level that has one, other than
// the current directory and `keep`; true if one was closed.
bool evict(int keep) {
  for (size_t k = 1; k + 1 < stk.size(); ++k)
    if (stk[k].fd >= 0 && stk[k].fd != keep) {
      const int fd = stk[k].fd;
      stk[k].fd = -1;
      if (closefd(fd)) return true;
    }
  return false;
}

int opendir_at(int at, const char* name) {
  for (;;) {
    int fd = openat(at, name, dirflags);
#ifdef O_PATH
    // A directory that may be searched but not read still leads to the
    // names a pattern spells out; its listing then fails, as it should.
    if (fd < 0 && errno == EACCES) fd = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: give up one held for a level above, or wait for
      // answers that free one kept for them, and try again.
      if (evict(at)) continue;
      if (inflight > 0) {
        reap(true);
        continue;
      }
      // Last, the ring's own descriptor: the walk goes on one query at a
      // time.
      if (ring_ok) {
        io_uring_queue_exit(&ring);
        ring_ok = use = false;
        continue;
      }
    }
    return fd;
  }
}

// `n` NUL-terminated: in `buf` when it fits (names of one component almost
// always do, so a file costs no allocation), else in `big`.
const char* cstr(std::string_view n, char (&buf)[512], std::string& big) {
  if (n.size() < sizeof buf) {
    memcpy(buf, n.data(), n.size());
    buf[n.size()] = 0;
    return buf;
  }
  big = n;
  return big.c_str();
}

// The descriptor of level `k`, reopening it if it was closed.
int fdof(size_t k) {
  if (stk[k].fd >= 0 || stk[k].fd == AT_FDCWD) return stk[k].fd;
  size_t j = k;
  while (j > 0 && stk[j].fd < 0 && stk[j].fd != AT_FDCWD) --j;
  int at = stk[j].fd;
  if (at < 0 && at != AT_FDCWD) return -1;
  std::string rel;
  int cur = at;
  for (size_t i = j + 1; i <= k; ++i) {
    const std::string& n = stk[i].name;
    if (!rel.empty() && rel.size() + 1 + n.size() >= PATH_MAX / 2) {
      int fd = opendir_at(cur, rel.c_str());
      if (cur != at) closefd(cur);
      if (fd < 0) return -1;
      cur = fd;
      rel.clear();
    }
    if (!rel.empty()) rel += '/';
    rel += n;
  }
  int fd = opendir_at(cur, rel.c_str());
  if (cur != at) closefd(cur);
  stk[k].fd = fd;
  return fd;
}

}  // namespace

std::vector<std::string> host_args(int argc, char** argv) {
  std::vector<std::string> a;
  a.reserve(argc > 0 ? size_t(argc) : 1);
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
  if (a.empty()) a.emplace_back();
  return a;
}

bool host_issep(char c) { return c == '/'; }

size_t host_root(std::string_view p) {
  return !p.empty() && (p[0] == '/' || p[0] == '\\') ? 1 : 0;
}

uint32_t host_fold(uint32_t c) { return c; }

bool host_begin(std::string_view root, std::string& abs) {
  setup();
  while (!stk.empty()) host_pop();
  if (root.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd || cwd[0] != '/') {
      free(cwd);
      return false;
    }
    abs = cwd;
    free(cwd);
    stk.push_back({AT_FDCWD, {}});
  } else {
    int fd = opendir_at(AT_FDCWD, "/");
    if (fd < 0) return false;
    abs = "/";
    stk.push_back({fd, {}});
  }
  return true;
}

bool host_push(std::string_view name, std::string_view) {
  if (stk.empty()) return false;
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return false;
  std::string n(name);
  int fd = opendir_at(at, n.c_str());
  if (fd < 0) return false;
  stk.push_back({fd, std::move(n)});
  if (stk.size() > maxopen + 1) {
    lvl& old = stk[stk.size() - 1 - maxopen];
    if (old.fd >= 0) {
      closefd(old.fd);
      old.fd = -1;
    }
  }
  return true;
}

void host_pop() {
  if (stk.empty()) return;
  closefd(stk.back().fd);
  stk.pop_back();
}

bool host_list(std::string_view, hlist& out) {
  out.ents.clear();
  if (stk.empty()) return false;
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return false;
  // Each level is listed once, so its own descriptor can be read to the end;
  // the current directory needs a descriptor of its own.
  int fd = at == AT_FDCWD ? opendir_at(AT_FDCWD, ".") : at;
  if (fd < 0) return false;
  // The listing is read straight into out.names, which keeps its size from
  // folder to folder; entries point at the names where they lie: no copy.
  constexpr size_t chunk = 1 << 16;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used > UINT32_MAX - chunk) break;
    if (out.names.size() < used + chunk) out.names.resize(used + chunk);
    char* base = out.names.data() + used;  // 8-aligned: record lengths are
    ssize_t n = getdents64(fd, base, chunk);
    if (n <= 0) {
      ok = n == 0 || !out.ents.empty();
      break;
    }
    for (ssize_t i = 0; i < n;) {
      auto* d = reinterpret_cast<dirent64*>(base + i);
      i += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      uint8_t k;
      switch (d->d_type) {
        case DT_REG: k = k_file; break;
        case DT_DIR: k = k_dir; break;
        case DT_LNK:
        case DT_UNKNOWN: k = k_link; break;
        default: k = k_other; break;
      }
      out.ents.push_back({0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k, false});
    }
    used += size_t(n);
  }
  if (fd != at) close(fd);
  return ok;
}

hstat host_stat(std::string_view name, std::string_view) {
  if (stk.empty()) return {};
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return {};
  char buf[512];
  std::string big;
  return status_at(at, cstr(name, buf, big));
}

void host_ask(std::string_view name, std::string_view, uint64_t tag) {
  const int at = stk.empty() ? -1 : fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) {
    ready.push_back({tag, hstat{}});
    return;
  }
  if (use && inflight == depth) stall();
  io_uring_sqe* sqe = use ? io_uring_get_sqe(&ring) : nullptr;
  if (!sqe) {
    // `name` ends with a NUL: asked as it lies.
    ready.push_back({tag, status_at(at, name.data())});
    return;
  }
  const uint32_t s = idle.back();
  idle.pop_back();
  slots[s].name = name.data();
  slots[s].fd = at;
  slots[s].tag = tag;
  // As fstatat: through links, and no automount of the last name.
  io_uring_prep_statx(sqe, at, name.data(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MTIME, &slots[s].sx);
  io_uring_sqe_set_data64(sqe, s);
  if (at >= 0) {
    if (pend.size() <= size_t(at)) {
      pend.resize(size_t(at) + 64);
      kept.resize(size_t(at) + 64);
    }
    ++pend[size_t(at)];
  }
  ++inflight;
  if (++unsent >= batch) submit();
}

void host_answers(std::vector<hans>& out, bool all) {
  reap(false);
  while (all && inflight > 0) reap(true);
  if (out.empty())
    out.swap(ready);
  else
    out.insert(out.end(), ready.begin(), ready.end());
  ready.clear();
}

bool host_queue(bool on) {
  setup();
  while (inflight > 0) reap(true);
  use = on && ring_ok;
  return use;
}

bool host_id(size_t level, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  struct stat st;
  if (level >= stk.size()) {
    // A folder above the walk's start, by its path.
    if (stat(std::string(abs).c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  }
  int fd = fdof(level);
  if (fd == AT_FDCWD ? stat(".", &st) != 0 : fd < 0 || fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

bool host_offset(int64_t t, int64_t& off) {
  static bool init = (tzset(), true);
  (void)init;
  time_t tt = time_t(t);
  if (int64_t(tt) != t) return false;
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return false;
  off = tm.tm_gmtoff;
  return true;
}

bool host_write(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor shared with whoever set it so: wait
      // until the reader has made room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{1, POLLOUT, 0};
        if (poll(&pf, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}
