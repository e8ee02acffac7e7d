// File collection: pattern expansion, the regular-file test and the records
// of the collected files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One collected file: its modification time (whole seconds since 1970 UTC
// and nanoseconds) and its absolute path. The path is kept compactly: `ref`
// holds the nanoseconds in its low 30 bits and above them the offset of the
// file's record in list::text: the index of its folder in list::dirs (four
// bytes) followed by its name.
struct entry {
  int64_t sec;
  uint64_t ref;
};

// The files of one run, in the order they were found. `dirs` holds the
// offsets of the folders' absolute paths in `text`. `text` holds the paths
// and the file records, each ending with a NUL, in blocks that never move:
// an offset is the block's index times 2^20 plus the position in it. A
// string longer than a block has one of its own.
struct list {
  std::vector<entry> ents;
  std::vector<uint64_t> dirs;
  std::vector<std::string> text;
};

// Adds a folder and returns its index; -1 when the list is full.
int64_t add_dir(list& l, std::string_view path);
// Adds a file of folder `dir` (an index from add_dir).
void add_file(list& l, uint32_t dir, std::string_view name, int64_t sec, uint32_t nsec);
// The string stored at offset `off`.
inline const char* text_at(const list& l, uint64_t off) { return l.text[off >> 20].c_str() + (off & 0xFFFFF); }

inline uint32_t nsec_of(const entry& e) { return uint32_t(e.ref & ((1u << 30) - 1)); }

// The three pieces whose concatenation is the absolute path of `e`: folder,
// separator (empty when the folder already ends with one) and name.
struct pathparts {
  std::string_view dir, sep, name;
};
pathparts parts_of(const list& l, const entry& e);

// Expands `path` (with "**" reaching any depth when `rec`), keeps the
// regular files and records each with its time and absolute path.
list collect(std::string_view path, bool rec);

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

// Compiles one component; `rec` makes a component of exactly "**" deep.
comp compile(std::string_view text, bool rec);
// Whether wildcard component `p` matches directory entry `name`.
bool match(const comp& p, std::string_view name);

// The lexical normal form of path `p`: "." components dropped, ".."
// resolved against the component before it (never above a root), runs of
// separators written once as host_sep. `isp` tells which characters
// separate components of `p`. An empty result is ".".
std::string normal(std::string_view p, bool (*isp)(char));
