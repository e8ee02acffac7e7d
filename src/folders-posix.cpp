// The folders of the Linux host's walk (see folders-posix.h), and their
// record: each folder by tag, from being asked for to its close; the
// folders held open for those inside them; the calls that open a folder
// (from the nearest folder still open, by a path of any length) and list
// it (host_list).
//
// Cost per folder: openat, getdents64 until it returns nothing, close.
//
// Descriptors are bounded whatever the tree: a listed folder is held open
// while folders inside it wait to be opened, at most `maxheld` of them,
// the one held longest given back first; a folder inside one given back is
// opened by a longer path from the nearest folder still open. The folders
// opened ahead, and those that requests in flight use, are the queue's and
// the ring's to bound.
#include "folders-posix.h"

#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "calls-posix.h"
#include "fs-posix.h"
#include "host.h"
#include "kernel-posix.h"
#include "listing-posix.h"
#include "ring-posix.h"

namespace {

constexpr size_t maxheld = 32;

// Where a folder is, from being asked for to being listed.
enum : uint8_t { f_free, f_waiting, f_opening, f_open, f_listing, f_listed };
// A folder the walk asked for, by its tag.
struct folder {
  int fd = -1;  // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;
  uint32_t inside = 0;  // folders inside it asked for and not yet opened
  uint32_t held_prev = no_tag, held_next = no_tag;
  std::string_view name;
  uint64_t dev = 0;  // its device: its parent's, unless `sure`
  uint64_t ino = 0;  // where `sure`, its own number
  uint64_t dot = 0;  // the number that its listing's "." is to give, or 0
  uint8_t state = f_free;
  uint8_t via = k_dir;  // its name: no link (k_dir), a link, or either (k_unknown)
  bool held = false;    // listed, and held open for the folders inside it
  bool slow = false;    // on a file system that answers slowly
  bool sure = false;    // `dev` and `ino` are what a status query of it gave
  bool real = false;    // its path crosses no link: the mount table's paths are of its kind
  bool plain = false;   // to be opened with a plain call
  bool search = false;  // opened to be searched, not listed
  bool dino = false;    // its listing's file numbers are the files' own
};

// The walk's folders, by tag.
struct folders {
  std::vector<folder> all;
  uint32_t start = no_tag;
  bool paced = true;  // the walk chooses how names on a local disk are asked about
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

// Closes folder t's descriptor: the one verb that does, but for one
// opened ahead and given back (folder_unopen).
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
// the next try starts from a folder still open. A name that may be a link
// is opened as none first (a link then fails as no folder would): if it
// is one, the folder's path crosses it.
int open_folder(uint32_t t, bool& search) {
  std::string rel;
  folder& f = walked.all[t];
  if (f.via == k_unknown) {
    const int fd = int(asked(c_open, [&] { return long(open_path(open_from(t, rel), rel, search, true)); }));
    if (fd != -ENOTDIR && fd != -ELOOP) {
      f.via = k_dir;
      return fd;
    }
    f.via = k_link;
    f.real = false;
  }
  return int(asked(c_open, [&] { return long(open_path(open_from(t, rel), rel, search)); }));
}

// Opens `rel` relative to `at`, which is no folder's of the walk (the
// current directory, the root), as open_folder does.
int open_at(int at, const char* rel, bool& search) {
  return int(asked(c_open, [&] { return long(open_path(at, rel, search)); }));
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

// Learns what folder `f`, open, lies on: a file system that answers
// slowly starts the ring's workers at a number that suits it.
void learn_fs(folder& f) {
  const fsinfo fs = fs_of(f.fd);
  f.slow = fs.slow;
  f.dino = fs.dino;
  if (f.slow) ring_more_workers();
}

// Whether folder `f`, listed with `d`, may lie on another device than its
// parent's (a mount point, or a name whose device no status query gave):
// then its device is asked. The mount table tells where mounts are: by
// path, where the path crosses no link; else by the devices that mounts
// lie on. A mount made after the table was read shows in the listing
// itself, where the file system's numbers are the files' own: "." of a
// mounted file system's root is its "..", and "." of any other mounted
// folder is not what the parent's listing gave.
bool may_have_moved(const folder& f, std::string_view abs, const dots& d) {
  if (f.sure) return false;
  if (f.dev == 0 || (f.real ? fs_mountpoint(abs) : fs_covers(f.dev))) return true;
  return f.dino && (d.self == 0 || d.self == d.up || (f.dot != 0 && d.self != f.dot));
}

}  // namespace

bool folder_start(std::string_view root, std::string& abs, uint32_t tag, bool paced) {
  walked.paced = paced;
  const int fd = open_start(root, abs);
  if (!valid(fd)) return false;
  if (walked.all.size() <= tag) walked.all.resize(tag + 1);
  folder& f = walked.all[tag];
  f = folder{};
  f.fd = fd;
  f.state = f_open;
  const hstat st = identity_at(fd);
  f.dev = st.dev;
  f.ino = st.ino;
  f.sure = st.kind == k_dir;
  f.real = true;
  learn_fs(f);
  walked.start = tag;
  return true;
}

void folder_asked(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  if (walked.all.size() <= tag) walked.all.resize(std::max(size_t(tag) + 1, walked.all.size() * 2));
  folder& f = walked.all[tag];
  f = folder{};
  const folder& p = walked.all[parent];
  f.parent = parent;
  f.name = name;
  f.state = f_waiting;
  f.slow = p.slow;
  f.dino = p.dino;
  f.via = d.kind;
  if (name[0] == '/') {
    // Named by its whole path, a prefix of its parent's: it may lie on
    // any device.
    f.real = p.real;
  } else {
    f.real = p.real && d.kind != k_link;
    f.dev = d.dev != 0 ? d.dev : p.dev;
    f.ino = d.ino;
    f.dot = d.ino;
    f.sure = d.dev != 0;
  }
  ++walked.all[parent].inside;
}

uint32_t folder_parent(uint32_t t) { return walked.all[t].parent; }

bool folder_plain(uint32_t t) { return walked.all[t].plain; }

void folder_open(uint32_t t) {
  bool search = false;
  const int fd = open_folder(t, search);
  walked.all[t].plain = false;
  walked.all[t].search = search;
  mark_opened(t, fd);
}

bool folder_issue(uint32_t t) {
  const int at = open_from(t, walked.path);
  // A path too long for one call is taken in steps, with plain calls; and
  // a name that may be a link is told from one there.
  if (walked.path.size() >= PATH_MAX / 2 || walked.all[t].via == k_unknown ||
      !ring_open(t, at, walked.path, dirflags)) {
    walked.all[t].plain = true;
    return false;
  }
  walked.all[t].state = f_opening;
  return true;
}

bool folder_came_back(uint32_t t, int res) {
  if (res < 0 && (res == -EACCES || failure(-res) != fail_entry)) {
    walked.all[t].state = f_waiting;
    walked.all[t].plain = true;
    return false;
  }
  mark_opened(t, res);
  return true;
}

bool folder_unopen(uint32_t t) {
  folder& f = walked.all[t];
  if (f.fd < 0 || t == walked.start) return false;
  // No request uses a folder not yet listed: closed at once.
  sys_close(f.fd);
  f.fd = -1;
  f.state = f_waiting;
  ++walked.all[f.parent].inside;
  return true;
}

bool folder_take(uint32_t t) {
  walked.all[t].state = f_listing;
  return valid(walked.all[t].fd);
}

void folder_listed(uint32_t t) {
  folder& f = walked.all[t];
  f.state = f_listed;
  if (f.fd >= 0 && f.inside > 0 && t != walked.start) {
    hold(t);
    if (walked.nheld > maxheld) folder_give_back_held();
  }
  close_when_through(t);
}

void folder_forget(uint32_t t) {
  close_folder(t);
  if (t == walked.start) walked.start = no_tag;
  walked.all[t] = folder{};
}

bool folder_give_back_held() {
  if (walked.held_head == no_tag) return false;
  close_folder(walked.held_head);
  return true;
}

// The start is given back when it is the root and not being listed: its
// folders are then opened by their whole paths.
bool folder_give_back_start() {
  if (walked.start == no_tag) return false;
  const folder& s = walked.all[walked.start];
  if (s.fd < 0 || s.state == f_listing) return false;
  close_folder(walked.start);
  return true;
}

void folders_end() {
  for (folder& f : walked.all) {
    if (f.fd >= 0) sys_close(f.fd);
    f = folder{};
  }
  walked.start = no_tag;
  walked.held_head = walked.held_tail = no_tag;
  walked.nheld = 0;
}

// A folder's identity comes from a status query where one was made (its
// name's, or its own here), else from its own listing's ".": on a file
// system whose listings give the files' own numbers, on the device it is
// known to lie on. The device is its parent's unless it may have moved
// (may_have_moved), and then it is asked, with its file system where the
// device is another.
bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  out.self = hstat{};
  if (!valid(walked.all[tag].fd) || walked.all[tag].search) return false;
  // Each folder is listed once, so its own descriptor can be read to the
  // end; the current directory needs a descriptor of its own.
  const int own = walked.all[tag].fd;
  bool search = false;
  const int fd = own == AT_FDCWD ? open_at(AT_FDCWD, ".", search) : own;
  if (fd < 0) return false;
  dots d;
  const bool ok = !search && list_entries(fd, out, d);
  if (fd != own) sys_close(fd);
  if (!ok) return false;
  folder& f = walked.all[tag];
  const uint64_t was = f.parent == no_tag ? f.dev : walked.all[f.parent].dev;
  if (may_have_moved(f, abs, d)) {
    const hstat st = identity_at(f.fd);
    if (st.kind != k_dir) {
      // Where it lies is not known: nor is it for the folders inside it.
      f.dev = 0;
      return true;
    }
    f.dev = st.dev;
    f.ino = st.ino;
    f.sure = true;
  }
  if (f.sure && f.dev != was) learn_fs(f);
  if (f.sure)
    out.self = {0, 0, k_dir, f.dev, f.ino};
  else if (f.dino && d.self != 0)
    out.self = {0, 0, k_dir, f.dev, d.self};
  return true;
}

int folder_fd(uint32_t tag) { return walked.all[tag].fd; }

bool folder_slow(uint32_t tag) { return walked.all[tag].slow; }

bool folder_paced(uint32_t tag) { return walked.paced && !walked.all[tag].slow; }

int folder_open_alone(uint32_t tag) {
  bool search = false;
  return open_folder(tag, search);
}
