// The Linux host itself (its folders, listings, ring and pace) in process,
// on the kernel in memory (tests/memkernel.h), held against the reference:
// every way a question can be answered, trees with mounts and bind mounts
// of several kinds of file system, mounts made in the middle of a walk,
// status answers that lack a field, and every call of a walk failed in
// turn with each kind of error, once or many times in a row, as SQLite's
// tests fail each I/O call and each allocation in turn. A run gives the
// whole output, or is cut short only where nothing was left to give back,
// saying the error that cut it; an interrupted call never costs a file; a
// folder that cannot be opened or listed and a file that cannot be had are
// passed over, and nothing else; a call that concerns no entry costs no
// file; and at the end no descriptor is open that was not before, none was
// closed that was not open, no call was made relative to a descriptor not
// open, and no request ran on a descriptor closed, or closed and taken
// again, after it was made.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "collect.h"
#include "e2e.h"
#include "host.h"
#include "kernel-posix.h"
#include "memkernel.h"
#include "memtrees.h"
#include "mounts.h"
#include "reference.h"

namespace {

// A way of asking: how the kernel behaves, and how the host is told to ask.
struct way {
  const char* name;
  int how;  // host_queue's
  memk::setup s;
  // In the loop that fails every call in turn, walked on one tree in this
  // many (each way on other trees).
  int every = 1;
};

const way ways[] = {
    {"with io_uring refused", q_auto, {.ring = false}},
    {"with an io_uring that takes none of the requests", q_auto, {.probe = false}},
    {"one call at a time", q_sync, {}},
    {"asking in the thread, where that costs less", q_auto, {.tick = 1000, .enter_us = 20000}},
    {"asking through the ring, where that costs less", q_auto, {.tick = 1000, .stat_us = 20000}},
    {"on a disk whose opens are slow", q_auto, {.tick = 100, .open_us = 3000}},
    {"on a share", q_auto, {.fuse = true}},
    {"with opens ahead everywhere", q_ring, {}},
    {"with few descriptors and opens ahead", q_ring, {.nofile = 9}},
    {"on one processor", q_auto, {.cpus = 1}},
    {"with room for three answers, hand-ons taken in part", q_ring, {.cq = 3, .hands = memk::h_part}},
    {"on a share with room for two answers, hand-ons taken in part",
     q_auto,
     {.fuse = true, .cq = 2, .hands = memk::h_part}},
    {"with no kind for any name listed", q_ring, {.unknown = 1}, 3},
    {"with a kind for every name listed", q_auto, {.unknown = 0, .tick = 1000, .stat_us = 20000}, 3},
    {"with listings filled to what fits, \".\" and \"..\" anywhere",
     q_ring,
     {.dots = memk::o_anywhere, .lists = memk::l_full},
     3},
    {"on a share whose listings have no \".\" and \"..\", and come in parts of any size",
     q_auto,
     {.fuse = true, .dots = memk::o_missing, .lists = memk::l_any},
     3},
    {"on a kernel without DEFER_TASKRUN, whose ring posts answers at any time", q_ring, {.defer = false}, 3},
    {"on a share, on a kernel without DEFER_TASKRUN, hand-ons now and then taking none",
     q_auto,
     {.defer = false, .fuse = true, .hands = memk::h_none},
     3},
    {"with hand-ons now and then taking none, and room for four answers", q_ring, {.cq = 4, .hands = memk::h_none}, 3},
    {"with closes that run after every other request, and few descriptors",
     q_ring,
     {.nofile = 10, .late_close = true},
     3},
    {"with answers through the ring that lack the time", q_ring, {.lacks = STATX_MTIME, .lacking = 2}, 3},
    {"on a share, with answers through the ring that lack the number",
     q_auto,
     {.fuse = true, .lacks = STATX_INO, .lacking = 2},
     3},
    {"with answers through the ring that lack the kind, asked through the ring where that costs less",
     q_auto,
     {.lacks = STATX_TYPE, .lacking = 2, .tick = 1000, .stat_us = 20000},
     3},
};

using files = std::map<std::string, ref::times>;

// What a walk collected, and what it left behind.
struct outcome {
  files got;
  std::string twice;   // paths collected twice
  std::string cut;     // why it was cut short, or ""
  std::string wrongs;  // the kernel's complaints
  memk::struck hit;
};

// A mount made in the middle of a walk: mount `m` of the tree (an index of
// mem::fs::mounts) made at call `at`; none where `at` is 0. Or entry
// `name` of folder node `parent` made node `node` at call `swap`.
struct later {
  size_t m = 0;
  long at = 0;
  size_t parent = 0, node = 0;
  const char* name = "";
  long swap = 0;
};

// Walks `pat` in `f` on a new kernel set up as `w` says, with `faults`,
// and the mount that `l` makes.
outcome walk(const mem::fs& f, const std::string& pat, bool rec, const way& w,
             const std::vector<memk::fault>& faults = {}, const later& l = {}) {
  memk::start(f, w.s);
  if (l.at > 0) memk::mount_later(l.m, l.at);
  if (l.swap > 0) memk::swap_later(l.parent, l.name, l.node, l.swap);
  memk::inject(faults);
  host_queue(w.how);
  const list li = collect(pat, rec);
  outcome o;
  for (const entry& e : li.ents) {
    const pathparts p = parts_of(li, e);
    const std::string path = std::string(p.dir) + std::string(p.sep) + std::string(p.name);
    if (o.got.count(path)) o.twice += " " + path;
    o.got[path].insert({e.sec, nsec_of(e)});
  }
  std::string what, why;
  if (host_cut_short(what, why)) o.cut = what + ": " + why;
  o.wrongs = memk::wrongs();
  o.hit = memk::hit();
  return o;
}

files reference(const mem::fs& f, const std::string& pat, bool rec) {
  bool ok = false;
  files want = ref::collect(pat, rec, f.cwd, false, 1000000, ok, mem::view(f));
  EXPECT_TRUE(ok);
  return want;
}

// The files as a few lines, for a message.
std::string shown(const files& fs) {
  std::string s;
  for (const auto& [p, t] : fs) s += "  " + p + (t.empty() ? "" : " " + std::to_string(t.begin()->second)) + "\n";
  return s;
}

// How `got` differs from `want`: "-" a path missing, "+" one too many,
// "~" one with another time.
std::string diff(const files& got, const files& want) {
  std::string s;
  for (const auto& [p, t] : want)
    if (!got.count(p))
      s += "  - " + p + "\n";
    else if (got.at(p) != t)
      s += "  ~ " + p + "\n";
  for (const auto& [p, t] : got)
    if (!want.count(p)) s += "  + " + p + "\n";
  return s;
}

// What is wrong with a clean walk's outcome `o`, or "".
std::string unlike(const outcome& o, const files& want) {
  std::string wrong = o.wrongs + (o.twice.empty() ? "" : "collected twice:" + o.twice + "\n") +
                      (o.cut.empty() ? "" : "cut short: " + o.cut + "\n");
  if (o.got != want) wrong += "not the reference's output:\n" + diff(o.got, want);
  return wrong;
}

// The file that path `p` names in `f`, where it is a regular file with
// times `t`; else -1.
long file_at(const mem::fs& f, const std::string& p, const ref::times& t) {
  const long n = mem::resolve(f, p, true);
  if (n < 0 || f.nodes[size_t(n)].kind != mem::m_file ||
      t != ref::times{{f.nodes[size_t(n)].sec, f.nodes[size_t(n)].nsec}})
    return -1;
  return n;
}

// The paths of `got` that name no regular file with their time in `f`.
std::string not_files(const mem::fs& f, const files& got) {
  std::string bad;
  for (const auto& [p, t] : got)
    if (file_at(f, p, t) < 0) bad += "collected what is no such file: " + p + "\n";
  return bad;
}

// The kinds of failure, as the rule for failed calls has them.
enum : int { f_again, f_entry, f_limit };
int kind_of(int err) {
  if (err == EINTR || err == EAGAIN) return f_again;
  if (memk::entry_error(err)) return f_entry;
  return f_limit;
}

// Whether `cut`, a walk's line, gives `err` as its reason.
bool says(const std::string& cut, int err) {
  const size_t at = cut.find(": ");
  return at != std::string::npos && cut.compare(at + 2, strlen(strerror(err)), strerror(err)) == 0;
}

// The entries below folder `node` of `f` by any path (through the mounts
// on the folders below it), and the folder itself.
std::set<size_t> below(const mem::fs& f, size_t node) {
  std::set<size_t> out;
  for (std::vector<size_t> todo{node}; !todo.empty();) {
    const size_t n = todo.back();
    todo.pop_back();
    if (!out.insert(n).second) continue;
    for (const auto& [name, c] : f.nodes[n].names) todo.push_back(c);
    for (size_t m = 1; m < f.mounts.size(); ++m)
      if (f.mounts[m].shown && f.mounts[m].point == n) todo.push_back(f.mounts[m].root);
  }
  return out;
}

// `fs` without what folder `dir` of `f` holds: the paths that name an
// entry below it, and those that pass through it.
files without(const mem::fs& f, const files& fs, size_t dir) {
  const std::set<size_t> held = below(f, dir);
  files out;
  for (const auto& [p, t] : fs) {
    bool through = false;
    for (size_t i = p.find('/', 1); i != std::string::npos && !through; i = p.find('/', i + 1))
      through = mem::resolve(f, p.substr(0, i), true) == long(dir);
    if (const long n = mem::resolve(f, p, true); !through && (n < 0 || !held.count(size_t(n)))) out[p] = t;
  }
  return out;
}

// What is wrong with outcome `o` of a walk with `faults`, or "": `want` is
// the reference's whole output. The kind of failure is the first fault's.
// - The whole output, where no call failed; where an interrupted one was
//   asked again few enough times (16); where only waits for answers were
//   interrupted, however often but not for good (a wait interrupted is
//   waited again, costing no try); where a failure of the entry's own was
//   in a call about no entry (the ring's, statfs, the mount table); and
//   where a limit failed no more calls than there was to give back, below.
// - A limit: the host gives back one thing for each call that fails and
//   asks again. With S what it could have given back when the first call
//   of its own that is no close failed (a failure in the ring's workers is
//   met later, by a plain call: memk::struck::spare, the descriptors of
//   folders that no request in flight or queued names, but the failed
//   call's own and one whose listing is under way, whatever the walk is
//   doing with them, since a use of a descriptor holds it only for its
//   call; the ring's where nothing is in flight) and F the calls that
//   failed but for closes (the ring's workers' included), the whole
//   output where F <= S. A close is not counted: it lets its
//   descriptor go however it fails (Linux never asks it again), so giving
//   back costs a failure only where it costs another call. A host that
//   gives back with a plain close and asks again meets, in a run of n
//   failing calls, F = ceil(n / 2) failures, and survives n <= 2S; one
//   that gives back with no call (the ring) meets n failures, and survives
//   n <= S; one that closes through the ring and waits for the close meets
//   a failed wait as well for each, counted in F like any other. Past
//   that, and where every call fails for good (nothing given back then
//   mends it, however soon the walk gives up), the whole output or a walk
//   cut short.
// - A failure of the entry's own: never cut short, and whatever is
//   collected is a file at that path with its time; a folder that could
//   not be opened or listed, or a file or link that could not be had, is
//   passed over, and nothing else is. Where the entry was had before it
//   failed (through another path), what it gave then may be kept. A folder
//   whose status could not be had may be passed over, or listed again
//   where its identity was wanted: what it holds (the entries below it, by
//   any path) and what is reached through it may be missing or collected
//   under another path, and nothing else.
// - An interruption past what is asked again: the whole output or a walk
//   cut short; cut short where an entry's call was interrupted for good.
// A walk cut short says the error that was injected.
// `less`, where given, keeps the reference's outputs without what failed,
// which the walks of one tree and pattern share.
std::string judged(const mem::fs& f, const std::string& pat, bool rec, const std::vector<memk::fault>& faults,
                   const outcome& o, const files& want, std::map<std::string, files>* less = nullptr) {
  std::string bad = o.wrongs;
  if (!o.twice.empty()) bad += "collected twice:" + o.twice + "\n";
  const int kind = kind_of(faults.front().err);
  long most = 0;
  for (const memk::fault& x : faults) most = std::max(most, x.times);
  const bool ever = most > 1000;
  const bool waits = faults.front().err == EINTR && !ever && o.hit.failed > 0 && o.hit.failed == o.hit.waits;
  const bool spared = kind == f_limit && !ever && o.hit.failed <= o.hit.spare;
  if (!o.cut.empty() &&
      std::none_of(faults.begin(), faults.end(), [&](const memk::fault& x) { return says(o.cut, x.err); }))
    bad += "cut short, and not for the error injected: " + o.cut + "\n";
  if (!o.hit.hit || (kind == f_again && most <= tries_again) || waits || (kind == f_entry && !o.hit.entry) || spared) {
    if (!o.cut.empty())
      bad += "cut short: " + o.cut +
             (spared ? " (after " + std::to_string(o.hit.failed) + " failed calls, with " +
                           std::to_string(o.hit.spare) + " descriptors to give back)"
              : waits ? " (only waits were interrupted)"
                      : "") +
             "\n";
    if (o.got != want) bad += "not the whole output:\n" + diff(o.got, want);
  } else if (kind == f_entry) {
    if (!o.cut.empty()) bad += "cut short for the entry's own failure: " + o.cut + "\n";
    bad += not_files(f, o.got);
    if (o.hit.folder >= 0) {
      const files got = without(f, o.got, size_t(o.hit.folder)), rest = without(f, want, size_t(o.hit.folder));
      if (got != rest) bad += "not the output but for what the folder holds:\n" + diff(got, rest);
    } else {
      const bool unread = faults.front().err == EACCES;
      const std::string key = std::to_string(o.hit.sealed) + (unread ? "r " : " ") + std::to_string(o.hit.start) + " " +
                              std::to_string(o.hit.dir) + " " + std::to_string(o.hit.file);
      std::map<std::string, files> own;
      if (!less) less = &own;
      if (!less->count(key)) {
        mem::fs g = f;
        if (o.hit.sealed >= 0)
          (unread ? g.nodes[size_t(o.hit.sealed)].unreadable : g.nodes[size_t(o.hit.sealed)].unsearchable) = true;
        if (o.hit.start >= 0) g.nodes[size_t(o.hit.start)].unsearchable = true;
        if (o.hit.dir >= 0) g.nodes[size_t(o.hit.dir)].unreadable = true;
        if (o.hit.file >= 0)
          std::erase_if(g.nodes[g.nodes[size_t(o.hit.file)].parent].names,
                        [&](const auto& n) { return long(n.second) == o.hit.file; });
        (*less)[key] = reference(g, pat, rec);
      }
      const files& rest = less->at(key);
      if (!o.hit.before && o.got != rest) bad += "not the output without what failed:\n" + diff(o.got, rest);
      if (o.hit.before)
        for (const auto& [p, t] : rest)
          if (!o.got.count(p)) bad += "lost what did not fail: " + p + "\n";
    }
  } else if (o.cut.empty()) {
    if (o.got != want) bad += "neither whole nor cut short:\n" + diff(o.got, want);
    // An entry's call interrupted for good is asked again only so often.
    if (kind == f_again && o.hit.entry && ever) bad += "interrupted for good, and not cut short\n";
  }
  if (bad.empty()) return "";
  std::string how = std::string("call ") + std::to_string(faults.front().at) + " (" + o.hit.call + ") failed with " +
                    strerror(faults.front().err);
  if (most > 1) how += ever ? ", and every call after it" : " " + std::to_string(most) + " times in a row";
  return how + ":\n" + bad;
}

// What is wrong with outcome `o` of a walk during which a mount was made,
// or "": `before` and `after` are the tree without the mount and with it,
// `wb` and `wa` the reference's outputs on each. A walk that meets the
// mount midway sees part of the tree as it was and part as it became, so
// no one output is right. What must hold:
// - no wrong in the kernel's eyes, no path twice, and no walk cut short;
// - every path collected is a regular file with that time in the tree
//   before the mount or after it;
// - each file (a node of the tree) is collected at most as many times as
//   the reference collects it before or after, whichever is more; and at
//   least once where the reference collects it both before and after.
// A path counts for each file that it names with its time in either tree.
// This is fair to a walk that asks every folder's identity of the folder
// itself where no file under a mount point has the time of the file at
// its path in what covers it, and no link in a covered folder leads back
// across the mount point: a walk that entered the covered folder before
// the mount, and followed such a link after, would hold a path that names
// nothing in either tree. The shapes have neither.
std::string moved(const mem::fs& before, const mem::fs& after, const outcome& o, const files& wb, const files& wa) {
  std::string bad = o.wrongs;
  if (!o.twice.empty()) bad += "collected twice:" + o.twice + "\n";
  if (!o.cut.empty()) bad += "cut short: " + o.cut + "\n";
  std::map<long, long> got, in_b, in_a;
  std::map<long, std::string> named;
  for (const auto& [p, t] : o.got) {
    const long b = file_at(before, p, t), a = file_at(after, p, t);
    if (b < 0 && a < 0) bad += "collected what is no such file before the mount or after it: " + p + "\n";
    for (const long n : std::set<long>{b, a})
      if (n >= 0) {
        ++got[n];
        named.emplace(n, p);
      }
  }
  for (const auto& [p, t] : wb)
    if (const long n = file_at(before, p, t); n >= 0 && ++in_b[n]) named.emplace(n, p);
  for (const auto& [p, t] : wa)
    if (const long n = file_at(after, p, t); n >= 0 && ++in_a[n]) named.emplace(n, p);
  for (const auto& [n, p] : named) {
    const long most = std::max(in_b[n], in_a[n]);
    if (got[n] > most)
      bad += "the file at " + p + " collected " + std::to_string(got[n]) + " times, at most " + std::to_string(most) +
             "\n";
    if (got[n] == 0 && in_b[n] > 0 && in_a[n] > 0) bad += "the file at " + p + " left out\n";
  }
  return bad;
}

// Adds failure `what` in tree `f` to `out`: the first whole, with the
// tree, the next few with what was wrong, the others a line each, and no
// more than a hundred lines.
void said(std::string& out, const std::string& what, const mem::fs& f) {
  const long n = std::count(out.begin(), out.end(), '\n');
  if (n >= 100) return;
  out += what.substr(0, what.find('\n')) + "\n";
  if (out.size() < 8000) out += what.substr(what.find('\n') + 1).substr(0, 600);
  if (n == 0) out += "in the tree\n" + mem::dump(f) + "\n";
}

// Trees and patterns for the loops: `n` of them from seed `seed`, each a
// tree (with mounts, now and then) and one pattern with "/r" or without;
// with `whole`, every other one is "/r **" from the tree's top, which
// walks the whole tree.
struct kase {
  mem::fs f;
  std::string pat;
  bool rec;
};
std::vector<kase> cases(uint32_t seed, long n, bool whole = false) {
  std::vector<kase> out;
  for (std::mt19937 r(seed); long(out.size()) < n;) {
    kase c;
    const trees::grown g = memtrees::grow(c.f, r, false, true);
    c.pat = trees::pattern(r, c.f.cwd, g);
    c.rec = r() % 3 != 0;
    if (whole && out.size() % 2 == 0) {
      c.pat = "**";
      c.rec = true;
    }
    if (!c.pat.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Builds mounts::shape steps in memory, below /w; with `listed` false, the
// mounts are made after the mount table was read.
struct memmaker {
  mem::fs& f;
  bool listed;
  std::string at(const std::string& p) { return "/w/" + p; }
  void folder(const std::string& p) { mem::folder(f, at(p)); }
  void file(const std::string& p, int64_t dt) { mem::file(f, at(p), memtrees::t0 + dt, 100); }
  void link(const std::string& target, const std::string& p) { mem::link(f, target, at(p)); }
  void tmpfs(const std::string& p) { filesystem(p, mounts::fs_tmpfs); }
  void filesystem(const std::string& p, int fs) {
    static const int type[] = {mem::t_tmpfs, mem::t_fuse, mem::t_fuse, mem::t_overlay, mem::t_xfs, mem::t_btrfs};
    static const int numbers[] = {mem::n_own, mem::n_one, mem::n_other, mem::n_other, mem::n_own, mem::n_own};
    folder(p);
    mem::mount_at(f, at(p), mem::device(f, type[fs], numbers[fs]), listed);
  }
  void bind(const std::string& from, const std::string& p) {
    mem::mount_at(f, at(p), size_t(mem::resolve(f, at(from), true)), listed);
  }
};

// Shape `s` built in `f`, with its mounts in the mount table or not.
void built(mem::fs& f, const mounts::shape& s, bool listed) {
  memmaker m{f, listed};
  mounts::build(s, m);
  f.cwd = std::string("/w") + (s.cwd == std::string(".") ? "" : "/" + std::string(s.cwd));
}

// What a case of the table below must give: the reference's whole output;
// what judged() accepts of a walk with its faults; a walk cut short with
// its line; or, with the tree's last mount made at each call in turn, what
// moved() accepts.
enum : int { x_whole, x_judged, x_said, x_moved };

// A tree, a pattern, a way of asking (the kernel's quirks), the calls to
// fail, and what must come out.
struct row {
  const char* name;
  void (*tree)(mem::fs&);
  const char* pat;
  bool rec;
  way w;
  std::vector<memk::fault> faults;
  int expect;
  const char* line = "";  // x_said's
};

// The tree of the shape of tests/mounts.h named `name`.
void shape_named(mem::fs& f, const std::string& name) {
  for (const mounts::shape& s : mounts::table())
    if (s.name == name) return built(f, s, true);
  ADD_FAILURE() << "no shape named " << name;
}

// Files f0, f1, ... (`n` of them) in folder `dir`, a second apart from
// `dt` on.
void many(mem::fs& f, const std::string& dir, int n, int64_t dt) {
  for (int i = 0; i < n; ++i) mem::file(f, dir + "/f" + std::to_string(i), memtrees::t0 + dt + i, 0);
}

// A folder path of `n` components of 250 bytes each (/aaa…/bbb…/…):
// longer than PATH_MAX from 17 on.
std::string deep(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p += "/" + std::string(250, char('a' + i));
  return p;
}

const row rows[] = {
    // A status through the ring fails for a limit, and its plain retry
    // fails short of memory again and again, while questions wait in the
    // submission queue: giving back gives the ring up, which hands back
    // those questions while the retry's answer is still to be written.
    {"a status through the ring that fails, asked again plainly while memory runs short and questions wait",
     [](mem::fs& f) {
       for (const std::string d : {"/w/a", "/w/b", "/w/c"}) {
         many(f, d, 2, 0);
         many(f, d + "/s", 1, 50);
       }
       f.cwd = "/w";
     },
     "**",
     true,
     {"opening ahead everywhere", q_ring, {.seed = 29}},
     {{.at = 1, .err = EXDEV, .call = "statx", .ring = 1},
      {.at = 1, .err = ENOMEM, .times = 6, .call = "statx", .ring = 0, .chain = true}},
     x_judged},
    // The start, a root, is the one thing to give back besides the ring:
    // the call that uses its descriptor must hold it.
    {"the start's own status short of memory twice",
     [](mem::fs& f) {
       mem::file(f, "/w/a/f", memtrees::t0);
       mem::file(f, "/w/b/g", memtrees::t0 + 1);
       f.cwd = "/w";
     },
     "/w/**",
     true,
     {"by default", q_auto, {}},
     {{.at = 1, .err = ENOMEM, .times = 2, .call = "statx", .ring = 0}},
     x_judged},
    {"a folder the pattern spells out, covered midway by a folder that a link leads to as well",
     [](mem::fs& f) {
       shape_named(f, "a folder the pattern spells out, covered by a folder that a link leads to as well");
     },
     "*/c/**",
     true,
     {"by default", q_auto, {}},
     {},
     x_moved},
    {"a folder the pattern spells out, covered midway by a folder with the number of one it leads to",
     [](mem::fs& f) {
       shape_named(f,
                   "a folder the pattern spells out, covered by another file system's folder with the number of one "
                   "it leads to");
     },
     "base/c/**",
     true,
     {"by default", q_auto, {}},
     {},
     x_moved},
    // Folders given back with closes that the kernel has not yet run are
    // still open: the walk waits for their closes rather than give up.
    {"few descriptors, and closes that run after every other request",
     [](mem::fs& f) {
       for (int i = 0; i < 40; ++i)
         for (const std::string& p : {"/w/d" + std::to_string(i) + "/f", "/w/d" + std::to_string(i) + "/a/b/f"})
           mem::file(f, p, memtrees::t0 + i, uint32_t(i) * 1000);
       f.cwd = "/w";
     },
     "**/f",
     true,
     {"opening ahead everywhere", q_ring, {.nofile = 12, .late_close = true}},
     {},
     x_whole},
    {"a working folder whose path is longer than PATH_MAX",
     [](mem::fs& f) {
       const std::string cwd = deep(17);
       many(f, cwd, 2, 0);
       mem::file(f, cwd + "/sub/g", memtrees::t0 + 5);
       f.cwd = cwd;
     },
     "*",
     false,
     {"by default", q_auto, {}},
     {},
     x_whole},
    {"a link to a folder above a working folder longer than PATH_MAX, under \"**\"",
     [](mem::fs& f) {
       const std::string cwd = deep(20);
       many(f, cwd, 2, 0);
       mem::link(f, std::string("/") + std::string(250, 'a'), cwd + "/up");
       mem::file(f, cwd + "/sub/g", memtrees::t0 + 5);
       f.cwd = cwd;
     },
     "**",
     true,
     {"by default", q_auto, {}},
     {},
     x_whole},
    {"every status answer through the ring without the time",
     [](mem::fs& f) {
       many(f, "/w", 2, 0);
       mem::file(f, "/w/s/c", memtrees::t0 + 2);
       f.cwd = "/w";
     },
     "**",
     true,
     {"asking through the ring", q_ring, {.lacks = STATX_MTIME, .lacking = 1}},
     {},
     x_whole},
    {"every status answer without the time",
     [](mem::fs& f) {
       many(f, "/w", 2, 0);
       mem::file(f, "/w/s/c", memtrees::t0 + 2);
       f.cwd = "/w";
     },
     "**",
     true,
     {"by default", q_auto, {.lacks = STATX_MTIME, .lacking = 1, .ring_lacks = false}},
     {},
     x_said,
     "a name could not be looked up: No data available"},
};

// Cases that a careful reading of the host found it getting wrong, each
// with what showed it: a use of freed memory (seen under
// AddressSanitizer), a plain call whose descriptor was given back under
// it, a mount made midway that passed unseen (files twice, files lost), a
// queued close counted as given back, a working folder too deep for a
// fixed buffer, and an answer without a field taken for no such file.
// First of the suite: memory that the host keeps from walk to walk hides
// a use of freed memory where it need not grow, so these walks start in a
// process that has made none.
TEST(kernel, cases_that_broke_the_host) {
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        for (const row& r : rows) {
          mem::fs f;
          r.tree(f);
          std::string wrong;
          if (r.expect == x_moved) {
            const size_t m = f.mounts.size() - 1;
            mem::fs before = f;
            before.mounts[m].shown = false;
            const files wb = reference(before, r.pat, r.rec), wa = reference(f, r.pat, r.rec);
            walk(before, r.pat, r.rec, r.w);
            const long calls = memk::calls();
            for (long k = 1; k <= calls + 1; ++k)
              if (const std::string w = moved(before, f, walk(f, r.pat, r.rec, r.w, {}, {m, k}), wb, wa); !w.empty())
                wrong += "mount " + std::to_string(m) + " made at call " + std::to_string(k) + ":\n" + w;
          } else {
            const files want = reference(f, r.pat, r.rec);
            const outcome o = walk(f, r.pat, r.rec, r.w, r.faults);
            if (r.expect == x_whole) wrong = unlike(o, want);
            if (r.expect == x_judged) wrong = judged(f, r.pat, r.rec, r.faults, o, want);
            if (r.expect == x_said) {
              wrong = o.wrongs + not_files(f, o.got);
              if (o.cut != r.line)
                wrong += std::string("not cut short with \"") + r.line + "\": " +
                         (o.cut.empty() ? "whole, with " + std::to_string(o.got.size()) + " of " +
                                              std::to_string(want.size()) + " files"
                                        : o.cut) +
                         "\n";
            }
          }
          if (!wrong.empty())
            out += std::string(r.name) + ", " + r.w.name + ":\n" + wrong.substr(0, 3000) + "in the tree\n" +
                   mem::dump(f).substr(0, 3000) + "\n";
        }
        return out;
      },
      120);
  EXPECT_TRUE(bad.empty()) << bad;
}

// Random trees and patterns (TAMBLIX_KERNEL_CASES, default 1,000), each
// walked every way.
TEST(kernel, random_trees_every_way_against_the_reference) {
  const long n = trees::count("TAMBLIX_KERNEL_CASES", 1000);
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)), n)) {
          const files want = reference(c.f, c.pat, c.rec);
          for (const way& w : ways)
            if (const std::string wrong = unlike(walk(c.f, c.pat, c.rec, w), want); !wrong.empty())
              said(out, (c.rec ? "/r " : "") + c.pat + ", " + w.name + ":\n" + wrong, c.f);
        }
        return out;
      },
      300);
  EXPECT_TRUE(bad.empty()) << bad;
}

