// The kernel in memory (see memkernel.h): src/kernel-posix.h's calls, each
// counted and each open to failure, over a copy of a mem::fs.
#include "memkernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "kernel-posix.h"

namespace {

// What a descriptor is.
enum : uint8_t { d_none, d_std, d_folder, d_search, d_ring, d_table };

struct desc {
  uint8_t kind = d_none;
  mem::at at;        // a folder's place
  size_t pos = 0;    // a folder's next entry, or the table's next byte
  std::string text;  // the table's
};

// A request handed to the ring, as the kernel keeps it: the name is taken
// when it is handed on, the descriptor looked up when it runs.
struct work {
  uint64_t data;
  uint8_t op;
  int fd;
  int flags;      // statx's or openat's
  unsigned mask;  // statx's
  uint64_t out;   // statx's answer buffer
  std::string name;
};

struct kernel {
  mem::fs fs;
  memk::setup s;
  std::vector<desc> fds;
  long calls = 0;
  std::vector<memk::fault> faults;
  memk::struck hit;
  // Entries that failed for good (memk::fault::lasting): folders that
  // cannot be opened (with the error), folders that cannot be listed, and
  // files and links whose status cannot be had.
  std::map<size_t, int> sealed;
  std::set<size_t> unlisted, broken;
  // Entries had before: folders opened, folders listed to their end, and
  // entries whose status was had.
  std::set<size_t> opened_ok, listed_ok, had;
  std::string wrongs;
  uint64_t clock = 1000000;
  std::mt19937 rng;
  // The ring: entries filled and not handed on; requests handed on and not
  // yet carried out; answers done and not posted; answers posted and not
  // taken (the completion queue, of room `room`); and those held back for
  // want of room.
  bool ring = false;
  std::vector<io_uring_sqe> sq;
  unsigned filled = 0, room = 0;
  std::vector<work> pending;
  std::vector<io_uring_cqe> done, held;
  std::deque<io_uring_cqe> posted;
  // Descriptors that the ring's opens made, by their answers' user_data,
  // until the answers are taken; and those whose answers were lost with a
  // ring given up that could not answer.
  std::map<uint64_t, int> opened;
  std::set<int> orphans;
};

kernel k;
// Whether a request of the ring is being carried out: its cost is a
// worker's, not the caller's, and it may not run other requests.
bool in_ring = false;
// Each call and descriptor, on standard error, where TAMBLIX_KERNEL_TRACE
// is set: for a test that failed, run alone.
const bool tracing = getenv("TAMBLIX_KERNEL_TRACE") != nullptr;
void trace(const std::string& what) {
  if (tracing) fprintf(stderr, "%s%s\n", in_ring ? "  (ring) " : "", what.c_str());
}

void run_some(bool one = false);

// Counts a call of `name` that costs the caller `us` beyond a tick: the
// error it is to fail with, or 0. Between calls, the ring's workers carry
// out some of what they were handed.
int count(const char* name, uint64_t us = 0) {
  if (!in_ring) run_some();
  k.clock += k.s.tick + (in_ring ? 0 : us);
  ++k.calls;
  trace(std::to_string(k.calls) + " " + name);
  for (const memk::fault& f : k.faults)
    if (k.calls >= f.at && k.calls < f.at + f.times) {
      if (!k.hit.hit) {
        k.hit.hit = true;
        k.hit.call = name;
      }
      if (strcmp(name, "close") != 0) ++k.hit.failed;
      return f.err;
    }
  return 0;
}

// Whether a failed call with `err` concerned the entry for good.
bool lasting(int err) {
  if (err != EIO && err != ENOENT && err != EACCES) return false;
  for (const memk::fault& f : k.faults)
    if (k.calls >= f.at && k.calls < f.at + f.times) return f.lasting;
  return false;
}

// Notes what the first failed call concerned: `what`'s field set to `node`,
// which was had before where it is in `before`.
void concerned(long memk::struck::*what, size_t node, const std::set<size_t>& before) {
  if (k.hit.entry || k.calls != k.faults.front().at) return;
  k.hit.entry = true;
  k.hit.*what = long(node);
  k.hit.before = before.count(node) > 0;
}

bool open_fd(int fd) { return fd >= 0 && size_t(fd) < k.fds.size() && k.fds[size_t(fd)].kind != d_none; }

// The lowest free descriptor, as `kind` of place `at`; -EMFILE past the limit.
int take(uint8_t kind, mem::at at) {
  size_t fd = 0;
  while (fd < k.fds.size() && k.fds[fd].kind != d_none) ++fd;
  if (fd >= size_t(k.s.nofile)) return -EMFILE;
  if (fd >= k.fds.size()) k.fds.resize(fd + 1);
  k.fds[fd] = {kind, at, 0, ""};
  trace("    opened " + std::to_string(fd) + " = node " + std::to_string(at.node));
  return int(fd);
}

void let_go(int fd) {
  trace("    closed " + std::to_string(fd));
  if (!open_fd(fd)) {
    k.wrongs += "closed descriptor " + std::to_string(fd) + ", which was not open\n";
    return;
  }
  k.fds[size_t(fd)] = desc{};
}

// The place that `at` names (AT_FDCWD: the current folder); false for a
// descriptor that is no folder's.
bool base(int at, mem::at& out) {
  if (at == AT_FDCWD) return mem::locate(k.fs, mem::top(k.fs), k.fs.cwd, true, out);
  if (!open_fd(at) || (k.fds[size_t(at)].kind != d_folder && k.fds[size_t(at)].kind != d_search)) return false;
  out = k.fds[size_t(at)].at;
  return true;
}

// The place that `path` names relative to `at`: -errno, or 0.
int place(int at, const char* path, bool follow, mem::at& out) {
  mem::at b;
  if (!base(at, b)) return -EBADF;
  if (!path[0]) {
    out = b;
    return 0;
  }
  return mem::locate(k.fs, b, path, follow, out) ? 0 : -ENOENT;
}

int do_openat(int at, const char* path, int flags) {
  const int e = count("openat", k.s.open_us);
  if (strcmp(path, "/proc/self/mountinfo") == 0) {
    if (e) return -e;
    const int fd = take(d_table, {});
    if (fd >= 0) k.fds[size_t(fd)].text = mem::mountinfo(k.fs);
    return fd;
  }
  mem::at p;
  if (const int r = place(at, path, !(flags & O_NOFOLLOW), p); r < 0) return e ? -e : r;
  const mem::node& d = k.fs.nodes[p.node];
  if (e) {
    if (d.kind == mem::m_folder) {
      concerned(&memk::struck::sealed, p.node, k.opened_ok);
      if (lasting(e)) {
        k.sealed[p.node] = e;
        // Nor is it searched, but where it may not be read.
        if (e != EACCES) k.fs.nodes[p.node].unsearchable = true;
      }
    }
    return -e;
  }
  if (d.kind == mem::m_link) return (flags & O_DIRECTORY) ? -ENOTDIR : -ELOOP;
  if ((flags & O_DIRECTORY) && d.kind != mem::m_folder) return -ENOTDIR;
  if (const auto s = k.sealed.find(p.node); s != k.sealed.end() && (s->second != EACCES || !(flags & O_PATH)))
    return -s->second;
  if ((d.kind == mem::m_folder && !(d.unreadable || d.unsearchable)) || (flags & O_PATH)) k.opened_ok.insert(p.node);
  if (flags & O_PATH) return take(d_search, p);
  if (d.unreadable || d.unsearchable) return -EACCES;
  return take(d.kind == mem::m_folder ? d_folder : d_search, p);
}

unsigned mode_of(int kind) {
  switch (kind) {
    case mem::m_file:
      return S_IFREG | 0644;
    case mem::m_folder:
      return S_IFDIR | 0755;
    case mem::m_link:
      return S_IFLNK | 0777;
    default:
      return S_IFIFO | 0644;
  }
}

// The entry that a status call `call` asks about: `path` relative to `at`,
// through a link at its end unless `flags` say not; or -errno.
long looked_up(const char* call, int at, const char* path, int flags) {
  const int e = count(call, k.s.stat_us);
  trace("    " + std::to_string(at) + " '" + path + "'" + (flags & AT_SYMLINK_NOFOLLOW ? " (not followed)" : ""));
  if (!path[0] && !(flags & AT_EMPTY_PATH)) return e ? -e : -ENOENT;
  mem::at own, p;
  if (const int r = place(at, path, false, own); r < 0) return e ? -e : r;
  if (const int r = place(at, path, !(flags & AT_SYMLINK_NOFOLLOW), p); r < 0) return e ? -e : r;
  const mem::node& d = k.fs.nodes[p.node];
  if (e) {
    if (d.kind == mem::m_folder) {
      concerned(&memk::struck::folder, p.node, k.had);
    } else {
      concerned(&memk::struck::file, p.node, k.had);
      if (lasting(e)) k.broken.insert(p.node);
    }
    return -e;
  }
  if (k.broken.count(own.node) || k.broken.count(p.node)) return -EIO;
  k.had.insert(p.node);
  return long(p.node);
}

int do_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx) {
  const long n = looked_up("statx", at, path, flags);
  if (n < 0) return int(n);
  const mem::node& d = k.fs.nodes[size_t(n)];
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = mask & (STATX_TYPE | STATX_MODE | STATX_INO | STATX_MTIME);
  sx->stx_mode = uint16_t(mode_of(d.kind));
  sx->stx_ino = d.ino;
  sx->stx_dev_major = 0;
  sx->stx_dev_minor = d.dev;
  sx->stx_mtime.tv_sec = d.sec;
  sx->stx_mtime.tv_nsec = d.nsec;
  return 0;
}

