// The kernel in memory (see memkernel.h): src/kernel-posix.h's calls, each
// counted and each open to failure, over a copy of a mem::fs.
#include "memkernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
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
  mem::at at;          // a folder's place
  size_t pos = 0;      // a folder's next entry, or the table's next byte
  bool ended = false;  // a folder's listing was read to its end: a call gave nothing more
  uint64_t gen = 0;    // which taking of the number it is
  std::string text;    // the table's
};

// A request handed to the ring, as the kernel keeps it: the name is taken
// when it is handed on, the descriptor looked up when it runs, and the
// generation of the descriptor it named when it was made.
struct work {
  uint64_t data;
  uint8_t op;
  int fd;
  uint64_t gen;
  int flags;      // statx's or openat's
  unsigned mask;  // statx's
  uint64_t out;   // statx's answer buffer
  std::string name;
  bool started = false;  // a worker took it up: it finishes, even when the ring is given up
};

// The descriptor a submission entry named when it was made, and its
// generation then.
struct stamp {
  int fd = -1;
  uint64_t gen = 0;
};

struct kernel {
  // The file system: the caller's, until the kernel changes it (a mount
  // made, a folder that fails for good), then a copy of its own.
  const mem::fs* fs = nullptr;
  mem::fs own;
  memk::setup s;
  std::vector<desc> fds;
  uint64_t gens = 0;
  long calls = 0;
  std::vector<memk::fault> faults;
  std::vector<long> counted;  // by fault, the calls it counted
  std::vector<bool> fired;    // by fault, whether it failed a call
  memk::struck hit;
  long first = 0;       // the number of the first call failed
  bool spared = false;  // hit.spare is known
  bool lasts = false;   // the call failing now fails for good where its error is the entry's
  long late_at = 0;     // the call at which mount `late` is made, or 0
  // The entry `swap_name` of folder `swap_parent` made node `swap_node`
  // at call `swap_at` (0: none).
  size_t swap_parent = 0, swap_node = 0;
  std::string swap_name;
  long swap_at = 0;
  size_t late = 0;
  // Entries that failed for good (memk::fault::lasting): folders that
  // cannot be opened (with the error), folders that cannot be listed, and
  // files and links whose status cannot be had.
  std::map<size_t, int> sealed;
  std::set<size_t> unlisted, broken;
  // Entries had before: folders opened, folders listed to their end, and
  // entries whose status was had.
  std::vector<bool> opened_ok, listed_ok, had;
  // Folders that the ring's workers opened, by device.
  std::map<uint32_t, long> ahead;
  std::string wrongs;
  // Descriptors let go of so far, and where the last plain open refused for
  // want of descriptors left the count, with what the walk could have
  // given back then (-1: no such open since one succeeded).
  long freed = 0, short_freed = 0, short_spare = -1;
  uint64_t clock = 1000000;
  std::minstd_rand rng;
  // The ring: entries filled and not handed on (with what they named);
  // requests handed on and not yet carried out; answers done and not
  // posted; answers posted and not taken (the completion queue, of room
  // `room`); and those held back for want of room.
  bool ring = false;
  bool defer = false;  // set up with IORING_SETUP_DEFER_TASKRUN
  std::vector<io_uring_sqe> sq;
  std::vector<stamp> stamps;
  unsigned filled = 0, stamped = 0, room = 0;
  std::vector<work> pending;
  std::vector<io_uring_cqe> done, held;
  std::deque<io_uring_cqe> posted;
  // The descriptor each request handed on names, by user_data, until its
  // answer is taken.
  std::map<uint64_t, int> flying;
  // Descriptors that the ring's opens made, by their answers' user_data,
  // until the answers are taken; and those no one holds once the ring was
  // given up: opens whose answers were lost, closes it cancelled.
  std::map<uint64_t, int> opened;
  std::set<int> orphans;
};

kernel k;