// Each call of a walk, from the first to the last that a clean walk makes,
// failed in turn with each kind of error, and then in runs: interrupted as
// often as it is asked again and once more, and for good; short of memory
// twice (while giving back) and for good; and, at every other call, short
// of memory four times or of descriptors three (TAMBLIX_FAULT_CASES trees,
// default 12), every way (but for those walked on fewer trees).
TEST(kernel, every_call_failed_in_turn) {
  const long n = trees::count("TAMBLIX_FAULT_CASES", 12);
  const long ever = 1L << 40;
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        size_t tree = 0;
        for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)) + 7777, n, true)) {
          const files want = reference(c.f, c.pat, c.rec);
          std::map<std::string, files> less;
          ++tree;
          for (const way& w : ways) {
            if ((tree + size_t(&w - ways)) % size_t(w.every) != 0) continue;
            const outcome clean = walk(c.f, c.pat, c.rec, w);
            const long calls = memk::calls();
            if (!unlike(clean, want).empty()) {
              out += std::string(w.name) + ": the clean walk of " + c.pat + " is not whole\n";
              continue;
            }
            for (long k = 1; k <= calls; ++k) {
              std::vector<std::vector<memk::fault>> runs;
              for (const int err : {EINTR, ENOMEM, EMFILE, EIO, EACCES, EXDEV, ENOTDIR, ELOOP, EBUSY})
                runs.push_back({{k, err}});
              // Errors that the host and the kernel take as they take one
              // above (EIO, EINTR), and the longer runs of a limit, each at
              // one call in turn.
              runs.push_back({{k, std::array{ESTALE, EOVERFLOW, EAGAIN}[size_t(k % 3)]}});
              runs.push_back({k % 2 ? memk::fault{k, ENOMEM, 4} : memk::fault{k, EMFILE, 3}});
              for (const long times : {long(tries_again), long(tries_again) + 1, ever})
                runs.push_back({{k, EINTR, times}});
              for (const long times : {2L, ever}) runs.push_back({{k, ENOMEM, times}});
              for (const auto& faults : runs) {
                const std::string wrong =
                    judged(c.f, c.pat, c.rec, faults, walk(c.f, c.pat, c.rec, w, faults), want, &less);
                if (!wrong.empty()) said(out, (c.rec ? "/r " : "") + c.pat + ", " + w.name + ": " + wrong, c.f);
              }
            }
          }
        }
        return out;
      },
      900);
  EXPECT_TRUE(bad.empty()) << bad;
}

