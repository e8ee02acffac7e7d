// A door to the system for the Windows host's tests, in place of
// src/system-win32.cpp: each call handed on to that door's own (built in
// here under other names), counted, and call number `at` and the
// `times` - 1 after it failed on purpose with an error of the test's
// choosing.
#include "system-win32.h"

#define sys_open real_open
#define sys_stat real_stat
#define sys_list real_list
#define sys_shut real_shut
#define sys_attributes real_attributes
#define sys_cwd real_cwd
#define sys_full real_full
#define sys_args real_args
#define sys_upper real_upper
#define sys_clocks real_clocks
#define sys_message real_message
#include "../src/system-win32.cpp"
#undef sys_open
#undef sys_stat
#undef sys_list
#undef sys_shut
#undef sys_attributes
#undef sys_cwd
#undef sys_full
#undef sys_args
#undef sys_upper
#undef sys_clocks
#undef sys_message

namespace {

struct door {
  long calls = 0, at = 0, times = 0;
  uint32_t err = 0;
  const char* hit = nullptr;  // the first call failed, if any
  long opens = 0, lists = 0, shuts = 0, stats = 0;
};

door d;

// Counts call `name`: the error it is to fail with, or 0.
uint32_t fails(const char* name) {
  ++d.calls;
  if (d.calls < d.at || d.calls >= d.at + d.times) return 0;
  if (!d.hit) d.hit = name;
  return d.err;
}

}  // namespace

namespace winfail {

// Fails call `at` (counted from here on) and the `times` - 1 after it
// with `err`; `at` 0 fails none.
void fail(long at, DWORD err, long times) { d = {0, at, times, err, nullptr}; }
// The calls made since fail(), and the first that failed (null if none).
long calls() { return d.calls; }
const char* hit() { return d.hit; }
// The opens, listing calls, closes and status calls since fail().
void counts(long& opens, long& lists, long& shuts, long& stats) {
  opens = d.opens;
  lists = d.lists;
  shuts = d.shuts;
  stats = d.stats;
}

}  // namespace winfail

uint32_t sys_open(const std::u16string& path, uint8_t how, sys_file& h) {
  ++d.opens;
  if (const uint32_t e = fails("CreateFileW")) return e;
  return real_open(path, how, h);
}

uint32_t sys_stat(sys_file h, bool id, sys_status& st) {
  ++d.stats;
  if (const uint32_t e = fails("GetFileInformationByHandleEx (status)")) return e;
  return real_stat(h, id, st);
}

uint32_t sys_list(sys_file h, uint8_t cls, bool first, uint32_t room, sys_listing& out) {
  ++d.lists;
  if (const uint32_t e = fails("GetFileInformationByHandleEx (listing)")) return e;
  return real_list(h, cls, first, room, out);
}

void sys_shut(sys_file h) {
  ++d.shuts;
  real_shut(h);
}

uint32_t sys_attributes(const std::u16string& path, uint32_t& attrs) {
  if (const uint32_t e = fails("GetFileAttributesW")) return e;
  return real_attributes(path, attrs);
}

uint32_t sys_cwd(std::u16string& out) {
  if (const uint32_t e = fails("GetCurrentDirectoryW")) return e;
  return real_cwd(out);
}

uint32_t sys_full(const std::u16string& path, std::u16string& out) {
  if (const uint32_t e = fails("GetFullPathNameW")) return e;
  return real_full(path, out);
}

uint32_t sys_args(std::vector<std::u16string>& out) { return real_args(out); }

void sys_upper(char16_t* s, size_t n) { real_upper(s, n); }

bool sys_clocks(uint64_t ticks, win_clock& utc, win_clock& loc) { return real_clocks(ticks, utc, loc); }

std::u16string sys_message(uint32_t e) { return real_message(e); }
