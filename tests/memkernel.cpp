// The kernel in memory (see memkernel.h): src/kernel-posix.h's calls, each
// counted and each open to failure, over mem::fs.
#include "memkernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "kernel-posix.h"

namespace {

// What a descriptor is.
enum : uint8_t { d_none, d_std, d_folder, d_search, d_ring, d_table };

// The mount table that /proc/self/mountinfo gives: the root alone.
const std::string mount_table = "21 1 0:1 / / rw,relatime - ext4 /dev/vda rw\n";

struct desc {
  uint8_t kind = d_none;
  long node = -1;  // a folder's
  size_t pos = 0;  // a folder's: the next entry of its listing
};

struct kernel {
  mem::fs* fs = nullptr;
  memk::setup s;
  std::vector<desc> fds;
  size_t first = 0;  // descriptors open at the start
  long calls = 0;
  memk::fault fault;
  memk::struck hit;
  std::set<long> broken_dirs, broken_files;
  std::string wrongs;
  uint64_t clock = 1000000;
  std::mt19937 rng;
  // The ring: entries filled and not handed on, requests done and not yet
  // posted, and answers posted and not yet taken.
  bool ring = false;
  std::vector<io_uring_sqe> sq = std::vector<io_uring_sqe>(512);
  unsigned filled = 0;
  std::vector<io_uring_cqe> done, posted;
};

kernel k;
// Whether a request of the ring is being carried out: its cost is a
// worker's, not the caller's.
bool in_ring = false;

// Counts a call of `name` that costs the caller `us` beyond a tick: the
// error it is to fail with, or 0.
int count(const char* name, uint64_t us = 0) {
  k.clock += k.s.tick + (in_ring ? 0 : us);
  if (++k.calls != k.fault.at) return 0;
  k.hit.hit = true;
  k.hit.call = name;
  return k.fault.err;
}

// Whether the injected error is one of the entry's own, to last.
bool lasting(int err) { return k.fault.lasting && (err == EIO || err == ENOENT || err == EACCES); }

bool open_fd(int fd) { return fd >= 0 && size_t(fd) < k.fds.size() && k.fds[size_t(fd)].kind != d_none; }

// The lowest free descriptor, as `kind` of `node`; -EMFILE past the limit.
int take(uint8_t kind, long node) {
  size_t fd = 0;
  while (fd < k.fds.size() && k.fds[fd].kind != d_none) ++fd;
  if (fd >= size_t(k.s.nofile)) return -EMFILE;
  if (fd >= k.fds.size()) k.fds.resize(fd + 1);
  k.fds[fd] = {kind, node, 0};
  return int(fd);
}

void let_go(int fd) {
  if (!open_fd(fd)) {
    k.wrongs += "closed descriptor " + std::to_string(fd) + ", which was not open\n";
    return;
  }
  k.fds[size_t(fd)] = desc{};
}

// The path that `at` and `path` name together, or "" when `at` is none.
std::string where(int at, const char* path) {
  if (path[0] == '/') return path;
  std::string dir;
  if (at == AT_FDCWD)
    dir = k.fs->cwd;
  else if (open_fd(at) && k.fds[size_t(at)].node >= 0)
    dir = mem::path_of(*k.fs, size_t(k.fds[size_t(at)].node));
  else
    return "";
  if (!path[0]) return dir;
  return dir.size() > 1 ? dir + "/" + path : dir + path;
}

int do_openat(int at, const char* path, int flags) {
  if (const int e = count("openat", k.s.open_us)) return -e;
  if (strcmp(path, "/proc/self/mountinfo") == 0) return take(d_table, -1);
  const std::string p = where(at, path);
  if (p.empty()) return -EBADF;
  const long n = mem::resolve(*k.fs, p, !(flags & O_NOFOLLOW));
  if (n < 0) return -ENOENT;
  const mem::node& d = k.fs->nodes[size_t(n)];
  if ((flags & O_DIRECTORY) && d.kind != mem::m_folder) return -ENOTDIR;
  if (flags & O_PATH) return take(d_search, n);
  if (d.unreadable) return -EACCES;
  return take(d.kind == mem::m_folder ? d_folder : d_search, n);
}

unsigned mode_of(int kind) {
  switch (kind) {
    case mem::m_file: return S_IFREG | 0644;
    case mem::m_folder: return S_IFDIR | 0755;
    case mem::m_link: return S_IFLNK | 0777;
    default: return S_IFIFO | 0644;
  }
}

// The entry that a status call `call` asks about: `path` relative to `at`,
// through a link at its end unless `flags` say not; or -errno.
long looked_up(const char* call, int at, const char* path, int flags) {
  const int e = count(call, k.s.stat_us);
  const std::string p = where(at, path);
  if (p.empty()) return -EBADF;
  if (!path[0] && !(flags & AT_EMPTY_PATH)) return -ENOENT;
  const long n = mem::resolve(*k.fs, p, !(flags & AT_SYMLINK_NOFOLLOW));
  if (e) {
    if (n >= 0 && lasting(e) && k.fs->nodes[size_t(n)].kind == mem::m_file) k.broken_files.insert(n);
    if (n >= 0) k.hit.file = n;
    return -e;
  }
  if (n < 0) return -ENOENT;
  return k.broken_files.count(n) ? -EIO : n;
}

int do_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx) {
  const long n = looked_up("statx", at, path, flags);
  if (n < 0) return int(n);
  const mem::node& d = k.fs->nodes[size_t(n)];
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = mask & (STATX_TYPE | STATX_MODE | STATX_INO | STATX_MTIME);
  sx->stx_mode = uint16_t(mode_of(d.kind));
  sx->stx_ino = uint64_t(n) + 1;
  sx->stx_dev_major = 0;
  sx->stx_dev_minor = 1;
  sx->stx_mtime.tv_sec = d.sec;
  sx->stx_mtime.tv_nsec = d.nsec;
  return 0;
}

