// The rounds of a walk under "**": the links to folders put aside for
// later rounds, least first, and the identities of the folders each round
// listed, with the positions it listed them with. Its record (`rounds`) is
// rounds.cpp's: the walk asks with the verbs below.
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
  uint32_t links;    // its round's: the links on the way to it, and this one
  std::string key;   // its path, each separator a NUL: ordered name by name
  uint32_t parent;
  std::string name;
  uint32_t set;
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
  std::vector<aside> held;  // a heap, the next round's link on top
  std::unordered_set<claim, claimhash> claimed;  // by the rounds before this one
  std::vector<claim> claims;                     // by this round
  std::vector<uint32_t> idsets;  // the sets of the folders whose identity was asked for
};

// Puts aside link `name` in folder `parent`, whose path is `dir`, for a
// later round: it leads to a folder (`st`), to be entered with positions
// `set`, and it is the `links`th link on its way.
void rounds_putaside(rounds& r, uint32_t links, std::string_view dir, uint32_t parent, std::string_view name,
                     uint32_t set, const hstat& st);
// Ends the round: the next link comes out, fewer links before more, and
// among equals by its path, name by name, and what the round listed counts
// as listed. False when no link is left.
bool rounds_next(rounds& r, aside& out);
// Whether a round before this one listed a folder: then a folder's identity
// is needed before it is listed.
bool rounds_begun(const rounds& r);
// Set `s` without the positions that "**" reaches where a round before
// this one listed folder (dev, ino) with them; with `listed`, the positions
// left are recorded as listed there by this round.
uint32_t rounds_unclaimed(rounds& r, pattern& p, uint32_t s, uint64_t dev, uint64_t ino, bool listed);
// The bit that tags the answers to rounds_askid's questions apart from the
// walk's own (which number its files).
constexpr uint64_t rounds_idbit = 1ull << 63;
// The tag of a question for the identity of a folder listed with set `s`,
// which rounds_answer takes.
uint64_t rounds_askid(rounds& r, uint32_t s);
// Takes answer `a` to a question of rounds_askid's: what the folder was
// listed with is recorded, if it is a folder.
void rounds_answer(rounds& r, const pattern& p, const answer& a);
