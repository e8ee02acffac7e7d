// The folders of the Linux host's walk, and their record: the tags of
// host.h (host_begin ... host_drop), each folder's descriptor from its open
// to its close, which folders to open ahead and how many at a time, and
// whether requests go to the ring, one at a time, or both with opens ahead
// everywhere (host_queue). Requests go to the ring (ring-posix.h); which
// file systems answer slowly, fs-posix.h tells. The status of the names in
// these folders is status-posix.cpp's matter.
//
// Cost per folder: openat, getdents64 until it returns nothing, close.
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
// listed folders whose subfolders are still to be opened (at most `maxkept`,
// the oldest given up first: a subfolder is then opened by a longer path
// from the nearest folder still open); and those that requests in flight
// still use, each holding a request. When the process runs short of
// descriptors, they are given back one by one (spare()); when nothing is
// left to give, the walk is cut short (host_cut_short).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "clock-posix.h"
#include "folders-posix.h"
#include "fs-posix.h"
#include "host.h"
#include "listing-posix.h"
#include "ring-posix.h"

namespace {

constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr size_t maxkept = 32;
// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

// Where a folder is, from being asked for to being listed.
enum : uint8_t { f_free, f_queued, f_opening, f_ready, f_listing, f_done };
// A folder the walk asked for, by its tag.
struct folder {
  int fd = -1;  // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;
  uint32_t waiting = 0;  // folders inside it asked for and not yet opened
  uint32_t kept_prev = no_tag, kept_next = no_tag;
  std::string_view name;
  uint64_t dev = 0;  // its device, as far as known
  uint8_t state = f_free;
  bool kept = false;   // listed, and kept open for the folders inside it
  bool slow = false;   // folders inside it are opened ahead
  bool check = false;  // on another device than its parent: look at its file system
  bool plain = false;  // to be opened with a plain call
};

// The walk's folders, by tag, and what waits to be opened or listed.
struct folders {
  std::vector<folder> all;
  uint32_t start = no_tag;
  std::vector<uint32_t> queue;  // folders asked for, the latest on top
  std::deque<uint32_t> readyq;  // folders opened ahead, in the order they came back
  unsigned cap = window;        // smaller once the ring's opens ran short of descriptors
  int how = q_auto;             // host_queue's choice
  uint32_t kept_head = no_tag, kept_tail = no_tag;  // kept folders, the oldest first
  size_t nkept = 0;
  std::string path;  // scratch: the path an open is asked with
  int cut = 0;       // why the walk was cut short (an errno), or 0
};

folders walked;

void let_go(uint32_t t) {
  folder& f = walked.all[t];
  if (!f.kept) return;
  (f.kept_prev == no_tag ? walked.kept_head : walked.all[f.kept_prev].kept_next) = f.kept_next;
  (f.kept_next == no_tag ? walked.kept_tail : walked.all[f.kept_next].kept_prev) = f.kept_prev;
  f.kept_prev = f.kept_next = no_tag;
  f.kept = false;
  --walked.nkept;
}

void keep_open(uint32_t t) {
  folder& f = walked.all[t];
  f.kept = true;
  f.kept_prev = walked.kept_tail;
  f.kept_next = no_tag;
  (walked.kept_tail == no_tag ? walked.kept_head : walked.all[walked.kept_tail].kept_next) = t;
  walked.kept_tail = t;
  ++walked.nkept;
}

// Closes folder t's descriptor once the walk and the folders inside it are
// through with it. The start stays open until the walk ends: every other
// folder can be reached from it.
void close_if_done(uint32_t t) {
  folder& f = walked.all[t];
  if (f.state != f_done || f.waiting > 0 || t == walked.start) return;
  let_go(t);
  ring_close(f.fd);
  f.fd = -1;
}

// Gives up the descriptor of the folder kept open longest; false if none
// is kept. The folders inside it are then opened by longer paths.
bool evict() {
  const uint32_t t = walked.kept_head;
  if (t == no_tag) return false;
  let_go(t);
  ring_close(walked.all[t].fd);
  walked.all[t].fd = -1;
  return true;
}

// Gives back the folder opened ahead most recently: closed, and asked for
// again later. False if no folder is open ahead.
bool giveback() {
  for (size_t i = walked.readyq.size(); i-- > 0;) {
    const uint32_t t = walked.readyq[i];
    if (walked.all[t].fd < 0) continue;
    walked.readyq.erase(walked.readyq.begin() + std::ptrdiff_t(i));
    close(walked.all[t].fd);
    walked.all[t].fd = -1;
    walked.all[t].state = f_queued;
    ++walked.all[walked.all[t].parent].waiting;
    walked.queue.push_back(t);
    walked.cap = std::max(1u, std::min(walked.cap, unsigned(walked.readyq.size())));
    return true;
  }
  return false;
}

// Whether a call failed for want of descriptors, the process's or the
// system's: the folder itself may be fine.
bool short_of_fds(int err) { return err == EMFILE || err == ENFILE; }

// Opens `rel` (a folder) relative to `at` with one plain call. A folder that
// may be searched but not read still leads to the names a pattern spells
// out; its listing then fails, as it should.
int open_once(int at, const char* rel) {
  int fd = openat(at, rel, dirflags);
  if (fd < 0 && errno == EACCES) fd = openat(at, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Opens `rel` relative to `at`; a path too long for one call is taken in
// steps. On failure errno says why.
int open_path(int at, const std::string& rel) {
  if (rel.size() < PATH_MAX / 2) return open_once(at, rel.c_str());
  int cur = at;
  for (size_t i = 0; i < rel.size();) {
    size_t j = std::min(rel.size(), i + PATH_MAX / 2);
    if (j < rel.size()) {
      const size_t k = rel.rfind('/', j);
      j = k == std::string::npos || k <= i ? rel.find('/', i) : k;
      if (j == std::string::npos) j = rel.size();
    }
    const int fd = open_once(cur, rel.substr(i, j - i).c_str());
    const int err = errno;
    if (cur != at) close(cur);
    if (fd < 0) {
      errno = err;
      return -1;
    }
    cur = fd;
    i = j + 1;
  }
  return cur;
}

// The walk ran short of what it needs to open a folder, and nothing is left
// to give back: it ends here, and says why (host_cut_short).
void cut_short(int err) {
  if (walked.cut == 0) walked.cut = err;
}

// Gives back one descriptor that the walk can do without, for an open that
// ran short: the closes waiting in the ring take effect first, then the
// kept folders go (the oldest first), the folders that requests in flight
// still use, the folders opened ahead (asked for again later), the ring's
// own (the walk goes on one call at a time), and last the start's, when it
// is the root and not being listed (its folders are then opened by their
// whole paths). False when nothing is left to give.
bool spare() {
  if (ring_unsent()) {
    ring_submit();
    return true;
  }
  if (evict()) return true;
  if (ring_queries() + ring_opening() > 0) {
    ring_reap(true);
    return true;
  }
  if (giveback()) return true;
  if (ring_up()) {
    ring_quit();
    return true;
  }
  if (walked.start == no_tag) return false;
  folder& s = walked.all[walked.start];
  if (s.fd >= 0 && s.state != f_listing) {
    ring_close(s.fd);
    s.fd = -1;
    return true;
  }
  return false;
}

// The descriptor that folder t is to be opened relative to, and the path
// from there in `rel`: its parent, or, where the parent's descriptor was
// given up, the nearest folder it lies in that is still open; or none, for
// a folder named by its whole path, and for one below a start at the root
// whose descriptor was given up. The loop ends at the start, whose
// descriptor is given up only when it is the root.
int open_from(uint32_t t, std::string& rel) {
  rel = walked.all[t].name;
  uint32_t x = t;
  while (rel[0] != '/') {
    x = walked.all[x].parent;
    if (valid(walked.all[x].fd)) return walked.all[x].fd;
    rel.insert(0, "/");
    if (x == walked.start) break;
    rel.insert(0, walked.all[x].name);
  }
  return AT_FDCWD;
}

// Opens folder t with plain calls, from the nearest folder still open.
// Short of descriptors, the walk gives back what it can do without, one at
// a time, and tries again; with nothing left to give, it is cut short.
int open_folder(uint32_t t) {
  std::string rel;
  for (;;) {
    const int fd = open_path(open_from(t, rel), rel);
    if (fd >= 0 || !short_of_fds(errno)) {
      if (fd < 0 && errno == ENOMEM) cut_short(ENOMEM);
      return fd;
    }
    if (!spare()) {
      cut_short(errno);
      return -1;
    }
  }
}

// Opens `rel` relative to `at`, which is no folder's of the walk (the
// current directory, the root), as open_folder does.
int open_at(int at, const char* rel) {
  for (;;) {
    const int fd = open_once(at, rel);
    if (fd >= 0 || !short_of_fds(errno)) return fd;
    if (!spare()) {
      cut_short(errno);
      return -1;
    }
  }
}

// Folder t has been opened (fd), or could not be (fd < 0): its parent has
// one folder fewer waiting.
void mark_opened(uint32_t t, int fd) {
  folder& f = walked.all[t];
  f.fd = fd;
  f.state = f_ready;
  --walked.all[f.parent].waiting;
  close_if_done(f.parent);
}

// Folder t's open has come back from the ring: ready to be listed, or, out
// of descriptors or only to be searched, asked again with a plain call,
// which knows what to do about it, and fewer opened ahead.
void opened(uint32_t t, int res) {
  if (res == -EMFILE || res == -ENFILE || res == -ENOMEM || res == -EACCES || res == -EAGAIN) {
    walked.all[t].state = f_queued;
    walked.all[t].plain = true;
    walked.queue.push_back(t);
    if (res != -EACCES) walked.cap = std::max(1u, std::min(walked.cap, ring_opening() + unsigned(walked.readyq.size())));
    return;
  }
  mark_opened(t, res);
  walked.readyq.push_back(t);
}

// Opens folder t with a plain call. On a local disk whose opens keep the
// walk waiting (a cold cache: fs_note_open), folders are opened ahead from
// then on.
void plain_open(uint32_t t) {
  const uint64_t t0 = now_us();
  const int fd = open_folder(t);
  const uint64_t t1 = now_us();
  walked.all[t].plain = false;
  mark_opened(t, fd);
  if (fs_note_open(t0, t1, ring_on() && walked.how == q_auto)) ring_more_workers();
}

// Whether folder t is to be opened ahead, through the ring.
bool opens_ahead(uint32_t t) {
  const folder& f = walked.all[t];
  return ring_on() && !f.plain && (walked.how == q_ring || (walked.how == q_auto && (walked.all[f.parent].slow || fs_cold())));
}

// Hands folder t's open to the ring.
void issue(uint32_t t) {
  const int at = open_from(t, walked.path);
  // A path too long for one call is taken in steps, with plain calls.
  if (walked.path.size() >= PATH_MAX / 2 || !ring_open(t, at, walked.path, dirflags)) {
    walked.all[t].plain = true;
    walked.queue.push_back(t);
    return;
  }
  walked.all[t].state = f_opening;
}

// The mount points and the ring, once per process.
void setup() {
  fs_setup();
  ring_setup(window, opened);
}

}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  setup();
  walked.cut = 0;
  walked.start = no_tag;
  int fd;
  if (root.empty()) {
    // The buffer grows until the path fits: memory comes from the
    // allocator, whose failure ends the run, never from getcwd's own.
    abs.assign(256, 0);
    while (!getcwd(abs.data(), abs.size())) {
      if (errno != ERANGE) {
        abs.clear();
        break;
      }
      abs.assign(abs.size() * 2, 0);
    }
    abs.resize(strlen(abs.c_str()));
    if (abs.empty() || abs[0] != '/') return false;
    fd = AT_FDCWD;
  } else {
    fd = open_at(AT_FDCWD, "/");
    if (fd < 0) return false;
    abs = "/";
  }
  if (walked.all.size() <= tag) walked.all.resize(tag + 1);
  folder& f = walked.all[tag];
  f = folder{};
  f.fd = fd;
  f.state = f_ready;
  f.dev = status_at(fd, "").dev;
  f.slow = fs_remote(fd);
  if (f.slow) ring_more_workers();
  walked.start = tag;
  walked.cap = window;
  fs_begin();
  walked.readyq.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, uint64_t dev) {
  if (walked.all.size() <= tag) walked.all.resize(std::max(size_t(tag) + 1, walked.all.size() * 2));
  folder& f = walked.all[tag];
  f = folder{};
  const folder& p = walked.all[parent];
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
  ++walked.all[parent].waiting;
  walked.queue.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  if (walked.cut != 0) return false;
  for (;;) {
    // On a share the opens are the walk's chain: what has come back is
    // taken before more are handed on, so that the window stays full
    // (through sshfs 0.95 of the event-loop floor, where taking them only
    // once the walk ran out of folders gave 1.05). Elsewhere that is a call
    // a folder more than needed: answers are taken when the walk needs a
    // folder that is opening, and the closes queued meanwhile go with the
    // next folder's questions.
    const bool chain = !walked.queue.empty() && folder_slow(walked.all[walked.queue.back()].parent);
    if (ring_opening() > 0 && (walked.readyq.empty() || chain)) ring_reap(false);
    const unsigned before = ring_opening();
    while (!walked.queue.empty() && opens_ahead(walked.queue.back()) && ring_opening() + walked.readyq.size() < walked.cap &&
           ring_can_open()) {
      const uint32_t t = walked.queue.back();
      walked.queue.pop_back();
      issue(t);
      if (walked.all[t].plain) break;
    }
    // Handed on now, so that they are answered while the walk lists.
    if (ring_opening() > before) ring_submit();
    if (!walked.readyq.empty()) {
      tag = walked.readyq.front();
      walked.readyq.pop_front();
      ok = valid(walked.all[tag].fd);
      walked.all[tag].state = f_listing;
      return true;
    }
    if (!walked.queue.empty() && (!opens_ahead(walked.queue.back()) || ring_opening() == 0)) {
      tag = walked.queue.back();
      walked.queue.pop_back();
      plain_open(tag);
      ok = valid(walked.all[tag].fd);
      walked.all[tag].state = f_listing;
      return true;
    }
    if (ring_opening() > 0) {
      ring_stall();
      continue;
    }
    return false;
  }
}

bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  folder& f = walked.all[tag];
  if (!valid(f.fd)) return false;
  // A folder on another device than its parent (a link's target, a mount
  // point) may lie on another kind of file system.
  if (f.check || fs_mountpoint(abs)) {
    if (const hstat st = status_at(f.fd, ""); st.kind != k_none) f.dev = st.dev;
    f.slow = fs_remote(f.fd);
    if (f.slow) ring_more_workers();
    f.check = false;
  }
  // Each folder is listed once, so its own descriptor can be read to the
  // end; the current directory needs a descriptor of its own.
  const int fd = f.fd == AT_FDCWD ? open_at(AT_FDCWD, ".") : f.fd;
  if (fd < 0) return false;
  const bool ok = list_entries(fd, out);
  if (fd != f.fd) close(fd);
  return ok;
}

bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  hstat st;
  if (tag != no_tag && valid(walked.all[tag].fd)) {
    st = status_at(walked.all[tag].fd, "");
  } else if (abs.size() < PATH_MAX) {
    st = status_at(AT_FDCWD, std::string(abs).c_str());
  } else if (tag != no_tag) {
    // A path too long for one call: from the nearest folder still open.
    const int fd = open_folder(tag);
    if (fd >= 0) {
      st = status_at(fd, "");
      close(fd);
    }
  }
  if (st.kind != k_dir) return false;
  dev = st.dev;
  ino = st.ino;
  return true;
}

void host_done(uint32_t tag) {
  folder& f = walked.all[tag];
  f.state = f_done;
  if (f.fd >= 0 && f.waiting > 0 && tag != walked.start) {
    keep_open(tag);
    if (walked.nkept > maxkept) evict();
  }
  close_if_done(tag);
}

void host_drop(uint32_t tag) {
  folder& f = walked.all[tag];
  let_go(tag);
  if (f.fd >= 0) ring_close(f.fd);
  if (tag == walked.start) {
    // The walk is over: what is still queued is handed on.
    walked.start = no_tag;
    if (ring_up()) ring_submit();
  }
  f = folder{};
}

bool host_queue(int h) {
  setup();
  ring_use(h != q_sync);
  walked.how = h;
  return ring_on();
}

int folder_fd(uint32_t tag) { return walked.all[tag].fd; }

bool folder_slow(uint32_t tag) { return walked.all[tag].slow; }

bool folder_paced(uint32_t tag) { return walked.how == q_auto && !walked.all[tag].slow; }

bool host_cut_short(std::string& why) {
  if (walked.cut == 0) return false;
  why = strerror(walked.cut);
  rlimit rl;
  if (walked.cut == EMFILE && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    why += " (at most " + std::to_string(rl.rlim_cur) + " per process)";
  return true;
}
