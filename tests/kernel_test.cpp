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

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "collect.h"
#include "e2e.h"
#include "host.h"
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
    {"with no kind for any name listed", q_ring, {.unknown = 1}},
    {"with a kind for every name listed", q_auto, {.unknown = 0, .tick = 1000, .stat_us = 20000}},
    {"with listings filled to what fits, \".\" and \"..\" anywhere",
     q_ring,
     {.dots = memk::o_anywhere, .lists = memk::l_full}},
    {"on a share whose listings have no \".\" and \"..\", and come in parts of any size",
     q_auto,
     {.fuse = true, .dots = memk::o_missing, .lists = memk::l_any}},
    {"on a kernel without DEFER_TASKRUN, whose ring posts answers at any time", q_ring, {.defer = false}},
    {"on a share, on a kernel without DEFER_TASKRUN, hand-ons now and then taking none",
     q_auto,
     {.defer = false, .fuse = true, .hands = memk::h_none}},
    {"with hand-ons now and then taking none, and room for four answers", q_ring, {.cq = 4, .hands = memk::h_none}},
    {"with closes that run after every other request, and few descriptors", q_ring, {.nofile = 10, .late_close = true}},
    {"with answers through the ring that lack the time", q_ring, {.lacks = STATX_MTIME, .lacking = 2}},
    {"on a share, with answers through the ring that lack the number",
     q_auto,
     {.fuse = true, .lacks = STATX_INO, .lacking = 2}},
    {"with answers through the ring that lack the kind, asked through the ring where that costs less",
     q_auto,
     {.lacks = STATX_TYPE, .lacking = 2, .tick = 1000, .stat_us = 20000}},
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
// mem::fs::mounts) made at call `at`; none where `at` is 0.
struct later {
  size_t m = 0;
  long at = 0;
};

// Walks `pat` in `f` on a new kernel set up as `w` says, with `faults`,
// and the mount that `l` makes.
outcome walk(const mem::fs& f, const std::string& pat, bool rec, const way& w,
             const std::vector<memk::fault>& faults = {}, const later& l = {}) {
  memk::start(f, w.s);
  if (l.at > 0) memk::mount_later(l.m, l.at);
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
//   that is no close failed (memk::struck::spare: folders that no request
//   in flight or queued names, but the failed call's own; the ring where
//   nothing is in flight) and F the calls that failed but for closes, the
//   whole output where F <= S. A close is not counted: it lets its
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
std::string judged(const mem::fs& f, const std::string& pat, bool rec, const std::vector<memk::fault>& faults,
                   const outcome& o, const files& want) {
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
      mem::fs g = f;
      if (o.hit.sealed >= 0)
        (faults.front().err == EACCES ? g.nodes[size_t(o.hit.sealed)].unreadable
                                      : g.nodes[size_t(o.hit.sealed)].unsearchable) = true;
      if (o.hit.start >= 0) g.nodes[size_t(o.hit.start)].unsearchable = true;
      if (o.hit.dir >= 0) g.nodes[size_t(o.hit.dir)].unreadable = true;
      if (o.hit.file >= 0)
        std::erase_if(g.nodes[g.nodes[size_t(o.hit.file)].parent].names,
                      [&](const auto& n) { return long(n.second) == o.hit.file; });
      const files less = reference(g, pat, rec);
      if (!o.hit.before && o.got != less) bad += "not the output without what failed:\n" + diff(o.got, less);
      if (o.hit.before)
        for (const auto& [p, t] : less)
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
// twice (while giving back), four times and for good, and of descriptors
// three times (TAMBLIX_FAULT_CASES trees, default 12), every way.
TEST(kernel, every_call_failed_in_turn) {
  const long n = trees::count("TAMBLIX_FAULT_CASES", 12);
  const long ever = 1L << 40;
  const std::string bad = e2e::bounded(
      [&] {
        std::string out;
        for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)) + 7777, n, true)) {
          const files want = reference(c.f, c.pat, c.rec);
          for (const way& w : ways) {
            const outcome clean = walk(c.f, c.pat, c.rec, w);
            const long calls = memk::calls();
            if (!unlike(clean, want).empty()) {
              out += std::string(w.name) + ": the clean walk of " + c.pat + " is not whole\n";
              continue;
            }
            for (long k = 1; k <= calls; ++k) {
              std::vector<std::vector<memk::fault>> runs;
              for (const int err :
                   {EINTR, ENOMEM, EMFILE, EIO, EACCES, EXDEV, ENOTDIR, ELOOP, ESTALE, EOVERFLOW, EAGAIN, EBUSY})
                runs.push_back({{k, err}});
              for (const long times : {long(tries_again), long(tries_again) + 1, ever})
                runs.push_back({{k, EINTR, times}});
              for (const long times : {2L, 4L, ever}) runs.push_back({{k, ENOMEM, times}});
              runs.push_back({{k, EMFILE, 3}});
              for (const auto& faults : runs) {
                const std::string wrong = judged(c.f, c.pat, c.rec, faults, walk(c.f, c.pat, c.rec, w, faults), want);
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

}  // namespace
