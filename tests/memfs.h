// A file system in memory for the walk's tests: folders, files with times
// to the nanosecond, links to files and folders (relative or absolute, in
// cycles if made so), other entries (a pipe), folders that cannot be listed
// or searched, and, as a kernel has them, several devices, each numbering
// its own files from one, joined by mounts (a new device's root, or a bind
// mount of any folder, even one above the mount point), some left out of
// the mount table as if mounted after it was read, and one that a kernel
// may make in the middle of a walk; devices of several kinds, whose
// listings may give numbers that are not the files' own, and whose number
// in the mount table may not be the one a status query gives. Names follow either
// host's rule (Windows: a name is looked up without regard to letter case).
// tests/memhost.cpp serves it to the walk as its host, tests/memkernel.cpp
// as a kernel, ref::view to the reference. It answers what a file system
// answers and knows nothing of the walk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"

namespace mem {

enum : int { m_file, m_folder, m_link, m_other };
// What kind of file system a device is, as statfs tells it.
enum : int { t_ext4, t_tmpfs, t_fuse, t_other, t_xfs, t_btrfs, t_overlay };
inline const char* const type_names[] = {"ext4", "tmpfs", "fuse", "other", "xfs", "btrfs", "overlay"};
// The numbers a device's listings give: each file's own (its status's);
// one number for every name (a FUSE server without use_ino); or numbers
// that are not the files' own, each pair of numbers swapped (as a
// file system whose listing shows another layer's numbers).
enum : int { n_own, n_one, n_other };

struct node {
  int kind = m_folder;
  std::map<std::string, size_t, std::less<>> names;  // a folder's, by name as spelled
  std::string target;                                // a link's
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool unreadable = false;    // a folder that may be searched but not listed
  bool unsearchable = false;  // a folder that can be neither listed nor searched
  size_t parent = 0;          // the folder it lies in on its device; a device's root: itself
  uint32_t dev = 1;           // its device
  uint64_t ino = 1;           // its number on that device
};

// A folder shown at another: `root` (a device's root, or any folder, for a
// bind mount) over folder `point` as mount `parent` shows it. Mounts stack:
// the latest made at one place is the one seen.
struct mount {
  size_t parent = 0, point = 0, root = 0;
  bool listed = true;  // in the mount table; else mounted after it was read
  bool shown = true;   // made: a kernel in memory may make it in the middle of a walk
};

// A place in the tree: a folder as a mount shows it.
struct at {
  size_t mnt = 0, node = 0;
};

struct fs {
  std::vector<node> nodes = std::vector<node>(1);     // the root first
  std::vector<mount> mounts = std::vector<mount>(1);  // the root's first
  std::map<uint32_t, int> types = {{1, t_ext4}};      // each device's kind
  std::map<uint32_t, uint64_t> numbered = {{1, 1}};   // each device's last number
  std::map<uint32_t, int> numbers;                    // each device's listings' numbers, where not n_own
  std::map<uint32_t, uint32_t> tabled;                // the minor number the mount table gives, where not the device's
  bool nocase = false;
  std::string cwd = "/";  // "/"-separated, lexically normal
  // What the walk asked, for bounds and checks: listings, status queries,
  // and folders entered and not yet dropped.
  long listings = 0, queries = 0;
  long budget = 100000;  // listings and queries before the walk counts as run away
  bool ran_away = false;
};

// The file system the host serves.
inline fs* current = nullptr;

inline uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }
inline bool same(std::string_view a, std::string_view b, bool nocase) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && (!nocase || lower(uint8_t(a[i])) != lower(uint8_t(b[i])))) return false;
  return true;
}

// Name `n` in folder `d`: as spelled, or, ignoring case, in any letter case.
inline long child(const fs& f, size_t d, std::string_view n) {
  const auto& names = f.nodes[d].names;
  const auto it = names.find(n);
  if (it != names.end()) return long(it->second);
  if (f.nocase)
    for (const auto& [m, k] : names)
      if (same(m, n, true)) return long(k);
  return -1;
}

// What is seen at `a`: the latest mount made over it, and over that, if any.
inline at crossed(const fs& f, at a) {
  for (bool again = true; again;) {
    again = false;
    for (size_t m = f.mounts.size(); m-- > 1;)
      if (f.mounts[m].shown && f.mounts[m].parent == a.mnt && f.mounts[m].point == a.node) {
        a = {m, f.mounts[m].root};
        again = true;
        break;
      }
  }
  return a;
}

// The folder that ".." of `a` is, as the kernel takes it: out of a mount at
// its root, then up one folder on the device; the root stays.
inline at above(const fs& f, at a) {
  while (a.mnt != 0 && a.node == f.mounts[a.mnt].root) a = {f.mounts[a.mnt].parent, f.mounts[a.mnt].point};
  if (f.nodes[a.node].parent == a.node) return a;
  return crossed(f, {a.mnt, f.nodes[a.node].parent});
}