void do_close(int fd) {
  count("close");
  // Linux lets the descriptor go however close fails.
  let_go(fd);
}

// The names of the folder at `a` as a listing gives them, "." and ".."
// first, each with the number and kind its device gives: a mount point's
// are the folder under it.
struct listed {
  std::string name;
  size_t node;
};
std::vector<listed> entries_of(mem::at a) {
  const mem::node& d = k.fs.nodes[a.node];
  std::vector<listed> out = {{".", a.node}, {"..", d.parent}};
  for (const auto& [name, c] : d.names) out.push_back({name, c});
  return out;
}

unsigned char type_of(size_t node, size_t index) {
  // One name in `unknown`, the same at every listing.
  if (k.s.unknown > 0 && (uint64_t(node) * 2654435761u + index * 40503u + k.s.seed) % uint64_t(k.s.unknown) == 0)
    return DT_UNKNOWN;
  switch (k.fs.nodes[node].kind) {
    case mem::m_file:
      return DT_REG;
    case mem::m_folder:
      return DT_DIR;
    case mem::m_link:
      return DT_LNK;
    default:
      return DT_FIFO;
  }
}

// Carries out request `w` as the kernel's worker would, now.
io_uring_cqe carry_out(work& w) {
  io_uring_cqe c{};
  c.user_data = w.data;
  trace("    runs " + std::string(w.op == IORING_OP_STATX ? "statx " : "openat ") + std::to_string(w.fd) + " '" +
        w.name + "' for " + std::to_string(w.data));
  if (w.fd >= 0 && !open_fd(w.fd))
    k.wrongs += "a request used descriptor " + std::to_string(w.fd) + " after it was closed\n";
  in_ring = true;
  if (w.op == IORING_OP_STATX) {
    c.res = do_statx(w.fd, w.name.c_str(), w.flags, w.mask, reinterpret_cast<struct statx*>(w.out));
  } else {
    c.res = do_openat(w.fd, w.name.c_str(), w.flags);
    if (c.res >= 0) k.opened[w.data] = c.res;
  }
  in_ring = false;
  return c;
}

