// One pattern component, compiled, and matching it against a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One compiled pattern component that holds a wildcard.
struct item {
  uint8_t t;       // i_char, i_any, i_set, i_star
  bool neg;        // i_set: negated
  uint32_t c;      // i_char: the code point (folded where names ignore case)
  uint32_t lo, n;  // i_set: ranges [lo, lo + n) of comp::ranges
};
enum : uint8_t { i_char, i_any, i_set, i_star };

struct comp {
  std::string text;  // as typed
  uint8_t kind;      // c_lit, c_wild, c_deep
  std::vector<item> items;
  std::vector<uint32_t> ranges;  // pairs of first and last code point
  size_t minlen;                 // code points the component needs at least
  size_t head, last;             // items before the first star; index of the last star
  bool ascii;                    // only stars and ASCII characters
};
enum : uint8_t { c_lit, c_wild, c_deep };

// Whether `name` is hidden: it begins with a full stop. A wildcard matches
// a hidden name only if it begins with a full stop itself, and "**" neither
// matches nor enters one.
inline bool hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }
// Compiles one component; `rec` makes a component of exactly "**" deep.
comp compile(std::string_view text, bool rec);
// Whether wildcard component `p` matches directory entry `name`, by the
// rule for hidden names above.
bool match(const comp& p, std::string_view name);
// Whether `a` and `b` name the same entry by the host's rule for names (on
// Windows, without regard to letter case).
bool samename(std::string_view a, std::string_view b);
// Appends `s` to `key` in a form that is the same for names that samename
// holds the same.
void keyof(std::string_view s, std::string& key);
