// Lexical paths, and the collected files with their paths kept compactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

// Whether `c` separates the components of a pattern: either slash, on
// every host.
inline bool slash(char c) { return c == '/' || c == '\\'; }
// Whether path `p` ends with the host's separator (a root does).
inline bool ends_sep(std::string_view p) { return !p.empty() && p.back() == host_sep; }
// Appends the host's separator to `p`, unless it ends with one.
inline void add_sep(std::string& p) {
  if (!ends_sep(p)) p += host_sep;
}

// The lexical normal form of path `p`: "." components dropped, ".."
// resolved against the component before it (never above a root), runs of
// separators written once as host_sep. `isp` tells which characters
// separate components of `p`. An empty result is ".".
std::string normal(std::string_view p, bool (*isp)(char));

// One collected file: its modification time (whole seconds since 1970 UTC
// and nanoseconds) and its absolute path. The path is kept compactly: `ref`
// holds the nanoseconds in its low 30 bits and above them the offset of the
// file's record in list::text: the index of its folder in list::dirs (four
// bytes) followed by its name. Only the verbs below read `ref`.
struct entry {
  int64_t sec;
  uint64_t ref;
};

// The nanoseconds of a file whose status is still being asked for.
constexpr uint32_t nsec_unknown = (1u << 30) - 1;
// The nanoseconds of `e`.
inline uint32_t nsec_of(const entry& e) { return uint32_t(e.ref & nsec_unknown); }
// The offset of the record of `e` in list::text.
inline uint64_t record_of(const entry& e) { return e.ref >> 30; }
// Fills in the time of `e`, asked for when it was added.
inline void set_time(entry& e, int64_t sec, uint32_t nsec) {
  e.sec = sec;
  e.ref = (e.ref & ~uint64_t(nsec_unknown)) | (nsec % 1000000000u);
}

// Where a folder's absolute path lies in list::text, its length, and
// whether it ends with a separator (a root does).
struct dirpath {
  uint64_t off;
  size_t len;
  bool sep;
};

// The files of one run, in the order they were found. `dirs` holds the
// folders of the files. `text` holds the paths
// and the file records, each ending with a NUL, in blocks that never move:
// an offset is the block's index times 2^20 plus the position in it. A
// string longer than a block has one of its own.
struct list {
  std::vector<entry> ents;
  std::vector<dirpath> dirs;
  std::vector<std::string> text;
  size_t longest = 0;  // the longest absolute path of a file, in bytes
  bool full = false;   // a file could not be added: past what the list can hold
};

// Adds a folder and returns its index; -1 when the list is full.
int64_t add_dir(list& l, std::string_view path);
// Adds a file of folder `dir` (an index from add_dir) and returns its name
// as stored, ending with a NUL and never moved; null when the list is full.
const char* add_file(list& l, uint32_t dir, std::string_view name, int64_t sec, uint32_t nsec);
// Drops the files whose time never came (they were gone, or no regular
// file after all).
void drop_untimed(list& l);
// The string stored at offset `off`.
inline const char* text_at(const list& l, uint64_t off) { return l.text[off >> 20].c_str() + (off & 0xFFFFF); }

// The three pieces whose concatenation is the absolute path of `e`: folder,
// separator (empty when the folder already ends with one) and name.
struct pathparts {
  std::string_view dir, sep, name;
};
pathparts parts_of(const list& l, const entry& e);
// The folder of `e`, without reading its path: for fetching it ahead.
inline const dirpath& dir_of(const list& l, const entry& e) {
  uint32_t dir;
  memcpy(&dir, text_at(l, record_of(e)), 4);
  return l.dirs[dir];
}