// Every shape of mounts, links and bind mounts (tests/mounts.h), mounted
// before the mount table is read and after, walked every way: exactly the
// reference's output, which takes identities as a status query gives
// them.
TEST(kernel, mounts_reached_every_way) {
  for (const mounts::shape& s : mounts::table())
    for (const bool listed : {true, false}) {
      mem::fs f;
      built(f, s, listed);
      const files want = reference(f, s.pattern, s.rec);
      for (const way& w : ways) {
        const std::string wrong = unlike(walk(f, s.pattern, s.rec, w), want);
        EXPECT_EQ(wrong, "") << s.name << (listed ? "" : ", mounted after the table was read") << ", " << w.name
                             << "\nin the tree\n"
                             << mem::dump(f);
      }
    }
}

// Every shape of mounts, each of its mounts made in the middle of the walk
// in turn: at each call of a walk of the tree without it, from the first
// to one past the last, every way, judged by the rule for a tree that
// changes under the walk (moved).
TEST(kernel, mounts_made_midway) {
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        for (const mounts::shape& s : mounts::table()) {
          mem::fs f;
          built(f, s, true);
          for (size_t m = 1; m < f.mounts.size(); ++m) {
            mem::fs before = f;
            before.mounts[m].shown = false;
            const files wb = reference(before, s.pattern, s.rec), wa = reference(f, s.pattern, s.rec);
            for (const way& w : ways) {
              if (const std::string wrong = unlike(walk(before, s.pattern, s.rec, w), wb); !wrong.empty()) {
                out += std::string(s.name) + ", " + w.name + ": the walk before mount " + std::to_string(m) +
                       " is made is not whole\n" + wrong;
                continue;
              }
              const long calls = memk::calls();
              for (long k = 1; k <= calls + 1; ++k)
                if (const std::string wrong = moved(before, f, walk(f, s.pattern, s.rec, w, {}, {m, k}), wb, wa);
                    !wrong.empty())
                  said(out,
                       std::string(s.name) + ", " + w.name + ": mount " + std::to_string(m) + " made at call " +
                           std::to_string(k) + ":\n" + wrong,
                       f);
            }
          }
        }
        return out;
      },
      600);
  EXPECT_TRUE(bad.empty()) << bad;
}