// The file system, to be changed: the caller's is copied first, and stays
// as it was.
mem::fs& changed() {
  if (k.fs != &k.own) {
    k.own = *k.fs;
    k.fs = &k.own;
  }
  return k.own;
}
// Whether a request of the ring is being carried out: its cost is a
// worker's, not the caller's, and it may not run other requests.
bool in_ring = false;
// Each call and descriptor, on standard error, where TAMBLIX_KERNEL_TRACE
// is set: for a test that failed, run alone.
// The line is made only then: `what` gives it.
const bool tracing = getenv("TAMBLIX_KERNEL_TRACE") != nullptr;
template <class F>
void trace(F what) {
  if (tracing) fprintf(stderr, "%s%s\n", in_ring ? "  (ring) " : "", std::string(what()).c_str());
}

void run_some(bool one = false);
void post(bool one, bool flush = true);

bool open_fd(int fd) { return fd >= 0 && size_t(fd) < k.fds.size() && k.fds[size_t(fd)].kind != d_none; }
uint64_t gen_of(int fd) { return open_fd(fd) ? k.fds[size_t(fd)].gen : 0; }

// Notes what each submission entry filled since the last call names, and
// its generation: nothing changes a descriptor between two calls, so an
// entry filled after one call names what it named when it was made.
void stamp_entries() {
  for (; k.stamped < k.filled; ++k.stamped) k.stamps[k.stamped] = {k.sq[k.stamped].fd, gen_of(k.sq[k.stamped].fd)};
}

// What the walk could give back now, before a call relative to `at` acts
// (memk::struck::spare). A folder whose listing is under way counts for
// none: giving it back would lose what was read of it.
long spare(int at) {
  std::set<int> named, unseen;
  for (unsigned i = 0; i < k.filled; ++i) named.insert(k.sq[i].fd);
  for (const auto& [data, fd] : k.flying) named.insert(fd);
  for (const auto& [data, fd] : k.opened) unseen.insert(fd);
  const bool idle = k.filled == 0 && k.flying.empty();
  long n = 0;
  for (size_t fd = 3; fd < k.fds.size(); ++fd) {
    const desc& d = k.fds[fd];
    if (d.kind == d_ring && idle) ++n;
    if ((d.kind == d_folder || d.kind == d_search) && int(fd) != at && !named.count(int(fd)) &&
        !unseen.count(int(fd)) && !(d.pos > 0 && !d.ended)) {
      trace([&] { return "    could give back " + std::to_string(fd); });
      ++n;
    }
  }
  return n;
}

// Counts a call of `name` relative to descriptor `at` (-1 for none) that
// costs the caller `us` beyond a tick, a wait for answers where `wait`:
// the error it is to fail with, or 0. Between calls, the ring's workers
// carry out some of what they were handed, a ring set up without
// DEFER_TASKRUN posts some of what is done, and the mount made later is
// made.
int count(const char* name, uint64_t us = 0, int at = -1, bool wait = false) {
  stamp_entries();
  if (!in_ring) {
    run_some();
    if (k.ring && !k.defer && k.rng() % 2 == 0) post(false, false);
  }
  k.clock += k.s.tick + (in_ring ? 0 : us);
  ++k.calls;
  trace([&] { return std::to_string(k.calls) + " " + name; });
  if (k.late_at == k.calls) {
    changed().mounts[k.late].shown = true;
    trace([&] { return "    mount " + std::to_string(k.late) + " made"; });
  }
  if (k.swap_at == k.calls) {
    changed().nodes[k.swap_parent].names[k.swap_name] = k.swap_node;
    trace([&] { return "    " + k.swap_name + " swapped"; });
  }
  int err = 0;
  size_t which = 0;
  for (size_t i = 0; i < k.faults.size(); ++i) {
    const memk::fault& f = k.faults[i];
    if (f.chain && (i == 0 || !k.fired[i - 1])) continue;
    if ((*f.call && strcmp(f.call, name) != 0) || (f.ring >= 0 && f.ring != int(in_ring))) continue;
    const long n = ++k.counted[i];
    if (err == 0 && n >= f.at && n < f.at + f.times) {
      err = f.err;
      which = i;
    }
  }
  if (err == 0) return 0;
  k.fired[which] = true;
  k.lasts = k.faults[which].lasting;
  trace([&] { return "    fails: " + std::string(strerror(err)); });
  if (!k.hit.hit) {
    k.hit.hit = true;
    k.hit.call = name;
    k.hit.err = err;
    k.first = k.calls;
  }
  if (strcmp(name, "close") != 0) {
    ++k.hit.failed;
    if (wait) ++k.hit.waits;
    // A call of the ring's workers that fails is no limit the host meets
    // there and then: it asks again with a plain call, later.
    if (!k.spared && !in_ring) {
      k.spared = true;
      k.hit.spare = spare(at);
    }
  }
  return err;
}

