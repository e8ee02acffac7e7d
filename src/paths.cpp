// Lexical paths and the compact store of collected paths.
#include "paths.h"

#include <algorithm>
#include <cstring>

#include "host.h"

std::string normal(std::string_view p, bool (*isp)(char)) {
  const size_t r = host_root(p);
  std::string out;
  for (size_t i = 0; i < r; ++i) out += isp(p[i]) || slash(p[i]) ? host_sep : p[i];
  const size_t base = out.size();
  size_t kept = 0;  // components that a ".." may remove
  for (size_t i = r; i < p.size();) {
    while (i < p.size() && isp(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !isp(p[j])) ++j;
    std::string_view c = p.substr(i, j - i);
    i = j;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (kept > 0) {
        size_t cut = out.rfind(host_sep);
        out.resize(cut == std::string::npos || cut < base ? base : cut);
        --kept;
        continue;
      }
      if (r > 0) continue;  // nothing above a root
    } else {
      ++kept;
    }
    if (out.size() > base) out += host_sep;
    out += c;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Blocks of text at most, of a MiB each: what an entry's `ref` can address
// (16 GiB). The tests build the walk with fewer, to fill the list.
#ifndef TAMBLIX_TEXT_BLOCKS
#define TAMBLIX_TEXT_BLOCKS (size_t(1) << 14)
#endif

namespace {

// Stores `head` and `s` followed by a NUL in l.text and returns the offset;
// UINT64_MAX past TAMBLIX_TEXT_BLOCKS.
uint64_t store(list& l, std::string_view head, std::string_view s) {
  constexpr size_t block = size_t(1) << 20;
  const size_t n = head.size() + s.size() + 1;
  if (l.text.empty() || l.text.back().size() + n > block) {
    if (l.text.size() >= size_t(TAMBLIX_TEXT_BLOCKS)) return UINT64_MAX;
    // A fresh block, reserved once so that it never moves.
    l.text.emplace_back();
    l.text.back().reserve(std::max(block, n));
  }
  std::string& b = l.text.back();
  const uint64_t off = uint64_t(l.text.size() - 1) << 20 | b.size();
  b.append(head);
  b.append(s);
  b.push_back(0);
  return off;
}

}  // namespace

int64_t add_dir(list& l, std::string_view path) {
  if (l.dirs.size() >= UINT32_MAX) return -1;
  const uint64_t off = store(l, {}, path);
  if (off == UINT64_MAX) return -1;
  l.dirs.push_back({off, path.size(), !path.empty() && path.back() == host_sep});
  return int64_t(l.dirs.size() - 1);
}

const char* add_file(list& l, uint32_t dir, std::string_view name, int64_t sec, uint32_t nsec) {
  char head[4];
  memcpy(head, &dir, 4);
  const uint64_t off = store(l, std::string_view(head, 4), name);
  if (off == UINT64_MAX) return nullptr;
  l.ents.push_back({sec, off << 30 | (nsec == nsec_unknown ? nsec : nsec % 1000000000u)});
  l.longest = std::max(l.longest, l.dirs[dir].len + 1 + name.size());
  return text_at(l, off) + 4;
}

void drop_untimed(list& l) {
  auto& v = l.ents;
  v.erase(std::remove_if(v.begin(), v.end(), [](const entry& e) { return nsec_of(e) == nsec_unknown; }), v.end());
}

pathparts parts_of(const list& l, const entry& e) {
  const dirpath& f = dir_of(l, e);
  pathparts pp;
  pp.dir = std::string_view(text_at(l, f.off), f.len);
  if (!f.sep) pp.sep = std::string_view(&host_sep, 1);
  pp.name = std::string_view(text_at(l, record_of(e)) + 4);
  return pp;
}