// The workers carry out some of what they were handed, in any order: now
// and then one, and with `one`, one at least when any is waiting.
void run_some(bool one) {
  if (k.pending.empty() || (!one && k.rng() % 4 != 0)) return;
  const size_t i = k.rng() % k.pending.size();
  work w = std::move(k.pending[i]);
  k.pending.erase(k.pending.begin() + std::ptrdiff_t(i));
  k.done.push_back(carry_out(w));
}

// Posts what was held back as room allows, then some of what is done, in
// any order (with `one`, one at least), holding back what does not fit.
void post(bool one) {
  while (!k.held.empty() && k.posted.size() < k.room) {
    k.posted.push_back(k.held.front());
    k.held.erase(k.held.begin());
  }
  std::shuffle(k.done.begin(), k.done.end(), k.rng);
  size_t n = k.done.empty() ? 0 : k.rng() % (k.done.size() + 1);
  if (one && n == 0 && k.done.size() > 0 && k.posted.empty()) n = 1;
  for (size_t i = 0; i < n; ++i) {
    const io_uring_cqe c = k.done.back();
    k.done.pop_back();
    (k.posted.size() < k.room && k.held.empty() ? k.posted.push_back(c) : k.held.push_back(c));
  }
}

// Takes request `q`, handed on: a close is made at once, the others go to
// the workers, their names taken now.
void hand_on(const io_uring_sqe& q) {
  if (q.opcode == IORING_OP_CLOSE) {
    io_uring_cqe c{};
    c.user_data = q.user_data;
    c.res = open_fd(q.fd) ? 0 : -EBADF;
    in_ring = true;
    do_close(q.fd);
    in_ring = false;
    k.done.push_back(c);
    return;
  }
  if (q.opcode != IORING_OP_STATX && q.opcode != IORING_OP_OPENAT) {
    k.wrongs += "a request of kind " + std::to_string(q.opcode) + " handed on\n";
    return;
  }
  const bool stat = q.opcode == IORING_OP_STATX;
  trace("    handed " + std::string(stat ? "statx " : "openat ") + std::to_string(q.fd) + " '" +
        reinterpret_cast<const char*>(q.addr) + "' for " + std::to_string(q.user_data));
  k.pending.push_back({q.user_data, q.opcode, q.fd, int(stat ? q.statx_flags : q.open_flags), q.len, q.off,
                       reinterpret_cast<const char*>(q.addr)});
}

}  // namespace

