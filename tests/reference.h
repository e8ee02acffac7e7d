// A plain reference for the pattern language and file collection, written
// from the rules alone and sharing no code with the program: recursive, one
// rule per branch, slow on purpose. The walk, the matcher and the tests are
// held against it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ref {

// Whether wildcard component `pat` matches the whole of `name`, by plain
// backtracking over code points (a byte that starts no UTF-8 character is a
// character of its own). With `nocase` (the Windows rules), ASCII letters
// match either case and an encoded surrogate is a character (WTF-8).
// Each step spends one of `budget`; a negative budget afterwards means the
// answer is unknown. The rule on leading full stops is not applied here.
bool match(std::string_view pat, std::string_view name, bool nocase, long& budget);

// The times a path was collected with: one, since a path without "." or
// ".." names one file.
using times = std::set<std::pair<int64_t, uint32_t>>;

// What a run collects for `pattern`, with "**" reaching any depth when
// `rec`, run in folder `cwd` (an absolute, lexically normal path): each
// regular file (through links) that the pattern matches, by its absolute,
// lexically normal path, with its modification time. Separators are "/" on
// the disk; both "/" and "\" separate pattern components. With `nocase`,
// the Windows rules: names spelled out lose final full stops and spaces as
// Windows trims them. `ok` is false when `budget` steps did not suffice.
std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok);

}  // namespace ref
