// A file system in memory for the walk's tests: folders, files with times
// to the nanosecond, links to files and folders (relative or absolute, in
// cycles if made so), other entries (a pipe), folders that cannot be listed,
// and identities; with either host's rule for names (Windows: a name is
// looked up without regard to letter case). tests/memhost.cpp serves it to
// the walk as its host; ref::view serves it to the reference. It answers
// what a file system answers and knows nothing of the walk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reference.h"

namespace mem {

enum : int { m_file, m_folder, m_link, m_other };

struct node {
  int kind = m_folder;
  std::map<std::string, size_t> names;  // a folder's, by name as spelled
  std::string target;                   // a link's
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool unreadable = false;  // a folder that may be searched but not listed
  size_t parent = 0;        // the folder it lies in
};

struct fs {
  std::vector<node> nodes = std::vector<node>(1);  // the root first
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
inline bool same(const std::string& a, const std::string& b, bool nocase) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && (!nocase || lower(uint8_t(a[i])) != lower(uint8_t(b[i])))) return false;
  return true;
}

// Name `n` in folder `d`: as spelled, or, ignoring case, in any letter case.
inline long child(const fs& f, size_t d, const std::string& n) {
  const auto& names = f.nodes[d].names;
  const auto it = names.find(n);
  if (it != names.end()) return long(it->second);
  if (f.nocase)
    for (const auto& [m, k] : names)
      if (same(m, n, true)) return long(k);
  return -1;
}

// The path of entry `k`, by the folders it lies in.
inline std::string path_of(const fs& f, size_t k) {
  std::string p;
  for (; k != 0; k = f.nodes[k].parent)
    for (const auto& [m, c] : f.nodes[f.nodes[k].parent].names)
      if (c == k) {
        p = "/" + m + p;
        break;
      }
  return p.empty() ? "/" : p;
}

// The entry that absolute path `p` ("/"-separated) names, through links on
// the way and, with `follow`, at its end; -1 if none (40 links at most).
inline long resolve(const fs& f, const std::string& p, bool follow, int hops = 0) {
  if (hops > 40) return -1;
  std::vector<size_t> up{0};  // the folders of the path so far, for ".."
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string n = p.substr(i, j - i);
    i = j + 1;
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      if (up.size() > 1) up.pop_back();
      continue;
    }
    const size_t d = up.back();
    if (f.nodes[d].kind != m_folder) return -1;
    long k = child(f, d, n);
    if (k < 0) return -1;
    const bool last = j >= p.size();
    if (f.nodes[size_t(k)].kind == m_link && (follow || !last)) {
      // The target, from the link's own folder.
      const std::string& t = f.nodes[size_t(k)].target;
      const std::string at = path_of(f, d);
      k = resolve(f, t[0] == '/' ? t : (at.size() > 1 ? at + "/" : at) + t, true, hops + 1);
      if (k < 0) return -1;
    }
    if (last) return k;
    up.push_back(size_t(k));
  }
  return long(up.back());
}

// Makes the entry at `p` of kind `kind` (and the folders above it).
inline size_t make(fs& f, const std::string& p, int kind) {
  size_t d = 0;
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string n = p.substr(i, j - i);
    i = j + 1;
    if (n.empty()) continue;
    const bool last = j >= p.size();
    auto it = f.nodes[d].names.find(n);
    if (it == f.nodes[d].names.end()) {
      node x;
      x.kind = last ? kind : m_folder;
      x.parent = d;
      f.nodes.push_back(x);
      it = f.nodes[d].names.emplace(n, f.nodes.size() - 1).first;
    }
    d = it->second;
  }
  return d;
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

// The tree, one entry a line, for a test that failed to show.
inline std::string dump(const fs& f, size_t k = 0, const std::string& at = "") {
  std::string s;
  for (const auto& [m, c] : f.nodes[k].names) {
    const node& n = f.nodes[c];
    s += at + "/" + m;
    if (n.kind == m_link) s += " -> " + n.target;
    if (n.kind == m_other) s += " (other)";
    if (n.kind == m_folder) s += n.unreadable ? "/ (unreadable)" : "/";
    if (n.kind == m_file) s += " @" + std::to_string(n.sec) + "." + std::to_string(n.nsec);
    s += "\n";
    if (n.kind == m_folder) s += dump(f, c, at + "/" + m);
  }
  return s;
}

// The reference's view of `f`: identities are node numbers on device 1.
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
    e.dev = 1;
    e.ino = uint64_t(k) + 1;
    e.sec = n.sec;
    e.nsec = n.nsec;
    return true;
  };
  v.names = [&f](const std::string& p) {
    std::vector<std::string> out;
    const long k = resolve(f, p, true);
    if (k < 0 || f.nodes[size_t(k)].kind != m_folder || f.nodes[size_t(k)].unreadable) return out;
    for (const auto& [m, c] : f.nodes[size_t(k)].names) out.push_back(m);
    return out;
  };
  return v;
}

}  // namespace mem
