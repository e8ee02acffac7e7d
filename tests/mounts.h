// Shapes of mounts, links and bind mounts for the tests of folder
// identities: each a few steps that build a tree below a folder `w`, and a
// pattern walked from a folder in it. A maker builds them in memory
// (tests/memkernel.h) or on disk, in a mount namespace of the test's own,
// where every kind of file system is a tmpfs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mounts {

enum : int {
  s_folder,  // a folder at `path`
  s_file,    // a file at `path`, written `dt` seconds after the others began
  s_link,    // a link at `path` to `target`
  s_tmpfs,   // a new, empty file system (of kind `fs`) mounted at folder `path`
  s_bind,    // folder `target` shown at folder `path` as well (a bind mount)
};

// Kinds of file system that s_tmpfs mounts, where a maker can make them:
// tmpfs; FUSE whose listings give one number for every name (a server
// without use_ino); FUSE whose listings give numbers that are not the
// files' own; overlay, whose listings give another layer's numbers; XFS;
// btrfs, whose status gives a device number that the mount table does
// not.
enum : int { fs_tmpfs, fs_fuse_one, fs_fuse_other, fs_overlay, fs_xfs, fs_btrfs };

struct step {
  int what;
  std::string path, target;
  int64_t dt = 0;
  int fs = fs_tmpfs;
};

struct shape {
  const char* name;
  const char* cwd;  // below w
  const char* pattern;
  bool rec;
  std::vector<step> steps;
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
      // number it has ("." as its parent's listing gave it): no listing
      // tells the two apart, only a status query of the folder. A link
      // leads to it as well.
      {"a bind mount of a folder with the number of the folder it covers", ".", "base/**", true,
       std::vector<step>{{s_tmpfs, "base"}, {s_folder, "base/c"}, {s_tmpfs, "other"}} + three("other/s", 0) +
           std::vector<step>{{s_bind, "base/c", "other/s"}, {s_link, "base/L", "../other/s"}}},
      {"the same reached through a link", "top", "**", true,
       std::vector<step>{{s_tmpfs, "base"}, {s_folder, "base/c"}, {s_tmpfs, "other"}} + three("other/s", 0) +
           std::vector<step>{{s_bind, "base/c", "other/s"},
                             {s_folder, "top"},
                             {s_link, "top/L", "../other/s"},
                             {s_link, "top/M", "../base"}}},
      // Folders the pattern spells out are searched, not listed: the mount
      // point among them shows in no listing of its own.
      {"a file system whose mount point the pattern spells out", ".", "real/m/s/**", true,
       std::vector<step>{{s_tmpfs, "real/m"}} + three("real/m/s", 0) +
           std::vector<step>{{s_link, "real/m/s/self", "."}, {s_link, "real/m/s/d/up", ".."}}},
      {"a file system below a link, matched by wildcards", "top", "*/*/*", false,
       std::vector<step>{{s_tmpfs, "real/m"}, {s_folder, "top"}, {s_link, "top/L", "../real"}} + three("real/m", 0)},
      // The folder under the mount has files of its own, at other times.
      {"a folder the pattern spells out, with files of its own, covered by a file system", ".", "real/m/**", true,
       std::vector<step>{{s_file, "real/m/low", "", 30}, {s_file, "real/m/d/deep", "", 31}, {s_tmpfs, "real/m"}} +
           three("real/m", 0)},
      // The folder shown at base/c has the number of base/d on base's file
      // system (each numbers its files from the first made); a link in it,
      // and one in the folder it covers, lead to base/d.
      {"a folder the pattern spells out, covered by another file system's folder with the number of one it leads to",
       ".", "base/c/**", true,
       std::vector<step>{{s_tmpfs, "base"},
                         {s_file, "base/d/f", "", 20},
                         {s_folder, "base/c"},
                         {s_link, "base/c/up", "../d"},
                         {s_tmpfs, "other"}} +
           three("other/s", 0) + std::vector<step>{{s_link, "other/s/up", "../d"}, {s_bind, "base/c", "other/s"}}},
      // Under "*/c/**", base/c is spelled out, and links/c, a link to the
      // folder shown at base/c, is crossed in a later round.
      {"a folder the pattern spells out, covered by a folder that a link leads to as well", ".", "*/c/**", true,
       std::vector<step>{{s_tmpfs, "base"}, {s_folder, "base/c"}, {s_tmpfs, "other"}} + three("other/s", 0) +
           std::vector<step>{{s_bind, "base/c", "other/s"}, {s_link, "links/c", "../other/s"}}},
      // Listings whose numbers are not the files' own: a folder's identity
      // can only come from its status. The swapped numbers give fs/b the
      // number of fs/a, which a link reaches first.
      {"a FUSE file system whose listings give one number for every name, reached through links", "top", "**", true,
       std::vector<step>{{s_tmpfs, "real/m", "", 0, fs_fuse_one}} + three("real/m/d1", 0) + three("real/m/d2", 10) +
           std::vector<step>{{s_folder, "top"}, {s_link, "top/L", "../real"}, {s_link, "top/M", "../real/m/d2"}}},
      {"a file system whose listings give numbers not the files' own, reached through links", "top", "**", true,
       std::vector<step>{{s_tmpfs, "fs", "", 0, fs_fuse_other},
                         {s_file, "fs/a/fa", "", 0},
                         {s_file, "fs/b/fb", "", 1},
                         {s_file, "fs/b/c/fc", "", 2},
                         {s_folder, "top"},
                         {s_link, "top/L", "../fs/a"},
                         {s_link, "top/M", "../fs"}}},
      {"an overlay file system below a link to its parent", "top", "**", true,
       std::vector<step>{{s_tmpfs, "real/o", "", 0, fs_overlay}} + three("real/o/x", 0) + three("real/o/y", 10) +
           std::vector<step>{{s_folder, "top"}, {s_link, "top/L", "../real"}, {s_link, "top/Y", "../real/o/y"}}},
      {"an XFS file system reached by name and through a link", "top", "**", true,
       std::vector<step>{{s_tmpfs, "top/x", "", 0, fs_xfs}} + three("top/x/d", 0) +
           std::vector<step>{{s_link, "top/L", "x/d"}}},
      // The mount table names btrfs by a device number that no status
      // gives; a file system is mounted on one of its folders.
      {"a file system on btrfs, whose device the mount table does not name, below a link", "top", "**", true,
       std::vector<step>{{s_tmpfs, "base", "", 0, fs_btrfs}, {s_tmpfs, "base/real/m"}} + three("base/real/m", 0) +
           three("base/real", 10) + std::vector<step>{{s_folder, "top"}, {s_link, "top/L", "../base/real"}}},
  };
  return t;
}

// Builds shape `s` with maker `m`, which makes folder(path), file(path, dt),
// link(target, path), tmpfs(path) (the folder, and a file system mounted
// on it) and bind(source, path), with paths below w; and, where it has
// filesystem(path, fs), a file system of kind `fs` in place of a tmpfs.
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
        if constexpr (requires { m.filesystem(st.path, st.fs); })
          m.filesystem(st.path, st.fs);
        else
          m.tmpfs(st.path);
        break;
      case s_bind:
        m.bind(st.target, st.path);
        break;
    }
}

}  // namespace mounts