// The root of the tree, as seen.
inline at top(const fs& f) { return crossed(f, {0, 0}); }

// The place that path `p` ("/"-separated) names from `from` (or from the
// root, when it begins with "/"), through links on the way and, with
// `follow`, at its end; false if none, or where more than 40 links are
// followed on the way, as the kernel counts them (`links`: those followed
// so far). A folder that cannot be searched is not passed through.
inline bool locate(const fs& f, at from, std::string_view p, bool follow, at& out, int* links = nullptr) {
  int own = 0;
  int& followed = links ? *links : own;
  at a = !p.empty() && p[0] == '/' ? top(f) : from;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view n = p.substr(i, j - i);
    const bool last = p.find_first_not_of('/', j) == std::string_view::npos;
    i = j + 1;
    if (n.empty() || n == ".") continue;
    if (f.nodes[a.node].kind != m_folder || f.nodes[a.node].unsearchable) return false;
    if (n == "..") {
      a = above(f, a);
      continue;
    }
    const long k = child(f, a.node, n);
    if (k < 0) return false;
    at b = crossed(f, {a.mnt, size_t(k)});
    if (f.nodes[b.node].kind == m_link && (follow || !last)) {
      // The target, from the link's own folder.
      if (++followed > 40 || !locate(f, a, f.nodes[b.node].target, true, b, &followed)) return false;
    }
    a = b;
  }
  out = a;
  return true;
}

// The entry that absolute path `p` names, or -1.
inline long resolve(const fs& f, const std::string& p, bool follow) {
  at a;
  return locate(f, top(f), p, follow, a) ? long(a.node) : -1;
}

// The name of `k` in the folder it lies in on its device ("" for a root).
inline std::string name_of(const fs& f, size_t k) {
  for (const auto& [m, c] : f.nodes[f.nodes[k].parent].names)
    if (c == k && c != f.nodes[k].parent) return m;
  return "";
}

// The path of place `a`, through the mounts that show it.
inline std::string path_of(const fs& f, at a) {
  std::string p;
  for (;;) {
    while (a.mnt != 0 && a.node == f.mounts[a.mnt].root) a = {f.mounts[a.mnt].parent, f.mounts[a.mnt].point};
    if (f.nodes[a.node].parent == a.node) break;
    p = "/" + name_of(f, a.node) + p;
    a.node = f.nodes[a.node].parent;
  }
  return p.empty() ? "/" : p;
}

// The path of `k` on its own device, from that device's root.
inline std::string path_on_device(const fs& f, size_t k) {
  std::string p;
  for (; f.nodes[k].parent != k; k = f.nodes[k].parent) p = "/" + name_of(f, k) + p;
  return p.empty() ? "/" : p;
}

// A new entry of kind `kind` in folder `d`, on its device.
inline size_t add(fs& f, size_t d, const std::string& n, int kind) {
  node x;
  x.kind = kind;
  x.parent = d;
  x.dev = f.nodes[d].dev;
  x.ino = ++f.numbered[x.dev];
  f.nodes.push_back(x);
  f.nodes[d].names.emplace(n, f.nodes.size() - 1);
  return f.nodes.size() - 1;
}

// Makes the entry at `p` of kind `kind` (and the folders above it, through
// the mounts on the way).
inline size_t make(fs& f, const std::string& p, int kind) {
  at a = top(f);
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string n = p.substr(i, j - i);
    i = j + 1;
    if (n.empty()) continue;
    const bool last = j >= p.size();
    const auto it = f.nodes[a.node].names.find(n);
    const size_t k = it == f.nodes[a.node].names.end() ? add(f, a.node, n, last ? kind : m_folder) : it->second;
    a = crossed(f, {a.mnt, k});
  }
  return a.node;
}

inline void file(fs& f, const std::string& p, int64_t sec, uint32_t nsec = 0) {
  node& n = f.nodes[make(f, p, m_file)];
  n.sec = sec;
  n.nsec = nsec;
}
inline void folder(fs& f, const std::string& p) { make(f, p, m_folder); }
inline void link(fs& f, const std::string& target, const std::string& p) {
  f.nodes[make(f, p, m_link)].target = target;
}

// A new device of kind `type`, empty, whose listings give `numbers`: its
// root.
inline size_t device(fs& f, int type, int numbers = n_own) {
  uint32_t dev = 1;
  while (f.types.count(dev)) ++dev;
  f.types[dev] = type;
  f.numbered[dev] = 1;
  if (numbers != n_own) f.numbers[dev] = numbers;
  // A btrfs subvolume's status gives a device number of its own, which the
  // mount table does not show.
  if (type == t_btrfs) f.tabled[dev] = dev + 100;
  node r;
  r.dev = dev;
  r.ino = 1;
  r.parent = f.nodes.size();
  f.nodes.push_back(r);
  return f.nodes.size() - 1;
}

