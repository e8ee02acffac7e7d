// The rounds of a walk under "**" (see rounds.h): the heap of links put
// aside, and what each round listed, by identity and position.
#include "rounds.h"

#include <algorithm>
#include <utility>

namespace {

// The heap's order: whether `a` is taken after `b` (more links, or as many
// and a later path, name by name).
bool later_than(const aside& a, const aside& b) { return a.links != b.links ? a.links > b.links : a.key > b.key; }

// Records folder (dev, ino) as listed by this round at the positions of set
// `s` that "**" reaches.
void mark(rounds& r, const pattern& p, uint32_t s, uint64_t dev, uint64_t ino) {
  for (uint32_t x : pattern_positions(p, s))
    if (pattern_reached(p, x)) r.claims.push_back({dev, ino, x});
}

}  // namespace

void rounds_putaside(rounds& r, uint32_t links, std::string_view dir, uint32_t parent, std::string_view name,
                     uint32_t set, const hstat& st) {
  aside a{links, std::string(dir), parent, std::string(name), set, st};
  if (a.key.back() != host_sep) a.key += host_sep;
  a.key += name;
  for (char& c : a.key)
    if (c == host_sep) c = 0;
  r.held.push_back(std::move(a));
  std::push_heap(r.held.begin(), r.held.end(), later_than);
}

bool rounds_next(rounds& r, aside& out) {
  // With no round after this one, what it listed is needed no more: a walk
  // without links put aside never builds the set.
  if (r.held.empty()) return false;
  r.claimed.insert(r.claims.begin(), r.claims.end());
  r.claims.clear();
  std::pop_heap(r.held.begin(), r.held.end(), later_than);
  out = std::move(r.held.back());
  r.held.pop_back();
  return true;
}

bool rounds_begun(const rounds& r) { return !r.claimed.empty(); }

uint32_t rounds_unclaimed(rounds& r, pattern& p, uint32_t s, uint64_t dev, uint64_t ino, bool listed) {
  const std::vector<uint32_t>& pos = pattern_positions(p, s);
  bool cut = false;
  if (!r.claimed.empty())
    for (uint32_t x : pos) cut = cut || (pattern_reached(p, x) && r.claimed.count({dev, ino, x}) > 0);
  if (cut) {
    std::vector<uint32_t> keep;
    for (uint32_t x : pos)
      if (!pattern_reached(p, x) || r.claimed.count({dev, ino, x}) == 0) keep.push_back(x);
    s = pattern_set(p, keep);
    if (s == no_set) return s;
  }
  if (listed) mark(r, p, s, dev, ino);
  return s;
}

uint64_t rounds_askid(rounds& r, uint32_t s) {
  r.idsets.push_back(s);
  return rounds_idbit | (r.idsets.size() - 1);
}

void rounds_answer(rounds& r, const pattern& p, const answer& a) {
  if (a.st.kind == k_dir) mark(r, p, r.idsets[a.tag & ~rounds_idbit], a.st.dev, a.st.ino);
}
