// Random trees and patterns for the tests that hold a walk against another
// (the reference, or the other host's build): small trees of folders, files
// at distinct whole seconds, and links to files and folders in every
// direction; patterns made mostly from the paths of the tree.
#pragma once

#include <random>

#include "e2e.h"

namespace trees {

using namespace e2e;

inline const char* const names[] = {"a", "b", "c", "ab", "d.png", "e.txt", ".h", "x y"};
inline const char* const folders[] = {"a", "b", "c", "ab", ".h", "x y"};
// Pattern components: names of the tree, wildcards, "**", "." and "..", and
// shapes that climb back out through a link, a file or a missing name.
inline const char* const tokens[] = {"a",   "b",     "c",     "ab",    "d.png", "e.txt", ".h",  "x y",
                                     "*",   "*",     "*",     "?",     "[a-c]", "[!a]*", "*.png", ".*",
                                     "**",  "**",    "**",    ".",     "..",    "..",    "*b",  "?.*",
                                     "nope", "l1",   "l2",    "[b]*",  "a*",    "*.*",   "al",  "self"};

inline std::string pick(std::mt19937& r, const char* const* v, size_t n) { return v[r() % n]; }

// A grown tree: the paths of its files and links, and of its links to
// folders among them, relative to its top.
struct grown {
  std::vector<std::string> made, dirlinks;
};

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

// A pattern, relative to `cwd` or absolute by way of it: mostly the path
// of one of the tree's files or links with some of its names turned into
// wildcards or "**", or given a way down and back up ("x/..", through a
// name, a wildcard, a link or nothing) or a "."; or the path of a link to a
// folder, crossed by a literal or a wildcard, with a "**" after it (and
// now and then a "**" before it too); else one to four random components.
// Empty where it could climb out of the private folders above the tree (two
// levels).
inline std::string pattern(std::mt19937& r, const std::string& cwd, const grown& g) {
  std::vector<std::string> comps;
  const int mode = int(r() % 8);
  if (!g.dirlinks.empty() && mode == 0) {
    const std::string& m = g.dirlinks[r() % g.dirlinks.size()];
    if (r() % 3 == 0) comps.push_back("**");
    for (size_t i = 0; i <= m.size();) {
      size_t j = m.find('/', i);
      if (j == std::string::npos) j = m.size();
      const std::string c = m.substr(i, j - i);
      comps.push_back(r() % 2 ? c : r() % 2 ? "*" : "?" + c.substr(1));
      i = j + 1;
    }
    if (r() % 2) comps.push_back(pick(r, folders, std::size(folders)));
    comps.push_back("**");
    if (r() % 2) comps.push_back(r() % 2 ? "*" : "*.png");
  } else if (!g.made.empty() && mode > 1) {
    const std::string& m = g.made[r() % g.made.size()];
    for (size_t i = 0; i <= m.size();) {
      size_t j = m.find('/', i);
      if (j == std::string::npos) j = m.size();
      std::string c = m.substr(i, j - i);
      switch (r() % 12) {
        case 0: c = "*"; break;
        case 1: c = c.size() > 1 ? "?" + c.substr(1) : "?"; break;
        case 2: c = "[" + c.substr(0, 1) + "]" + c.substr(1); break;
        case 3: c = "*" + c.substr(c.size() / 2); break;
        case 4: comps.push_back("**"); break;
        case 5: comps.push_back(pick(r, tokens, std::size(tokens))); comps.push_back(".."); break;
        case 6: comps.push_back("."); break;
        default: break;
      }
      // The last name mostly a wildcard, so that the pattern matches more
      // than the one file (a lone file is not printed).
      if (j == m.size() && r() % 3) c = r() % 2 ? "*" : "*" + c.substr(c.size() - 1);
      comps.push_back(c);
      i = j + 1;
    }
  } else {
    for (int k = 1 + int(r() % 4); k > 0; --k) comps.push_back(pick(r, tokens, std::size(tokens)));
  }
  std::string p;
  long depth = 2;
  for (size_t k = 0; k < comps.size(); ++k) {
    if (comps[k] == "..") {
      if (--depth < 0) return "";
    } else if (comps[k] != "." && comps[k] != "**") {
      ++depth;
    }
    if (k > 0) p += r() % 2 ? "/" : "\\";
    p += comps[k];
  }
  return r() % 4 == 0 ? cwd + "/" + p : p;
}

// How many random cases to run: `var` from the environment, else `fallback`.
inline long count(const char* var, long fallback) {
  const char* v = getenv(var);
  return v && *v ? atol(v) : fallback;
}

}  // namespace trees
