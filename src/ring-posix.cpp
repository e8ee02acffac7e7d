// POSIX host, the walk's side (Linux): folders opened, listed and closed,
// and status queries, through one io_uring where the kernel gives one, and
// one plain call at a time where it does not.
//
// Cost per folder: openat, getdents64 until it returns nothing, close. Cost
// per matching file: one statx relative to its folder's descriptor. Names
// that do not match, and those whose kind the listing gives, cost no call.
//
// The thread waits only for what the walk cannot go on without: getdents64
// (io_uring has no listing operation), and an answer or an open when
// nothing else is left to do. Queries go into the ring's submission queue
// and are answered by the kernel's workers while the walk goes on listing;
// one io_uring_enter per folder hands them on and takes what has come back.
// Closes go through the ring too. Where a file system answers slowly (a
// network share, FUSE, a cold disk), folders are opened ahead of the walk
// as well: as soon as a folder is listed, the opens of its subfolders go in
// flight (up to `window` folders opening or opened and not yet listed, the
// most recently found first), and the walk lists whichever folder has come
// back. On a warm local disk an open costs less than handing it on, and
// folders are opened when the walk takes them, depth first.
//
// Descriptors are bounded whatever the tree: the folders opened ahead; the
// listed folders whose subfolders are still to be opened (at most `maxheld`,
// the oldest given up first: a subfolder is then opened by a longer path
// from the nearest folder still open); and those that requests in flight
// still use, each holding a request. When the process runs short of
// descriptors, they are given back one by one: a held folder, then those
// freed by answers, then the folders opened ahead (asked for again later),
// and last the ring's own, after which the walk goes on one call at a time.
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include "host.h"

namespace {

constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The ring. A slot holds one status query in flight: the answer buffer, and
// what is needed to ask again with a plain call.
constexpr unsigned depth = 256;    // queries in flight at most
constexpr unsigned batch = 32;     // queries handed on by one call at most
constexpr unsigned window = 64;    // folders opening, or opened ahead and not yet listed
constexpr unsigned entries = 512;  // submission queue: queries, opens and closes
constexpr unsigned slow_workers = 32;
constexpr uint64_t r_stat = 0, r_open = 1ull << 62, r_close = 2ull << 62, r_kind = 3ull << 62;
struct slot {
  struct statx sx;
  const char* name;
  int fd;
  uint64_t tag;
};
// An open in flight: the path it was asked with stays here until it is back.
struct oslot {
  std::string path;
  uint32_t tag;
  int at;
};
io_uring ring;
bool ring_ok = false;  // set up, and it takes statx, openat and close
int how = q_auto;
bool tried = false;
std::vector<slot> slots;
std::vector<uint32_t> idle;  // free slots
std::vector<oslot> oslots(window);
std::vector<uint32_t> oidle;  // free open slots
unsigned inflight = 0, unsent = 0;
std::vector<hans> ready;     // answered, not yet handed over
std::vector<uint32_t> pend;  // requests in flight, by the descriptor they are relative to
std::vector<uint8_t> kept;   // closed by the walk, open for its requests
// Kernel workers answering: see stall().
unsigned workers = 1;
uint64_t span0 = 0, blocked = 0, answered = 0;

// The walk's folders, by tag.
enum : uint8_t { f_free, f_queued, f_opening, f_ready, f_listing, f_done };
struct fol {
  int fd = -1;  // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;
  uint32_t waiting = 0;  // folders inside it asked for and not yet opened
  uint32_t hprev = no_tag, hnext = no_tag;
  std::string_view name;
  uint64_t dev = 0;  // its device, as far as known
  uint8_t state = f_free;
  bool held = false;   // listed, and kept open for the folders inside it
  bool slow = false;   // folders inside it are opened ahead
  bool check = false;  // on another device than its parent: look at its file system
  bool plain = false;  // to be opened with a plain call
};
std::vector<fol> fols;
uint32_t start = no_tag;
std::vector<uint32_t> queue;  // folders asked for, the latest on top
std::deque<uint32_t> readyq;  // folders opened ahead, in the order they came back
unsigned opening = 0;
unsigned cap = window;  // smaller once the ring's opens ran short of descriptors
uint32_t hhead = no_tag, htail = no_tag;
size_t nheld = 0;
constexpr size_t maxheld = 32;
// Plain opens on a local disk: a disk that makes them wait (a cold cache)
// has its folders opened ahead too. See plain_open().
bool cold = false;
uint64_t ospan0 = 0, otime = 0, opens = 0;
// Mount points, for the file system a folder lies on.
std::unordered_set<std::string> mounts;
std::vector<bool> mountlen;

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }

