// The folders of the Linux host's walk (see folders-posix.h): their record,
// the calls that open a folder (from the nearest folder open, by a path of
// any length) and list it, and the rule for its identity. Per folder:
// openat, getdents64 to the end, a close. A listed folder is held open
// while folders inside it wait, at most `maxheld` of them, the one held
// longest given back first (those inside are then opened by longer paths).
#include "folders-posix.h"

#include <dirent.h>
#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "calls-posix.h"
#include "fs-posix.h"
#include "ioq-posix.h"
#include "kernel-posix.h"

namespace {
constexpr size_t maxheld = 32;
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Where a folder is: being listed, or listed.
enum : uint8_t { f_before, f_listing, f_listed };

struct folder {
  int fd = -1;               // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;  // its parent's record
  uint32_t inside = 0;       // folders inside it asked for and not yet opened
  uint32_t pins = 0;         // requests in flight that use its descriptor
  std::string_view name;
  uint64_t dev = 0;  // its device: its parent's, unless `sure`
  uint64_t ino = 0;  // where `sure`, its own number
  uint64_t dot = 0;  // the number that its listing's "." is to give, or 0
  uint8_t state = f_before;
  uint8_t via = k_dir;   // its name: no link (k_dir), a link, or either (k_unknown)
  bool slow = false;     // on a file system that answers slowly
  bool sure = false;     // `dev` and `ino` are what a status query of it gave
  bool real = false;     // its path crosses no link, as the mount table's do
  bool plain = false;    // to be opened with a plain call
  bool search = false;   // opened to be searched, not listed
  bool dino = false;     // its listing's file numbers are the files' own
  bool settled = false;  // where it lies is known or asked: listed, or a folder inside it asked for
  bool dropped = false;  // forgotten by the walk: the record goes once no request uses it
};

// The folders by record, which outlives the walk's tag while requests use
// its descriptor.
struct folders {
  std::vector<folder> all;
  std::vector<uint32_t> free;  // records not in use
  std::vector<uint32_t> of;    // by the walk's tag: its record
  std::vector<uint32_t> held;  // listed, held open for those inside: the one held longest first
  uint32_t start = no_tag;
  std::string path;  // scratch: the path an open is made with
};

folders walked;

folder& of(uint32_t tag) { return walked.all[walked.of[tag]]; }

// A new record for the walk's folder `tag`.
folder& record(uint32_t tag) {
  if (walked.of.size() <= tag) walked.of.resize(std::max(size_t(tag) + 1, walked.of.size() * 2), no_tag);
  if (walked.free.empty()) {
    walked.free.push_back(uint32_t(walked.all.size()));
    walked.all.emplace_back();
  }
  walked.of[tag] = walked.free.back();
  walked.free.pop_back();
  return walked.all[walked.of[tag]] = folder{};
}

// Closes record r's descriptor, which no request uses.
void close_folder(uint32_t r) {
  std::erase(walked.held, r);
  if (walked.all[r].fd >= 0) ioq_close(walked.all[r].fd);
  walked.all[r].fd = -1;
}

// Closes record r once nothing refers to it (listed, no folder inside it
// waiting, no request), and lets it go once forgotten by the walk too. The
// start stays open: every folder can be reached from it.
void close_when_through(uint32_t r) {
  folder& f = walked.all[r];
  if (f.pins > 0) return;
  if (f.state == f_listed && f.inside == 0 && r != walked.start) close_folder(r);
  if (!f.dropped) return;
  close_folder(r);
  if (r == walked.start) walked.start = no_tag;
  f = folder{};
  walked.free.push_back(r);
}

// Record r has been opened as `fd`, or could not be (fd < 0): its parent
// has one folder fewer waiting.
void opened_as(uint32_t r, int fd) {
  folder& f = walked.all[r];
  f.fd = fd < 0 ? -1 : fd;
  --walked.all[f.parent].inside;
  close_when_through(f.parent);
}

// The descriptor that record r is opened relative to, of its nearest open
// folder `from`, and the path from there in `rel`; or AT_FDCWD (`from`
// no_tag) for a whole path, and below a root start given back.
int open_from(uint32_t r, std::string& rel, uint32_t& from) {
  rel = walked.all[r].name;
  for (from = r; rel[0] != '/';) {
    from = walked.all[from].parent;
    if (valid(walked.all[from].fd)) return walked.all[from].fd;
    rel.insert(0, "/");
    if (from == walked.start) break;
    rel.insert(0, walked.all[from].name);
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

// Opens record r with plain calls, by the rule for failed calls (`wait`:
// see by_rule). A name that may be a link is opened as none first: if it is
// one, the folder's path crosses it.
int open_folder(uint32_t r, bool& search, bool wait) {
  std::string rel;
  uint32_t from;
  folder& f = walked.all[r];
  const bool probe = f.via == k_unknown;
  int fd = int(by_rule(
      c_open, [&] { return long(open_path(open_from(r, rel, from), rel, search, probe)); }, wait));
  if (probe && fd >= 0) f.via = k_dir;
  if (!probe || (fd != -ENOTDIR && fd != -ELOOP)) return fd;
  f.via = k_link;
  f.real = false;
  return int(by_rule(
      c_open, [&] { return long(open_path(open_from(r, rel, from), rel, search, false)); }, wait));
}

// The start's descriptor: the root's, or the current directory's, whose
// path (at most PATH_MAX) goes to a buffer of the allocator's.
int open_start(std::string_view root, std::string& abs) {
  bool search = false;
  abs = "/";
  if (!root.empty()) return int(by_rule(c_open, [&] { return long(open_once(AT_FDCWD, "/", search, 0)); }));
  abs.assign(PATH_MAX, 0);
  const long n = by_rule(c_open, [&] { return long(sys_getcwd(abs.data(), abs.size())); });
  abs.resize(n == 0 ? strlen(abs.c_str()) : 0);
  return abs.empty() || abs[0] != '/' ? -ENOENT : AT_FDCWD;
}

// Learns what folder `f`, open, lies on.
void learn_fs(folder& f) {
  const fsinfo fs = fs_of(f.fd);
  f.dino = fs.dino;
  if ((f.slow = fs.slow)) ioq_prompt();
}

// Settles where record r lies: with `ask`, by a status query of its own
// (where it is not open, or that fails, it and the folders inside it lie
// nowhere known); on another device than its parent, that file system is
// learnt.
void settle(uint32_t r, bool ask) {
  folder& f = walked.all[r];
  const uint64_t was = f.parent == no_tag ? f.dev : walked.all[f.parent].dev;
  if (ask) {
    const hstat st = valid(f.fd) ? status_at(f.fd, "", w_self) : hstat{};
    f.sure = st.kind == k_dir;
    f.dev = f.sure ? st.dev : 0;
    f.ino = st.ino;
  }
  if (f.sure && f.dev != was) learn_fs(f);
  f.settled = true;
}

// The numbers a listing gives for the folder itself ("." and ".."), or 0.
struct dots {
  uint64_t self = 0, up = 0;
};

// Reads folder `fd`'s listing to its end into `out` ("." and ".." into
// `d`), with the kinds and a folder's number it gives, by the rule for
// failed calls. False if it cannot be listed whole: `out` is then empty.
bool list_entries(int fd, hlist& out, dots& d) {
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
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) {
        (nm[1] == 0 ? d.self : d.up) = e->d_ino;
        continue;
      }
      const unsigned char t = e->d_type;
      const uint8_t k = t == DT_REG       ? k_file
                        : t == DT_DIR     ? k_dir
                        : t == DT_LNK     ? k_link
                        : t == DT_UNKNOWN ? k_unknown
                                          : k_other;
      out.ents.push_back(
          {0, k == k_dir ? e->d_ino : 0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k, false});
    }
    used += size_t(n);
  }
  out.ents.clear();
  return false;
}

