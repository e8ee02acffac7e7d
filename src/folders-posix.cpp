// The folders of the Linux host's walk, and their record: the tags of
// host.h (host_begin ... host_end), each folder's descriptor from its open
// to its close, which folders to open ahead and how many at a time, what
// to give back when the process runs short, and whether requests go to the
// ring, one at a time, or both with opens ahead everywhere (host_queue).
// This is the policy; the calls are listing-posix.cpp's (open, list), the
// ring's (ring-posix.h) and the status questions' (status-posix.cpp).
// Which file systems answer slowly, fs-posix.h tells.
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
// listed folders held open for the folders inside them (at most `maxheld`,
// the one held longest given back first: a folder inside it is then opened
// by a longer path from the nearest folder still open); and those that
// requests in flight still use, each holding a request. When the process
// runs short, they are given back one by one (folders_give_back); when
// nothing is left to give, the walk is cut short (calls-posix.h).
#include "folders-posix.h"

#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "calls-posix.h"
#include "clock-posix.h"
#include "fs-posix.h"
#include "host.h"
#include "kernel-posix.h"
#include "listing-posix.h"
#include "ring-posix.h"
#include "status-posix.h"

namespace {

constexpr size_t maxheld = 32;
// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

// Where a folder is, from being asked for to being listed.
enum : uint8_t { f_free, f_waiting, f_opening, f_open, f_listing, f_listed };
// A folder the walk asked for, by its tag.
struct folder {
  int fd = -1;  // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;
  uint32_t inside = 0;  // folders inside it asked for and not yet opened
  uint32_t held_prev = no_tag, held_next = no_tag;
  std::string_view name;
  uint64_t dev = 0;  // its device, as far as known
  uint8_t state = f_free;
  bool held = false;    // listed, and held open for the folders inside it
  bool slow = false;    // folders inside it are opened ahead
  bool check = false;   // on another device than its parent: look at its file system
  bool plain = false;   // to be opened with a plain call
  bool search = false;  // opened to be searched, not listed
};

// The walk's folders, by tag, and what waits to be opened or listed.
struct folders {
  std::vector<folder> all;
  uint32_t start = no_tag;
  std::vector<uint32_t> waiting;  // asked for and not opened, the latest on top
  std::deque<uint32_t> opened;    // opened ahead, in the order they came back
  std::vector<open_answer> back;  // scratch: opens come back from the ring
  unsigned cap = window;          // smaller once the ring's opens ran short
  int how = q_auto;               // host_queue's choice
  uint32_t held_head = no_tag, held_tail = no_tag;  // held folders, the one held longest first
  size_t nheld = 0;
  std::string path;  // scratch: the path an open is asked with
};

folders walked;

// Folder t leaves the held folders; its descriptor is the caller's matter.
void unhold(uint32_t t) {
  folder& f = walked.all[t];
  if (!f.held) return;
  (f.held_prev == no_tag ? walked.held_head : walked.all[f.held_prev].held_next) = f.held_next;
  (f.held_next == no_tag ? walked.held_tail : walked.all[f.held_next].held_prev) = f.held_prev;
  f.held_prev = f.held_next = no_tag;
  f.held = false;
  --walked.nheld;
}

// Folder t, listed, is held open for the folders inside it.
void hold(uint32_t t) {
  folder& f = walked.all[t];
  f.held = true;
  f.held_prev = walked.held_tail;
  f.held_next = no_tag;
  (walked.held_tail == no_tag ? walked.held_head : walked.all[walked.held_tail].held_next) = t;
  walked.held_tail = t;
  ++walked.nheld;
}

// Closes folder t's descriptor: the one verb that does.
void close_folder(uint32_t t) {
  folder& f = walked.all[t];
  unhold(t);
  if (f.fd >= 0) ring_close(f.fd);
  f.fd = -1;
}

// Closes folder t once the walk is through with it: listed, and no folder
// inside it waiting to be opened. The start stays open until the walk
// ends: every other folder can be reached from it.
void close_when_through(uint32_t t) {
  const folder& f = walked.all[t];
  if (f.state == f_listed && f.inside == 0 && t != walked.start) close_folder(t);
}

// Folder t has been opened (fd), or could not be (fd < 0): its parent has
// one folder fewer waiting.
void mark_opened(uint32_t t, int fd) {
  folder& f = walked.all[t];
  f.fd = fd < 0 ? -1 : fd;
  f.state = f_open;
  --walked.all[f.parent].inside;
  close_when_through(f.parent);
}

// Folder t is asked for again with a plain call, which knows what to do
// about a folder only to be searched and about calls that fail.
void open_plainly(uint32_t t) {
  walked.all[t].state = f_waiting;
  walked.all[t].plain = true;
  walked.waiting.push_back(t);
}

// Takes the opens that have come back from the ring: ready to be listed,
// or no folder; or, refused for what the folder is not (not to be read,
// interrupted, short of descriptors), asked again with a plain call, and
// fewer opened ahead.
void take_opens() {
  walked.back.clear();
  if (!ring_opened(walked.back)) return;
  for (const open_answer& o : walked.back) {
    if (o.res < 0 && (o.res == -EACCES || failure(-o.res) != fail_entry)) {
      open_plainly(o.tag);
      if (o.res != -EACCES)
        walked.cap = std::max(1u, std::min(walked.cap, ring_opening() + unsigned(walked.opened.size())));
      continue;
    }
    mark_opened(o.tag, o.res);
    walked.opened.push_back(o.tag);
  }
}

// Gives back the folder held longest; false if none is held. The folders
// inside it are then opened by longer paths.
bool give_back_held() {
  if (walked.held_head == no_tag) return false;
  close_folder(walked.held_head);
  return true;
}

// Gives back the folder opened ahead most recently: closed, and asked for
// again later. False if no folder is open ahead.
bool give_back_opened() {
  for (size_t i = walked.opened.size(); i-- > 0;) {
    const uint32_t t = walked.opened[i];
    folder& f = walked.all[t];
    if (f.fd < 0 || t == walked.start) continue;
    walked.opened.erase(walked.opened.begin() + std::ptrdiff_t(i));
    // No request uses a folder not yet listed: closed at once.
    sys_close(f.fd);
    f.fd = -1;
    f.state = f_waiting;
    ++walked.all[f.parent].inside;
    walked.waiting.push_back(t);
    walked.cap = std::max(1u, std::min(walked.cap, unsigned(walked.opened.size())));
    return true;
  }
  return false;
}

// Gives back the start's descriptor, when it is the root and not being
// listed: its folders are then opened by their whole paths.
bool give_back_start() {
  if (walked.start == no_tag) return false;
  folder& s = walked.all[walked.start];
  if (s.fd < 0 || s.state == f_listing) return false;
  close_folder(walked.start);
  return true;
}

// The descriptor that folder t is to be opened relative to, and the path
// from there in `rel`: its parent, or, where the parent's descriptor was
// given back, the nearest folder it lies in that is still open; or none,
// for a folder named by its whole path, and for one below a start at the
// root whose descriptor was given back. The loop ends at the start, whose
// descriptor is given back only when it is the root.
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

// Opens folder t with plain calls, from the nearest folder still open, by
// the rule for failed calls: where descriptors are given back meanwhile,
// the next try starts from a folder still open.
int open_folder(uint32_t t, bool& search) {
  std::string rel;
  return int(asked(c_open, [&] { return long(open_path(open_from(t, rel), rel, search)); }));
}

// Opens `rel` relative to `at`, which is no folder's of the walk (the
// current directory, the root), as open_folder does.
int open_at(int at, const char* rel, bool& search) {
  return int(asked(c_open, [&] { return long(open_path(at, rel, search)); }));
}

// Opens folder t with a plain call. On a local disk whose opens keep the
// walk waiting (a cold cache: fs_note_open), folders are opened ahead from
// then on.
void plain_open(uint32_t t) {
  const uint64_t t0 = now_us();
  bool search = false;
  const int fd = open_folder(t, search);
  const uint64_t t1 = now_us();
  walked.all[t].plain = false;
  walked.all[t].search = search;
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
    walked.waiting.push_back(t);
    return;
  }
  walked.all[t].state = f_opening;
}

