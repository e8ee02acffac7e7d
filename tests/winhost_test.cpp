// The Windows host itself (src/host-win32.cpp) in process, with each of
// its file calls failed in turn through a door that hands the others on to
// Win32 (tests/winfail.cpp), over a small tree on disk; run under Wine in
// the tests. Every walk gives the whole output, or is cut short (said);
// one whose call failed for the entry's own state loses only what the
// entry held, and is never cut short.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "collect.h"
#include "host.h"
#include "rules-win32.h"

namespace winfail {
void fail(long at, DWORD err, long times);
long calls();
const char* hit();
void counts(long& opens, long& lists, long& shuts, long& stats);
}  // namespace winfail

namespace {

namespace fs = std::filesystem;

using files = std::set<std::tuple<std::string, int64_t, uint32_t>>;

// Five folders, each with a file and a folder holding another, below a
// folder of the system's temporary folder.
fs::path tree() {
  const fs::path top = fs::temp_directory_path() / ("tamblix-winhost-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(top);
  for (int i = 0; i < 5; ++i) {
    const fs::path a = top / ("a" + std::to_string(i));
    fs::create_directories(a / "b");
    for (const fs::path& f : {a / "f.txt", a / "b" / "g.txt"}) {
      FILE* out = _wfopen(f.c_str(), L"w");
      if (out) fclose(out);
    }
  }
  return top;
}

struct outcome {
  files got;
  std::string cut;  // why the walk was cut short, or ""
};

outcome walk(const std::string& pat) {
  const list l = collect(pat, true);
  outcome o;
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
    o.got.insert({std::string(p.dir) + std::string(p.sep) + std::string(p.name), e.sec, nsec_of(e)});
  }
  std::string what, why;
  if (host_cut_short(what, why)) o.cut = what + ": " + why;
  return o;
}

// Each call of a walk of the tree failed in turn, by a pattern relative to
// the current folder (GetCurrentDirectoryW) and by an absolute one
// (GetFullPathNameW), with an error of the entry's own (access denied) and
// with limits of the system (out of memory, out of resources), once and
// twice in a row (a listing that fails and then the call that tells
// whether it was a folder).
TEST(winhost, every_call_failed_in_turn) {
  const fs::path top = tree();
  SetCurrentDirectoryW(top.c_str());
  std::string bad;
  for (const std::string& pat : {std::string("**\\*.txt"), top.string() + "\\**\\*.txt"}) {
    winfail::fail(0, 0, 0);
    const outcome whole = walk(pat);
    const long calls = winfail::calls();
    if (whole.got.size() != 10 || !whole.cut.empty()) bad += pat + ": the walk without a failure is not whole\n";
    for (long k = 1; k <= calls; ++k)
      for (const DWORD err :
           {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_NOT_ENOUGH_MEMORY), DWORD(ERROR_NO_SYSTEM_RESOURCES)})
        for (const long times : {1L, 2L}) {
          winfail::fail(k, err, times);
          const outcome o = walk(pat);
          const std::string what = pat + ": call " + std::to_string(k) + " (" +
                                   (winfail::hit() ? winfail::hit() : "none") + ") failed with " + std::to_string(err) +
                                   (times > 1 ? " twice: " : ": ");
          if (!winfail::hit()) {
            if (o.got != whole.got || !o.cut.empty()) bad += what + "not the whole output\n";
          } else if (err == ERROR_ACCESS_DENIED) {
            if (!o.cut.empty()) bad += what + "cut short: " + o.cut + "\n";
            for (const auto& f : o.got)
              if (!whole.got.count(f)) bad += what + "collected what is no such file: " + std::get<0>(f) + "\n";
          } else if (o.cut.empty() && o.got != whole.got) {
            bad += what + "neither whole nor cut short: " + std::to_string(o.got.size()) + " files\n";
          }
        }
  }
  winfail::fail(0, 0, 0);
  SetCurrentDirectoryW(top.parent_path().c_str());
  fs::remove_all(top);
  EXPECT_EQ(bad, "");
}

// The calls a walk costs under Wine: 437 folders (a root with 4, each with
// 9, each with 11), a file in each. Each folder is an open, its listing
// (its names, and the call that says there are no more) and a close; the
// walk adds the listing class that Wine refuses (128-bit numbers), asked
// once, and two status queries, each an open and a close: the start's
// identity, and the check of the volume's listed numbers.
TEST(winhost, calls_per_folder) {
  const fs::path top = fs::temp_directory_path() / ("tamblix-calls-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(top);
  const auto touch = [](const fs::path& f) {
    FILE* out = _wfopen(f.c_str(), L"w");
    if (out) fclose(out);
  };
  fs::create_directories(top);
  touch(top / "f.txt");
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 9; ++j)
      for (int k = 0; k < 11; ++k) {
        const fs::path b = top / ("a" + std::to_string(i)) / ("b" + std::to_string(j));
        fs::create_directories(b / ("c" + std::to_string(k)));
        touch(b / ("c" + std::to_string(k)) / "f.txt");
        touch(b / "f.txt");
        touch(b.parent_path() / "f.txt");
      }
  const long folders = 437;
  winfail::fail(0, 0, 0);
  const outcome o = walk(top.string() + "\\**\\*.txt");
  long opens, lists, shuts, stats;
  winfail::counts(opens, lists, shuts, stats);
  printf("%ld folders: %ld opens, %ld listing calls, %ld closes, %ld status calls\n", folders, opens, lists, shuts,
         stats);
  EXPECT_EQ(o.got.size(), size_t(folders));
  EXPECT_EQ(opens, folders + 2);
  EXPECT_EQ(shuts, opens);
  EXPECT_EQ(lists, 2 * folders + 1);
  EXPECT_EQ(stats, 2);
  fs::remove_all(top);
}

// Command lines without quotes but around argument zero, split by the
// host's own rule and by CommandLineToArgvW: the same arguments, on random
// lines of blanks, backslashes, letters and a few others.
TEST(winhost, command_lines_split_as_the_system_splits_them) {
  std::mt19937 r(11);
  const char16_t alphabet[] = u"  \t\\\\ab/*.\u00e9\u4e2d:";
  for (int i = 0; i < 20000; ++i) {
    std::u16string line;
    const auto some = [&](int most) {
      const int n = int(r() % most);
      for (int k = 0; k < n; ++k) line += alphabet[r() % (sizeof alphabet / sizeof alphabet[0] - 1)];
    };
    // Argument zero in quotes now and then, as programs are started.
    if (r() % 2) {
      line += u'"';
      some(8);
      line += u'"';
      if (r() % 2) line += u' ';
    }
    some(24);
    if (line.empty()) line = u"a";
    std::vector<std::u16string> mine;
    if (!win_split(line, mine)) continue;
    int argc = 0;
    LPWSTR* w = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &argc);
    ASSERT_NE(w, nullptr);
    std::vector<std::u16string> theirs;
    for (int k = 0; k < argc; ++k) theirs.emplace_back(reinterpret_cast<const char16_t*>(w[k]), wcslen(w[k]));
    LocalFree(w);
    std::string shown;
    for (char16_t c : line) shown += c < 0x80 ? (c == u'\t' ? '~' : char(c)) : '?';
    ASSERT_EQ(mine, theirs) << "line [" << shown << "] (~ for a tab)";
  }
}

}  // namespace