// An empty name is the folder `at` itself.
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

// A submission queue entry; the queue is handed on first when it is full.
io_uring_sqe* sqe_get() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (!sqe && io_uring_submit(&ring) >= 0) {
    unsent = 0;
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

// Closes `fd`, or keeps it open for the requests in flight that use it.
// Through the ring, a close costs no call of its own.
void closefd(int fd) {
  if (fd < 0) return;
  if (size_t(fd) < pend.size() && pend[size_t(fd)] > 0) {
    kept[size_t(fd)] = 1;
    return;
  }
  io_uring_sqe* sqe = ring_ok && how != q_sync ? sqe_get() : nullptr;
  if (!sqe) {
    close(fd);
    return;
  }
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, r_close);
  ++unsent;
}

void use(int fd) {
  if (fd < 0) return;
  if (pend.size() <= size_t(fd)) {
    pend.resize(size_t(fd) + 64);
    kept.resize(size_t(fd) + 64);
  }
  ++pend[size_t(fd)];
}

void unuse(int fd) {
  if (fd >= 0 && --pend[size_t(fd)] == 0 && kept[size_t(fd)]) {
    kept[size_t(fd)] = 0;
    closefd(fd);
  }
}

void unhold(uint32_t t) {
  fol& f = fols[t];
  if (!f.held) return;
  (f.hprev == no_tag ? hhead : fols[f.hprev].hnext) = f.hnext;
  (f.hnext == no_tag ? htail : fols[f.hnext].hprev) = f.hprev;
  f.hprev = f.hnext = no_tag;
  f.held = false;
  --nheld;
}

void hold(uint32_t t) {
  fol& f = fols[t];
  f.held = true;
  f.hprev = htail;
  f.hnext = no_tag;
  (htail == no_tag ? hhead : fols[htail].hnext) = t;
  htail = t;
  ++nheld;
}

// Closes folder t's descriptor once the walk and the folders inside it are
// through with it. The start stays open until the walk ends: every other
// folder can be reached from it.
void settle(uint32_t t) {
  fol& f = fols[t];
  if (f.state != f_done || f.waiting > 0 || t == start) return;
  unhold(t);
  closefd(f.fd);
  f.fd = -1;
}

// Gives up the descriptor of the held folder held longest, other than
// `keep`; false if there is none.
bool evict(int keep) {
  for (uint32_t t = hhead; t != no_tag; t = fols[t].hnext) {
    if (fols[t].fd == keep) continue;
    unhold(t);
    closefd(fols[t].fd);
    fols[t].fd = -1;
    return true;
  }
  return false;
}

void opened(uint32_t t, int fd);

// Takes one completion off the queue. A failed statx is asked again with
// fstatat, whose answer is the definitive one: the ring then never answers
// differently from the plain call.
void answer(const io_uring_cqe* cqe) {
  const uint64_t data = io_uring_cqe_get_data64(cqe);
  if ((data & r_kind) == r_close) return;
  if ((data & r_kind) == r_open) {
    oslot& o = oslots[uint32_t(data)];
    const uint32_t t = o.tag;
    unuse(o.at);
    oidle.push_back(uint32_t(data));
    --opening;
    ++answered;
    if (cqe->res == -EMFILE || cqe->res == -ENFILE || cqe->res == -EACCES || cqe->res == -EAGAIN) {
      // Out of descriptors, or only to be searched: asked again with a
      // plain call, which knows what to do about it, and fewer opened ahead.
      fols[t].state = f_queued;
      fols[t].plain = true;
      queue.push_back(t);
      if (cqe->res != -EACCES) cap = std::max(1u, std::min(cap, opening + unsigned(readyq.size())));
      return;
    }
    opened(t, cqe->res);
    return;
  }
  const uint32_t s = uint32_t(data);
  slot& q = slots[s];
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
  ready.push_back({q.tag, r});
  unuse(q.fd);
  idle.push_back(s);
  --inflight;
  ++answered;
}