// Whether the failed call, with `err`, concerned the entry for good.
bool lasting(int err) { return memk::entry_error(err) && k.lasts; }

// Notes what the first failed call concerned: `what`'s field set to `node`,
// which was had before where it is in `before`.
void concerned(long memk::struck::*what, size_t node, const std::vector<bool>& before) {
  if (k.hit.entry || k.calls != k.first) return;
  k.hit.entry = true;
  k.hit.*what = long(node);
  k.hit.before = node < before.size() && before[node];
}

void complain(const std::string& what) {
  trace([&] { return "    WRONG: " + what; });
  k.wrongs += what + "\n";
}

// The lowest free descriptor, as `kind` of place `at`; -EMFILE past the limit.
int take(uint8_t kind, mem::at at) {
  size_t fd = 0;
  while (fd < k.fds.size() && k.fds[fd].kind != d_none) ++fd;
  if (fd >= size_t(k.s.nofile)) return -EMFILE;
  if (fd >= k.fds.size()) k.fds.resize(fd + 1);
  k.fds[fd] = {kind, at, 0, false, ++k.gens, ""};
  trace([&] { return "    opened " + std::to_string(fd) + " = node " + std::to_string(at.node); });
  return int(fd);
}

void let_go(int fd) {
  trace([&] { return "    closed " + std::to_string(fd); });
  if (!open_fd(fd)) {
    complain("closed descriptor " + std::to_string(fd) + ", which was not open");
    return;
  }
  k.fds[size_t(fd)] = desc{};
  ++k.freed;
}

// The place that `at` names for call `call` (AT_FDCWD: the current folder);
// false for a descriptor that is no folder's. A plain call relative to a
// descriptor not open is a wrong (a request's is told when it runs).
bool base(const char* call, int at, mem::at& out) {
  if (at == AT_FDCWD) return mem::locate(*k.fs, mem::top(*k.fs), k.fs->cwd, true, out);
  if (!open_fd(at)) {
    if (!in_ring) complain(std::string(call) + " relative to descriptor " + std::to_string(at) + ", which is not open");
    return false;
  }
  if (k.fds[size_t(at)].kind != d_folder && k.fds[size_t(at)].kind != d_search) return false;
  out = k.fds[size_t(at)].at;
  return true;
}

// The place that `path` names relative to `at` (an absolute path from the
// root, whatever `at` is): -errno, or 0.
int place(const char* call, int at, const char* path, bool follow, mem::at& out) {
  if (strlen(path) >= PATH_MAX) return -ENAMETOOLONG;
  mem::at b;
  if (path[0] == '/') {
    b = mem::top(*k.fs);
  } else if (!base(call, at, b)) {
    return open_fd(at) ? -ENOTDIR : -EBADF;
  }
  if (!path[0]) {
    out = b;
    return 0;
  }
  int links = 0;
  return mem::locate(*k.fs, b, path, follow, out, &links) ? 0 : links > 40 ? -ELOOP : -ENOENT;
}

// A plain open `fd` relative to `at`: one refused for want of descriptors
// is asked again, as the walk asks a call again after giving one thing
// back, and is to be refused again only where nothing was let go of
// meanwhile and nothing could have been (a close still in the ring lets
// nothing go until it runs).
int took(int fd, int at) {
  if (in_ring) return fd;
  if (fd != -EMFILE) {
    k.short_spare = -1;
    return fd;
  }
  if (k.short_spare > 0 && k.freed == k.short_freed)
    complain("an open refused for want of descriptors asked again before any was let go of, with " +
             std::to_string(k.short_spare) + " to give back");
  k.short_freed = k.freed;
  k.short_spare = spare(at);
  return fd;
}

