// The folders of the Linux host's walk: the tags of host.h (host_begin ...
// host_drop), each folder's descriptor from its open to its close, and the
// status queries about the files in them. Requests go to the ring
// (ring-posix.h); which folders to open ahead, the file systems tell
// (fs-posix.h).
//
// Cost per folder: openat, getdents64 until it returns nothing, close. Cost
// per matching file: one statx relative to its folder's descriptor. Names
// that do not match, and those whose kind the listing gives, cost no call.
//
// The thread waits only for what the walk cannot go on without: getdents64
// (io_uring has no listing operation), and an answer or an open when
// nothing else is left to do. Queries go into the ring and are answered by
// the kernel's workers while the walk goes on listing; one io_uring_enter
// per folder hands them on and takes what has come back. Closes go through
// the ring too. Where a file system answers slowly (a network share, FUSE, a
// cold disk), folders are opened ahead of the walk as well: as soon as a
// folder is listed, the opens of its subfolders go in flight (up to
// `window` folders opening or opened and not yet listed, the most recently
// found first), and the walk lists whichever folder has come back. On a
// warm local disk an open costs less than handing it on, and folders are
// opened when the walk takes them, depth first.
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "folders-posix.h"
#include "fs-posix.h"
#include "ring-posix.h"

folders fo;