// Whether folder `f`, listed with `d`, may be a mount point, or its device
// is not known: by the mount table, by path where it crosses no link, else
// by device; and where numbers are the files' own, for a mount made since,
// by its "." being its ".." (a root) or not what its parent's listing gave.
bool may_have_moved(const folder& f, std::string_view abs, const dots& d) {
  if (f.sure) return false;
  if (f.dev == 0 || (f.real ? fs_mountpoint(abs) : fs_covers(f.dev))) return true;
  return f.dino && (d.self == 0 || d.self == d.up || (f.dot != 0 && d.self != f.dot));
}
}  // namespace

int folder_fd(uint32_t tag) { return of(tag).fd; }
bool folder_slow(uint32_t tag) { return of(tag).slow; }
bool folder_plain(uint32_t tag) { return of(tag).plain; }

uint32_t folder_of(uint32_t tag, int& fd, bool& slow) {
  const uint32_t r = walked.of[tag];
  fd = walked.all[r].fd;
  slow = walked.all[r].slow;
  return r;
}

void folder_pin(uint32_t r) { ++walked.all[r].pins; }
void folder_unpin(uint32_t r) {
  if (--walked.all[r].pins == 0) close_when_through(r);
}

bool folder_start(std::string_view root, std::string& abs, uint32_t tag) {
  const int fd = open_start(root, abs);
  if (!valid(fd)) return false;
  folder& f = record(tag);
  f.fd = fd;
  f.real = true;
  walked.start = walked.of[tag];
  settle(walked.start, true);
  return true;
}

