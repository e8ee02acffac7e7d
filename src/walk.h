// The walk's records, shared by its parts: the pattern's positions
// (positions.cpp), the folders the walk knows (nodes.cpp) and the walk
// itself (collect.cpp), which alone asks the host for anything but
// identities.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "match.h"
#include "paths.h"

constexpr uint8_t k_lit = 0xFF;  // a name spelled out by the pattern: kind unknown
constexpr uint32_t no_set = UINT32_MAX;

// How a folder was reached.
enum : uint8_t {
  h_name,   // by a name: its path is its parent's and the name
  h_up,     // by "..": its parent's path without the last component
  h_above,  // not at all: a folder above the start, for the cycle check
};

// A set of pattern positions, sorted, closed (the position after each "**"
// is in with it) and without the position past the last component; and, once
// a folder with it is listed, what each kind of match leads to.
struct pset {
  std::vector<uint32_t> pos;
  bool bnd = false;    // a position that "**" reaches is among them
  bool ahead = false;  // a position that "**" reaches lies at or after one of them
  bool ready = false;
  std::vector<uint32_t> lits, wilds;        // positions of literals and of wildcards
  std::vector<uint32_t> litnext, wildnext;  // the set a name matched by each leads to
  uint32_t deep = no_set;                   // the set that "**" leads a name to
  bool deepyield = false;                   // a last "**" is among them
};

// A folder the walk knows: one waiting to be opened or listed, or one that
// such a folder lies in, kept for its path and its identity.
struct dnode {
  uint32_t parent = no_tag;  // the folder it was entered from
  uint32_t cid = no_tag;     // the last folder of the chain its lexical path names
  uint32_t cup = no_tag;     // as a folder of a chain: the one before it
  uint32_t set = no_set;
  uint32_t refs = 0;  // itself until it is listed, and each folder kept inside it
  uint32_t depth = 0;
  size_t len = 0;  // length of its lexical path
  uint32_t links = 0;  // links to folders crossed on the way to it with a "**" ahead
  uint8_t how = h_name;
  uint8_t id = 0;  // 0 unknown, 1 known, 2 unavailable
  uint64_t dev = 0, ino = 0;
  // By a name: the name. By "..": its parent's path, of which its own is
  // the first `len` bytes.
  std::string name;
};

// A link to a folder put aside for a later round, with the positions that
// "**" reaches there; it keeps its folder `parent`.
struct later {
  uint32_t links;    // the round's: its folder's links and this one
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

struct walk {
  std::vector<comp> comps;
  uint32_t n;
  // Positions that a "**" reaches: "**" itself, and the one after it,
  // which it reaches by matching no level.
  std::vector<bool> bound;
  uint32_t reach = 0;  // one past the last position that a "**" reaches
  std::deque<pset> sets;  // references stay valid as sets are added
  std::map<std::vector<uint32_t>, uint32_t> index;
  std::deque<dnode> nodes;  // by tag; a name stays in place while its node lives
  std::vector<uint32_t> free;
  std::string abs;        // the lexical path of folder `cur`
  uint32_t cur = no_tag;
  size_t rootlen;
  std::vector<uint32_t> trail, hits, tmp;
  int64_t dir = -1;  // the listed folder's index in list::dirs, once it has a file
  list out;
  hlist hl;
  // With ".." in the pattern, lexically different paths can be one absolute
  // path: folders entered (path and positions) and files recorded are
  // remembered, so each is taken once.
  bool dots = false;
  std::unordered_set<std::string> seen;
  std::vector<hans> ans;  // answers to status questions, tagged by entry
  size_t lost = 0;        // entries whose answer was no regular file
  // The rounds: links put aside (a heap, least first), what earlier rounds
  // listed, and what this one lists.
  std::vector<later> held;
  std::unordered_set<claim, claimhash> claimed;
  std::vector<claim> claims;
  std::vector<uint32_t> idq;  // the sets of folders whose identity was asked for
};

// Tags the answer to a folder's identity, beside the files' entries.
constexpr uint64_t idbit = 1ull << 63;

// Positions (positions.cpp).

// Splits pattern `path`, whose root prefix is `r` bytes long, into w.comps,
// taking "." and ".." as far as they can be taken without the file system,
// and sets w.n, w.dots and w.bound. False if the pattern collects nothing.
bool parse(walk& w, std::string_view path, size_t r, bool rec);
// Sorts `s`, adds the position after each "**" and drops the position past
// the last component.
void closure(const walk& w, std::vector<uint32_t>& s);
// The number of set `s` (no_set for an empty one), added if new.
uint32_t intern(walk& w, const std::vector<uint32_t>& s);
// Set `sid`, with what each kind of match there leads to.
pset& info(walk& w, uint32_t sid);
// The union of the sets in `ids`.
uint32_t unite(walk& w, const std::vector<uint32_t>& ids);
// Set `sid` without the positions that an earlier round listed folder
// (dev, ino) with; with `mark`, what is left is recorded as listed.
uint32_t unclaimed(walk& w, uint32_t sid, uint64_t dev, uint64_t ino, bool mark);
// Splits set `sid` into the positions that have a position "**" reaches at
// or after them (`deep`), and the others (`rest`).
void split(walk& w, uint32_t sid, uint32_t& deep, uint32_t& rest);

// Folders (nodes.cpp).

// A free tag for a new folder.
uint32_t alloc(walk& w);
// Makes w.abs the path of folder `t`.
void moveto(walk& w, uint32_t t);
// Lets go of folder `t`, and of each folder it lies in that nothing holds.
void release(walk& w, uint32_t t);
// Whether folder (dev, ino) is on the lexical path of folder `t`.
bool onpath(walk& w, uint32_t t, uint64_t dev, uint64_t ino);
// Whether path `dir` (and `name`) is met with positions `set` for the first
// time.
bool fresh(walk& w, std::string_view dir, std::string_view name, uint32_t set);
