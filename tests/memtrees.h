// Random trees in memory (tests/memfs.h) for the tests that hold a walk in
// process against the reference, in the shape of the tests' trees on disk.
// Their patterns are shapes.h's.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memfs.h"
#include "shapes.h"

namespace memtrees {

constexpr int64_t t0 = 1700000000;

// Names for the random trees: with the Windows rules, in more than one
// letter case, though never two in one folder that differ in case alone
// (Windows keeps one of them).
inline const char* const names[] = {"a", "b", "c", "ab", "d.png", "e.txt", ".h", "x y"};
inline const char* const upper[] = {"A", "B", "C", "Ab", "D.PNG", "E.txt", ".H", "X Y"};
inline const char* const folders[] = {"a", "b", "c", "ab", ".h", "x y"};
inline const char* const ufolders[] = {"A", "B", "C", "aB", ".H", "X y"};

inline std::string pick(std::mt19937& r, const char* const* lo, const char* const* up, size_t n, bool nocase) {
  const size_t k = r() % n;
  return nocase && r() % 3 == 0 ? up[k] : lo[k];
}

// Now and then, below the tree's top `top` (whose folders are `dirs`): a
// file system of its own mounted at one of its folders, with a file and a
// folder (listed in the mount table, or mounted after it was read), its
// numbers the same as some of the tree's; a folder shown at another by a
// bind mount, which may lie above it; and a link to a mount point. `made`
// gains their names.
inline void mount_some(mem::fs& f, std::mt19937& r, const std::string& top, const std::vector<std::string>& dirs,
                       trees::grown& g) {
  if (dirs.size() < 2) return;
  std::vector<std::string> points;
  if (r() % 2) {
    const std::string at = dirs[1 + r() % (dirs.size() - 1)];
    mem::mount_at(f, at, mem::device(f, r() % 2 ? mem::t_tmpfs : mem::t_ext4), r() % 3 != 0);
    mem::file(f, at + "/a", t0 + 100, 0);
    mem::file(f, at + "/b/d.png", t0 + 101, 500);
    g.made.push_back(at.substr(top.size() + 1) + "/b/d.png");
    points.push_back(at);
  }
  if (r() % 3 == 0) {
    const std::string& from = dirs[r() % dirs.size()];
    const std::string at = dirs[1 + r() % (dirs.size() - 1)];
    const long root = mem::resolve(f, from, true);
    if (from != at && root >= 0 && mem::mount_at(f, at, size_t(root), r() % 3 != 0)) points.push_back(at);
  }
  if (!points.empty() && r() % 2 && mem::child(f, size_t(mem::resolve(f, top, true)), "lm") < 0) {
    mem::link(f, points[r() % points.size()], top + "/lm");
    g.made.push_back("lm");
    g.dirlinks.push_back("lm");
  }
}

// A random tree below "/p/q/t" (shapes.h's shape, up to five levels), with
// times that have fractions, the Windows rules' names where `nocase`; now
// and then a folder that cannot be listed and, with the Linux rules, a pipe
// and, with `mounts`, mounts (mount_some).
inline trees::grown grow(mem::fs& f, std::mt19937& r, bool nocase, bool mounts = false) {
  struct {
    mem::fs& f;
    bool nocase;
    uint32_t clock = 0;
    std::string name(std::mt19937& r, bool folder) {
      return folder ? pick(r, folders, ufolders, std::size(folders), nocase)
                    : pick(r, names, upper, std::size(names), nocase);
    }
    bool taken(const std::string& dir, const std::string& n) {
      const long d = mem::resolve(f, dir, false);
      return d >= 0 && mem::child(f, size_t(d), n) >= 0;
    }
    void folder(const std::string& p) { mem::folder(f, p); }
    void file(const std::string& p, std::mt19937& r) {
      clock += 1 + uint32_t(r() % 3);
      mem::file(f, p, t0 + clock, uint32_t(r() % 10) * 100);
    }
    void link(const std::string& target, const std::string& at, bool) { mem::link(f, target, at); }
  } m{f, nocase};
  const std::string top = "/p/q/t";
  std::vector<std::string> dirs;
  trees::grown g = trees::shape(r, top, 5, m, dirs);
  if (r() % 4 == 0) f.nodes[size_t(mem::resolve(f, dirs[r() % dirs.size()], false))].unreadable = true;
  if (!nocase && r() % 4 == 0) {
    mem::make(f, dirs[r() % dirs.size()] + "/fifo", mem::m_other);
    g.made.push_back("fifo");
  }
  if (mounts) mount_some(f, r, top, dirs, g);
  f.cwd = top;
  return g;
}

}  // namespace memtrees
