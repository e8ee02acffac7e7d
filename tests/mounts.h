// Shapes of mounts, links and bind mounts for the tests of folder
// identities: each a few steps that build a tree below a folder `w`, and a
// pattern walked from a folder in it. A maker builds them in memory
// (tests/memkernel.h) or on disk, in a mount namespace of the test's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mounts {

enum : int {
  s_folder,  // a folder at `path`
  s_file,    // a file at `path`, written `dt` seconds after the others began
  s_link,    // a link at `path` to `target`
  s_tmpfs,   // a new, empty file system mounted at folder `path`
  s_bind,    // folder `target` shown at folder `path` as well (a bind mount)
};

struct step {
  int what;
  std::string path, target;
  int64_t dt = 0;
};

struct shape {
  const char* name;
  const char* cwd;  // below w
  const char* pattern;
  bool rec;
  std::vector<step> steps;
  // Only the mount table tells its mounts: mounted after the table was
  // read, they would need a status query of every folder.
  bool table_only = false;
};

// Files `a`, `b` and `d/c` in folder `at`, from `dt` on, a second apart.
inline std::vector<step> three(const std::string& at, int64_t dt) {
  return {{s_file, at + "/a", "", dt}, {s_file, at + "/b", "", dt + 1}, {s_file, at + "/d/c", "", dt + 2}};
}

inline std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const std::vector<shape>& table() {
  static const std::vector<shape> t = {
      {"a file system reached by name", "real", "**", true,
       std::vector<step>{{s_tmpfs, "real/m"}} + three("real/m", 0) + three("real", 10)},
      {"a file system reached through a link, and through a link to its mount point", "top", "**", true,
       std::vector<step>{{s_tmpfs, "real/m"},
                         {s_file, "real/m/a", "", 0},
                         {s_file, "real/m/b", "", 1},
                         {s_folder, "top"},
                         {s_link, "top/L", "../real"},
                         {s_link, "top/M", "../real/m"}}},
      {"a file system reached through two links", "top", "**", true,
       std::vector<step>{{s_tmpfs, "real/m"},
                         {s_folder, "mid"},
                         {s_folder, "top"},
                         {s_link, "mid/L2", "../real"},
                         {s_link, "top/L1", "../mid"},
                         {s_link, "top/M", "../real/m/d"}} +
           three("real/m", 0)},
      {"a bind mount of a sibling, and a link to it", ".", "**", true,
       std::vector<step>{{s_folder, "x/a"},
                         {s_folder, "x/b"},
                         {s_bind, "x/b", "x/a"},
                         {s_folder, "top"},
                         {s_link, "top/L", "../x/a"}} +
           three("x/a", 0)},
      {"a bind mount of an ancestor inside itself", ".", "**", true,
       std::vector<step>{{s_file, "x/f", "", 0},
                         {s_file, "x/a/g", "", 1},
                         {s_folder, "x/a/m"},
                         {s_bind, "x/a/m", "x"},
                         {s_folder, "top"},
                         {s_link, "top/L", "../x/a/m"}}},
      {"two alike file systems side by side below a link", "top", "**", true,
       std::vector<step>{{s_tmpfs, "real/m1"}, {s_tmpfs, "real/m2"}, {s_folder, "top"}, {s_link, "top/L", "../real"}} +
           three("real/m1", 0) + three("real/m2", 0)},
      // A folder of one file system shown over a folder of another whose
      // number it has ("." as its parent's listing gave it): only the mount
      // table tells the two apart. A link leads to it as well.
      {"a bind mount of a folder with the number of the folder it covers", ".", "base/**", true,
       std::vector<step>{{s_tmpfs, "base"}, {s_folder, "base/c"}, {s_tmpfs, "other"}} + three("other/s", 0) +
           std::vector<step>{{s_bind, "base/c", "other/s"}, {s_link, "base/L", "../other/s"}},
       true},
      {"the same reached through a link", "top", "**", true,
       std::vector<step>{{s_tmpfs, "base"}, {s_folder, "base/c"}, {s_tmpfs, "other"}} + three("other/s", 0) +
           std::vector<step>{{s_bind, "base/c", "other/s"},
                             {s_folder, "top"},
                             {s_link, "top/L", "../other/s"},
                             {s_link, "top/M", "../base"}},
       true},
      // Folders the pattern spells out are searched, not listed: the mount
      // point among them shows in no listing of its own.
      {"a file system whose mount point the pattern spells out", ".", "real/m/s/**", true,
       std::vector<step>{{s_tmpfs, "real/m"}} + three("real/m/s", 0) +
           std::vector<step>{{s_link, "real/m/s/self", "."}, {s_link, "real/m/s/d/up", ".."}}},
      {"a file system below a link, matched by wildcards", "top", "*/*/*", false,
       std::vector<step>{{s_tmpfs, "real/m"}, {s_folder, "top"}, {s_link, "top/L", "../real"}} + three("real/m", 0)},
  };
  return t;
}

// Builds shape `s` with maker `m`, which makes folder(path), file(path, dt),
// link(target, path), tmpfs(path) (the folder, and a file system mounted
// on it) and bind(source, path), with paths below w.
template <class Maker>
void build(const shape& s, Maker& m) {
  for (const step& st : s.steps) switch (st.what) {
      case s_folder:
        m.folder(st.path);
        break;
      case s_file:
        m.file(st.path, st.dt);
        break;
      case s_link:
        m.link(st.target, st.path);
        break;
      case s_tmpfs:
        m.tmpfs(st.path);
        break;
      case s_bind:
        m.bind(st.target, st.path);
        break;
    }
}

}  // namespace mounts
