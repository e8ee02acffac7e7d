// The rounds of a walk under "**": the links to folders put aside for
// later rounds, least first, and the identities of the folders each round
// listed, with the positions it listed them with. The walk composes the
// record (`rounds`) by value, so it stands here, but only the verbs below
// read or change it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "pattern.h"

// A link to a folder put aside for a later round, with the positions it
// is entered with; it keeps its folder `parent`.
struct aside {
  uint32_t links = 0;  // its round's: the links on the way to it, and this one
  std::string key;     // its path, each separator a NUL: ordered name by name
  uint32_t parent = 0;
  std::string name;
  uint32_t set = 0;
  hstat st;  // the folder it leads to
};

// A folder's identity and a position: listed there in a round.
struct claim {
  uint64_t dev, ino;
  uint32_t pos;
  bool operator==(const claim&) const = default;
};
struct claimhash {
  size_t operator()(const claim& c) const {
    uint64_t h = c.ino * 0x9E3779B97F4A7C15ull ^ (c.dev + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= c.pos * 0x165667B19E3779F9ull;
    return size_t(h ^ (h >> 29));
  }
};

struct rounds {
  std::vector<aside> waiting;                    // a heap, the next round's link on top
  std::unordered_set<claim, claimhash> claimed;  // by the rounds before this one
  std::vector<claim> claims;                     // by this round, each with its set in `pos`
};

// Puts aside link `a` (its links, parent, name, set and status filled in)
// of the folder whose path is `dir`, for a later round.
void rounds_putaside(rounds& r, std::string_view dir, aside&& a);
// Ends the round: the next link comes out, fewer links before more, and
// among equals by its path, name by name, and what the round listed counts
// as listed. False when no link is left.
bool rounds_next(rounds& r, const pattern& p, aside& out);
// Whether a round before this one listed a folder: then a folder's identity
// is needed before it is listed.
bool rounds_begun(const rounds& r);
// Set `s` without the positions that "**" reaches where a round before
// this one listed folder (dev, ino) with them.
uint32_t rounds_unclaimed(const rounds& r, pattern& p, uint32_t s, uint64_t dev, uint64_t ino);
// Records folder (dev, ino) as listed by this round with the positions of
// set `s` that "**" reaches.
void rounds_claim(rounds& r, uint32_t s, uint64_t dev, uint64_t ino);