int do_fstatat(int at, const char* path, struct stat* st, int flags) {
  const long n = looked_up("newfstatat", at, path, flags);
  if (n < 0) return int(n);
  const mem::node& d = k.fs->nodes[size_t(n)];
  memset(st, 0, sizeof *st);
  st->st_mode = mode_of(d.kind);
  st->st_ino = uint64_t(n) + 1;
  st->st_dev = makedev(0, 1);
  st->st_mtim.tv_sec = d.sec;
  st->st_mtim.tv_nsec = d.nsec;
  return 0;
}

void do_close(int fd) {
  count("close");
  // Linux lets the descriptor go however close fails.
  let_go(fd);
}

// The names of folder `n` as a listing gives them, "." and ".." first.
std::vector<std::pair<std::string, long>> entries_of(long n) {
  std::vector<std::pair<std::string, long>> out = {{".", n}, {"..", long(k.fs->nodes[size_t(n)].parent)}};
  for (const auto& [name, c] : k.fs->nodes[size_t(n)].names) out.push_back({name, long(c)});
  return out;
}

unsigned char type_of(long node, size_t index) {
  // One name in `unknown`, the same at every listing.
  if (k.s.unknown > 0 && (uint64_t(node) * 2654435761u + index * 40503u + k.s.seed) % uint64_t(k.s.unknown) == 0)
    return DT_UNKNOWN;
  switch (k.fs->nodes[size_t(node)].kind) {
    case mem::m_file: return DT_REG;
    case mem::m_folder: return DT_DIR;
    case mem::m_link: return DT_LNK;
    default: return DT_FIFO;
  }
}

}  // namespace

namespace memk {

void start(mem::fs& fs, const setup& s) {
  k = kernel{};
  k.fs = &fs;
  k.s = s;
  k.rng.seed(s.seed);
  k.fds.assign(3, desc{d_std, -1, 0});
  k.first = 3;
}

void set_nofile(int n) { k.s.nofile = n; }

void close_std(int fd) { k.fds[size_t(fd)] = desc{}; }

void inject(const fault& f) {
  k.fault = f;
  k.hit = struck{};
}

long calls() { return k.calls; }

struck hit() { return k.hit; }

bool is_open(int fd) { return open_fd(fd); }

bool is_placeholder(int fd) { return open_fd(fd) && k.fds[size_t(fd)].kind == d_search && k.fds[size_t(fd)].node == 0; }

std::string wrongs() {
  std::string w = k.wrongs;
  for (size_t fd = 3; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind != d_none)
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
    k.hit.dir = d.node;
    if (lasting(e)) k.broken_dirs.insert(d.node);
    return -e;
  }
  if (k.broken_dirs.count(d.node)) return -EIO;
  const auto all = entries_of(d.node);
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
    r->d_ino = uint64_t(node) + 1;
    r->d_off = int64_t(d.pos + 1);
    r->d_reclen = uint16_t(len);
    r->d_type = type_of(node, d.pos);
    memcpy(r->d_name, name.c_str(), name.size() + 1);
    used += len;
  }
  return long(used);
}

int sys_fstatat(int at, const char* path, struct stat* st, int flags) { return do_fstatat(at, path, st, flags); }

int sys_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx) {
  return do_statx(at, path, flags, mask, sx);
}

