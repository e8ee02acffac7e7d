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

// A random tree below "/p/q/t", in the shape of the tests' trees on disk:
// up to five levels, files at distinct times with fractions, links to files,
// to folders (an ancestor, the folder itself, a sibling) and to nothing, a
// link at the top to a folder beside it and one to "."; now and then a
// folder that cannot be listed and, with the Linux rules, a pipe.
inline trees::grown grow(mem::fs& f, std::mt19937& r, bool nocase) {
  const std::string top = "/p/q/t";
  trees::grown g;
  mem::folder(f, top);
  std::vector<std::string> dirs = {top};
  auto taken = [&](const std::string& dir, const std::string& n) {
    const long d = mem::resolve(f, dir, false);
    return d >= 0 && mem::child(f, size_t(d), n) >= 0;
  };
  for (size_t i = 0; i < dirs.size() && dirs.size() < 16; ++i) {
    const size_t depth = size_t(std::count(dirs[i].begin(), dirs[i].end(), '/'));
    for (int k = depth < 8 ? 1 + int(r() % 3) : 0; k > 0; --k) {
      const std::string n = pick(r, folders, ufolders, std::size(folders), nocase);
      if (taken(dirs[i], n)) continue;
      dirs.push_back(dirs[i] + "/" + n);
      mem::folder(f, dirs.back());
    }
  }
  uint32_t clock = 0;
  for (const std::string& dir : dirs)
    for (int k = 1 + int(r() % 4); k > 0; --k) {
      const std::string n = pick(r, names, upper, std::size(names), nocase);
      if (taken(dir, n)) continue;
      clock += 1 + uint32_t(r() % 3);
      mem::file(f, dir + "/" + n, t0 + clock, uint32_t(r() % 10) * 100);
      g.made.push_back((dir + "/" + n).substr(top.size() + 1));
    }
  auto add = [&](const std::string& target, const std::string& at, bool dir) {
    const size_t cut = at.rfind('/');
    if (taken(at.substr(0, cut), at.substr(cut + 1))) return;
    mem::link(f, target, at);
    g.made.push_back(at.substr(top.size() + 1));
    if (dir) g.dirlinks.push_back(g.made.back());
  };
  for (int k = int(r() % 5); k > 0; --k) {
    const std::string& from = dirs[r() % dirs.size()];
    const std::string at = from + "/" + (r() % 2 ? "l1" : "l2");
    switch (r() % 4) {
      case 0:
        add(pick(r, names, upper, std::size(names), nocase), at, false);
        break;
      case 1:
        add("nowhere", at, false);
        break;
      default:
        add(dirs[r() % dirs.size()], at, true);
        break;
    }
  }
  if (r() % 2) {
    std::vector<std::string> beside;
    for (const std::string& s : dirs)
      if (s.rfind('/') == top.size()) beside.push_back(s.substr(top.size() + 1));
    if (!beside.empty()) add(beside[r() % beside.size()], top + "/al", true);
  }
  if (r() % 3 == 0) add(".", dirs[r() % dirs.size()] + "/self", true);
  if (r() % 4 == 0) f.nodes[size_t(mem::resolve(f, dirs[r() % dirs.size()], false))].unreadable = true;
  if (!nocase && r() % 4 == 0) {
    mem::make(f, dirs[r() % dirs.size()] + "/fifo", mem::m_other);
    g.made.push_back("fifo");
  }
  f.cwd = top;
  return g;
}

}  // namespace memtrees