// Takes every completion on the queue.
void drain() {
  io_uring_cqe* cqe;
  unsigned head, k = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    answer(cqe);
    ++k;
  }
  io_uring_cq_advance(&ring, k);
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
  ring_ok = false;
  fail_out(slots.size(), idle, r_stat, -ECANCELED);
  // Opens are asked again with a plain call, as after running short.
  fail_out(oslots.size(), oidle, r_open, -EAGAIN);
  io_uring_queue_exit(&ring);
  unsent = 0;
}

// Hands on what waits in the submission queue, and takes what has come back,
// in one call.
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
      // Short of kernel resources, or completions to take first.
      io_uring_cqe* cqe;
      if (inflight + opening > 0 && io_uring_wait_cqe(&ring, &cqe) == 0) {
        drain();
        continue;
      }
    }
    abandon();
    return;
  }
}

// Takes what has come back; with `wait`, at least one completion when any
// request is out. Without requests to hand on, looking costs a call only
// when opens are in flight.
void reap(bool wait) {
  if (!ring_ok) return;
  if (unsent > 0) {
    submit();
    if (!ring_ok) return;
  } else if (opening > 0 && !wait) {
    io_uring_get_events(&ring);
  }
  if (wait && inflight + opening > 0) {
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

// Sets how many kernel workers answer the ring's requests.
void set_workers(unsigned n) {
  workers = n;
  unsigned w[2] = {n, n};
  io_uring_register_iowq_max_workers(&ring, w);
}

// Waits for a completion because the walk cannot go on without one. The
// kernel's workers start as one on a local disk, which keeps cached
// answers cheap and leaves the other processors to the walk. They double
// when, over the last 10 ms or more, the walk spent over a quarter of its
// time waiting here and each worker took over 20 us per answer: answers
// that wait on a server or a disk, not on a processor.
void stall() {
  const uint64_t t = now_us();
  reap(true);
  const uint64_t end = now_us();
  blocked += end - t;
  if (span0 == 0) span0 = t;
  const uint64_t span = end - span0;
  if (span < 10000) return;
  if (ring_ok && blocked * 4 > span && answered * 20 < span * workers && workers < 64) set_workers(workers * 2);
  span0 = end;
  blocked = answered = 0;
}

// Starts the kernel's workers at a number that suits answers that wait on
// a server or a disk, rather than growing them from one.
void more_workers() {
  if (ring_ok && workers < slow_workers) set_workers(slow_workers);
}

// A file system that answers over a network or through a process of its
// own: its folders are opened ahead, by many kernel workers from the start.
bool remote(int fd) {
  struct statfs s;
  if ((fd == AT_FDCWD ? statfs(".", &s) : fstatfs(fd, &s)) != 0) return false;
  switch (uint64_t(uint32_t(s.f_type))) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x6B414653:  // kAFS
    case OCFS2_SUPER_MAGIC:
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
    case 0x20030528:  // OrangeFS
    case 0x47504653:  // GPFS
      break;
    default:
      return false;
  }
  more_workers();
  return true;
}

void load_mounts() {
  std::string all;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[1 << 14];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  close(fd);
  // Field 5 of each line is the mount point, with space, tab, newline and
  // backslash written in octal.
  for (size_t a = 0; a < all.size();) {
    size_t z = all.find('\n', a);
    if (z == std::string::npos) z = all.size();
    size_t b = a;
    for (int k = 0; k < 4 && b < z; ++k) b = all.find(' ', b) + 1;
    const size_t e = std::min(all.find(' ', b), z);
    std::string m;
    for (size_t i = b; i < e; ++i) {
      if (all[i] == '\\' && i + 3 < e) {
        m += char((all[i + 1] - '0') * 64 + (all[i + 2] - '0') * 8 + (all[i + 3] - '0'));
        i += 3;
      } else {
        m += all[i];
      }
    }
    a = z + 1;
    if (m.size() < 2) continue;
    if (mountlen.size() <= m.size()) mountlen.resize(m.size() + 1);
    mountlen[m.size()] = true;
    mounts.insert(std::move(m));
  }
}

void setup() {
  if (tried) return;
  tried = true;
  load_mounts();
  // Completions are posted when the walk asks for them rather than by
  // interrupting it (kernels from 6.1; older ones take the plain ring). A
  // ring is refused by old kernels, kernel.io_uring_disabled, seccomp
  // filters, and when memory or descriptors run short: then every request
  // is a plain call.
  if (io_uring_queue_init(entries, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0 &&
      io_uring_queue_init(entries, &ring, 0) != 0)
    return;
  io_uring_probe* p = io_uring_get_probe_ring(&ring);
  const bool ops = p && io_uring_opcode_supported(p, IORING_OP_STATX) &&
                   io_uring_opcode_supported(p, IORING_OP_OPENAT) && io_uring_opcode_supported(p, IORING_OP_CLOSE);
  if (p) io_uring_free_probe(p);
  if (!ops) {
    io_uring_queue_exit(&ring);
    return;
  }
  set_workers(workers);
  slots.resize(depth);
  for (uint32_t s = depth; s-- > 0;) idle.push_back(s);
  for (uint32_t s = window; s-- > 0;) oidle.push_back(s);
  ring_ok = true;
}

// Gives back the folder opened ahead most recently: closed, and asked for
// again later. False if no folder is open ahead.
bool giveback() {
  for (size_t i = readyq.size(); i-- > 0;) {
    const uint32_t t = readyq[i];
    if (fols[t].fd < 0) continue;
    readyq.erase(readyq.begin() + std::ptrdiff_t(i));
    close(fols[t].fd);
    fols[t].fd = -1;
    fols[t].state = f_queued;
    ++fols[fols[t].parent].waiting;
    queue.push_back(t);
    cap = std::max(1u, std::min(cap, unsigned(readyq.size())));
    return true;
  }
  return false;
}

// Opens `rel` (a folder) relative to `at` with a plain call; a path that is
// too long for one call is taken in steps. When the process runs short of
// descriptors, they are given back one by one, `at` last of all.
int opendir_at(int at, const char* rel) {
  for (;;) {
    int fd = openat(at, rel, dirflags);
    // A folder that may be searched but not read still leads to the names a
    // pattern spells out; its listing then fails, as it should.
    if (fd < 0 && errno == EACCES) fd = openat(at, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    // Closes waiting in the ring take effect first.
    if (ring_ok && unsent > 0) {
      submit();
      continue;
    }
    if (evict(at)) continue;
    if (ring_ok && inflight + opening > 0) {
      reap(true);
      continue;
    }
    if (giveback()) continue;
    // Last, the ring's own descriptor: the walk goes on one call at a time.
    if (ring_ok) {
      io_uring_queue_exit(&ring);
      ring_ok = false;
      continue;
    }
    return fd;
  }
}

int opendir_path(int at, const std::string& rel) {
  if (rel.size() < PATH_MAX / 2) return opendir_at(at, rel.c_str());
  int cur = at;
  for (size_t i = 0; i < rel.size();) {
    size_t j = std::min(rel.size(), i + PATH_MAX / 2);
    if (j < rel.size()) {
      const size_t k = rel.rfind('/', j);
      j = k == std::string::npos || k <= i ? rel.find('/', i) : k;
      if (j == std::string::npos) j = rel.size();
    }
    const int fd = opendir_at(cur, rel.substr(i, j - i).c_str());
    if (cur != at) close(cur);
    if (fd < 0) return -1;
    cur = fd;
    i = j + 1;
  }
  return cur;
}

// The descriptor that folder t is to be opened relative to, and the path
// from there in `rel`: its parent, or, where the parent's descriptor was
// given up, the nearest folder it lies in that is still open; or none, for
// a folder named by its whole path.
int base(uint32_t t, std::string& rel) {
  rel = fols[t].name;
  uint32_t x = t;
  while (rel[0] != '/') {
    x = fols[x].parent;
    if (valid(fols[x].fd)) return fols[x].fd;
    rel.insert(0, "/");
    rel.insert(0, fols[x].name);
  }
  return AT_FDCWD;
}

// Folder t has been opened (fd), or could not be (fd < 0): its parent has
// one folder fewer waiting.
void land(uint32_t t, int fd) {
  fol& f = fols[t];
  f.fd = fd;
  f.state = f_ready;
  --fols[f.parent].waiting;
  settle(f.parent);
}

// Folder t has come back from the ring: ready to be listed.
void opened(uint32_t t, int fd) {
  land(t, fd);
  readyq.push_back(t);
}

// Opens folder t with a plain call. On a local disk whose opens keep the
// walk waiting (over a quarter of its time, over 20 us each, in a span of
// 10 ms or more: a cold cache), folders are opened ahead from then on.
void plain_open(uint32_t t) {
  std::string rel;
  const int at = base(t, rel);
  const uint64_t t0 = now_us();
  const int fd = opendir_path(at, rel);
  const uint64_t t1 = now_us();
  fols[t].plain = false;
  land(t, fd);
  otime += t1 - t0;
  ++opens;
  if (ospan0 == 0) ospan0 = t0;
  if (t1 - ospan0 >= 10000) {
    if (otime * 4 > t1 - ospan0 && otime > 20 * opens && ring_ok && how == q_auto && !cold) {
      cold = true;
      more_workers();
    }
    ospan0 = t1;
    otime = opens = 0;
  }
}

// Whether folder t is to be opened ahead, through the ring.
bool ahead(uint32_t t) {
  const fol& f = fols[t];
  return ring_ok && !f.plain && (how == q_ring || (how == q_auto && (fols[f.parent].slow || cold)));
}

// Hands folder t's open to the ring.
void issue(uint32_t t) {
  const uint32_t s = oidle.back();
  oslot& o = oslots[s];
  o.tag = t;
  o.at = base(t, o.path);
  if (o.path.size() >= PATH_MAX / 2) {
    // Too long for one call: taken in steps, with plain calls.
    fols[t].plain = true;
    queue.push_back(t);
    return;
  }
  io_uring_sqe* sqe = sqe_get();
  if (!sqe) {
    fols[t].plain = true;
    queue.push_back(t);
    return;
  }
  oidle.pop_back();
  io_uring_prep_openat(sqe, o.at, o.path.c_str(), dirflags, 0);
  io_uring_sqe_set_data64(sqe, r_open | s);
  use(o.at);
  fols[t].state = f_opening;
  ++opening;
  ++unsent;
}

}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  setup();
  int fd;
  if (root.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd || cwd[0] != '/') {
      free(cwd);
      return false;
    }
    abs = cwd;
    free(cwd);
    fd = AT_FDCWD;
  } else {
    fd = opendir_at(AT_FDCWD, "/");
    if (fd < 0) return false;
    abs = "/";
  }
  if (fols.size() <= tag) fols.resize(tag + 1);
  fols[tag] = fol{};
  fols[tag].fd = fd;
  fols[tag].state = f_ready;
  struct stat st;
  if ((fd == AT_FDCWD ? stat(".", &st) : fstat(fd, &st)) == 0) fols[tag].dev = st.st_dev;
  fols[tag].slow = remote(fd);
  start = tag;
  cap = window;
  cold = false;
  readyq.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, uint64_t dev) {
  if (fols.size() <= tag) fols.resize(std::max(size_t(tag) + 1, fols.size() * 2));
  fol& f = fols[tag];
  f = fol{};
  const fol& p = fols[parent];
  f.parent = parent;
  f.name = name;
  f.state = f_queued;
  f.slow = p.slow;
  f.dev = p.dev;
  if (dev != 0 && dev != p.dev) {
    f.dev = dev;
    f.check = true;
  }
  // A folder named by its whole path may lie anywhere.
  if (name[0] == '/') f.check = true;
  ++fols[parent].waiting;
  queue.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (ring_ok && (unsent > 0 || (opening > 0 && readyq.empty()))) reap(false);
    const unsigned before = opening;
    while (!queue.empty() && ahead(queue.back()) && opening + readyq.size() < cap && !oidle.empty()) {
      const uint32_t t = queue.back();
      queue.pop_back();
      issue(t);
      if (fols[t].plain) break;
    }
    // Handed on now, so that they are answered while the walk lists.
    if (opening > before) submit();
    if (!readyq.empty()) {
      tag = readyq.front();
      readyq.pop_front();
      ok = valid(fols[tag].fd);
      fols[tag].state = f_listing;
      return true;
    }
    if (!queue.empty() && (!ahead(queue.back()) || opening == 0)) {
      tag = queue.back();
      queue.pop_back();
      plain_open(tag);
      ok = valid(fols[tag].fd);
      fols[tag].state = f_listing;
      return true;
    }
    if (opening > 0) {
      stall();
      continue;
    }
    return false;
  }
}

bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  fol& f = fols[tag];
  if (!valid(f.fd)) return false;
  // A folder on another device than its parent (a link's target, a mount
  // point) may lie on another kind of file system.
  if (f.check || (abs.size() < mountlen.size() && mountlen[abs.size()] && mounts.count(std::string(abs)))) {
    struct stat st;
    if (fstat(f.fd, &st) == 0) f.dev = st.st_dev;
    f.slow = remote(f.fd);
    f.check = false;
  }
  // Each folder is listed once, so its own descriptor can be read to the
  // end; the current directory needs a descriptor of its own.
  const int fd = f.fd == AT_FDCWD ? opendir_at(AT_FDCWD, ".") : f.fd;
  if (fd < 0) return false;
  // The listing is read straight into out.names, which keeps its size from
  // folder to folder; entries point at the names where they lie: no copy.
  constexpr size_t chunk = 1 << 16;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used > UINT32_MAX - chunk) break;
    if (out.names.size() < used + chunk) out.names.resize(used + chunk);
    char* b = out.names.data() + used;  // 8-aligned: record lengths are
    const ssize_t n = getdents64(fd, b, chunk);
    if (n <= 0) {
      ok = n == 0 || !out.ents.empty();
      break;
    }
    for (ssize_t i = 0; i < n;) {
      auto* d = reinterpret_cast<dirent64*>(b + i);
      i += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      uint8_t k;
      switch (d->d_type) {
        case DT_REG: k = k_file; break;
        case DT_DIR: k = k_dir; break;
        case DT_LNK: k = k_link; break;
        case DT_UNKNOWN: k = k_unknown; break;
        default: k = k_other; break;
      }
      // d_ino is not the folder's st_ino on every file system (mount
      // points, overlays, subvolumes): not handed on.
      out.ents.push_back({0, 0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k, false});
    }
    used += size_t(n);
  }
  if (fd != f.fd) close(fd);
  return ok;
}

