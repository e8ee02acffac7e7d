// Random patterns for the tests that hold a walk against another (the
// reference, or the other host's build): made mostly from the paths of a
// tree, whatever holds the tree (the disk, or memory).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace trees {

inline const char* const names[] = {"a", "b", "c", "ab", "d.png", "e.txt", ".h", "x y"};
inline const char* const folders[] = {"a", "b", "c", "ab", ".h", "x y"};
// Pattern components: names of the tree, wildcards, "**", "." and "..", and
// shapes that climb back out through a link, a file or a missing name.
inline const char* const tokens[] = {"a",  "b",     "c",     "ab",    "d.png", "e.txt", ".h", "x y", "*",  "*",   "*",
                                     "?",  "[a-c]", "[!a]*", "*.png", ".*",    "**",    "**", "**",  ".",  "..",  "..",
                                     "*b", "?.*",   "nope",  "l1",    "l2",    "[b]*",  "a*", "*.*", "al", "self"};

inline std::string pick(std::mt19937& r, const char* const* v, size_t n) { return v[r() % n]; }

// A grown tree: the paths of its files and links, and of its links to
// folders among them, relative to its top.
struct grown {
  std::vector<std::string> made, dirlinks;
};

// Draws a random tree below `top` and has `m` make it as it goes: folders
// up to `levels` below the top; in each, files at distinct, rising times;
// a few links (to a file beside them, to a folder of the tree, which may be
// an ancestor or the folder itself, and broken); now and then a link at
// the top to a folder beside it ("al"), and a link to "." ("self"), which
// lead one "**" to start from two paths that are one folder. `m` gives
// names (name(r, folder)), tells a name taken (taken(folder, name)), and
// makes folder(path), file(path, r) (its time after the one before) and
// link(target, path, within), where `within` says the target is a path of
// the tree itself. Returns the files and links, and holds the folders in
// `dirs`.
template <class Maker>
grown shape(std::mt19937& r, const std::string& top, size_t levels, Maker& m, std::vector<std::string>& dirs) {
  grown g;
  dirs = {top};
  m.folder(top);
  const auto depth = [](const std::string& p) { return size_t(std::count(p.begin(), p.end(), '/')); };
  const size_t deepest = depth(top) + levels;
  for (size_t i = 0; i < dirs.size() && dirs.size() < 16; ++i)
    for (int k = depth(dirs[i]) < deepest ? 1 + int(r() % 3) : 0; k > 0; --k) {
      const std::string n = m.name(r, true);
      if (m.taken(dirs[i], n)) continue;
      dirs.push_back(dirs[i] + "/" + n);
      m.folder(dirs.back());
    }
  for (const std::string& dir : dirs)
    for (int k = 1 + int(r() % 4); k > 0; --k) {
      const std::string n = m.name(r, false);
      if (m.taken(dir, n)) continue;
      m.file(dir + "/" + n, r);
      g.made.push_back((dir + "/" + n).substr(top.size() + 1));
    }
  auto add = [&](const std::string& target, const std::string& at, bool dir, bool within) {
    const size_t cut = at.rfind('/');
    if (m.taken(at.substr(0, cut), at.substr(cut + 1))) return;
    m.link(target, at, within);
    g.made.push_back(at.substr(top.size() + 1));
    if (dir) g.dirlinks.push_back(g.made.back());
  };
  for (int k = int(r() % 5); k > 0; --k) {
    const std::string at = dirs[r() % dirs.size()] + "/" + (r() % 2 ? "l1" : "l2");
    switch (r() % 4) {
      case 0:
        add(m.name(r, false), at, false, false);
        break;
      case 1:
        add("nowhere", at, false, false);
        break;
      default:
        add(dirs[r() % dirs.size()], at, true, true);
        break;
    }
  }
  if (r() % 2) {
    std::vector<std::string> beside;
    for (const std::string& s : dirs)
      if (s.rfind('/') == top.size()) beside.push_back(s.substr(top.size() + 1));
    if (!beside.empty()) add(beside[r() % beside.size()], top + "/al", true, false);
  }
  if (r() % 3 == 0) add(".", dirs[r() % dirs.size()] + "/self", true, false);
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
        case 0:
          c = "*";
          break;
        case 1:
          c = c.size() > 1 ? "?" + c.substr(1) : "?";
          break;
        case 2:
          c = "[" + c.substr(0, 1) + "]" + c.substr(1);
          break;
        case 3:
          c = "*" + c.substr(c.size() / 2);
          break;
        case 4:
          comps.push_back("**");
          break;
        case 5:
          comps.push_back(pick(r, tokens, std::size(tokens)));
          comps.push_back("..");
          break;
        case 6:
          comps.push_back(".");
          break;
        default:
          break;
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