// A folder that was searched, not listed (one the pattern spells out),
// is asked where it lies: it may be a mount point that no listing showed.
void folder_add(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  const uint32_t p = walked.of[parent];
  if (!walked.all[p].settled) settle(p, !walked.all[p].sure);
  folder& f = record(tag);
  const folder& up = walked.all[p];
  f.parent = p;
  f.name = name;
  f.slow = up.slow;
  f.dino = up.dino;
  f.via = d.kind;
  // One named by its whole path, a prefix of its parent's, may lie on any
  // device.
  f.real = up.real && d.kind != k_link;
  if (name[0] != '/') {
    f.dev = d.dev != 0 ? d.dev : up.dev;
    f.ino = f.dot = d.ino;
    f.sure = d.dev != 0;
  }
  ++walked.all[p].inside;
}

int folder_open(uint32_t tag) {
  bool search = false;
  const uint32_t r = walked.of[tag];
  const int fd = open_folder(r, search, true);
  if (fd < 0 && failure(-fd) != fail_entry && !walk_cut()) return fd;
  walked.all[r].plain = false;
  walked.all[r].search = search;
  opened_as(r, fd);
  return 0;
}

// A path too long for one call is taken in steps, with plain calls; and a
// name that may be a link is told from one there.
bool folder_issue(uint32_t tag) {
  folder& f = of(tag);
  uint32_t from;
  const int at = open_from(walked.of[tag], walked.path, from);
  if (walked.path.size() >= PATH_MAX / 2 || f.via == k_unknown || !ioq_open(at, from, tag, walked.path, dirflags)) {
    f.plain = true;
    return false;
  }
  if (from != no_tag) folder_pin(from);
  return true;
}

bool folder_opened(uint32_t tag, int res) {
  folder& f = of(tag);
  if (res < 0 && (res == -EACCES || failure(-res) != fail_entry)) {
    f.plain = true;
    return false;
  }
  opened_as(walked.of[tag], res);
  return true;
}

// No request uses a folder not yet listed: it is closed at once.
bool folder_unopen(uint32_t tag) {
  folder& f = of(tag);
  if (f.fd < 0 || walked.of[tag] == walked.start) return false;
  sys_close(f.fd);
  f.fd = -1;
  ++walked.all[f.parent].inside;
  return true;
}

bool folder_listing(uint32_t tag) {
  of(tag).state = f_listing;
  return valid(of(tag).fd);
}

void folder_listed(uint32_t tag) {
  const uint32_t r = walked.of[tag];
  folder& f = walked.all[r];
  f.state = f_listed;
  if (f.fd >= 0 && f.inside > 0 && r != walked.start) {
    walked.held.push_back(r);
    if (walked.held.size() > maxheld) folders_shed(false);
  }
  close_when_through(r);
}

bool folder_drop(uint32_t tag) {
  const uint32_t r = walked.of[tag];
  const bool start = r == walked.start;
  walked.all[r].dropped = true;
  walked.of[tag] = no_tag;
  close_when_through(r);
  return start;
}

// The start is given back when it is the root and not being listed: its
// folders are then opened by their whole paths.
bool folders_shed(bool start) {
  for (const uint32_t r : walked.held)
    if (walked.all[r].pins == 0) {
      close_folder(r);
      return true;
    }
  if (!start || walked.start == no_tag) return false;
  const folder& s = walked.all[walked.start];
  if (s.fd < 0 || s.state == f_listing || s.pins > 0) return false;
  close_folder(walked.start);
  return true;
}

void folders_end() {
  for (const folder& f : walked.all)
    if (f.fd >= 0) sys_close(f.fd);
  walked = folders{};
}

int folder_reopen(uint32_t tag) {
  bool search = false;
  return open_folder(walked.of[tag], search, false);
}

// A folder's identity is a status query's (its name's, or its own where it
// may have moved), else its listing's "." where numbers are the files'
// own, on its parent's device; another device's file system is learnt.
bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.ents.clear();
  out.self = hstat{};
  folder& f = of(tag);
  if (!valid(f.fd) || f.search) return false;
  // Each folder is listed once, from its own descriptor; the current
  // directory needs one of its own.
  int fd = f.fd;
  bool search = false;
  if (fd == AT_FDCWD) fd = int(by_rule(c_open, [&] { return long(open_once(AT_FDCWD, ".", search, 0)); }));
  if (fd < 0) return false;
  dots d;
  const bool ok = !search && list_entries(fd, out, d);
  if (fd != f.fd) sys_close(fd);
  if (!ok) return false;
  settle(walked.of[tag], may_have_moved(f, abs, d));
  if (f.sure)
    out.self = {0, 0, k_dir, f.dev, f.ino};
  else if (f.dino && d.self != 0 && f.dev != 0)
    out.self = {0, 0, k_dir, f.dev, d.self};
  return true;
}