// Status answers that lack a field on every path, the time, the number or
// the kind, for one entry in three, every way: the whole output (where the
// walk needed no field that was lacking), or a walk cut short that says
// so; never a file passed over as if it were not there
// (TAMBLIX_KERNEL_CASES / 10 trees).
TEST(kernel, answers_that_lack_a_field_everywhere_are_said) {
  const long n = std::max(1L, trees::count("TAMBLIX_KERNEL_CASES", 1000) / 10);
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)) + 99, n, true)) {
          const files want = reference(c.f, c.pat, c.rec);
          for (const unsigned lacks : {STATX_MTIME, STATX_INO, STATX_TYPE})
            for (way w : ways) {
              w.s.lacks = lacks;
              w.s.lacking = 3;
              w.s.ring_lacks = false;
              const outcome o = walk(c.f, c.pat, c.rec, w);
              std::string wrong = o.wrongs + not_files(c.f, o.got);
              if (!o.twice.empty()) wrong += "collected twice:" + o.twice + "\n";
              if (o.cut.empty() && o.got != want) wrong += "neither whole nor cut short:\n" + diff(o.got, want);
              if (!o.cut.empty() && !says(o.cut, ENODATA))
                wrong += "cut short, and not for want of a field: " + o.cut + "\n";
              if (!wrong.empty())
                said(
                    out,
                    (c.rec ? "/r " : "") + c.pat + ", " + w.name + ", lacking " + std::to_string(lacks) + ":\n" + wrong,
                    c.f);
            }
        }
        return out;
      },
      300);
  EXPECT_TRUE(bad.empty()) << bad;
}