hstat host_stat(uint32_t tag, std::string_view name, std::string_view) {
  const int at = fols[tag].fd;
  if (!valid(at)) return {};
  // Names of one component almost always fit: no allocation per file.
  char buf[512];
  if (name.size() < sizeof buf) {
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = 0;
    return status_at(at, buf);
  }
  return status_at(at, std::string(name).c_str());
}

uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view) {
  const int at = fols[tag].fd;
  struct stat st;
  if (!valid(at) || fstatat(at, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return k_none;
  return S_ISLNK(st.st_mode)  ? k_link
         : S_ISREG(st.st_mode) ? k_file
         : S_ISDIR(st.st_mode) ? k_dir
                               : k_other;
}

void host_ask(uint32_t tag, std::string_view name, std::string_view, uint64_t q) {
  const int at = fols[tag].fd;
  if (!valid(at)) {
    ready.push_back({q, hstat{}});
    return;
  }
  const bool queued = ring_ok && how != q_sync;
  while (queued && ring_ok && inflight == depth) stall();
  io_uring_sqe* sqe = queued && ring_ok ? sqe_get() : nullptr;
  if (!sqe) {
    // `name` ends with a NUL: asked as it lies.
    ready.push_back({q, status_at(at, name.data())});
    return;
  }
  const uint32_t s = idle.back();
  idle.pop_back();
  slots[s].name = name.data();
  slots[s].fd = at;
  slots[s].tag = q;
  // As fstatat: through links, and no automount of the last name.
  io_uring_prep_statx(sqe, at, name.data(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MTIME, &slots[s].sx);
  io_uring_sqe_set_data64(sqe, r_stat | s);
  use(at);
  ++inflight;
  if (++unsent >= batch) submit();
}

void host_askid(uint32_t tag, std::string_view abs, uint64_t q) {
  const int at = fols[tag].fd;
  io_uring_sqe* sqe = at >= 0 && ring_ok && how != q_sync && inflight < depth ? sqe_get() : nullptr;
  if (!sqe) {
    hstat r;
    if (host_id(tag, abs, r.dev, r.ino)) r.kind = k_dir;
    ready.push_back({q, r});
    return;
  }
  const uint32_t s = idle.back();
  idle.pop_back();
  slots[s].name = "";
  slots[s].fd = at;
  slots[s].tag = q;
  io_uring_prep_statx(sqe, at, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &slots[s].sx);
  io_uring_sqe_set_data64(sqe, r_stat | s);
  use(at);
  ++inflight;
  if (++unsent >= batch) submit();
}

void host_answers(std::vector<hans>& out, bool all) {
  reap(false);
  while (all && ring_ok && inflight > 0) reap(true);
  // The last answers freed descriptors whose closes are still queued: with
  // the walk over, nothing else would hand them on.
  if (all && ring_ok && unsent > 0) submit();
  if (out.empty())
    out.swap(ready);
  else
    out.insert(out.end(), ready.begin(), ready.end());
  ready.clear();
}

bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  struct stat st;
  int r = -1;
  if (tag != no_tag && valid(fols[tag].fd)) {
    r = fols[tag].fd == AT_FDCWD ? stat(".", &st) : fstat(fols[tag].fd, &st);
  } else if (abs.size() < PATH_MAX) {
    r = stat(std::string(abs).c_str(), &st);
  } else if (tag != no_tag) {
    // A path too long for one call: from the nearest folder still open.
    std::string rel;
    const int at = base(tag, rel);
    const int fd = opendir_path(at, rel);
    if (fd >= 0) {
      r = fstat(fd, &st);
      close(fd);
    }
  }
  if (r != 0 || !S_ISDIR(st.st_mode)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

void host_done(uint32_t tag) {
  fol& f = fols[tag];
  f.state = f_done;
  if (f.fd >= 0 && f.waiting > 0 && tag != start) {
    hold(tag);
    if (nheld > maxheld) evict(-1);
  }
  settle(tag);
}

void host_drop(uint32_t tag) {
  fol& f = fols[tag];
  unhold(tag);
  if (f.fd >= 0) closefd(f.fd);
  if (tag == start) {
    // The walk is over: what is still queued is handed on.
    start = no_tag;
    if (ring_ok) submit();
  }
  f = fol{};
}

bool host_queue(int h) {
  setup();
  while (ring_ok && inflight + opening > 0) reap(true);
  if (ring_ok) submit();
  how = h;
  return ring_ok && how != q_sync;
}
