// The folders of the Linux host's walk (see folders-posix.h). Per folder:
// openat (from the nearest folder open, by a path of any length),
// getdents64 to the end, a close, and a statx of its own descriptor for
// its identity, the one thing that says what a folder is.
#include "folders-posix.h"

#include <dirent.h>
#include <linux/limits.h>
#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel-posix.h"

namespace {
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// Descriptors the cache holds at most, and those it leaves to the process
// beyond them (the standard streams, the ring's, one for a listing of the
// current directory or a long path's steps).
constexpr unsigned most = 256, spare = 5;

// Where a folder's opens stand: never tried, opened (its kind of name and
// whether it may be read are known), or it could not be opened.
enum : uint8_t { s_new, s_open, s_failed };

struct folder {
  int fd = -1;                              // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;                 // the folder it was asked for in
  uint32_t pins = 0;                        // plain calls and listings using its descriptor
  uint32_t newer = no_tag, older = no_tag;  // its neighbours in the cache, while it has a descriptor
  std::string_view name;                    // the walk's; a whole path where it begins with "/"
  uint64_t dev = 0, ino = 0;  // its identity where `known`; else `dev` is where its name's status put it, or 0
  uint8_t via = k_dir;        // its name: no link (k_dir), a link, or either (k_unknown)
  uint8_t state = s_new;
  bool slow = false;    // on a file system that answers slowly
  bool learnt = false;  // `slow` is known: else it lies where its parent does
  bool known = false;   // `dev` and `ino` are what a status query of its own descriptor gave
  bool search = false;  // it may be searched but not read
  bool plain = false;   // to be opened with a plain call
  bool linked = false;  // its path crosses a link
};

struct folders {
  std::vector<folder> of;  // by the walk's tag
  uint32_t start = no_tag;
  // The folders with a descriptor of their own, the one used last first.
  uint32_t newest = no_tag, oldest = no_tag;
  unsigned open = 0;     // folders with a descriptor of their own
  unsigned opening = 0;  // opens sent and not yet come back
  unsigned cap = most;   // descriptors the cache may hold, opens and closes in the ring included
  std::string path;      // scratch: the path an open is made with
};

folders walked;

// File systems that answer over a network or through a process of their
// own: NFS, SMB, SMB2, CIFS, FUSE, 9P, Ceph, Coda, NCP, AFS, kAFS, OCFS2,
// GFS2, Lustre, OrangeFS, GPFS.
constexpr uint64_t remote[] = {NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, 0xFE534D42,       0xFF534D42,
                               FUSE_SUPER_MAGIC, V9FS_MAGIC,      CEPH_SUPER_MAGIC, CODA_SUPER_MAGIC,
                               NCP_SUPER_MAGIC,  AFS_SUPER_MAGIC, 0x6B414653,       OCFS2_SUPER_MAGIC,
                               0x01161970,       0x0BD00BD0,      0x20030528,       0x47504653};

// Each device met, and whether it answers slowly: statfs is asked once per
// device, of a folder on it (`fd`). One that cannot say counts as local,
// which costs speed, never a file.
std::unordered_map<uint64_t, bool> devices;
bool slow_device(uint64_t dev, int fd) {
  if (const auto it = devices.find(dev); it != devices.end()) return it->second;
  struct statfs s;
  const bool slow = sys_fstatfs(fd, &s) == 0 &&
                    std::find(std::begin(remote), std::end(remote), uint64_t(uint32_t(s.f_type))) != std::end(remote);
  return devices[dev] = slow;
}

folder& rec(uint32_t t) { return walked.of[t]; }

// Makes `call` (a result >= 0, or -errno) by the rule (see make). With
// `wait`, a limit with nothing left to give back is returned for the
// caller to wait for requests in flight, rather than cutting the walk
// short. What `call` uses must be pinned.
template <class F>
long by_rule(const char* what, F call, bool wait = false, int again = 0) {
  for (;;) {
    const long r = call();
    if (r >= 0) return r;
    const int err = int(-r);
    const uint8_t f = failure(err);
    if (f == fail_entry) return r;
    if (f == fail_again && ++again <= tries_again) continue;
    if (!walk_cut() && give_back(err)) continue;
    if (!wait) cut_short(err, what);
    return r;
  }
}

// The descriptors the walk holds, those the ring is opening or closing too.
unsigned in_hand() { return walked.open + walked.opening + ioq_out(op_close); }

void unlink_lru(uint32_t t) {
  folder& f = rec(t);
  (f.newer == no_tag ? walked.newest : rec(f.newer).older) = f.older;
  (f.older == no_tag ? walked.oldest : rec(f.older).newer) = f.newer;
  f.newer = f.older = no_tag;
}

void link_lru(uint32_t t) {
  folder& f = rec(t);
  f.older = walked.newest;
  f.newer = no_tag;
  (walked.newest == no_tag ? walked.oldest : rec(walked.newest).newer) = t;
  walked.newest = t;
}

// Folder t's descriptor `fd`, new: the newest in the cache.
void cached(uint32_t t, int fd) {
  if (!rec(t).learnt && rec(t).parent != no_tag) rec(t).slow = rec(rec(t).parent).slow;
  rec(t).fd = fd;
  ++walked.open;
  link_lru(t);
}

// Takes folder t's descriptor out of the cache, to be closed.
int uncached(uint32_t t) {
  unlink_lru(t);
  --walked.open;
  return std::exchange(rec(t).fd, -1);
}

// The folder used least recently that nothing uses, or no_tag.
uint32_t idle() {
  uint32_t t = walked.oldest;
  while (t != no_tag && (rec(t).pins > 0 || ioq_uses(rec(t).fd))) t = rec(t).newer;
  return t;
}

// Closes folder t's descriptor now, to be opened again when it is used.
void give_up_fd(uint32_t t) { sys_close(uncached(t)); }

// Makes room for one descriptor more, as far as what nothing pins allows.
void make_room() {
  for (uint32_t t; in_hand() >= walked.cap && (t = idle()) != no_tag;) give_up_fd(t);
}

// Where folder t lies: its file system's traits, learnt once its device is
// known and it has a descriptor to ask statfs with; till then its parent's.
void learn(uint32_t t) {
  folder& f = rec(t);
  if (f.dev == 0 || f.learnt || !(valid(f.fd) || devices.count(f.dev) > 0)) return;
  f.slow = slow_device(f.dev, f.fd);
  f.learnt = true;
  if (f.slow) ioq_prompt();
}

// The descriptor that folder t is opened relative to, of its nearest open
// folder `from`, and the path from there in `rel`; or AT_FDCWD (`from`
// no_tag) for a whole path, and below a root start given back. A link is
// followed from a folder whose path crosses none, so that the system counts
// every link of the path as it would for the path whole (40 at most).
int open_from(uint32_t t, std::string& rel, uint32_t& from) {
  rel = rec(t).name;
  const bool link = rec(t).via != k_dir;
  for (from = t; rel[0] != '/';) {
    from = rec(from).parent;
    if (valid(rec(from).fd) && !(link && rec(from).linked)) return rec(from).fd;
    rel.insert(0, "/");
    if (from == walked.start) break;
    rel.insert(0, rec(from).name);
  }
  from = no_tag;
  return AT_FDCWD;
}

// Opens `rel` relative to `at` with one call; one that may be searched but
// not read, for searching alone (`search`): it leads to names spelled out.
int open_once(int at, const char* rel, bool& search, int nofollow) {
  int fd = sys_openat(at, rel, dirflags | nofollow);
  search = fd == -EACCES;
  if (search) fd = sys_openat(at, rel, O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow);
  return fd;
}

// Opens folder `rel` relative to `at`, in steps where it is too long for
// one call: a descriptor, or -errno. With `nofollow`, a link as the last
// name fails as no folder does.
int open_path(int at, const std::string& rel, bool& search, bool nofollow) {
  const int last = nofollow ? O_NOFOLLOW : 0;
  if (rel.size() < PATH_MAX / 2) return open_once(at, rel.c_str(), search, last);
  int cur = at;
  for (size_t i = 0; i < rel.size();) {
    size_t j = std::min(rel.size(), i + PATH_MAX / 2);
    if (j < rel.size()) {
      const size_t k = rel.rfind('/', j);
      j = k == std::string::npos || k <= i ? rel.find('/', i) : k;
      if (j == std::string::npos) j = rel.size();
    }
    const int fd = open_once(cur, rel.substr(i, j - i).c_str(), search, j == rel.size() ? last : 0);
    if (cur != at) sys_close(cur);
    if (fd < 0) return fd;
    cur = fd;
    i = j + 1;
  }
  return cur;
}

// Opens folder t with plain calls, by the rule (`wait`: see by_rule): 0 or
// -errno. A name that the listing says is a folder is opened without
// following a link, so that one swapped in since is not crossed unseen; a
// name that may be a link is opened as none first, and if it is one, the
// folder's path crosses it.
int open_folder(uint32_t t, bool wait) {
  make_room();
  std::string rel;
  uint32_t from;
  const int at = open_from(t, rel, from);
  if (from != no_tag) ++rec(from).pins;
  bool search = false;
  const bool probe = rec(t).via == k_unknown;
  const bool nofollow = probe || (rec(t).via == k_dir && rel[0] != '/');
  long fd = by_rule(
      c_open, [&] { return long(open_path(at, rel, search, nofollow)); }, wait);
  if (probe && (fd == -ENOTDIR || fd == -ELOOP)) {
    rec(t).via = k_link;
    rec(t).linked = true;
    fd = by_rule(
        c_open, [&] { return long(open_path(at, rel, search, false)); }, wait);
  } else if (probe && fd >= 0) {
    rec(t).via = k_dir;
  }
  if (from != no_tag) --rec(from).pins;
  folder& f = rec(t);
  if (fd >= 0) {
    cached(t, int(fd));
    f.search = search;
    f.state = s_open;
    learn(t);
  } else if (failure(int(-fd)) == fail_entry || !wait) {
    f.state = s_failed;
  }
  return fd < 0 ? int(fd) : 0;
}

// Reads folder `fd`'s listing to its end into `out`, with the kinds it
// gives: false if it cannot be listed whole (`out` then empty).
bool list_entries(int fd, hlist& out) {
  // The listing is read straight into out.names, which keeps its size from
  // folder to folder; entries point at the names where they lie: no copy.
  constexpr size_t chunk = 1 << 16;
  for (size_t used = 0;;) {
    if (used > UINT32_MAX - chunk) {
      // More names than an entry can point at: no listing to pass over.
      cut_short(EOVERFLOW, c_list);
      break;
    }
    if (out.names.size() < used + chunk) out.names.resize(used + chunk);
    char* b = out.names.data() + used;  // 8-aligned: record lengths are
    const long n = by_rule(c_list, [&] { return sys_getdents(fd, b, chunk); });
    if (n == 0) return true;
    if (n < 0) break;
    for (long i = 0; i < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(b + i);
      i += e->d_reclen;
      const char* nm = e->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      const unsigned char t = e->d_type;
      const uint8_t k = t == DT_REG       ? k_file
                        : t == DT_DIR     ? k_dir
                        : t == DT_LNK     ? k_link
                        : t == DT_UNKNOWN ? k_unknown
                                          : k_other;
      out.ents.push_back({0, 0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k, false});
    }
    used += size_t(n);
  }
  out.ents.clear();
  return false;
}
}  // namespace

