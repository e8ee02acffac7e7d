// The pattern's positions: its components, the sets of positions alive in
// a folder, what each kind of match leads to from a set, and the positions
// that a "**" reaches, where each folder is listed once. The walk composes
// its record (`pattern`) by value, so it stands here, but only the verbs
// below read or change it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "match.h"

// No set: no position alive.
constexpr uint32_t no_set = UINT32_MAX;

// One way on from a set: a component, the set that a name it matches leads
// to, and whether it is the pattern's last component.
struct step {
  const comp* c;
  uint32_t next;
  bool last;
};

// What each kind of match leads to from one set of positions.
struct moves {
  std::vector<step> lits, wilds;  // the literal components, and the wildcards
  uint32_t stars = no_set;        // the set that a "**" leads a name to
  bool stars_last = false;        // a "**" among them is the last component
};

// A set of positions: sorted, closed (the position after each "**" is in
// with it) and without the position past the last component.
struct posset {
  std::vector<uint32_t> pos;
  bool reached = false;  // a position that "**" reaches is among them
  bool ahead = false;    // such a position lies at or after one of them
  bool ready = false;    // `mv` is worked out
  moves mv;
};

// The pattern, compiled: its components and its sets, by number.
struct pattern {
  std::vector<comp> comps;
  uint32_t n = 0;
  // Positions that a "**" reaches: "**" itself, and the one after it, which
  // it reaches by matching no level.
  std::vector<bool> reached;
  uint32_t reach_end = 0;   // one past the last such position
  bool meets = false;       // ".." that the file system's paths must resolve
  std::deque<posset> sets;  // references stay valid as sets are added
  std::map<std::vector<uint32_t>, uint32_t> index;
  std::vector<uint32_t> tmp;
};

// Compiles pattern `path`, whose root prefix is `r` bytes long, taking "."
// and ".." as far as they can be taken without the file system. False if
// the pattern collects nothing.
bool pattern_parse(pattern& p, std::string_view path, size_t r, bool rec);
// The set the walk starts with.
uint32_t pattern_first(pattern& p);
// Whether lexically different paths can name one folder: ".." after a
// wildcard, a "**" or a leading "..", which the walk resolves by paths.
inline bool pattern_paths_meet(const pattern& p) { return p.meets; }
// The set of positions `pos` (sorted and closed), numbered; no_set for none.
uint32_t pattern_set(pattern& p, const std::vector<uint32_t>& pos);
// The positions of set `s`.
inline const std::vector<uint32_t>& pattern_positions(const pattern& p, uint32_t s) { return p.sets[s].pos; }
// Whether a "**" reaches position `pos`.
inline bool pattern_reached(const pattern& p, uint32_t pos) { return p.reached[pos]; }
// Whether set `s` holds a position that a "**" reaches.
inline bool pattern_any_reached(const pattern& p, uint32_t s) { return p.sets[s].reached; }
// Whether a position that a "**" reaches lies at or after one of set `s`.
inline bool pattern_stars_ahead(const pattern& p, uint32_t s) { return p.sets[s].ahead; }
// What each kind of match leads to from set `s`.
const moves& pattern_moves(pattern& p, uint32_t s);
// The union of the sets in `ids`.
uint32_t pattern_union(pattern& p, const std::vector<uint32_t>& ids);
// Splits set `s` into the positions with a position that "**" reaches at or
// after them (`ahead`) and the others (`rest`).
void pattern_split(pattern& p, uint32_t s, uint32_t& ahead, uint32_t& rest);

// How a set's moves reach a listed name: whether anything does, whether it
// is yielded as whatever it is, and whether a "**" reached it.
struct reached {
  bool any, yield, stars;
};
// How moves `m` reach listed name `name`: the sets that its wildcards and
// "**" lead it to, in `hits`, and the literals not yet met (`met`) that
// spell it out, in any letter case where names ignore it: such a name is
// one path, spelled as typed by the first literal, which `name` then is.
// `spell`, where given, says for each literal how the listing's names
// meet it (pattern_spell).
reached pattern_reach(const moves& m, std::vector<bool>& met, std::string_view& name, std::vector<uint32_t>& hits,
                      const std::vector<uint8_t>* spell = nullptr);

// How a literal meets a listing's names where names ignore letter case: in
// any case (the listing has at most one name that spells it so); only as
// typed (the listing has that name, and another in another case: a folder
// that tells case apart); or not at all (the listing has two names in
// other cases, and none as typed: the typed path opens none of them).
enum : uint8_t { spell_any, spell_exact, spell_none };
// How each literal of `m` meets the `n` names that `name_at(i)` gives.
template <class F>
void pattern_spell(const moves& m, size_t n, F name_at, std::vector<uint8_t>& spell);

template <class F>
void pattern_spell(const moves& m, size_t n, F name_at, std::vector<uint8_t>& spell) {
  spell.assign(m.lits.size(), spell_any);
  for (size_t i = 0; i < m.lits.size(); ++i) {
    const std::string_view text = m.lits[i].c->text;
    size_t alike = 0;
    bool exact = false;
    for (size_t k = 0; k < n && !exact; ++k) {
      const std::string_view name = name_at(k);
      exact = name == text;
      alike += samename(name, text);
    }
    spell[i] = exact ? spell_exact : alike >= 2 ? spell_none : spell_any;
  }
}