int sys_fstatfs(int fd, struct statfs* s) {
  if (const int e = count("fstatfs")) return -e;
  if (fd != AT_FDCWD && !open_fd(fd)) return -EBADF;
  memset(s, 0, sizeof *s);
  s->f_type = k.s.fuse ? FUSE_SUPER_MAGIC : EXT4_SUPER_MAGIC;
  return 0;
}

long sys_read(int fd, char* buf, size_t n) {
  if (const int e = count("read")) return -e;
  if (!open_fd(fd)) return -EBADF;
  desc& d = k.fds[size_t(fd)];
  if (d.kind != d_table) return -EISDIR;
  const size_t m = std::min(n, mount_table.size() - d.pos);
  memcpy(buf, mount_table.data() + d.pos, m);
  d.pos += m;
  return long(m);
}

int sys_getfd(int fd) {
  if (const int e = count("fcntl")) return -e;
  return open_fd(fd) ? 0 : -EBADF;
}

int sys_getcwd(char* buf, size_t n) {
  if (const int e = count("getcwd")) return -e;
  if (k.fs->cwd.size() + 1 > n) return -ERANGE;
  memcpy(buf, k.fs->cwd.c_str(), k.fs->cwd.size() + 1);
  return 0;
}

uint64_t sys_nofile() { return uint64_t(k.s.nofile); }

int sys_cpus() { return k.s.cpus; }

uint64_t now_us() { return k.clock; }

namespace {

// Carries out a request handed on, as the kernel's worker would.
io_uring_cqe run(const io_uring_sqe& q) {
  io_uring_cqe c{};
  c.user_data = q.user_data;
  in_ring = true;
  switch (q.opcode) {
    case IORING_OP_STATX:
      c.res = do_statx(q.fd, reinterpret_cast<const char*>(q.addr), int(q.statx_flags), q.len,
                       reinterpret_cast<struct statx*>(q.off));
      break;
    case IORING_OP_OPENAT:
      c.res = do_openat(q.fd, reinterpret_cast<const char*>(q.addr), int(q.open_flags));
      break;
    case IORING_OP_CLOSE:
      c.res = open_fd(q.fd) ? 0 : -EBADF;
      do_close(q.fd);
      break;
    default:
      k.wrongs += "a request of kind " + std::to_string(q.opcode) + " handed on\n";
      c.res = -EINVAL;
  }
  in_ring = false;
  return c;
}

// Posts some of what is done, in any order; with `one`, at least one.
void post(bool one) {
  std::shuffle(k.done.begin(), k.done.end(), k.rng);
  size_t n = k.done.empty() ? 0 : k.rng() % (k.done.size() + 1);
  if (one && n == 0 && k.done.size() > 0) n = 1;
  k.posted.insert(k.posted.end(), k.done.end() - std::ptrdiff_t(n), k.done.end());
  k.done.resize(k.done.size() - n);
}

}  // namespace

int sys_ring_setup(unsigned entries, unsigned) {
  if (const int e = count("io_uring_setup")) return -e;
  if (!k.s.ring) return -EPERM;
  if (k.ring) k.wrongs += "a second ring set up\n";
  const int fd = take(d_ring, -1);
  if (fd < 0) return fd;
  k.ring = true;
  k.sq.assign(entries, io_uring_sqe{});
  k.filled = 0;
  k.done.clear();
  k.posted.clear();
  return 0;
}

bool sys_ring_takes_ops() { return true; }

void sys_ring_workers(unsigned) {}

io_uring_sqe* sys_ring_sqe() {
  if (!k.ring || k.filled == k.sq.size()) return nullptr;
  io_uring_sqe* q = &k.sq[k.filled++];
  memset(q, 0, sizeof *q);
  return q;
}

int sys_ring_submit() {
  if (const int e = count("io_uring_enter", k.s.enter_us)) return -e;
  const unsigned n = k.filled;
  k.filled = 0;
  for (unsigned i = 0; i < n; ++i) k.done.push_back(run(k.sq[i]));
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
  if (k.done.empty()) {
    k.wrongs += "waited for an answer with none in flight\n";
    return -ETIME;
  }
  post(true);
  return 0;
}

unsigned sys_ring_peek(io_uring_cqe** out, unsigned n) {
  unsigned i = 0;
  for (; i < n && i < k.posted.size(); ++i) out[i] = &k.posted[i];
  return i;
}

void sys_ring_seen(unsigned n) { k.posted.erase(k.posted.begin(), k.posted.begin() + n); }

void sys_ring_exit() {
  if (!k.ring) k.wrongs += "a ring given up that was not set up\n";
  k.ring = false;
  for (size_t fd = 0; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind == d_ring) k.fds[fd] = desc{};
  k.done.clear();
  k.posted.clear();
}