// The reference's own answer for a file system reached through a link to
// its parent and through a link to its mount point: its files once, under
// the path with the fewer links... as many (one each), the first in order.
TEST(kernel, a_file_system_below_two_links_is_listed_once) {
  mem::fs f;
  memmaker m{f, true};
  mounts::build(mounts::table()[1], m);
  f.cwd = "/w/top";
  const files want = reference(f, "**", true);
  EXPECT_EQ(shown(want), shown({{"/w/top/L/m/a", {{memtrees::t0, 100}}}, {"/w/top/L/m/b", {{memtrees::t0 + 1, 100}}}}));
}

// Folders of a file system mounted below a link whose numbers are those of
// folders of the file system it is mounted on: a link to such a folder of
// the lower one still leads to its own files.
TEST(kernel, numbers_alike_on_two_file_systems_name_two_folders) {
  mem::fs f;
  memmaker m{f, true};
  m.tmpfs("base");
  m.tmpfs("base/real/m");
  for (int i = 1; i <= 40; ++i) m.file("base/real/m/d" + std::to_string(i) + "/f", i);
  for (int i = 1; i <= 80; ++i) m.folder("base/other/x" + std::to_string(i));
  // An x whose number a d has, with a file of its own.
  std::string twin;
  for (int i = 1; i <= 80 && twin.empty(); ++i)
    for (int j = 1; j <= 40 && twin.empty(); ++j)
      if (f.nodes[size_t(mem::resolve(f, "/w/base/other/x" + std::to_string(i), true))].ino ==
          f.nodes[size_t(mem::resolve(f, "/w/base/real/m/d" + std::to_string(j), true))].ino)
        twin = "x" + std::to_string(i);
  ASSERT_NE(twin, "");
  m.file("base/other/" + twin + "/g", 100);
  m.folder("base/top");
  m.link("../real", "base/top/L");
  m.link("../other/" + twin, "base/top/Z");
  f.cwd = "/w/base/top";
  const files want = reference(f, "**", true);
  ASSERT_EQ(want.size(), 41u);
  for (const way& w : ways) EXPECT_EQ(unlike(walk(f, "**", true, w), want), "") << w.name;
}

