// The Windows in memory (see memwin.h), behind the Windows host's door.
#include "memwin.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "rules-win32.h"
#include "system-win32.h"

namespace memwin {

namespace {

constexpr uint32_t a_dir = 0x10, a_archive = 0x20, a_reparse = 0x400;

// Nodes name each other by index into `windows::nodes`, which only grows between resets, so an
// index stays good while a reference may dangle after `add`. A volume's root is the node whose
// `parent` stays -1.
struct node {
  std::string name;
  uint32_t attrs = a_archive, tag = 0;
  int64_t write = 0;
  sys_id id;          // the 128-bit number (FileIdInfo, the 128-bit listing)
  uint64_t id64 = 0;  // the 64-bit number a listing gives
  size_t vol = 0;
  std::string target;  // where a link leads, an absolute path
  bool cased = false;  // a case-sensitive folder
  long parent = -1;
  std::vector<long> kids;
};

// The listing position belongs to the handle, not the folder, so two handles on one folder list it
// independently.
struct handle {
  long node;
  size_t next = 0;  // the listing's next entry
  bool started = false;
};

// `seen` counts the calls that matched this fault since it was added, whether or not they failed.
struct fault_state {
  fault f;
  long seen = 0;
};

// `vols` and `roots` run in parallel: `add_volume` grows both, and `node::vol` indexes either one.
struct windows {
  std::vector<volume_setup> vols;
  std::vector<long> roots;
  std::vector<node> nodes;
  std::map<long, handle> handles;
  long next_handle = 1;
  std::string cwd = "C:\\";
  std::vector<std::string> args{"Tamblix.exe"};
  uint32_t args_err = 0;
  int zone = 0;
  std::vector<fault_state> faults;
  std::string gone_root;
  long gone_after = -1;
  uint32_t gone_err = 0;
  counts n;
  uint64_t numbers = 100;
};

windows w;

char up(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

bool same(const std::string& a, const std::string& b, bool cased) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (cased ? a[i] != b[i] : up(a[i]) != up(b[i])) return false;
  return true;
}

// Code units past ASCII become '?', one for one, so a surrogate pair gives two.
std::string narrow8(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r += c < 0x80 ? char(c) : '?';
  return r;
}

std::u16string wide16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The path as a user writes it: no verbatim prefix.
std::string plain(std::string p) {
  // Slashes are turned first, so that a prefix written with forward slashes is recognised below.
  for (char& c : p)
    if (c == '/') c = '\\';
  // The longer prefix must be tested first, as the shorter one matches it too: `\\?\UNC\srv\share`
  // becomes `\\srv\share`, not `UNC\srv\share`.
  if (p.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + p.substr(8);
  if (p.rfind("\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// Whether call `call` about `path` fails, and with what error.
uint32_t fails(const char* call, const std::string& path) {
  // Counted before the faults are looked at, so `n.all` is already this call's own number when
  // `gone` and `first_answer` use it.
  ++w.n.all;
  if (getenv("MEMWIN_TRACE")) fprintf(stderr, "%ld %s %s\n", w.n.all, call, path.c_str());
  for (fault_state& s : w.faults) {
    if (!s.f.call.empty() && s.f.call != call) continue;
    if (!s.f.where.empty() && path.find(s.f.where) == std::string::npos) continue;
    ++s.seen;
    // With `at` 3 and `times` 2, the third and fourth matching calls fail. The first fault that
    // strikes returns at once, so those after it in the list do not count this call.
    if (s.seen >= s.f.at && s.seen - s.f.at < s.f.times) {
      ++w.n.failed;
      return s.f.err;
    }
  }
  return 0;
}

// Whether volume `v`'s server has gone: the error its calls fail with.
uint32_t gone(size_t v) {
  // Must run after `fails`, which counts the call. With `gone_after` 12, call 13 is the first to
  // fail; a negative value turns this off.
  if (w.gone_after < 0 || w.n.all <= w.gone_after || !same(w.vols[v].root, w.gone_root, false)) return 0;
  ++w.n.failed;
  return w.gone_err;
}

long child(long dir, const std::string& name) {
  const node& d = w.nodes[size_t(dir)];
  // In a case-sensitive folder only the name as spelled; else the first
  // entry in any case.
  for (long k : d.kids)
    if (same(w.nodes[size_t(k)].name, name, d.cased)) return k;
  return -1;
}

// The tags are those of a symbolic link and of a mount point (junction).
bool followable(const node& n) { return (n.attrs & a_reparse) && (n.tag == 0xA000000C || n.tag == 0xA0000003); }

// Looks `p` up: its node, or -1 with the error in `e`; links followed on
// the way, and at the end where `follow`.
long find(const std::string& path, bool follow, uint32_t& e, int depth = 0) {
  const std::string p = plain(path);
  // Each link followed adds one to `depth`, so a loop of links ends here with an error instead of
  // recursing forever.
  if (depth > 30) {
    e = 1921;
    return -1;
  }
  size_t r = win_root(p);
  long at = -1;
  for (size_t v = 0; v < w.vols.size(); ++v) {
    const std::string& root = w.vols[v].root;
    std::string head = p.substr(0, r);
    // Volume roots are compared with their closing backslash, so a share written without one gets
    // it here.
    if (!head.empty() && head.back() != '\\') head += '\\';
    if (same(head, root, false)) at = w.roots[v];
  }
  if (at < 0) {
    e = p.rfind("\\\\", 0) == 0 ? (win_root(p) <= 8 ? 66u : 67u) : 3u;
    return -1;
  }
  for (size_t i = r; i < p.size();) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    const std::string name = p.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing backslashes yield empty names and are skipped. A trailing one still
    // counts as more path: a link before it is followed even without `follow`.
    if (name.empty()) continue;
    if (!(w.nodes[size_t(at)].attrs & a_dir)) {
      e = 3;
      return -1;
    }
    const long k = child(at, name);
    if (k < 0) {
      // A missing last name gives 2 (file not found), a missing folder on the way 3 (path not
      // found): without `x`, `C:\x` gives 2 and `C:\x\b` gives 3.
      e = j >= p.size() ? 2 : 3;
      return -1;
    }
    at = k;
    const node& n = w.nodes[size_t(at)];
    if ((n.attrs & a_reparse) && (j < p.size() || follow)) {
      // Three cases: a link is followed, a tag with the name-surrogate bit (0x20000000) or one of
      // those listed is refused, and an entry with another tag is used as it stands.
      if (followable(n)) {
        // Targets are absolute, so the search starts again from a volume's root; it follows links
        // at the end too, so a chain of links resolves to its last target.
        at = find(n.target, true, e, depth + 1);
        if (at < 0) return -1;
      } else if (n.tag == 0 || (n.tag & 0x20000000) || n.tag == 0x80000023 || n.tag == 0x80000024 ||
                 n.tag == 0x80000025 || n.tag == 0x80000026 || n.tag == 0x8000001B) {
        // A link or special file no Win32 open takes through.
        e = 1920;
        return -1;
      }
    }
  }
  return at;
}

// The parent must exist already; if it is not found, nothing is added and -1 comes back.
long add(const std::string& p, node n) {
  const size_t cut = p.find_last_of('\\');
  const size_t r = win_root(p);
  uint32_t e = 0;
  // For an entry right below the root the whole root is kept, closing backslash included: `C:\a`
  // looks up `C:\`, not `C:`.
  const long parent = find(cut + 1 <= r ? p.substr(0, r) : p.substr(0, cut), false, e);
  if (parent < 0) return -1;
  n.name = p.substr(cut + 1);
  n.parent = parent;
  n.vol = w.nodes[size_t(parent)].vol;
  const volume_setup& v = w.vols[n.vol];
  ++w.numbers;
  n.id = {w.numbers, v.big_ids ? 0x77ULL : 0ULL};
  // With `big_ids` the 64-bit numbers clash on purpose: 101 and 108 both become 4, and only the
  // 128-bit numbers tell the entries apart.
  n.id64 = v.big_ids ? w.numbers % 7 + 1 : w.numbers;
  if (v.numbers_all_ones) n.id64 = ~0ULL;
  w.nodes.push_back(n);
  const long k = long(w.nodes.size() - 1);
  w.nodes[size_t(parent)].kids.push_back(k);
  return k;
}

bool refuses(const volume_setup& v, uint8_t cls) {
  for (uint8_t c : v.refused)
    if (c == cls) return true;
  return false;
}

// The size of a listing record of class `cls` for a name of `len` code
// units, as Windows lays them out (8-aligned).
uint32_t record_size(uint8_t cls, size_t len) {
  // The head is what comes before the name in each class's record. A name of three units takes 96
  // bytes for `l_id128` (88 + 6 = 94, rounded up), 112 for `l_id64` and 80 otherwise.
  const size_t head = cls == l_id128 ? 88 : cls == l_id64 ? 104 : 68;
  return uint32_t((head + 2 * len + 7) & ~size_t(7));
}

}  // namespace

void reset(int zone_min) {
  // Replaces the whole state, so no handle, fault or count carries over from an earlier use.
  w = windows{};
  w.zone = zone_min;
}

// Must come before any entry on the volume is added, since `add` finds parents from the roots.
// `v.root` has to end in a backslash, as `find` and `path_of` rely on it.
void add_volume(const volume_setup& v) {
  w.vols.push_back(v);
  node n;
  n.name = v.root;
  n.attrs = a_dir;
  n.vol = w.vols.size() - 1;
  ++w.numbers;
  n.id = {w.numbers, v.big_ids ? 0x77ULL : 0ULL};
  n.id64 = w.numbers;
  w.nodes.push_back(n);
  w.roots.push_back(long(w.nodes.size() - 1));
}

void add_dir(const std::string& p, bool cased, uint32_t tag) {
  node n;
  n.attrs = a_dir | (tag ? a_reparse : 0);
  n.tag = tag;
  n.cased = cased;
  add(p, n);
}

void add_file(const std::string& p, int64_t write) {
  node n;
  n.write = write;
  add(p, n);
}

// The target is not looked up here but at each `find`, so it may be added later or never.
void add_link(const std::string& p, const std::string& target, bool dir, uint32_t tag) {
  node n;
  n.attrs = a_reparse | (dir ? a_dir : a_archive);
  n.tag = tag;
  n.target = target;
  add(p, n);
}

void add_special(const std::string& p, uint32_t tag, bool dir, int64_t write) {
  node n;
  n.write = write;
  n.attrs = a_reparse | (dir ? a_dir : a_archive);
  n.tag = tag;
  add(p, n);
}

// Changes the 128-bit number only; `id64` stays. A path that is not found is ignored.
void set_id(const std::string& p, uint64_t lo, uint64_t hi) {
  uint32_t e;
  const long k = find(p, false, e);
  if (k >= 0) w.nodes[size_t(k)].id = {lo, hi};
}

void set_cwd(const std::string& p) { w.cwd = p; }

void set_args(const std::vector<std::string>& a, uint32_t err) {
  w.args = a;
  w.args_err = err;
}

void fail(const fault& f) { w.faults.push_back({f, 0}); }

void vanish(const std::string& root, long after, uint32_t err) {
  w.gone_root = root;
  // `after` counts from the calls made so far, not from the reset.
  w.gone_after = w.n.all + after;
  w.gone_err = err;
}

const counts& calls() { return w.n; }

long open_handles() { return long(w.handles.size()); }

}  // namespace memwin

using namespace memwin;

uint32_t sys_open(const std::u16string& path, uint8_t how, sys_file& h) {
  const std::string p = narrow8(path);
  ++w.n.opens;
  if (const uint32_t e = fails("open", p)) return e;
  uint32_t e = 0;
  // Links are followed to the end, so the handle, and the volume asked about below, are the
  // target's.
  const long k = find(p, true, e);
  if (k < 0) return e;
  if (const uint32_t g = gone(w.nodes[size_t(k)].vol)) return g;
  if (how == o_list && !(w.nodes[size_t(k)].attrs & a_dir)) ++w.n.data_opens;
  // Zero means no answer yet, which is unambiguous because `fails` has already made `n.all` at
  // least 1.
  if (!w.n.first_answer) w.n.first_answer = w.n.all;
  // Handle numbers are not reused, so a stale handle cannot pass for a newer one.
  const long id = w.next_handle++;
  w.handles[id] = {k};
  h = reinterpret_cast<sys_file>(id);
  return 0;
}

namespace {

handle* handle_of(sys_file h) {
  auto it = w.handles.find(long(reinterpret_cast<intptr_t>(h)));
  if (it == w.handles.end()) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return nullptr;
  }
  return &it->second;
}

// The path of node `k`, for the faults' `where`.
std::string path_of(long k) {
  std::string p;
  for (; k >= 0 && w.nodes[size_t(k)].parent >= 0; k = w.nodes[size_t(k)].parent)
    p = "\\" + w.nodes[size_t(k)].name + p;
  // The loop stops at the root with `p` like `\a\b`; its first backslash is dropped because the
  // root brings its own.
  return w.vols[w.nodes[size_t(k)].vol].root + (p.empty() ? "" : p.substr(1));
}

}  // namespace

uint32_t sys_stat(sys_file h, bool id, sys_status& st) {
  ++w.n.stats;
  handle* x = handle_of(h);
  // An unknown handle has already failed the test in `handle_of`; 6 is the invalid handle error.
  // The call is not counted in `n.all`, as `fails` was not reached.
  if (!x) return 6;
  const node& n = w.nodes[size_t(x->node)];
  if (const uint32_t e = fails("stat", path_of(x->node))) return e;
  if (const uint32_t g = gone(n.vol)) return g;
  st.attrs = n.attrs;
  st.write = n.write;
  // Only folders are given a volume and number; for a file those fields of `st` are left as they
  // were.
  if (!id || !(n.attrs & a_dir)) return 0;
  const volume_setup& v = w.vols[n.vol];
  // Stands for the older query, which has room for a 32-bit serial and a 64-bit number only.
  if (v.no_id_info) {
    st.vol = v.serial & 0xFFFFFFFF;
    st.id = {n.id64, 0};
  } else {
    st.vol = v.serial;
    st.id = n.id;
  }
  return 0;
}

uint32_t sys_list(sys_file h, uint8_t cls, bool first, uint32_t room, sys_listing& out) {
  out.names.clear();
  out.ents.clear();
  ++w.n.lists;
  handle* x = handle_of(h);
  if (!x) return 6;
  const node& d = w.nodes[size_t(x->node)];
  if (const uint32_t e = fails("list", path_of(x->node))) return e;
  if (const uint32_t g = gone(d.vol)) return g;
  if (!(d.attrs & a_dir)) return 87;
  const volume_setup& v = w.vols[d.vol];
  // A refusal leaves the handle's position alone, so the caller can ask again with another class
  // or a smaller buffer.
  if (refuses(v, cls) || (v.max_room && room > v.max_room)) {
    ++w.n.refused;
    return v.refuse_err ? v.refuse_err : 87;
  }
  if (first) x->next = 0;
  // "." and "..", then the folder's entries.
  const size_t total = d.kids.size() + 2;
  if (x->next >= total) return e_no_more_files;
  uint32_t used = 0;
  for (; x->next < total; ++x->next) {
    // Both dot entries take their attributes and number from the folder itself, ".." too; the
    // children start at index 2.
    const size_t i = x->next;
    const node* n = i < 2 ? &d : &w.nodes[size_t(d.kids[i - 2])];
    const std::string name = i == 0 ? "." : i == 1 ? ".." : n->name;
    const uint32_t size = record_size(cls, name.size());
    // With 200 bytes of room and `l_id128`, "." and ".." take 96 each and the next entry waits for
    // the next call. Only when not even one record fits is it an error, and the position does not
    // move.
    if (used + size > room) {
      if (used == 0) return e_insufficient_buffer;
      break;
    }
    used += size;
    // The name's offset is the length of `out.names` now, so the name must be appended after this
    // line.
    sys_entry e{n->write, {}, n->attrs, 0, uint32_t(out.names.size()), uint32_t(name.size())};
    if (n->attrs & a_reparse) e.tag = cls == l_id128 || !v.no_tags ? n->tag : 0;
    if (cls == l_id128)
      e.id = v.numbers_all_ones ? sys_id{~0ULL, ~0ULL} : n->id;
    else if (cls == l_id64)
      e.id = {n->id64, 0};
    out.names += wide16(name);
    out.ents.push_back(e);
  }
  return 0;
}

void sys_shut(sys_file h) {
  ++w.n.shuts;
  if (!w.handles.erase(long(reinterpret_cast<intptr_t>(h)))) ADD_FAILURE() << "a handle closed twice, or never open";
}

uint32_t sys_attributes(const std::u16string& path, uint32_t& attrs) {
  const std::string p = narrow8(path);
  ++w.n.attributes;
  if (const uint32_t e = fails("attributes", p)) return e;
  uint32_t e = 0;
  // Links at the end are not followed, so a link gives its own attributes, where `sys_open` gives
  // its target's.
  const long k = find(p, false, e);
  if (k < 0) return e;
  if (const uint32_t g = gone(w.nodes[size_t(k)].vol)) return g;
  if (!w.n.first_answer) w.n.first_answer = w.n.all;
  attrs = w.nodes[size_t(k)].attrs;
  return 0;
}

uint32_t sys_cwd(std::u16string& out) {
  if (const uint32_t e = fails("cwd", w.cwd)) return e;
  out = wide16(w.cwd);
  return 0;
}

uint32_t sys_full(const std::u16string& path, std::u16string& out) {
  const std::string p = narrow8(path);
  if (const uint32_t e = fails("full", p)) return e;
  // Only a bare drive and a lone slash are worked out; other paths come back unchanged. With the
  // current folder `C:\w`, `C:` gives `C:\w`, `D:` gives `D:\` and `\` gives `C:\`.
  std::string r = p;
  if (p.size() == 2 && p[1] == ':')
    r = same(w.cwd.substr(0, 2), p, false) ? w.cwd : p + "\\";
  else if (p == "\\" || p == "/")
    r = w.cwd.substr(0, win_root(w.cwd));
  out = wide16(r);
  return 0;
}

uint32_t sys_args(std::vector<std::u16string>& out) {
  if (w.args_err) return w.args_err;
  for (const std::string& a : w.args) out.push_back(wide16(a));
  return 0;
}

void sys_upper(char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] >= u'a' && s[i] <= u'z') s[i] = char16_t(s[i] - 32);
}

namespace {

win_clock clock_at(int64_t sec) {
  // Rounds down for times before 1970 too: second -1 is day -1 with 86399 seconds left, 23:59:59.
  int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  const int64_t rest = sec - days * 86400;
  // From days since 1970 to the civil date.
  days += 719468;
  // Days are counted from 1 March of year 0, in eras of 400 years (146097 days), so that a leap
  // day falls at the end of a year.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February of the next civil year. Day 0 of 1970
  // gives `yoe` 369, `doy` 306 and `mp` 10: 1 January, year 369 + 1600 + 1.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return {int(y), int(m), int(d), int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
}

}  // namespace

// As Windows does, no local time before 1601.
bool sys_clocks(uint64_t ticks, win_clock& utc, win_clock& loc) {
  const int64_t sec = int64_t(ticks / win_tick) - win_epoch;
  const int64_t local = sec + int64_t(w.zone) * 60;
  // At zero ticks a zone of -60 minutes falls an hour before 1601, so the call fails and leaves
  // `utc` and `loc` untouched.
  if (local < -win_epoch) return false;
  utc = clock_at(sec);
  loc = clock_at(local);
  return true;
}

std::u16string sys_message(uint32_t) { return {}; }