// Hands on the opens that the window has room for, through the ring.
void open_ahead() {
  const unsigned before = ring_opening();
  while (!walked.waiting.empty() && opens_ahead(walked.waiting.back()) &&
         ring_opening() + walked.opened.size() < walked.cap && ring_can_open()) {
    const uint32_t t = walked.waiting.back();
    walked.waiting.pop_back();
    issue(t);
    if (walked.all[t].plain) break;
  }
  // Handed on now, so that they are answered while the walk lists.
  if (ring_opening() > before) ring_submit();
}

// Folder t is the walk's to list now.
void hand_over(uint32_t t, uint32_t& tag, bool& ok) {
  tag = t;
  ok = valid(walked.all[t].fd);
  walked.all[t].state = f_listing;
}

// The start's descriptor: the current directory's, or the root's.
int open_start(std::string_view root, std::string& abs) {
  if (!root.empty()) {
    abs = "/";
    bool search = false;
    return open_at(AT_FDCWD, "/", search);
  }
  // The buffer grows until the path fits: memory comes from the allocator,
  // whose failure ends the run, never from getcwd's own.
  abs.assign(256, 0);
  const long r = asked(c_open, [&] {
    int e;
    while ((e = sys_getcwd(abs.data(), abs.size())) == -ERANGE) abs.assign(abs.size() * 2, 0);
    return long(e);
  });
  abs.resize(r == 0 ? strlen(abs.c_str()) : 0);
  return abs.empty() || abs[0] != '/' ? -ENOENT : AT_FDCWD;
}

}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host_end();
  cut_forget();
  fs_setup();
  ring_setup(window);
  fs_begin();
  const int fd = open_start(root, abs);
  if (!valid(fd)) {
    host_end();
    return false;
  }
  if (walked.all.size() <= tag) walked.all.resize(tag + 1);
  folder& f = walked.all[tag];
  f = folder{};
  f.fd = fd;
  f.state = f_open;
  f.dev = identity_at(fd).dev;
  f.slow = fs_remote(fd);
  if (f.slow) ring_more_workers();
  walked.start = tag;
  walked.opened.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, uint64_t dev) {
  if (walked.all.size() <= tag) walked.all.resize(std::max(size_t(tag) + 1, walked.all.size() * 2));
  folder& f = walked.all[tag];
  f = folder{};
  const folder& p = walked.all[parent];
  f.parent = parent;
  f.name = name;
  f.state = f_waiting;
  f.slow = p.slow;
  f.dev = p.dev;
  if (dev != 0 && dev != p.dev) {
    f.dev = dev;
    f.check = true;
  }
  // A folder named by its whole path may lie anywhere.
  if (name[0] == '/') f.check = true;
  ++walked.all[parent].inside;
  walked.waiting.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (walk_cut()) return false;
    // On a share the opens are the walk's chain: what has come back is
    // taken before more are handed on, so that the window stays full
    // (through sshfs 0.95 of the event-loop floor, where taking them only
    // once the walk ran out of folders gave 1.05). Elsewhere that is a call
    // a folder more than needed: answers are taken when the walk needs a
    // folder that is opening, and the closes queued meanwhile go with the
    // next folder's questions.
    const bool chain = !walked.waiting.empty() && folder_slow(walked.all[walked.waiting.back()].parent);
    if (ring_opening() > 0 && (walked.opened.empty() || chain)) ring_reap(false);
    take_opens();
    open_ahead();
    // A ring given up meanwhile handed its opens back.
    take_opens();
    if (!walked.opened.empty()) {
      const uint32_t t = walked.opened.front();
      walked.opened.pop_front();
      hand_over(t, tag, ok);
      return true;
    }
    if (!walked.waiting.empty() && (!opens_ahead(walked.waiting.back()) || ring_opening() == 0)) {
      const uint32_t t = walked.waiting.back();
      walked.waiting.pop_back();
      plain_open(t);
      hand_over(t, tag, ok);
      return true;
    }
    if (ring_opening() == 0) return false;
    ring_stall();
  }
}

bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  if (!valid(walked.all[tag].fd) || walked.all[tag].search) return false;
  // A folder on another device than its parent (a link's target, a mount
  // point) may lie on another kind of file system.
  if (walked.all[tag].check || fs_mountpoint(abs)) {
    folder& f = walked.all[tag];
    if (const hstat st = identity_at(f.fd); st.kind != k_none) f.dev = st.dev;
    f.slow = fs_remote(f.fd);
    if (f.slow) ring_more_workers();
    f.check = false;
  }
  // Each folder is listed once, so its own descriptor can be read to the
  // end; the current directory needs a descriptor of its own.
  const int own = walked.all[tag].fd;
  bool search = false;
  const int fd = own == AT_FDCWD ? open_at(AT_FDCWD, ".", search) : own;
  if (fd < 0) return false;
  const bool ok = !search && list_entries(fd, out);
  if (fd != own) sys_close(fd);
  return ok;
}

void host_done(uint32_t tag) {
  folder& f = walked.all[tag];
  f.state = f_listed;
  if (f.fd >= 0 && f.inside > 0 && tag != walked.start) {
    hold(tag);
    if (walked.nheld > maxheld) give_back_held();
  }
  close_when_through(tag);
}

void host_drop(uint32_t tag) {
  close_folder(tag);
  // The walk is over: what is still queued is handed on.
  if (tag == walked.start) {
    walked.start = no_tag;
    ring_submit();
  }
  walked.all[tag] = folder{};
}

void host_end() {
  ring_end();
  // Whatever is still open: the start's, the folders held, opened ahead or
  // come back from the ring when the walk was cut short.
  take_opens();
  for (folder& f : walked.all) {
    if (f.fd >= 0) sys_close(f.fd);
    f = folder{};
  }
  walked.start = no_tag;
  walked.waiting.clear();
  walked.opened.clear();
  walked.held_head = walked.held_tail = no_tag;
  walked.nheld = 0;
  walked.cap = window;
}

bool host_queue(int h) {
  walked.how = h;
  ring_use(h != q_sync);
  return h != q_sync && ring_possible();
}

int folder_fd(uint32_t tag) { return walked.all[tag].fd; }

bool folder_slow(uint32_t tag) { return walked.all[tag].slow; }

bool folder_paced(uint32_t tag) { return walked.how == q_auto && !walked.all[tag].slow; }

int folder_open_alone(uint32_t tag) {
  bool search = false;
  return open_folder(tag, search);
}

// The closes waiting in the ring take effect first, then the held folders
// go (the one held longest first), the folders that requests in flight
// still use, the folders opened ahead (asked for again later), the ring's
// own (the walk goes on one call at a time), and last the start's.
bool folders_give_back() {
  if (ring_unsent()) {
    ring_submit();
    return true;
  }
  if (give_back_held()) return true;
  if (ring_queries() + ring_opening() > 0) {
    ring_reap(true);
    take_opens();
    return true;
  }
  if (give_back_opened()) return true;
  if (ring_up()) {
    ring_quit();
    take_opens();
    return true;
  }
  return give_back_start();
}