// Shows folder `root` at the folder that `p` names (through links, as
// mount(8) takes it); with `listed` false, after the mount table was read.
inline bool mount_at(fs& f, const std::string& p, size_t root, bool listed = true) {
  at a;
  if (!locate(f, top(f), p, true, a) || f.nodes[a.node].kind != m_folder) return false;
  f.mounts.push_back({a.mnt, a.node, root, listed});
  return true;
}

// The number that a device's listings give for `k`, one of its entries.
inline uint64_t listed_ino(const fs& f, size_t k) {
  const node& n = f.nodes[k];
  const auto it = f.numbers.find(n.dev);
  if (it == f.numbers.end()) return n.ino;
  if (it->second == n_one) return 0xffffffffu;
  return n.ino == 1 ? 1 : n.ino % 2 == 0 ? n.ino + 1 : n.ino - 1;
}

// The mount table as /proc/self/mountinfo gives it: mount, parent, device,
// root on the device, mount point (space, tab, newline and backslash in
// octal), and the kind of file system. A mount not yet made is not in it.
inline std::string mountinfo(const fs& f) {
  auto esc = [](const std::string& s) {
    std::string o;
    for (const char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
        const char oct[5] = {'\\', char('0' + ((c >> 6) & 7)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
        o += oct;
      } else {
        o += c;
      }
    }
    return o;
  };
  std::string t;
  for (size_t m = 0; m < f.mounts.size(); ++m) {
    const mount& x = f.mounts[m];
    if (!x.listed || !x.shown) continue;
    const uint32_t dev = f.nodes[x.root].dev;
    const auto tabled = f.tabled.find(dev);
    const std::string point = m == 0 ? "/" : path_of(f, {x.parent, x.point});
    t += std::to_string(21 + m) + " " + std::to_string(21 + x.parent) +
         " 0:" + std::to_string(tabled == f.tabled.end() ? dev : tabled->second) + " " +
         esc(path_on_device(f, x.root)) + " " + esc(point) + " rw,relatime - " + type_names[f.types.at(dev)] + " dev" +
         std::to_string(dev) + " rw\n";
  }
  return t;
}

// The tree, one entry a line, and its mounts, for a test that failed to
// show.
inline std::string dump(const fs& f, at a, const std::string& where, int depth = 0) {
  std::string s;
  if (depth > 12) return s;
  for (const auto& [m, c] : f.nodes[a.node].names) {
    const at b = crossed(f, {a.mnt, c});
    const node& n = f.nodes[b.node];
    s += where + "/" + m;
    if (b.mnt != a.mnt) s += " [mount " + std::to_string(b.mnt) + ": device " + std::to_string(n.dev) + "]";
    if (n.kind == m_link) s += " -> " + n.target;
    if (n.kind == m_other) s += " (other)";
    if (n.kind == m_folder) s += n.unsearchable ? "/ (unsearchable)" : n.unreadable ? "/ (unreadable)" : "/";
    if (n.kind == m_file) s += " @" + std::to_string(n.sec) + "." + std::to_string(n.nsec);
    s += "\n";
    if (n.kind == m_folder) s += dump(f, b, where + "/" + m, depth + 1);
  }
  return s;
}
inline std::string dump(const fs& f) {
  std::string s = dump(f, top(f), "");
  for (size_t m = 1; m < f.mounts.size(); ++m) {
    if (!f.mounts[m].shown) s += "(mount " + std::to_string(m) + " is not made yet)\n";
    if (!f.mounts[m].listed) s += "(mount " + std::to_string(m) + " is not in the mount table)\n";
  }
  for (const auto& [dev, type] : f.types) {
    const auto n = f.numbers.find(dev);
    if (type != t_ext4 || n != f.numbers.end())
      s += "(device " + std::to_string(dev) + ": " + type_names[type] +
           (n == f.numbers.end() ? ""
            : n->second == n_one ? ", one number for every name listed"
                                 : ", listed numbers not the files' own") +
           ")\n";
  }
  return s;
}

// The reference's view of `f`.
inline ref::view view(const fs& f) {
  ref::view v;
  v.stat = [&f](const std::string& p, bool follow, ref::entry& e) {
    const long k = resolve(f, p, follow);
    if (k < 0) return false;
    const node& n = f.nodes[size_t(k)];
    e.kind = n.kind == m_file     ? ref::k_file
             : n.kind == m_folder ? ref::k_folder
             : n.kind == m_link   ? ref::k_link
                                  : ref::k_other;
    e.dev = n.dev;
    e.ino = n.ino;
    e.sec = n.sec;
    e.nsec = n.nsec;
    return true;
  };
  v.names = [&f](const std::string& p) {
    std::vector<std::string> out;
    const long k = resolve(f, p, true);
    if (k < 0 || f.nodes[size_t(k)].kind != m_folder || f.nodes[size_t(k)].unreadable ||
        f.nodes[size_t(k)].unsearchable)
      return out;
    for (const auto& [m, c] : f.nodes[size_t(k)].names) out.push_back(m);
    return out;
  };
  return v;
}

}  // namespace mem