// An open that came back and was not yet received holds a descriptor as
// well: its folder is opened again later. What a close in flight frees
// comes once it has come back: it is handed on and waited for.
bool give_back(int err) {
  if (err == EMFILE || err == ENFILE) walked.cap = std::max(1u, in_hand());
  if (const uint32_t t = idle(); t != no_tag) {
    give_up_fd(t);
    return true;
  }
  if (ioq_undo_open()) return true;
  if (const unsigned closing = ioq_out(op_close); closing > 0) {
    ioq_flush();
    while (ioq_out(op_close) >= closing) ioq_reap(true);
    return true;
  }
  return ioq_quit();
}

void make(req& r, const char* what, int again) {
  by_rule(
      what,
      [&] {
        ioq_make(r);
        return long(r.res);
      },
      false, again);
}

void folders_begin() {
  folders_end();
  const uint64_t n = sys_nofile();
  walked.cap = n == 0 ? most : unsigned(std::clamp<uint64_t>(n > spare ? n - spare : 1, 1, most));
}

void folders_end() {
  for (const folder& f : walked.of)
    if (f.fd >= 0) sys_close(f.fd);
  walked = folders{};
  devices.clear();
}

// The current directory's path goes to a buffer that grows until it fits,
// whatever its length.
bool folder_start(std::string_view root, std::string& abs, uint32_t t) {
  if (walked.of.size() <= t) walked.of.resize(t + 1);
  rec(t) = folder{};
  walked.start = t;
  if (root.empty()) {
    for (size_t n = PATH_MAX;; n *= 2) {
      abs.assign(n, 0);
      const long r = by_rule(c_open, [&] {
        const int e = sys_getcwd(abs.data(), abs.size());
        return long(e == -ERANGE ? 1 : e);
      });
      if (r < 0) return false;
      if (r == 0) break;
    }
    abs.resize(strlen(abs.c_str()));
    if (abs.empty() || abs[0] != '/') return false;
    rec(t).fd = AT_FDCWD;
    rec(t).state = s_open;
  } else {
    abs = "/";
    rec(t).name = "/";
    if (open_folder(t, false) < 0) return false;
  }
  uint64_t dev, ino;
  folder_id(t, dev, ino, true);
  return true;
}