// A path is a file's only where the system can follow it: through at most
// 40 links, however the walk opened the folders on the way (one inside
// another, or again by a longer path once given back). A link to its own
// folder, crossed by a wildcard k times, leads to the file k links deep;
// with a "**" under it as well.
TEST(kernel, a_path_through_more_links_than_the_system_follows_is_none) {
  mem::fs f;
  mem::file(f, "/w/e/f", memtrees::t0, 100);
  mem::file(f, "/w/e/g", memtrees::t0 + 1, 100);
  mem::link(f, ".", "/w/e/self");
  f.cwd = "/w";
  for (const int k : {39, 40, 41, 45})
    for (const bool stars : {false, true}) {
      std::string pat = "e";
      for (int i = 0; i < k; ++i) pat += "/*";
      pat += stars ? "/**/?" : "/?";
      const files want = reference(f, pat, true);
      EXPECT_EQ(want.empty(), k > 40) << pat;
      for (const way& w : ways)
        EXPECT_EQ(unlike(walk(f, pat, true, w), want), "") << k << " links" << (stars ? ", **" : "") << ", " << w.name;
    }
}

// A folder that a listing showed is opened as no link: swapped for a link
// (to a folder above the start) between its listing and its open, at any
// call of the walk, it is passed over or taken as the link it has become,
// never crossed as though no link were there. Judged as a tree that
// changes under the walk is (moved).
TEST(kernel, a_folder_swapped_for_a_link_midway_is_never_crossed_unseen) {
  mem::fs before;
  for (const char* p : {"/w/top/a/f", "/w/top/d/g", "/w/top/d/e/h", "/w/up/u"}) mem::file(before, p, memtrees::t0, 100);
  mem::link(before, "/w", "/w/spare/L");
  before.cwd = "/w/top";
  const size_t top = size_t(mem::resolve(before, "/w/top", true));
  const size_t link = size_t(mem::resolve(before, "/w/spare/L", false));
  mem::fs after = before;
  after.nodes[top].names["d"] = link;
  const files wb = reference(before, "**", true), wa = reference(after, "**", true);
  std::string bad;
  for (const way& w : ways) {
    walk(before, "**", true, w);
    const long calls = memk::calls();
    for (long k = 1; k <= calls + 1; ++k) {
      const later swapped{.parent = top, .node = link, .name = "d", .swap = k};
      const std::string wrong = moved(before, after, walk(before, "**", true, w, {}, swapped), wb, wa);
      if (wrong.empty()) continue;
      bad += std::string(w.name) + ", swapped at call " + std::to_string(k) + ":\n" + wrong;
      break;
    }
  }
  EXPECT_EQ(bad, "");
}