int do_openat(int at, const char* path, int flags) {
  const int e = count("openat", k.s.open_us, at);
  if (strcmp(path, "/proc/self/mountinfo") == 0) {
    if (e) return -e;
    const int fd = take(d_table, {});
    if (fd >= 0) k.fds[size_t(fd)].text = mem::mountinfo(*k.fs);
    return fd;
  }
  mem::at p;
  if (const int r = place("openat", at, path, !(flags & O_NOFOLLOW), p); r < 0) return e ? -e : r;
  const mem::node& d = k.fs->nodes[p.node];
  if (e) {
    if (d.kind == mem::m_folder) {
      concerned(&memk::struck::sealed, p.node, k.opened_ok);
      if (lasting(e)) {
        k.sealed[p.node] = e;
        // Nor is it searched, but where it may not be read.
        if (e != EACCES) changed().nodes[p.node].unsearchable = true;
      }
    }
    return -e;
  }
  if (d.kind == mem::m_link) return (flags & O_DIRECTORY) ? -ENOTDIR : -ELOOP;
  if ((flags & O_DIRECTORY) && d.kind != mem::m_folder) return -ENOTDIR;
  if (const auto s = k.sealed.find(p.node); s != k.sealed.end() && (s->second != EACCES || !(flags & O_PATH)))
    return -s->second;
  if ((d.kind == mem::m_folder && !(d.unreadable || d.unsearchable)) || (flags & O_PATH)) k.opened_ok[p.node] = true;
  if (d.unreadable || d.unsearchable) return (flags & O_PATH) ? took(take(d_search, p), at) : -EACCES;
  if (in_ring && d.kind == mem::m_folder && !(flags & O_PATH)) ++k.ahead[d.dev];
  return took((flags & O_PATH) ? take(d_search, p) : take(d.kind == mem::m_folder ? d_folder : d_search, p), at);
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
  const int e = count(call, k.s.stat_us, path[0] == '/' ? -1 : at);
  trace([&] {
    return "    " + std::to_string(at) + " '" + path + "'" + (flags & AT_SYMLINK_NOFOLLOW ? " (not followed)" : "");
  });
  if (!path[0] && !(flags & AT_EMPTY_PATH)) return e ? -e : -ENOENT;
  mem::at own, p;
  if (const int r = place(call, at, path, false, own); r < 0) return e ? -e : r;
  if (const int r = place(call, at, path, !(flags & AT_SYMLINK_NOFOLLOW), p); r < 0) return e ? -e : r;
  const mem::node& d = k.fs->nodes[p.node];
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
  k.had[p.node] = true;
  return long(p.node);
}

// Whether a status answer for entry `node` lacks fields (setup::lacks).
bool lacks(size_t node) {
  return k.s.lacks != 0 && k.s.lacking > 0 && (in_ring || !k.s.ring_lacks) &&
         (uint64_t(node) * 2654435761u + k.s.seed * 97u) % uint64_t(k.s.lacking) == 0;
}

// As a kernel does, the answer holds every basic field it has, whatever
// was asked; a field it lacks is not in the mask and holds nothing.
int do_statx(int at, const char* path, int flags, unsigned, struct statx* sx) {
  const long n = looked_up("statx", at, path, flags);
  if (n < 0) return int(n);
  const mem::node& d = k.fs->nodes[size_t(n)];
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_mode = uint16_t(mode_of(d.kind));
  sx->stx_ino = d.ino;
  sx->stx_dev_major = 0;
  sx->stx_dev_minor = d.dev;
  sx->stx_mtime.tv_sec = d.sec;
  sx->stx_mtime.tv_nsec = d.nsec;
  if (lacks(size_t(n))) {
    trace([&] { return "    lacks " + std::to_string(k.s.lacks); });
    sx->stx_mask &= ~k.s.lacks;
    if (k.s.lacks & STATX_TYPE) sx->stx_mode &= uint16_t(~S_IFMT);
    if (k.s.lacks & STATX_INO) sx->stx_ino = 0;
    if (k.s.lacks & STATX_MTIME) sx->stx_mtime = {};
  }
  return 0;
}

// Linux lets the descriptor go however close fails.
int do_close(int fd) {
  const int e = count("close", 0, fd);
  let_go(fd);
  return e;
}