void folder_add(uint32_t t, uint32_t parent, std::string_view name, const hdir& d) {
  if (walked.of.size() <= t) walked.of.resize(std::max(size_t(t) + 1, walked.of.size() * 2));
  folder& f = rec(t) = folder{};
  f.parent = parent;
  f.name = name;
  f.via = d.kind;
  f.linked = rec(parent).linked || d.kind == k_link || name[0] == '/';
  // Where its name's status put it, its traits are that device's.
  f.dev = name[0] == '/' ? 0 : d.dev;
  learn(t);
}

void folder_drop(uint32_t t) {
  if (rec(t).fd >= 0) ioq_push({.op = op_close, .at = uncached(t), .st = {}});
  rec(t) = folder{};
  if (walked.start == t) walked.start = no_tag;
}

int folder_open(uint32_t t) {
  if (valid(rec(t).fd) || rec(t).state == s_failed) return 0;
  const int r = open_folder(t, true);
  if (r == 0 || rec(t).state == s_failed) {
    rec(t).plain = false;
    return 0;
  }
  return r;
}

// A path too long for one call is taken in steps, with plain calls; and a
// name that may be a link is told from one there.
bool folder_issue(uint32_t t) {
  folder& f = rec(t);
  uint32_t from;
  const int at = open_from(t, walked.path, from);
  if (walked.path.size() >= PATH_MAX / 2 || f.via == k_unknown || in_hand() + 1 >= walked.cap) {
    f.plain = true;
    return false;
  }
  const int nofollow = f.via == k_dir && walked.path[0] != '/' ? O_NOFOLLOW : 0;
  ++walked.opening;
  ioq_push({.op = op_open,
            .at = at,
            .flags = dirflags | nofollow,
            .owner = from,
            .q = t,
            .name = walked.path.c_str(),
            .st = {}});
  return true;
}