namespace memk {

void start(const mem::fs& fs, const setup& s) {
  k = kernel{};
  k.fs = fs;
  if (s.fuse) k.fs.types[1] = mem::t_fuse;
  k.s = s;
  k.rng.seed(s.seed);
  k.fds.assign(3, desc{d_std, {}, 0, ""});
}

void set_nofile(int n) { k.s.nofile = n; }

void close_std(int fd) { k.fds[size_t(fd)] = desc{}; }

void inject(const fault& f) { inject(std::vector<fault>{f}); }

void inject(const std::vector<fault>& fs) {
  k.faults = fs;
  if (k.faults.empty()) k.faults.push_back({});
  k.hit = struck{};
}

long calls() { return k.calls; }

struck hit() { return k.hit; }

bool is_open(int fd) { return open_fd(fd); }

bool is_placeholder(int fd) {
  return open_fd(fd) && k.fds[size_t(fd)].kind == d_search && k.fds[size_t(fd)].at.node == mem::top(k.fs).node;
}

std::string wrongs() {
  std::string w = k.wrongs;
  if (k.ring) w += "the ring was never given up\n";
  for (size_t fd = 3; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind != d_none && !k.orphans.count(int(fd)))
      w += "descriptor " + std::to_string(fd) + (k.fds[fd].kind == d_ring ? " (the ring)" : "") + " left open\n";
  return w;
}

}  // namespace memk

int sys_openat(int at, const char* path, int flags) { return do_openat(at, path, flags); }

void sys_close(int fd) { do_close(fd); }

long sys_getdents(int fd, char* buf, size_t n) {
  const int e = count("getdents64");
  if (!open_fd(fd)) return -EBADF;
  desc& d = k.fds[size_t(fd)];
  if (d.kind != d_folder) return -EBADF;
  if (e) {
    concerned(&memk::struck::dir, d.at.node, k.listed_ok);
    if (lasting(e)) k.unlisted.insert(d.at.node);
    return -e;
  }
  if (k.unlisted.count(d.at.node)) return -EIO;
  const auto all = entries_of(d.at);
  if (d.pos == all.size()) k.listed_ok.insert(d.at.node);
  // As many records as the kernel likes, at least one, up to what fits.
  const size_t most = 1 + k.rng() % 7;
  size_t used = 0;
  for (size_t i = 0; i < most && d.pos < all.size(); ++i, ++d.pos) {
    const auto& [name, node] = all[d.pos];
    const size_t len = (offsetof(dirent64, d_name) + name.size() + 1 + 7) & ~size_t(7);
    if (used + len > n) {
      if (used == 0) return -EINVAL;
      break;
    }
    auto* r = reinterpret_cast<dirent64*>(buf + used);
    r->d_ino = k.fs.nodes[node].ino;
    r->d_off = int64_t(d.pos + 1);
    r->d_reclen = uint16_t(len);
    r->d_type = type_of(node, d.pos);
    memcpy(r->d_name, name.c_str(), name.size() + 1);
    used += len;
  }
  return long(used);
}

int sys_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx) {
  return do_statx(at, path, flags, mask, sx);
}

int sys_fstatfs(int fd, struct statfs* s) {
  if (const int e = count("fstatfs")) return -e;
  mem::at a;
  if (!base(fd, a)) return -EBADF;
  memset(s, 0, sizeof *s);
  switch (k.fs.types[k.fs.nodes[a.node].dev]) {
    case mem::t_ext4:
      s->f_type = EXT4_SUPER_MAGIC;
      break;
    case mem::t_tmpfs:
      s->f_type = TMPFS_MAGIC;
      break;
    case mem::t_fuse:
      s->f_type = FUSE_SUPER_MAGIC;
      break;
    default:
      s->f_type = PROC_SUPER_MAGIC;
      break;
  }
  return 0;
}

long sys_read(int fd, char* buf, size_t n) {
  if (const int e = count("read")) return -e;
  if (!open_fd(fd)) return -EBADF;
  desc& d = k.fds[size_t(fd)];
  if (d.kind != d_table) return -EISDIR;
  const size_t m = std::min(n, d.text.size() - d.pos);
  memcpy(buf, d.text.data() + d.pos, m);
  d.pos += m;
  return long(m);
}

