// Windows host: the walk over the wide file API, in verbatim ("\\?\")
// paths, with its record (the folders asked for, the file numbers met, what
// each volume's listings give, why the walk was cut short). Every call to
// the system passes through the door of system-win32.h, so this file holds
// no Win32 type and runs in the tests over a Windows in memory. Text
// conversions are in text-win32.cpp, the standard streams in
// output-win32.cpp, the rules that need no Windows in rules-win32.cpp.
//
// A listing carries each entry's kind, last-write time, reparse tag and
// file number, so a regular file costs no call beyond the listing, nor
// does a folder's identity where the volume's listings give numbers that
// its status queries give too; links and names the pattern spells out are
// opened to be resolved.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "host.h"
#include "paths.h"
#include "rules-win32.h"
#include "system-win32.h"
#include "text-win32.h"

const bool host_nocase = true;
const bool host_winpath = true;
const char host_sep = '\\';
const char* const host_eol = "\r\n";

namespace {

// The verbatim form of a lexical absolute path, for the wide API.
std::u16string verbatim(std::string_view abs) { return wide(win_verbatim(abs)); }

std::u16string child_path(std::string_view abs, std::string_view name) {
  std::u16string w = verbatim(abs);
  if (w.empty() || w.back() != u'\\') w += u'\\';
  to_wide(name, w);
  return w;
}

// The lexical folder that `abs` lies in; a root lies in itself.
std::string_view folder_of(std::string_view abs) {
  const size_t r = win_root(abs);
  size_t i = abs.size();
  while (i > r && abs[i - 1] != '\\') --i;
  return abs.substr(0, std::max(i > r ? i - 1 : r, r));
}

// A folder asked for, by tag.
struct folder {
  hstat id;  // its identity, kind k_none where not known
  uint32_t parent = no_tag;
  uint64_t number = 0;  // the number its parent's listing gave it, or 0
  bool unsure = false;  // a name that may be no folder at all (spelled out)
};

// The listings a file system takes, from the class that tells the most
// down, in the largest buffer and then in 64 KiB: a listing refused in one
// is asked in the next. A class is refused more often than a buffer
// (Windows 7 and Wine list no 128-bit numbers), so the classes come first.
struct rung {
  uint8_t cls;
  uint32_t room;
};
constexpr rung rungs[] = {{l_id128, 1u << 20}, {l_id64, 1u << 20}, {l_plain, 1u << 20},
                          {l_id128, 1u << 16}, {l_id64, 1u << 16}, {l_plain, 1u << 16}};
constexpr size_t rung_count = sizeof rungs / sizeof rungs[0];

// What the walk learnt of a volume, by its serial: whether its listings'
// numbers are its status queries' (1, 0, or -1 not yet known).
struct volume {
  uint64_t dev;
  int8_t agree = -1;
};

// The listing that the folders below a root (lexical: "C:",
// "\server\share") take.
struct root_rung {
  std::string root;
  size_t rung = 0;
};

struct id_hash {
  size_t operator()(const sys_id& i) const { return std::hash<uint64_t>()(i.lo ^ (i.hi * 0x9E3779B97F4A7C15ULL)); }
};
struct id_equal {
  bool operator()(const sys_id& a, const sys_id& b) const { return a.lo == b.lo && a.hi == b.hi; }
};

// The host's record.
struct winwalk {
  // Folders asked for, the latest on top: nothing is held open, and the
  // walk takes them depth first.
  std::vector<uint32_t> queue;
  std::vector<folder> folders;
  // The walk's number (hstat::ino, hent::ino) for each file number met, so
  // that 128 bits fit the walk's 64 without two files sharing one.
  std::unordered_map<sys_id, uint64_t, id_hash, id_equal> numbers;
  std::vector<volume> volumes;
  std::vector<root_rung> rung_of;
  // The upper-case form of each UTF-16 code unit, made at the first use.
  std::vector<char16_t> upper;
  sys_listing part;  // one listing call's entries
  // Whether a call of this walk has been answered: a server or volume that
  // cannot be reached before then is the entry's own state.
  bool answered = false;
  // Why the walk was cut short, or 0, and what the call was for.
  uint32_t cut = 0;
  const char* cut_what = "";
};

winwalk walker;

constexpr const char* c_open = "a folder could not be opened";
constexpr const char* c_list = "a folder could not be listed";
constexpr const char* looked_up = "a name could not be looked up";

// Records that call for `what` failed with `e` for a reason that cuts the
// walk short (the first such reason is said).
void say(uint32_t e, const char* what) {
  if (walker.cut == 0) {
    walker.cut = e;
    walker.cut_what = what;
  }
}

// Settles call `call` for `what`, which failed with `e` for an entry in
// folder `near` (host.h, "A call that fails"; rules-win32.h, win_rule):
// passed over, or said. A server or volume that cannot be reached, once
// the walk has had answers, is the entry's own only if `near` still
// answers.
void settle(uint8_t call, uint32_t e, const char* what, std::string_view near) {
  const uint8_t r = win_rule(call, e);
  if (r == r_passed) return;
  if (r == r_server) {
    if (!walker.answered) return;
    sys_file h;
    if (sys_open(verbatim(near), o_status, h) == 0) {
      sys_shut(h);
      return;
    }
  }
  say(e, what);
}

// Whether file number `i` is none: 0, or all ones in 64 or 128 bits.
bool unknown(const sys_id& i) {
  return (i.hi == 0 && (i.lo == 0 || i.lo == ~0ULL)) || (i.hi == ~0ULL && i.lo == ~0ULL);
}

// The walk's number for file number `i`, or 0 where it is none.
uint64_t number_of(const sys_id& i) {
  if (unknown(i)) return 0;
  return walker.numbers.emplace(i, walker.numbers.size() + 1).first->second;
}

size_t& rung_of(std::string_view abs) {
  const std::string_view root = abs.substr(0, win_root(abs));
  for (root_rung& r : walker.rung_of)
    if (r.root == root) return r.rung;
  walker.rung_of.push_back({std::string(root)});
  return walker.rung_of.back().rung;
}

volume& volume_of(uint64_t dev) {
  for (volume& v : walker.volumes)
    if (v.dev == dev) return v;
  walker.volumes.push_back({dev});
  return walker.volumes.back();
}

// Opens `path` through links and reads its kind, time and, with `id`, a
// folder's identity, for an entry in folder `near`; false when it cannot
// be had, by the rule for failed calls.
bool status_of(const std::u16string& path, bool id, std::string_view near, hstat& r) {
  sys_file h;
  uint32_t e = sys_open(path, o_status, h);
  if (e != 0) {
    settle(w_status, e, looked_up, near);
    return false;
  }
  walker.answered = true;
  sys_status st;
  e = sys_stat(h, id, st);
  sys_shut(h);
  if (e != 0) {
    settle(w_status, e, looked_up, near);
    return false;
  }
  r.kind = st.attrs & a_directory ? k_dir : k_file;
  win_time(st.write, r.sec, r.nsec);
  if (id && r.kind == k_dir) {
    r.dev = st.vol;
    r.ino = number_of(st.id);
    // A folder with no number cannot be told from another: none.
    if (r.ino == 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> host_args(int, char**) {
  std::vector<std::u16string> w;
  const uint32_t e = sys_args(w);
  // Without its arguments the run would search what was not asked for.
  if (e != 0) host_quit("Tamblix: the command line could not be read: " + reason(e));
  std::vector<std::string> a;
  for (const std::u16string& s : w) {
    a.emplace_back();
    narrow(s.data(), s.size(), a.back());
  }
  if (a.empty()) a.emplace_back();
  return a;
}

bool host_issep(char c) { return slash(c); }

size_t host_root(std::string_view p) { return win_root(p); }

uint32_t host_fold(uint32_t c) {
  if (walker.upper.empty()) {
    walker.upper.resize(0x10000);
    for (uint32_t i = 0; i < 0x10000; ++i) walker.upper[i] = char16_t(i);
    // Upper-case everything but the surrogates, which would pair up.
    sys_upper(walker.upper.data(), 0xD800);
    sys_upper(walker.upper.data() + 0xE000, 0x10000 - 0xE000);
  }
  return c < 0x10000 ? uint32_t(walker.upper[c]) : c;
}

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  walker.queue.clear();
  walker.numbers.clear();
  walker.volumes.clear();
  walker.rung_of.clear();
  walker.cut = 0;
  walker.answered = false;
  // The current directory, or the folder that `root` names lexically ("C:"
  // is that drive's current directory, "\" the root of the current drive).
  std::u16string w;
  const uint32_t e = root.empty() ? sys_cwd(w) : sys_full(wide(root), w);
  if (e != 0) {
    settle(w_start, e, c_open, "");
    return false;
  }
  abs.clear();
  narrow(w.data(), w.size(), abs);
  for (char& c : abs)
    if (c == '/') c = '\\';
  // Only a root ends with a separator.
  const size_t r = host_root(abs);
  while (abs.size() > r && abs.back() == '\\') abs.pop_back();
  if (r > 0 && abs.size() == r && abs.back() != '\\') abs += '\\';
  if (walker.folders.size() <= tag) walker.folders.resize(tag + 1);
  walker.folders[tag] = {};
  walker.queue.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  if (walker.folders.size() <= tag) walker.folders.resize(std::max(size_t(tag) + 1, walker.folders.size() * 2));
  folder& f = walker.folders[tag];
  f = {};
  f.parent = parent;
  if (d.dev != 0)
    f.id = {0, 0, k_dir, d.dev, d.ino};
  else if (d.kind == k_dir && host_root(name) == 0)
    f.number = d.ino;
  // A name that its parent's listing did not show as a folder, nor a status
  // query: it may be a file, which is not opened for a listing.
  f.unsure = d.kind == k_unknown && d.dev == 0;
  walker.queue.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  if (walker.queue.empty() || walker.cut != 0) return false;
  tag = walker.queue.back();
  walker.queue.pop_back();
  // Whether it is a folder shows when it is listed.
  ok = true;
  return true;
}

void host_drop(uint32_t) {}

void host_end() {
  walker.queue.clear();
  walker.numbers.clear();
  walker.volumes.clear();
  walker.rung_of.clear();
}

namespace {

// Appends the entries of one listing call to `out` (but for "." and "..").
void add_entries(const sys_listing& part, hlist& out) {
  for (const sys_entry& s : part.ents) {
    const char16_t* nm = part.names.data() + s.off;
    if (nm[0] == u'.' && (s.len == 1 || (s.len == 2 && nm[1] == u'.'))) continue;
    const size_t off = out.names.size();
    narrow(nm, s.len, out.names);
    hent e{0, 0, 0, uint32_t(off), uint32_t(out.names.size() - off), win_kind(s.attrs, s.tag), false};
    if (e.kind == k_dir) {
      e.ino = number_of(s.id);
    } else if (e.kind == k_file) {
      win_time(s.write, e.sec, e.nsec);
      e.timed = true;
    }
    out.ents.push_back(e);
  }
}

// Lists open folder `h` whole into `out` in the listing that rung `r`
// says: 0 when listed, else the error and whether it was the first call's.
uint32_t list_all(sys_file h, const rung& r, hlist& out, bool& first_call) {
  out.names.clear();
  out.ents.clear();
  for (bool first = true;; first = false) {
    first_call = first;
    // More names than an entry can point at: no listing to pass over.
    if (out.names.size() > UINT32_MAX - (1u << 24)) return e_arithmetic_overflow;
    const uint32_t e = sys_list(h, r.cls, first, r.room, walker.part);
    if (e == e_no_more_files) return 0;
    if (e != 0) return e;
    add_entries(walker.part, out);
  }
}

// Whether the folder that `abs` names may be listed: one that is a file
// (or not there) is not opened to be listed, which asks for its data. A
// link is asked through.
bool folder_there(std::string_view abs) {
  const std::u16string path = verbatim(abs);
  uint32_t attrs = 0;
  const uint32_t e = sys_attributes(path, attrs);
  if (e != 0) {
    settle(w_kind, e, looked_up, folder_of(abs));
    return false;
  }
  walker.answered = true;
  if (!(attrs & a_reparse_point)) return (attrs & a_directory) != 0;
  hstat st;
  return status_of(path, false, folder_of(abs), st) && st.kind == k_dir;
}

// A folder's identity from its parent's listing, on its parent's volume,
// where that volume's listings give the numbers its status queries give:
// the first folder of a volume listed with a number is asked for its
// status as well, and the two held against each other.
void identify(folder& f, std::string_view abs) {
  if (f.id.kind == k_dir || f.number == 0 || f.parent == no_tag) return;
  const hstat& p = walker.folders[f.parent].id;
  if (p.kind != k_dir) return;
  volume& v = volume_of(p.dev);
  if (v.agree == 1) {
    f.id = {0, 0, k_dir, p.dev, f.number};
  } else if (v.agree < 0) {
    hstat st;
    if (!status_of(verbatim(abs), true, folder_of(abs), st) || st.kind != k_dir) return;
    f.id = {0, 0, k_dir, st.dev, st.ino};
    v.agree = st.dev == p.dev && st.ino == f.number;
  }
}

// Whether open handle `h` is a folder's: 1, 0, or -1 where its status
// cannot be had.
int is_dir(sys_file h) {
  sys_status st;
  if (sys_stat(h, false, st) != 0) return -1;
  return (st.attrs & a_directory) != 0;
}

}  // namespace

// A folder is listed whole or not at all: a listing that fails part-way
// is a call that failed.
bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.names.clear();
  out.ents.clear();
  folder& f = walker.folders[tag];
  out.self = {};
  if (f.unsure && !folder_there(abs)) return false;
  identify(f, abs);
  out.self = f.id;
  const std::string_view near = folder_of(abs);
  sys_file h;
  uint32_t e = sys_open(verbatim(abs), o_list, h);
  if (e != 0) {
    settle(w_open, e, c_open, near);
    return false;
  }
  walker.answered = true;
  // Refused: by a file system that lists another way (or by a file in a
  // folder's place, which no class lists): the next listing down is asked,
  // and the one that answers is the root's from then on.
  size_t& taken = rung_of(abs);
  size_t rung = taken;
  bool first = true;
  for (;;) {
    e = list_all(h, rungs[rung], out, first);
    if (e == 0 || !first || win_rule(w_list, e) != r_other_way || rung + 1 == rung_count) break;
    ++rung;
  }
  if (e == 0) {
    sys_shut(h);
    taken = rung;
    return true;
  }
  out.ents.clear();
  const uint8_t call = first ? w_list : w_more;
  // A name that is no folder (a file in its place since its parent was
  // listed) opens all the same, and cannot be listed. Where that cannot be
  // told, the listing's own failure stands.
  const int dir = win_rule(call, e) == r_passed ? -1 : is_dir(h);
  sys_shut(h);
  if (dir != 0) settle(call, e, c_list, near);
  return false;
}

hstat host_stat(uint32_t, std::string_view name, std::string_view abs) {
  hstat r;
  if (!status_of(child_path(abs, name), true, abs, r)) r = hstat{};
  return r;
}

uint8_t host_kind(uint32_t, std::string_view name, std::string_view abs) {
  uint32_t a = 0;
  const uint32_t e = sys_attributes(child_path(abs, name), a);
  if (e != 0) {
    settle(w_kind, e, looked_up, abs);
    return k_none;
  }
  walker.answered = true;
  if (a & a_reparse_point) return k_link;
  return a & a_directory ? k_dir : k_file;
}

// What it says is kept, for the folders inside it.
bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  hstat r;
  if (!status_of(verbatim(abs), true, folder_of(abs), r) || r.kind != k_dir) return false;
  dev = r.dev;
  ino = r.ino;
  if (tag != no_tag) walker.folders[tag].id = {0, 0, k_dir, dev, ino};
  return true;
}

// The listing carries the times, so questions are few: asked at once.
bool host_ask(uint32_t, std::string_view, std::string_view, uint64_t) { return false; }

bool host_askkind(uint32_t, std::string_view, std::string_view, uint64_t, bool) { return false; }

bool host_askid(uint32_t, std::string_view, uint64_t) { return false; }

void host_answers(std::vector<answer>&, bool) {}

void host_await() {}

bool host_queue(int) { return false; }

bool host_offset(int64_t t, int64_t& off) {
  // Before the second day of 1601, the offset of that day: the zone's
  // rules begin there, and local time before 1601 has no FILETIME.
  constexpr int64_t first_day = 86400 - win_epoch;
  uint64_t ticks;
  if (!win_ticks(std::max(t, first_day), ticks)) return false;
  win_clock utc, loc;
  if (!sys_clocks(ticks, utc, loc)) return false;
  off = win_offset(utc, loc);
  return true;
}

bool host_cut_short(std::string& what, std::string& why) {
  if (walker.cut == 0) return false;
  what = walker.cut_what;
  why = reason(walker.cut);
  return true;
}