// A share's folders are opened ahead through the ring wherever the walk
// meets the share: through a link (whose status tells where it leads), by
// name below a folder of the local disk, or spelled out by the pattern
// (where the first folder's own identity tells it); and no folder of the
// local disk is. The walk takes each folder's file system where its device
// becomes known, not its parent's once and for all.
TEST(kernel, a_share_is_opened_ahead_wherever_the_walk_meets_it) {
  mem::fs f;
  for (const char* p : {"/w/local/a/b/f", "/w/local/a/c/f", "/w/top/t/f", "/w/real/r/f"})
    mem::file(f, p, memtrees::t0, 100);
  mem::folder(f, "/w/real/share");
  const size_t root = mem::device(f, mem::t_fuse);
  mem::mount_at(f, "/w/real/share", root, true);
  long below = 0;  // the share's folders below its root
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) {
        const std::string d =
            "/w/real/share/x" + std::to_string(i) + "/y" + std::to_string(j) + "/z" + std::to_string(k);
        mem::file(f, d + "/f", memtrees::t0 + i * 9 + j * 3 + k, 100);
        below += (j == 0 && k == 0 ? 1 : 0) + (k == 0 ? 1 : 0) + 1;
      }
  mem::link(f, "../real/share", "/w/top/L");
  const uint32_t share = f.nodes[root].dev;
  struct reach {
    const char* how;
    const char* cwd;
    const char* pattern;
    long least;  // folders of the share opened ahead at least
  };
  const reach ways_in[] = {
      {"through a link", "/w/top", "**", below},
      {"by name below a folder of the local disk", "/w/real", "**", 1},
      {"spelled out by the pattern", "/w", "real/share/**", 1},
  };
  for (const reach& r : ways_in) {
    f.cwd = r.cwd;
    const files want = reference(f, r.pattern, true);
    const outcome o = walk(f, r.pattern, true, {"", q_auto, {}});
    EXPECT_EQ(unlike(o, want), "") << r.how;
    EXPECT_GE(memk::opened_ahead(share), r.least) << r.how;
    EXPECT_EQ(memk::opened_ahead(1), 0) << r.how << ": folders of the local disk opened ahead";
  }
}