int sys_getfd(int fd) {
  if (const int e = count("fcntl")) return -e;
  return open_fd(fd) ? 0 : -EBADF;
}

int sys_getcwd(char* buf, size_t n) {
  if (const int e = count("getcwd")) {
    mem::at a;
    if (base(AT_FDCWD, a)) concerned(&memk::struck::start, a.node, {});
    return -e;
  }
  if (k.fs.cwd.size() + 1 > n) return -ERANGE;
  memcpy(buf, k.fs.cwd.c_str(), k.fs.cwd.size() + 1);
  return 0;
}

uint64_t sys_nofile() { return uint64_t(k.s.nofile); }

int sys_cpus() { return k.s.cpus; }

uint64_t now_us() { return k.clock; }

int sys_ring_setup(unsigned entries, unsigned) {
  if (const int e = count("io_uring_setup")) return -e;
  if (!k.s.ring) return -EPERM;
  if (!k.s.probe) return -EOPNOTSUPP;
  if (k.ring) k.wrongs += "a second ring set up\n";
  const int fd = take(d_ring, {});
  if (fd < 0) return fd;
  k.ring = true;
  k.sq.assign(entries, io_uring_sqe{});
  k.filled = 0;
  k.room = k.s.cq ? k.s.cq : 2 * entries;
  k.pending.clear();
  k.done.clear();
  k.held.clear();
  k.posted.clear();
  return 0;
}

void sys_ring_workers(unsigned) {}

io_uring_sqe* sys_ring_sqe() {
  if (!k.ring || k.filled == k.sq.size()) return nullptr;
  io_uring_sqe* q = &k.sq[k.filled++];
  memset(q, 0, sizeof *q);
  return q;
}

// A hand-on is refused with EBUSY while answers are held back for want of
// room; now and then the kernel takes only a part of it, the rest staying
// in the submission queue.
int sys_ring_submit() {
  if (const int e = count("io_uring_enter", k.s.enter_us)) return -e;
  post(false);
  if (!k.held.empty()) return -EBUSY;
  unsigned n = k.filled;
  if (k.s.short_hands && n > 1 && k.rng() % 3 == 0) n = 1 + unsigned(k.rng() % (n - 1));
  for (unsigned i = 0; i < n; ++i) hand_on(k.sq[i]);
  std::copy(k.sq.begin() + n, k.sq.begin() + k.filled, k.sq.begin());
  k.filled -= n;
  post(false);
  return int(n);
}

int sys_ring_events() {
  if (const int e = count("io_uring_enter", k.s.enter_us)) return -e;
  post(false);
  return 0;
}

int sys_ring_wait() {
  if (!k.posted.empty()) return 0;
  if (const int e = count("io_uring_enter", k.s.enter_us)) return -e;
  if (k.pending.empty() && k.done.empty() && k.held.empty()) {
    k.wrongs += "waited for an answer with none in flight\n";
    return -ETIME;
  }
  while (k.done.empty() && k.held.empty()) run_some(true);
  post(true);
  return 0;
}

unsigned sys_ring_peek(io_uring_cqe** out, unsigned n) {
  unsigned i = 0;
  for (; i < n && i < k.posted.size(); ++i) out[i] = &k.posted[i];
  return i;
}

void sys_ring_seen(unsigned n) {
  for (unsigned i = 0; i < n; ++i) k.opened.erase(k.posted[i].user_data);
  k.posted.erase(k.posted.begin(), k.posted.begin() + n);
}

// What is still in flight when the ring is given up is the kernel's to
// finish: an open then leaves a descriptor that nothing holds. A ring
// given up so is a wrong, unless its answers could not be had (a call
// failed): then the descriptors its lost answers held are no one's.
void sys_ring_exit() {
  if (!k.ring) k.wrongs += "a ring given up that was not set up\n";
  const size_t left = k.pending.size() + k.done.size() + k.held.size() + k.posted.size();
  if (!k.pending.empty() && !k.hit.hit)
    k.wrongs += "the ring given up with " + std::to_string(k.pending.size()) + " requests in flight\n";
  while (!k.pending.empty()) run_some(true);
  if (left > 0 && k.hit.hit)
    for (const auto& [data, fd] : k.opened) k.orphans.insert(fd);
  k.opened.clear();
  k.ring = false;
  for (size_t fd = 0; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind == d_ring) k.fds[fd] = desc{};
  k.done.clear();
  k.held.clear();
  k.posted.clear();
}