namespace {

constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr size_t maxheld = 32;


void unhold(uint32_t t) {
  fol& f = fo.fols[t];
  if (!f.held) return;
  (f.hprev == no_tag ? fo.hhead : fo.fols[f.hprev].hnext) = f.hnext;
  (f.hnext == no_tag ? fo.htail : fo.fols[f.hnext].hprev) = f.hprev;
  f.hprev = f.hnext = no_tag;
  f.held = false;
  --fo.nheld;
}

void hold(uint32_t t) {
  fol& f = fo.fols[t];
  f.held = true;
  f.hprev = fo.htail;
  f.hnext = no_tag;
  (fo.htail == no_tag ? fo.hhead : fo.fols[fo.htail].hnext) = t;
  fo.htail = t;
  ++fo.nheld;
}

// Closes folder t's descriptor once the walk and the folders inside it are
// through with it. The start stays open until the walk ends: every other
// folder can be reached from it.
void settle(uint32_t t) {
  fol& f = fo.fols[t];
  if (f.state != f_done || f.waiting > 0 || t == fo.start) return;
  unhold(t);
  ring_close(f.fd);
  f.fd = -1;
}

// Gives up the descriptor of the held folder held longest, other than
// `keep`; false if there is none.
bool evict(int keep) {
  for (uint32_t t = fo.hhead; t != no_tag; t = fo.fols[t].hnext) {
    if (fo.fols[t].fd == keep) continue;
    unhold(t);
    ring_close(fo.fols[t].fd);
    fo.fols[t].fd = -1;
    return true;
  }
  return false;
}


// Gives back the folder opened ahead most recently: closed, and asked for
// again later. False if no folder is open ahead.
bool giveback() {
  for (size_t i = fo.readyq.size(); i-- > 0;) {
    const uint32_t t = fo.readyq[i];
    if (fo.fols[t].fd < 0) continue;
    fo.readyq.erase(fo.readyq.begin() + std::ptrdiff_t(i));
    close(fo.fols[t].fd);
    fo.fols[t].fd = -1;
    fo.fols[t].state = f_queued;
    ++fo.fols[fo.fols[t].parent].waiting;
    fo.queue.push_back(t);
    fo.cap = std::max(1u, std::min(fo.cap, unsigned(fo.readyq.size())));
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
    if (rq.ok && rq.unsent > 0) {
      ring_submit();
      continue;
    }
    if (evict(at)) continue;
    if (rq.ok && rq.inflight + rq.opening > 0) {
      ring_reap(true);
      continue;
    }
    if (giveback()) continue;
    // Last, the ring's own descriptor: the walk goes on one call at a time.
    if (rq.ok) {
      ring_quit();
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
  rel = fo.fols[t].name;
  uint32_t x = t;
  while (rel[0] != '/') {
    x = fo.fols[x].parent;
    if (valid(fo.fols[x].fd)) return fo.fols[x].fd;
    rel.insert(0, "/");
    rel.insert(0, fo.fols[x].name);
  }
  return AT_FDCWD;
}

// Folder t has been opened (fd), or could not be (fd < 0): its parent has
// one folder fewer waiting.
void land(uint32_t t, int fd) {
  fol& f = fo.fols[t];
  f.fd = fd;
  f.state = f_ready;
  --fo.fols[f.parent].waiting;
  settle(f.parent);
}

// Folder t's open has come back from the ring: ready to be listed, or, out
// of descriptors or only to be searched, asked again with a plain call,
// which knows what to do about it, and fewer opened ahead.
void opened(uint32_t t, int res) {
  if (res == -EMFILE || res == -ENFILE || res == -EACCES || res == -EAGAIN) {
    fo.fols[t].state = f_queued;
    fo.fols[t].plain = true;
    fo.queue.push_back(t);
    if (res != -EACCES) fo.cap = std::max(1u, std::min(fo.cap, rq.opening + unsigned(fo.readyq.size())));
    return;
  }
  land(t, res);
  fo.readyq.push_back(t);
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
  fo.fols[t].plain = false;
  land(t, fd);
  if (fs_opened(t0, t1, rq.ok && rq.how == q_auto)) ring_more_workers();
}

// Whether folder t is to be opened ahead, through the ring.
bool ahead(uint32_t t) {
  const fol& f = fo.fols[t];
  return rq.ok && !f.plain && (rq.how == q_ring || (rq.how == q_auto && (fo.fols[f.parent].slow || fs.cold)));
}

// Hands folder t's open to the ring.
void issue(uint32_t t) {
  const int at = base(t, fo.path);
  // A path too long for one call is taken in steps, with plain calls.
  if (fo.path.size() >= PATH_MAX / 2 || !ring_open(t, at, fo.path, dirflags)) {
    fo.fols[t].plain = true;
    fo.queue.push_back(t);
    return;
  }
  fo.fols[t].state = f_opening;
}

// The mount points and the ring, once per process.
void setup() {
  fs_setup();
  ring_setup(opened);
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
  if (fo.fols.size() <= tag) fo.fols.resize(tag + 1);
  fol& f = fo.fols[tag];
  f = fol{};
  f.fd = fd;
  f.state = f_ready;
  struct stat st;
  if ((fd == AT_FDCWD ? stat(".", &st) : fstat(fd, &st)) == 0) f.dev = st.st_dev;
  f.slow = fs_remote(fd);
  if (f.slow) ring_more_workers();
  fo.start = tag;
  fo.cap = window;
  fs_begin();
  fo.readyq.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, uint64_t dev) {
  if (fo.fols.size() <= tag) fo.fols.resize(std::max(size_t(tag) + 1, fo.fols.size() * 2));
  fol& f = fo.fols[tag];
  f = fol{};
  const fol& p = fo.fols[parent];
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
  ++fo.fols[parent].waiting;
  fo.queue.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (rq.ok && (rq.unsent > 0 || (rq.opening > 0 && fo.readyq.empty()))) ring_reap(false);
    const unsigned before = rq.opening;
    while (!fo.queue.empty() && ahead(fo.queue.back()) && rq.opening + fo.readyq.size() < fo.cap &&
           !rq.oidle.empty()) {
      const uint32_t t = fo.queue.back();
      fo.queue.pop_back();
      issue(t);
      if (fo.fols[t].plain) break;
    }
    // Handed on now, so that they are answered while the walk lists.
    if (rq.opening > before) ring_submit();
    if (!fo.readyq.empty()) {
      tag = fo.readyq.front();
      fo.readyq.pop_front();
      ok = valid(fo.fols[tag].fd);
      fo.fols[tag].state = f_listing;
      return true;
    }
    if (!fo.queue.empty() && (!ahead(fo.queue.back()) || rq.opening == 0)) {
      tag = fo.queue.back();
      fo.queue.pop_back();
      plain_open(tag);
      ok = valid(fo.fols[tag].fd);
      fo.fols[tag].state = f_listing;
      return true;
    }
    if (rq.opening > 0) {
      ring_stall();
      continue;
    }
    return false;
  }
}

bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  fol& f = fo.fols[tag];
  if (!valid(f.fd)) return false;
  // A folder on another device than its parent (a link's target, a mount
  // point) may lie on another kind of file system.
  if (f.check || fs_mountpoint(abs)) {
    struct stat st;
    if (fstat(f.fd, &st) == 0) f.dev = st.st_dev;
    f.slow = fs_remote(f.fd);
    if (f.slow) ring_more_workers();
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

bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  struct stat st;
  int r = -1;
  if (tag != no_tag && valid(fo.fols[tag].fd)) {
    r = fo.fols[tag].fd == AT_FDCWD ? stat(".", &st) : fstat(fo.fols[tag].fd, &st);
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
  fol& f = fo.fols[tag];
  f.state = f_done;
  if (f.fd >= 0 && f.waiting > 0 && tag != fo.start) {
    hold(tag);
    if (fo.nheld > maxheld) evict(-1);
  }
  settle(tag);
}

void host_drop(uint32_t tag) {
  fol& f = fo.fols[tag];
  unhold(tag);
  if (f.fd >= 0) ring_close(f.fd);
  if (tag == fo.start) {
    // The walk is over: what is still queued is handed on.
    fo.start = no_tag;
    if (rq.ok) ring_submit();
  }
  f = fol{};
}

bool host_queue(int h) {
  setup();
  while (rq.ok && rq.inflight + rq.opening > 0) ring_reap(true);
  if (rq.ok) ring_submit();
  rq.how = h;
  return rq.ok && rq.how != q_sync;
}
