// Sorting, grouping and the report's lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "paths.h"

// Standard output, gathered in `buf` and handed to `write` a large piece at a
// time. Without `write` everything stays in `buf`. `failed` records a write
// that did not succeed.
struct outbuf {
  std::string buf;
  bool (*write)(const char*, size_t) = nullptr;
  bool failed = false;
};

// An outbuf that hands what it gathers to `write`.
inline outbuf out_to(bool (*write)(const char*, size_t)) {
  outbuf o;
  o.write = write;
  return o;
}
// Appends `s` to what `o` gathers.
inline void out_put(outbuf& o, std::string_view s) { o.buf += s; }
// Writes out what `o` holds; false if any write failed.
bool flush(outbuf& o);

// Whether `b`, not older than `a`, follows it by at most `sec` seconds;
// UINT64_MAX stands for a threshold larger than any gap.
bool near(const entry& a, const entry& b, uint64_t sec);

// Appends "YYYY-MM-DD HH:MM:SS" for second `t` shifted by `off` seconds.
void civil(int64_t t, int64_t off, std::string& out);

// Appends the local time of second `t`.
void stamp(int64_t t, std::string& out);

// Sorts the entries of `l` by time, then by path (bytes in order).
void sort_entries(list& l);

// Sorts the entries of `l` by time and path and writes every group of files
// whose successive times are at most `sec` apart.
void report(list& l, uint64_t sec, outbuf& o);