// The names of the folder at `a` as a listing gives them, "." and ".."
// where the setup puts them, each with the number and kind its device
// gives: a mount point's are the folder under it. The names are the
// file system's, in place.
struct listed {
  const std::string* name;
  size_t node;
};
const std::string dot = ".", dotdot = "..";
std::vector<listed> entries_of(mem::at a) {
  const mem::node& d = k.fs->nodes[a.node];
  std::vector<listed> out;
  out.reserve(d.names.size() + 2);
  for (const auto& [name, c] : d.names) out.push_back({&name, c});
  if (k.s.dots == memk::o_anywhere) {
    // An order of the folder's own, the same at every call.
    std::minstd_rand r(uint32_t(a.node * 7919 + k.s.seed + 1));
    std::shuffle(out.begin(), out.end(), r);
    out.insert(out.begin() + std::ptrdiff_t(r() % (out.size() + 1)), {&dot, a.node});
    out.insert(out.begin() + std::ptrdiff_t(r() % (out.size() + 1)), {&dotdot, d.parent});
  } else if (k.s.dots == memk::o_first) {
    out.insert(out.begin(), {{&dot, a.node}, {&dotdot, d.parent}});
  }
  return out;
}

unsigned char type_of(size_t node, size_t index) {
  // One name in `unknown`, the same at every listing.
  if (k.s.unknown > 0 && (uint64_t(node) * 2654435761u + index * 40503u + k.s.seed) % uint64_t(k.s.unknown) == 0)
    return DT_UNKNOWN;
  switch (k.fs->nodes[node].kind) {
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

const char* op_name(uint8_t op) {
  return op == IORING_OP_STATX ? "statx" : op == IORING_OP_OPENAT ? "openat" : "close";
}

// Carries out request `w` as the kernel's worker would, now, on what its
// descriptor names now.
io_uring_cqe carry_out(work& w) {
  io_uring_cqe c{};
  c.user_data = w.data;
  trace([&] {
    return "    runs " + std::string(op_name(w.op)) + " " + std::to_string(w.fd) + " '" + w.name + "' for " +
           std::to_string(w.data);
  });
  if (w.fd >= 0 && !open_fd(w.fd))
    complain("a request used descriptor " + std::to_string(w.fd) + " after it was closed");
  else if (w.fd >= 0 && gen_of(w.fd) != w.gen)
    complain("a request named descriptor " + std::to_string(w.fd) +
             ", which was closed and opened again before the request ran");
  in_ring = true;
  if (w.op == IORING_OP_STATX) {
    c.res = do_statx(w.fd, w.name.c_str(), w.flags, w.mask, reinterpret_cast<struct statx*>(w.out));
  } else if (w.op == IORING_OP_OPENAT) {
    c.res = do_openat(w.fd, w.name.c_str(), w.flags);
    if (c.res >= 0) k.opened[w.data] = c.res;
  } else {
    const bool was = open_fd(w.fd);
    const int e = do_close(w.fd);
    c.res = !was ? -EBADF : -e;
  }
  in_ring = false;
  return c;
}

// The workers carry out some of what they were handed, in any order (a
// close last, where closes run late): now and then one, and with `one`,
// one at least when any is waiting. A request taken up may run on for a
// while before it finishes.
void run_some(bool one) {
  if (k.pending.empty() || (!one && k.rng() % 4 != 0)) return;
  size_t i = k.rng() % k.pending.size();
  if (k.s.late_close && k.pending[i].op == IORING_OP_CLOSE)
    for (size_t j = 0; j < k.pending.size(); ++j)
      if (k.pending[j].op != IORING_OP_CLOSE) {
        i = j;
        break;
      }
  work& w = k.pending[i];
  if (!w.started) {
    w.started = true;
    trace([&] { return "    starts " + std::string(op_name(w.op)) + " for " + std::to_string(w.data); });
    if (!one && k.rng() % 3 == 0) return;
  }
  work x = std::move(w);
  k.pending.erase(k.pending.begin() + std::ptrdiff_t(i));
  k.done.push_back(carry_out(x));
}

// Posts what was held back as room allows (unless `flush` is false: only
// io_uring_enter does that), then some of what is done, in any order (with
// `one`, one at least), holding back what does not fit.
void post(bool one, bool flush) {
  while (flush && !k.held.empty() && k.posted.size() < k.room) {
    k.posted.push_back(k.held.front());
    k.held.erase(k.held.begin());
  }
  std::shuffle(k.done.begin(), k.done.end(), k.rng);
  size_t n = k.done.empty() ? 0 : k.rng() % (k.done.size() + 1);
  if (one && n == 0 && k.done.size() > 0 && k.posted.empty()) n = 1;
  for (size_t i = 0; i < n; ++i) {
    const io_uring_cqe c = k.done.back();
    k.done.pop_back();
    trace([&] { return "    posts " + std::to_string(c.user_data) + ": " + std::to_string(c.res); });
    (k.posted.size() < k.room && k.held.empty() ? k.posted.push_back(c) : k.held.push_back(c));
  }
}

// Takes request `q`, handed on, which named what `st` says when it was
// made: it goes to the workers, its name taken now.
void hand_on(const io_uring_sqe& q, const stamp& st) {
  if (q.opcode != IORING_OP_STATX && q.opcode != IORING_OP_OPENAT && q.opcode != IORING_OP_CLOSE) {
    complain("a request of kind " + std::to_string(q.opcode) + " handed on");
    return;
  }
  const char* name = q.opcode == IORING_OP_CLOSE ? "" : reinterpret_cast<const char*>(q.addr);
  trace([&] {
    return "    handed " + std::string(op_name(q.opcode)) + " " + std::to_string(q.fd) + " '" + name + "' for " +
           std::to_string(q.user_data);
  });
  k.flying[q.user_data] = q.fd;
  k.pending.push_back({q.user_data, q.opcode, q.fd, st.fd == q.fd ? st.gen : gen_of(q.fd),
                       int(q.opcode == IORING_OP_STATX ? q.statx_flags : q.open_flags), q.len, q.off, name});
}

}  // namespace

namespace memk {

bool entry_error(int err) {
  static const int own[] = {EACCES, EPERM, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, ESTALE, EIO, ENXIO, ENODEV, EOVERFLOW};
  return std::find(std::begin(own), std::end(own), err) != std::end(own);
}

void start(const mem::fs& fs, const setup& s) {
  k = kernel{};
  k.fs = &fs;
  if (s.fuse) changed().types[1] = mem::t_fuse;
  k.s = s;
  k.rng.seed(s.seed);
  k.fds.assign(3, desc{d_std, {}, 0, false, 0, ""});
  k.opened_ok.assign(fs.nodes.size(), false);
  k.listed_ok.assign(fs.nodes.size(), false);
  k.had.assign(fs.nodes.size(), false);
}

void mount_later(size_t m, long at) {
  changed().mounts[m].shown = false;
  k.late = m;
  k.late_at = at;
}

void swap_later(size_t parent, const std::string& name, size_t node, long at) {
  k.swap_parent = parent;
  k.swap_name = name;
  k.swap_node = node;
  k.swap_at = at;
}

void set_nofile(int n) { k.s.nofile = n; }

void close_std(int fd) { k.fds[size_t(fd)] = desc{}; }

void inject(const fault& f) { inject(std::vector<fault>{f}); }

void inject(const std::vector<fault>& fs) {
  k.faults = fs;
  if (k.faults.empty()) k.faults.push_back({});
  k.counted.assign(k.faults.size(), 0);
  k.fired.assign(k.faults.size(), false);
  k.hit = struck{};
  k.first = 0;
  k.spared = false;
}

long calls() { return k.calls; }

struck hit() { return k.hit; }

bool is_open(int fd) { return open_fd(fd); }

long opened_ahead(uint32_t dev) { return k.ahead.count(dev) ? k.ahead.at(dev) : 0; }

bool is_placeholder(int fd) {
  return open_fd(fd) && k.fds[size_t(fd)].kind == d_search && k.fds[size_t(fd)].at.node == mem::top(*k.fs).node;
}

std::string wrongs() {
  std::string w = k.wrongs;
  if (k.ring) w += "the ring was never given up\n";
  for (size_t fd = 3; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind != d_none && !(k.hit.waits > 0 && k.orphans.count(int(fd))))
      w += "descriptor " + std::to_string(fd) + (k.fds[fd].kind == d_ring ? " (the ring)" : "") + " left open\n";
  return w;
}

}  // namespace memk

int sys_openat(int at, const char* path, int flags) { return do_openat(at, path, flags); }

void sys_close(int fd) { do_close(fd); }

long sys_getdents(int fd, char* buf, size_t n) {
  const int e = count("getdents64", 0, fd);
  if (!open_fd(fd)) {
    complain("getdents64 on descriptor " + std::to_string(fd) + ", which is not open");
    return -EBADF;
  }
  desc& d = k.fds[size_t(fd)];
  if (d.kind != d_folder) return -EBADF;
  if (e) {
    concerned(&memk::struck::dir, d.at.node, k.listed_ok);
    if (lasting(e)) k.unlisted.insert(d.at.node);
    return -e;
  }
  if (k.unlisted.count(d.at.node)) return -EIO;
  const auto all = entries_of(d.at);
  if (d.pos == all.size()) {
    k.listed_ok[d.at.node] = true;
    d.ended = true;
    return 0;
  }
  // As many records as the kernel likes, at least one, up to what fits.
  const size_t most = k.s.lists == memk::l_few    ? 1 + k.rng() % 7
                      : k.s.lists == memk::l_full ? all.size()
                                                  : 1 + k.rng() % (all.size() - d.pos);
  size_t used = 0;
  for (size_t i = 0; i < most && d.pos < all.size(); ++i, ++d.pos) {
    const std::string& name = *all[d.pos].name;
    const size_t node = all[d.pos].node;
    const size_t len = (offsetof(dirent64, d_name) + name.size() + 1 + 7) & ~size_t(7);
    if (used + len > n) {
      if (used == 0) return -EINVAL;
      break;
    }
    auto* r = reinterpret_cast<dirent64*>(buf + used);
    r->d_ino = mem::listed_ino(*k.fs, node);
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
  if (const int e = count("fstatfs", 0, fd)) return -e;
  mem::at a;
  if (!base("fstatfs", fd, a)) return -EBADF;
  memset(s, 0, sizeof *s);
  // By mem's type: "other" stands for any file system the walk knows nothing of.
  static constexpr long magic[] = {EXT4_SUPER_MAGIC, TMPFS_MAGIC,       FUSE_SUPER_MAGIC,     PROC_SUPER_MAGIC,
                                   XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC};
  static_assert(std::size(magic) == std::size(mem::type_names));
  s->f_type = magic[k.fs->types.at(k.fs->nodes[a.node].dev)];
  return 0;
}

long sys_read(int fd, char* buf, size_t n) {
  if (const int e = count("read", 0, fd)) return -e;
  if (!open_fd(fd)) {
    complain("read of descriptor " + std::to_string(fd) + ", which is not open");
    return -EBADF;
  }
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
    if (base("getcwd", AT_FDCWD, a)) concerned(&memk::struck::start, a.node, {});
    return -e;
  }
  if (k.fs->cwd.size() + 1 > n) return -ERANGE;
  memcpy(buf, k.fs->cwd.c_str(), k.fs->cwd.size() + 1);
  return 0;
}

uint64_t sys_nofile() { return uint64_t(k.s.nofile); }

int sys_cpus() { return k.s.cpus; }

uint64_t now_us() { return k.clock; }

// The flags a kernel knows; DEFER_TASKRUN needs SINGLE_ISSUER, and a
// kernel older than it refuses it as it refuses any flag it does not know.
int sys_ring_setup(unsigned entries, unsigned flags) {
  if (const int e = count("io_uring_setup")) return -e;
  if (!k.s.ring) return -EPERM;
  constexpr unsigned known = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG |
                             IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  const bool defer = flags & IORING_SETUP_DEFER_TASKRUN;
  if (entries == 0 || (flags & ~known) || (defer && (!k.s.defer || !(flags & IORING_SETUP_SINGLE_ISSUER))))
    return -EINVAL;
  if (!k.s.probe) return -EOPNOTSUPP;
  if (k.ring) complain("a second ring set up");
  const int fd = take(d_ring, {});
  if (fd < 0) return fd;
  unsigned n = 1;
  while (n < entries) n *= 2;
  k.ring = true;
  k.defer = defer;
  k.sq.assign(n, io_uring_sqe{});
  k.stamps.assign(n, stamp{});
  k.filled = k.stamped = 0;
  k.room = k.s.cq ? k.s.cq : 2 * n;
  k.pending.clear();
  k.done.clear();
  k.held.clear();
  k.posted.clear();
  k.flying.clear();
  return 0;
}

void sys_ring_workers(unsigned) {}

io_uring_sqe* sys_ring_sqe() {
  stamp_entries();
  if (!k.ring || k.filled == k.sq.size()) return nullptr;
  io_uring_sqe* q = &k.sq[k.filled++];
  memset(q, 0, sizeof *q);
  return q;
}

// A hand-on is refused with EBUSY while answers are held back for want of
// room; now and then the kernel takes only a part of it, or none, the rest
// staying in the submission queue.
int sys_ring_submit() {
  if (const int e = count("io_uring_enter", k.s.enter_us)) return -e;
  post(false);
  if (!k.held.empty()) return -EBUSY;
  unsigned n = k.filled;
  if (k.s.hands == memk::h_none && k.rng() % 4 == 0)
    n = 0;
  else if (k.s.hands != memk::h_whole && n > 1 && k.rng() % 3 == 0)
    n = 1 + unsigned(k.rng() % (n - 1));
  for (unsigned i = 0; i < n; ++i) hand_on(k.sq[i], k.stamps[i]);
  std::copy(k.sq.begin() + n, k.sq.begin() + k.filled, k.sq.begin());
  std::copy(k.stamps.begin() + n, k.stamps.begin() + k.filled, k.stamps.begin());
  k.filled -= n;
  k.stamped -= std::min(k.stamped, n);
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
  if (const int e = count("io_uring_enter", k.s.enter_us, -1, true)) return -e;
  if (!k.posted.empty()) return 0;
  if (k.pending.empty() && k.done.empty() && k.held.empty()) {
    complain("waited for an answer with none in flight");
    return -ETIME;
  }
  while (k.done.empty() && k.held.empty()) run_some(true);
  post(true);
  return 0;
}

// A ring set up without DEFER_TASKRUN may have posted more meanwhile.
unsigned sys_ring_peek(io_uring_cqe** out, unsigned n) {
  if (k.ring && !k.defer && k.rng() % 2 == 0) post(false, false);
  unsigned i = 0;
  for (; i < n && i < k.posted.size(); ++i) out[i] = &k.posted[i];
  return i;
}

void sys_ring_seen(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    trace([&] { return "    taken " + std::to_string(k.posted[i].user_data); });
    k.opened.erase(k.posted[i].user_data);
    k.flying.erase(k.posted[i].user_data);
  }
  k.posted.erase(k.posted.begin(), k.posted.begin() + n);
}

