// The Linux host itself (its folders, listings, ring and pace) in process,
// on the kernel in memory (tests/memkernel.h), held against the reference:
// every way a question can be answered, and every call of a walk failed in
// turn with each kind of error, as SQLite's tests fail each I/O call and
// each allocation in turn. A run gives the whole output, or is cut short;
// an interrupted call never costs a file; a folder that cannot be listed
// and a file that cannot be had are passed over, and nothing else; and at
// the end no descriptor is open that was not before, and none was closed
// that was not open.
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
    {"one call at a time", q_sync, {}},
    {"asking in the thread, where that costs less", q_auto, {.tick = 1000, .enter_us = 20000}},
    {"asking through the ring, where that costs less", q_auto, {.tick = 1000, .stat_us = 20000}},
    {"on a cold disk, opens ahead", q_auto, {.tick = 100, .open_us = 3000}},
    {"on a share", q_auto, {.fuse = true}},
    {"with opens ahead everywhere", q_ring, {}},
    {"with few descriptors and opens ahead", q_ring, {.nofile = 9}},
    {"on one processor", q_auto, {.cpus = 1}},
};

using files = std::map<std::string, ref::times>;

// What a walk collected, and what it left behind.
struct outcome {
  files got;
  std::string twice;  // paths collected twice
  std::string cut;    // why it was cut short, or ""
  std::string wrongs;  // the kernel's complaints
  memk::struck hit;
};

// Walks `pat` in `f` on a new kernel set up as `w` says, with `fault`.
outcome walk(mem::fs& f, const std::string& pat, bool rec, const way& w, const memk::fault& fault = {}) {
  memk::start(f, w.s);
  memk::inject(fault);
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

// What is wrong with outcome `o` of a walk in which `fault` was injected,
// or "": `want` is the reference's whole output.
std::string judged(const mem::fs& f, const std::string& pat, bool rec, const memk::fault& fault, const outcome& o,
                   const files& want) {
  std::string bad = o.wrongs;
  if (!o.twice.empty()) bad += "collected twice:" + o.twice + "\n";
  const bool again = fault.err == EINTR || fault.err == EAGAIN;
  const bool entry = fault.err == EIO || fault.err == ENOENT || fault.err == EACCES;
  if (!o.hit.hit || again) {
    // No failure, or one that is asked again: the whole output.
    if (!o.cut.empty()) bad += "cut short: " + o.cut + "\n";
    if (o.got != want) bad += "not the whole output; got\n" + shown(o.got);
  } else if (entry) {
    if (!o.cut.empty()) bad += "cut short for the entry's own failure: " + o.cut + "\n";
    // Whatever is collected is a file at that path, with its time: a call
    // about a folder that failed for the folder's own reason (its open, its
    // identity) passes it over, or lists again what it could not tell.
    for (const auto& [p, t] : o.got) {
      const long n = mem::resolve(f, p, true);
      if (n < 0 || f.nodes[size_t(n)].kind != mem::m_file ||
          t != ref::times{{f.nodes[size_t(n)].sec, f.nodes[size_t(n)].nsec}})
        bad += "collected what is no such file: " + p + "\n";
    }
    // A folder that cannot be listed, or a file that cannot be had, for
    // good: passed over, and nothing else is.
    const bool file = o.hit.file >= 0 && f.nodes[size_t(o.hit.file)].kind == mem::m_file;
    if (o.hit.dir >= 0 || file) {
      mem::fs g = f;
      if (o.hit.dir >= 0) g.nodes[size_t(o.hit.dir)].unreadable = true;
      if (file)
        std::erase_if(g.nodes[g.nodes[size_t(o.hit.file)].parent].names,
                      [&](const auto& n) { return long(n.second) == o.hit.file; });
      const files less = reference(g, pat, rec);
      if (o.got != less) bad += "not the output without what failed; got\n" + shown(o.got) + "want\n" + shown(less);
    }
  } else if (o.cut.empty() && o.got != want) {
    bad += "neither whole nor cut short; got\n" + shown(o.got);
  }
  if (bad.empty()) return "";
  return std::string("call ") + std::to_string(fault.at) + " (" + o.hit.call + ") failed with " + strerror(fault.err) +
         ":\n" + bad;
}

// Adds failure `what` in tree `f` to `out`: the first three whole, with
// the tree, the others a line each, and no more than a hundred lines.
void said(std::string& out, const std::string& what, const mem::fs& f) {
  const long n = std::count(out.begin(), out.end(), '\n');
  if (n < 100) out += what.substr(0, what.find('\n')) + "\n";
  if (out.size() < 4000 && n < 3) out += what.substr(what.find('\n') + 1) + "in the tree\n" + mem::dump(f) + "\n";
}

// Trees and patterns for the loops: `n` of them from seed `seed`, each a
// tree and one pattern with "/r" or without; with `whole`, every other one
// is "/r **" from the tree's top, which walks the whole tree.
struct kase {
  mem::fs f;
  std::string pat;
  bool rec;
};
std::vector<kase> cases(uint32_t seed, long n, bool whole = false) {
  std::vector<kase> out;
  for (std::mt19937 r(seed); long(out.size()) < n;) {
    kase c;
    const trees::grown g = memtrees::grow(c.f, r, false);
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
  const std::string bad = e2e::bounded([&] {
    std::string out;
    for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)), n)) {
      const files want = reference(c.f, c.pat, c.rec);
      for (const way& w : ways) {
        const outcome o = walk(c.f, c.pat, c.rec, w);
        std::string wrong = o.wrongs + (o.twice.empty() ? "" : "collected twice:" + o.twice + "\n") +
                            (o.cut.empty() ? "" : "cut short: " + o.cut + "\n");
        if (o.got != want) wrong += "got\n" + shown(o.got) + "want\n" + shown(want);
        if (!wrong.empty()) said(out, (c.rec ? "/r " : "") + c.pat + ", " + w.name + ":\n" + wrong, c.f);
      }
    }
    return out;
  }, 300);
  EXPECT_TRUE(bad.empty()) << bad;
}

// Each call of a walk, from the first to the last that a clean walk makes,
// failed in turn with each kind of error (TAMBLIX_FAULT_CASES trees, default
// 12), every way.
TEST(kernel, every_call_failed_in_turn) {
  const long n = trees::count("TAMBLIX_FAULT_CASES", 12);
  const std::string bad = e2e::bounded([&] {
    std::string out;
    for (kase& c : cases(uint32_t(trees::count("TAMBLIX_SEED", 1)) + 7777, n, true)) {
      const files want = reference(c.f, c.pat, c.rec);
      for (const way& w : ways) {
        const outcome clean = walk(c.f, c.pat, c.rec, w);
        const long calls = memk::calls();
        if (clean.got != want || !clean.cut.empty()) {
          out += std::string(w.name) + ": the clean walk of " + c.pat + " is not whole\n";
          continue;
        }
        for (long k = 1; k <= calls; ++k)
          for (const int err : {EINTR, ENOMEM, EMFILE, EIO, EXDEV}) {
            const memk::fault fault{k, err};
            const std::string wrong = judged(c.f, c.pat, c.rec, fault, walk(c.f, c.pat, c.rec, w, fault), want);
            if (!wrong.empty()) said(out, (c.rec ? "/r " : "") + c.pat + ", " + w.name + ": " + wrong, c.f);
          }
      }
    }
    return out;
  }, 600);
  EXPECT_TRUE(bad.empty()) << bad;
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