// Forty folders, each with a file and a chain below it: every limit on
// descriptors from none to spare up gives the whole output or a walk cut
// short, every way; from six spare, the whole.
TEST(kernel, every_limit_on_descriptors) {
  mem::fs f;
  files want;
  for (int i = 0; i < 40; ++i)
    for (const std::string& p : {"/w/d" + std::to_string(i) + "/f", "/w/d" + std::to_string(i) + "/a/b/f"}) {
      mem::file(f, p, memtrees::t0 + i, uint32_t(i) * 1000);
      want[p].insert({memtrees::t0 + i, uint32_t(i) * 1000});
    }
  f.cwd = "/w";
  for (const way& w : ways)
    for (int nofile = 3; nofile <= 16; ++nofile) {
      way less = w;
      less.s.nofile = nofile;
      const outcome o = walk(f, "**/f", true, less);
      const std::string what = std::string(w.name) + " with " + std::to_string(nofile - 3) + " spare";
      EXPECT_EQ(o.wrongs, "") << what;
      if (o.cut.empty() || nofile >= 9) {
        EXPECT_EQ(o.got, want) << what << (o.cut.empty() ? "" : ", cut short: " + o.cut);
      }
    }
}

// A walk cut short leaves the host holding nothing: the next one in the
// same process, on the same kernel, starts from nothing and is whole.
TEST(kernel, a_walk_after_one_cut_short_starts_from_nothing) {
  mem::fs f;
  std::mt19937 r(5);
  memtrees::grow(f, r, false);
  const files want = reference(f, "**", true);
  for (const way& w : ways) {
    way none = w;
    none.s.nofile = 3;
    std::string what, why;
    walk(f, "**", true, none);
    EXPECT_TRUE(host_cut_short(what, why)) << w.name << ": with no descriptor to spare";
    memk::set_nofile(1024);
    const list l = collect("**", true);
    EXPECT_FALSE(host_cut_short(what, why)) << w.name << ": " << what;
    EXPECT_EQ(l.ents.size(), want.size()) << w.name;
    EXPECT_EQ(memk::wrongs(), "") << w.name;
  }
}

// A standard stream closed when the program starts gets a placeholder, so
// that no descriptor of the walk takes its number, and output meant for it
// never lands in a folder.
TEST(kernel, closed_standard_streams_get_placeholders) {
  mem::fs f;
  mem::file(f, "/w/a/f", memtrees::t0);
  f.cwd = "/w";
  for (int closed = 1; closed < 8; ++closed) {
    memk::start(f, {});
    for (int fd = 0; fd < 3; ++fd)
      if (closed & (1 << fd)) memk::close_std(fd);
    host_start();
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_TRUE(memk::is_open(fd)) << "closed " << closed << ": descriptor " << fd;
      if (closed & (1 << fd)) {
        EXPECT_TRUE(memk::is_placeholder(fd)) << "closed " << closed << ": descriptor " << fd;
      }
    }
    host_queue(q_auto);
    EXPECT_EQ(collect("**", true).ents.size(), 1u);
    EXPECT_EQ(memk::wrongs(), "");
  }
}

// The kernel in memory catches what a host may do wrong, driven through
// the door as a host drives it: a request that runs on another folder than
// the one whose descriptor it named, the number having been closed and
// taken again; a call relative to a descriptor not open; a close left in
// the submission queue when the ring is given up, which never runs.
TEST(kernel, the_kernel_in_memory_tells_what_a_host_did_wrong) {
  mem::fs f;
  mem::file(f, "/w/a/f", memtrees::t0);
  mem::file(f, "/w/b/g", memtrees::t0);
  f.cwd = "/w";
  constexpr int dir = O_RDONLY | O_DIRECTORY;
  struct statx sx;
  memk::start(f, {});
  ASSERT_EQ(sys_ring_setup(8, 0), 0);
  const int a = sys_openat(AT_FDCWD, "a", dir);
  io_uring_prep_statx(sys_ring_sqe(), a, "f", 0, STATX_BASIC_STATS, &sx);
  sys_close(a);
  ASSERT_EQ(sys_openat(AT_FDCWD, "b", dir), a);
  EXPECT_EQ(sys_ring_submit(), 1);
  EXPECT_EQ(sys_ring_wait(), 0);
  io_uring_cqe* c;
  EXPECT_EQ(sys_ring_peek(&c, 1), 1u);
  sys_ring_seen(1);
  sys_close(a);
  sys_ring_exit();
  EXPECT_NE(memk::wrongs().find("closed and opened again before the request ran"), std::string::npos) << memk::wrongs();

  memk::start(f, {});
  EXPECT_EQ(sys_statx(5, "f", 0, STATX_BASIC_STATS, &sx), -EBADF);
  EXPECT_EQ(memk::wrongs(), "statx relative to descriptor 5, which is not open\n");

  memk::start(f, {});
  ASSERT_EQ(sys_ring_setup(8, 0), 0);
  const int b = sys_openat(AT_FDCWD, "b", dir);
  io_uring_prep_close(sys_ring_sqe(), b);
  sys_ring_exit();
  EXPECT_EQ(memk::wrongs(), "descriptor " + std::to_string(b) + " left open\n");
}

}  // namespace