// Giving the ring up cancels what no worker has taken up: an open that
// never runs makes no descriptor, and a close that never runs leaves its
// descriptor open. What a worker has taken up finishes, its answer lost:
// an open then leaves a descriptor that nothing holds. A ring given up with
// requests in flight is a wrong, unless a call failed; the descriptors it
// leaves are no one's, excused only where a wait for answers failed.
void sys_ring_exit() {
  stamp_entries();
  trace([&] {
    return "    gives the ring up: " + std::to_string(k.filled) + " requests queued, " +
           std::to_string(k.pending.size()) + " in flight";
  });
  if (!k.ring) {
    complain("a ring given up that was not set up");
    return;
  }
  if (!k.pending.empty() && !k.hit.hit)
    complain("the ring given up with " + std::to_string(k.pending.size()) + " requests in flight");
  std::vector<work> left = std::move(k.pending);
  k.pending.clear();
  for (work& w : left) {
    if (w.started) {
      carry_out(w);
    } else {
      trace([&] { return "    cancels " + std::string(op_name(w.op)) + " for " + std::to_string(w.data); });
      if (w.op == IORING_OP_CLOSE && open_fd(w.fd)) k.orphans.insert(w.fd);
    }
  }
  for (const auto& [data, fd] : k.opened) k.orphans.insert(fd);
  k.opened.clear();
  k.flying.clear();
  k.ring = false;
  for (size_t fd = 0; fd < k.fds.size(); ++fd)
    if (k.fds[fd].kind == d_ring) {
      k.fds[fd] = desc{};
      ++k.freed;
    }
  k.filled = k.stamped = 0;
  k.done.clear();
  k.held.clear();
  k.posted.clear();
}
