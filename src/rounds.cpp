// The rounds of a walk under "**" (see rounds.h): the heap of links put
// aside, and what each round listed, by identity and position.
#include "rounds.h"

#include <algorithm>
#include <utility>

#include "paths.h"

namespace {

// The heap's order: whether `a` is taken after `b` (more links, or as many
// and a later path, name by name).
bool later_than(const aside& a, const aside& b) { return a.links != b.links ? a.links > b.links : a.key > b.key; }

}  // namespace

void rounds_putaside(rounds& r, std::string_view dir, aside&& a) {
  a.key = dir;
  add_sep(a.key);
  a.key += a.name;
  for (char& c : a.key)
    if (c == host_sep) c = 0;
  r.waiting.push_back(std::move(a));
  std::push_heap(r.waiting.begin(), r.waiting.end(), later_than);
}

bool rounds_next(rounds& r, const pattern& p, aside& out) {
  // With no round after this one, what it listed is needed no more: a walk
  // without links put aside never builds the set, nor looks at a set's
  // positions.
  if (r.waiting.empty()) return false;
  for (const claim& c : r.claims)
    for (uint32_t x : pattern_positions(p, c.pos))
      if (pattern_reached(p, x)) r.claimed.insert({c.dev, c.ino, x});
  r.claims.clear();
  std::pop_heap(r.waiting.begin(), r.waiting.end(), later_than);
  out = std::move(r.waiting.back());
  r.waiting.pop_back();
  return true;
}

bool rounds_begun(const rounds& r) { return !r.claimed.empty(); }

uint32_t rounds_unclaimed(const rounds& r, pattern& p, uint32_t s, uint64_t dev, uint64_t ino) {
  if (r.claimed.empty()) return s;
  const std::vector<uint32_t>& pos = pattern_positions(p, s);
  auto listed = [&](uint32_t x) { return pattern_reached(p, x) && r.claimed.count({dev, ino, x}) > 0; };
  if (std::none_of(pos.begin(), pos.end(), listed)) return s;
  std::vector<uint32_t> keep;
  for (uint32_t x : pos)
    if (!listed(x)) keep.push_back(x);
  return pattern_set(p, keep);
}

void rounds_claim(rounds& r, uint32_t s, uint64_t dev, uint64_t ino) { r.claims.push_back({dev, ino, s}); }
