// A plain reference for the pattern language and file collection, written
// from the rules alone and sharing no code with the program: recursive, one
// rule per branch, slow on purpose. The walk, the matcher and the tests are
// held against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What the reference knows of an entry: its kind, identity and time.
enum : int { k_none, k_file, k_folder, k_link, k_other };
struct entry {
  int kind = k_none;
  uint64_t dev = 0, ino = 0;
  int64_t sec = 0;
  uint32_t nsec = 0;
};

// A file system as the reference reads it, by absolute, lexically normal
// paths with "/" between names: an entry's status through links (`follow`)
// or not, false where there is none; and the names of a folder, none where
// it cannot be listed.
struct view {
  std::function<bool(const std::string& path, bool follow, entry& e)> stat;
  std::function<std::vector<std::string>(const std::string& path)> names;
};

// The disk, with plain POSIX calls; with `nocase`, each name that is not
// there as spelled is looked up without regard to ASCII letter case, as
// Wine looks names up on a Linux disk.
view on_disk(const std::string& cwd, bool nocase);

// What a run collects for `pattern`, with "**" reaching any depth when
// `rec`, run in folder `cwd` (an absolute, lexically normal path): each
// regular file (through links) that the pattern matches, by its absolute,
// lexically normal path, with its modification time. Separators are "/" on
// the disk; both "/" and "\" separate pattern components. With `nocase`,
// the Windows rules: names spelled out lose final full stops and spaces as
// Windows trims them. `ok` is false when `budget` steps did not suffice.
//
// One path is collected once, however many ways lead to it (with `nocase`,
// in whatever letter case), and each of its names is spelled as the first
// component of the pattern that spells it out has it, or, where none does,
// as its folder lists it.
std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok);
// The same over file system `fs`.
std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok, const view& fs);

}  // namespace ref
