// The Linux host itself (its folders, listings, ring and pace) in process,
// on the kernel in memory (tests/memkernel.h), held against the reference:
// every way a question can be answered, trees with mounts and bind mounts,
// and every call of a walk failed in turn with each kind of error, once or
// many times in a row, as SQLite's tests fail each I/O call and each
// allocation in turn. A run gives the whole output, or is cut short; an
// interrupted call never costs a file; a folder that cannot be opened or
// listed and a file that cannot be had are passed over, and nothing else;
// a call that concerns no entry costs no file; and at the end no
// descriptor is open that was not before, none was closed that was not
// open, and no request used a descriptor closed before it ran.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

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

// Walks `pat` in `f` on a new kernel set up as `w` says, with `faults`.
outcome walk(const mem::fs& f, const std::string& pat, bool rec, const way& w,
             const std::vector<memk::fault>& faults = {}) {
  memk::start(f, w.s);
  memk::inject(faults);
  host_queue(w.how);
  const list l = collect(pat, rec);
  outcome o;
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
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

// The kinds of failure, as the rule for failed calls has them.
enum : int { f_again, f_entry, f_limit };
int kind_of(int err) {
  if (err == EINTR || err == EAGAIN) return f_again;
  if (err == EIO || err == ENOENT || err == EACCES) return f_entry;
  return f_limit;
}

// What is wrong with outcome `o` of a walk with `faults` (all of one kind
// of error), or "": `want` is the reference's whole output.
// - No call failed, or an interrupted one asked again few enough times,
//   or a failure of the entry's own in a call about no entry (the ring's,
//   statfs, the mount table): the whole output.
// - A failure of the entry's own: never cut short, and whatever is
//   collected is a file at that path with its time; a folder that could
//   not be opened or listed, or a file or link that could not be had, is
//   passed over, and nothing else is. Where the entry was had before it
//   failed (through another path), what it gave then may be kept. (A
//   folder whose status could not be had may be passed over, or listed
//   again where its identity was wanted.)
// - A limit, or an interruption past what is asked again: the whole
//   output or a walk cut short; cut short where a call was interrupted
//   more often in a row than it is asked again.
std::string judged(const mem::fs& f, const std::string& pat, bool rec, const std::vector<memk::fault>& faults,
                   const outcome& o, const files& want) {
  std::string bad = o.wrongs;
  if (!o.twice.empty()) bad += "collected twice:" + o.twice + "\n";
  const int kind = kind_of(faults.front().err);
  long most = 0;
  for (const memk::fault& x : faults) most = std::max(most, x.times);
  if (!o.hit.hit || (kind == f_again && most <= tries_again) || (kind == f_entry && !o.hit.entry)) {
    if (!o.cut.empty()) bad += "cut short: " + o.cut + "\n";
    if (o.got != want) bad += "not the whole output:\n" + diff(o.got, want);
  } else if (kind == f_entry) {
    if (!o.cut.empty()) bad += "cut short for the entry's own failure: " + o.cut + "\n";
    for (const auto& [p, t] : o.got) {
      const long n = mem::resolve(f, p, true);
      if (n < 0 || f.nodes[size_t(n)].kind != mem::m_file ||
          t != ref::times{{f.nodes[size_t(n)].sec, f.nodes[size_t(n)].nsec}})
        bad += "collected what is no such file: " + p + "\n";
    }
    if (o.hit.folder < 0) {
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
    if (kind == f_again && o.hit.entry && most > 1000) bad += "interrupted for good, and not cut short\n";
  }
  if (bad.empty()) return "";
  std::string how = std::string("call ") + std::to_string(faults.front().at) + " (" + o.hit.call + ") failed with " +
                    strerror(faults.front().err);
  if (most > 1) how += most > 1000 ? ", and every call after it" : " " + std::to_string(most) + " times in a row";
  return how + ":\n" + bad;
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
// twice (while giving back) and for good (TAMBLIX_FAULT_CASES trees,
// default 12), every way.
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
              for (const int err : {EINTR, ENOMEM, EMFILE, EIO, EACCES, EXDEV}) runs.push_back({{k, err}});
              for (const long times : {long(tries_again), long(tries_again) + 1, ever})
                runs.push_back({{k, EINTR, times}});
              runs.push_back({{k, ENOMEM, 2}});
              runs.push_back({{k, ENOMEM, ever}});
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
  void tmpfs(const std::string& p) {
    folder(p);
    mem::mount_at(f, at(p), mem::device(f, mem::t_tmpfs), listed);
  }
  void bind(const std::string& from, const std::string& p) {
    mem::mount_at(f, at(p), size_t(mem::resolve(f, at(from), true)), listed);
  }
};

// Every shape of mounts, links and bind mounts (tests/mounts.h), mounted
// before the mount table is read and (but where only the table tells them)
// after, walked every way: exactly the reference's output, which takes
// identities as a status query gives them.
TEST(kernel, mounts_reached_every_way) {
  for (const mounts::shape& s : mounts::table())
    for (const bool listed : {true, false}) {
      if (!listed && s.table_only) continue;
      mem::fs f;
      memmaker m{f, listed};
      mounts::build(s, m);
      f.cwd = std::string("/w") + (s.cwd == std::string(".") ? "" : "/" + std::string(s.cwd));
      const files want = reference(f, s.pattern, s.rec);
      for (const way& w : ways) {
        const std::string wrong = unlike(walk(f, s.pattern, s.rec, w), want);
        EXPECT_EQ(wrong, "") << s.name << (listed ? "" : ", mounted after the table was read") << ", " << w.name
                             << "\nin the tree\n"
                             << mem::dump(f);
      }
    }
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