// Refused for want of descriptors, the cache holds no more than it holds;
// refused for reading, the folder is opened for searching with a plain call.
bool folder_receive(uint32_t t, const req& r) {
  --walked.opening;
  folder& f = rec(t);
  if (r.res < 0 && (r.res == -EACCES || failure(-r.res) != fail_entry)) {
    if (r.res == -EMFILE || r.res == -ENFILE) walked.cap = std::max(1u, in_hand());
    f.plain = true;
    return false;
  }
  if (r.res >= 0) {
    cached(t, r.res);
    f.state = s_open;
    learn(t);
  } else {
    f.state = s_failed;
  }
  return true;
}

unsigned folders_opening() { return walked.opening; }

bool folder_ok(uint32_t t) { return rec(t).state == s_open; }

// A folder whose device is not yet known lies where its parent does, as
// far as is known when it is opened (its parent's identity may have come
// since it was asked for: a mount point reached by name).
bool folder_slow(uint32_t t) {
  const folder& f = rec(t);
  return f.learnt || f.parent == no_tag ? f.slow : rec(f.parent).slow;
}

bool folder_plain(uint32_t t) { return rec(t).plain; }

int folder_use(uint32_t t, bool pin) {
  folder& f = rec(t);
  if (!valid(f.fd)) return -1;
  if (f.fd >= 0 && walked.newest != t) {
    unlink_lru(t);
    link_lru(t);
  }
  f.pins += pin;
  return f.fd;
}

