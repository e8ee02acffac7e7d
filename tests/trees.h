// Random trees on disk for the tests that hold a walk against another (the
// reference, or the other host's build): small trees of folders, files at
// distinct whole seconds, and links to files and folders in every
// direction. Their patterns are shapes.h's.
#pragma once

#include <random>

#include "e2e.h"
#include "shapes.h"

namespace trees {

using namespace e2e;

// A tree of up to five levels below `top`, with files at distinct whole
// seconds (from `clock` on) and a few links: to a file beside them, to a
// folder of the tree (which may be an ancestor, or the folder itself), and
// broken; now and then a link at the top to a folder beside it ("al"), and
// a link to "." ("self"), which lead one "**" to start from two paths that
// are one folder.
inline grown grow(const tmpdir& d, const std::string& top, std::mt19937& r, int& clock) {
  grown g;
  std::vector<std::string> dirs = {top};
  mkdir_p(d, top);
  for (size_t i = 0; i < dirs.size() && dirs.size() < 16; ++i) {
    const size_t depth = size_t(std::count(dirs[i].begin(), dirs[i].end(), '/'));
    const int nd = depth < 5 ? 1 + int(r() % 3) : 0;
    for (int k = 0; k < nd; ++k) {
      const std::string p = dirs[i] + "/" + pick(r, folders, std::size(folders));
      if (std::find(dirs.begin(), dirs.end(), p) != dirs.end()) continue;
      mkdir_p(d, p);
      dirs.push_back(p);
    }
  }
  for (const std::string& dir : dirs)
    for (int k = 1 + int(r() % 4); k > 0; --k) {
      const std::string p = dir + "/" + pick(r, names, std::size(names));
      if (fs::exists(d / p)) continue;
      mk(d, p, clock += 1 + int(r() % 3));
      g.made.push_back(p.substr(top.size() + 1));
    }
  auto add = [&](const std::string& target, const std::string& at, bool dir) {
    if (fs::exists(fs::symlink_status(d / at))) return;
    link(d, target, at);
    g.made.push_back(at.substr(top.size() + 1));
    if (dir) g.dirlinks.push_back(g.made.back());
  };
  for (int k = int(r() % 5); k > 0; --k) {
    const std::string& from = dirs[r() % dirs.size()];
    const std::string at = from + "/" + (r() % 2 ? "l1" : "l2");
    switch (r() % 4) {
      case 0: add(pick(r, names, std::size(names)), at, false); break;
      case 1: add("nowhere", at, false); break;
      default: add(d / dirs[r() % dirs.size()], at, true); break;
    }
  }
  if (r() % 2) {
    std::vector<std::string> beside;
    for (const std::string& s : dirs)
      if (s.rfind('/') == top.size()) beside.push_back(s.substr(top.size() + 1));
    if (!beside.empty()) add(beside[r() % beside.size()], top + "/al", true);
  }
  if (r() % 3 == 0) add(".", dirs[r() % dirs.size()] + "/self", true);
  return g;
}

}  // namespace trees