void folder_unuse(uint32_t t) { --rec(t).pins; }

// Each folder is listed once, from its own descriptor; the current
// directory needs one of its own.
bool folder_list(uint32_t t, hlist& out) {
  out.ents.clear();
  out.self = hstat{};
  if (rec(t).search) return false;
  const int fd = folder_use(t);
  if (!valid(fd)) return false;
  int lfd = fd;
  bool search = false;
  if (fd == AT_FDCWD) lfd = int(by_rule(c_open, [&] { return long(open_once(AT_FDCWD, ".", search, 0)); }));
  const bool ok = lfd >= 0 && !search && !rec(t).search && list_entries(lfd, out);
  if (lfd >= 0 && lfd != fd) sys_close(lfd);
  folder_unuse(t);
  if (ok && rec(t).known) out.self = {0, 0, k_dir, rec(t).dev, rec(t).ino};
  return ok;
}

void folder_note(uint32_t t, const hstat& st) {
  folder& f = rec(t);
  if (st.kind != k_dir || f.known) return;
  f.known = true;
  f.dev = st.dev;
  f.ino = st.ino;
  f.learnt = false;
  learn(t);
}

bool folder_id(uint32_t t, uint64_t& dev, uint64_t& ino, bool ask) {
  if (!rec(t).known && ask) {
    if (const int at = folder_use(t); valid(at)) {
      req r{.want = w_self, .at = at, .owner = t, .st = {}};
      make(r, c_stat);
      folder_note(t, r.st);
      folder_unuse(t);
    }
  }
  dev = rec(t).dev;
  ino = rec(t).ino;
  return rec(t).known;
}

// A path too long for one call is opened in steps, and its descriptor
// asked.
bool path_id(std::string_view abs, uint64_t& dev, uint64_t& ino) {
  const std::string p(abs);
  req r{.at = AT_FDCWD, .name = p.c_str(), .st = {}};
  if (p.size() < PATH_MAX) {
    make(r, c_stat);
  } else {
    bool search = false;
    const long fd = by_rule(c_open, [&] { return long(open_path(AT_FDCWD, p, search, false)); });
    if (fd < 0) return false;
    r.at = int(fd);
    r.want = w_self;
    r.name = "";
    make(r, c_stat);
    sys_close(int(fd));
  }
  dev = r.st.dev;
  ino = r.st.ino;
  return r.st.kind == k_dir;
}
