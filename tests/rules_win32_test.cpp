// The Windows host's rules that need no Windows (src/rules-win32.h), held
// against tables on every host: a FILETIME as a time since 1970 on both
// sides of 1970 and of 1601, a time as a FILETIME, local time's offset from
// two readings, a path's root, its verbatim form, what a reparse tag makes
// of an entry, the rule for failed calls, a pipe's reader gone.
#include <gtest/gtest.h>

#include <random>

#include "host.h"
#include "rules-win32.h"

namespace {

constexpr uint64_t at1970 = uint64_t(win_epoch) * win_tick;

TEST(rules_win32, filetimes_as_times_since_1970) {
  struct kase {
    int64_t ticks;
    int64_t sec;
    uint32_t nsec;
  };
  const kase table[] = {
      {-1, -win_epoch - 1, 999999900},                                // a tick before 1601
      {-864000000000LL, -win_epoch - 86400, 0},                       // 1600-12-31 00:00:00
      {INT64_MIN, INT64_MIN / 10000000 - 1 - win_epoch, 522419200},   // the first FILETIME a listing can give
      {0, -win_epoch, 0},                                             // 1601-01-01 00:00:00
      {at1970, 0, 0},                                                 // 1970-01-01 00:00:00
      {at1970 + 1, 0, 100},                                           // a tick after
      {at1970 - 1, -1, 999999900},                                    // a tick before: 23:59:59.9999999
      {at1970 - 15000000, -2, 500000000},                             // 1969-12-31 23:59:58.5
      {at1970 - 20000000, -2, 0},                                     // 1969-12-31 23:59:58
      {at1970 - 20000001, -3, 999999900},                             // a tick before that
      {int64_t(at1970 + 17000000000000000ULL + 7), 1700000000, 700},  // 2023-11-14 22:13:20.0000007
  };
  for (const kase& k : table) {
    int64_t sec = 0;
    uint32_t nsec = 0;
    win_time(k.ticks, sec, nsec);
    EXPECT_EQ(sec, k.sec) << k.ticks;
    EXPECT_EQ(nsec, k.nsec) << k.ticks;
  }
}

// Any FILETIME: whole seconds rounded down and the nanoseconds past them
// give back the same ticks.
TEST(rules_win32, filetimes_come_back_whole) {
  std::mt19937_64 r(7);
  for (int i = 0; i < 100000; ++i) {
    const int64_t ticks = i % 3 == 0 ? int64_t(r() % (2 * at1970)) : int64_t(r() >> (i % 3 == 1 ? 1 : 0));
    int64_t sec;
    uint32_t nsec;
    win_time(ticks, sec, nsec);
    ASSERT_LT(nsec, 1000000000u) << ticks;
    ASSERT_EQ(nsec % 100, 0u) << ticks;
    // The first second a FILETIME can give, whole, has no 64-bit ticks.
    if (ticks < INT64_MIN + int64_t(win_tick)) continue;
    ASSERT_EQ((sec + win_epoch) * int64_t(win_tick) + nsec / 100, ticks) << ticks;
  }
}

TEST(rules_win32, times_as_filetimes) {
  struct kase {
    int64_t sec;
    bool ok;
    uint64_t ticks;
  };
  const kase table[] = {
      {-win_epoch, true, 0},
      {-win_epoch - 1, false, 0},
      {-1, true, at1970 - win_tick},
      {0, true, at1970},
      {910692730000LL, true, uint64_t(910692730000LL + win_epoch) * win_tick},
      {910692730001LL, false, 0},
  };
  for (const kase& k : table) {
    uint64_t ticks = 0;
    EXPECT_EQ(win_ticks(k.sec, ticks), k.ok) << k.sec;
    if (k.ok) {
      EXPECT_EQ(ticks, k.ticks) << k.sec;
    }
  }
}

TEST(rules_win32, roots) {
  const std::pair<const char*, size_t> table[] = {
      {"C:\\a", 3},
      {"c:", 2},
      {"C:a", 2},
      {"\\a", 1},
      {"/a", 1},
      {"a\\b", 0},
      {"", 0},
      {"\\\\srv\\sh\\a", 9},
      {"//srv/sh", 8},
      {"\\\\srv", 5},
      {"1:\\a", 0},
      {"\\\\?\\C:\\a", 7},
      {"\\\\?\\UNC\\srv\\sh\\a", 15},
      {"\\\\?\\unc\\srv\\sh", 14},
      {"\\\\.\\UNC\\srv\\sh\\", 15},
      {"\\\\?\\UNCx\\a", 9},
  };
  for (const auto& [p, n] : table) EXPECT_EQ(win_root(p), n) << p;
}

TEST(rules_win32, verbatim_paths) {
  const std::pair<const char*, const char*> table[] = {
      {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\srv\\sh\\a", "\\\\?\\UNC\\srv\\sh\\a"},
      {"\\\\.\\C:\\a", "\\\\?\\C:\\a"},
      {"\\\\?\\C:\\a. ", "\\\\?\\C:\\a. "},
  };
  for (const auto& [p, v] : table) EXPECT_EQ(win_verbatim(p), v) << p;
}

// The offset of local time from two readings of one instant, across a
// day, a month, a year and the first FILETIME.
TEST(rules_win32, local_time_offsets) {
  struct kase {
    win_clock utc, loc;
    int64_t off;
  };
  const kase table[] = {
      {{2024, 6, 1, 12, 0, 0}, {2024, 6, 1, 14, 0, 0}, 7200},
      {{1601, 1, 1, 0, 0, 0}, {1600, 12, 31, 19, 0, 0}, -18000},  // a FILETIME of 0, New York
      {{2024, 3, 1, 2, 0, 0}, {2024, 2, 29, 21, 30, 0}, -16200},  // a leap day
      {{2023, 12, 31, 23, 0, 0}, {2024, 1, 1, 5, 45, 0}, 24300},
      {{2024, 1, 1, 0, 0, 0}, {2024, 1, 1, 0, 0, 0}, 0},
  };
  for (const kase& k : table) EXPECT_EQ(win_offset(k.utc, k.loc), k.off) << k.off;
}

// What a listed entry is, by its attributes and reparse tag.
TEST(rules_win32, kinds_by_reparse_tag) {
  constexpr uint32_t dir = 0x10, file = 0x20, rp = 0x400;
  struct kase {
    uint32_t attrs, tag;
    uint8_t kind;
  };
  const kase table[] = {
      {file, 0, k_file},
      {dir, 0, k_dir},
      {file | rp, 0xA000000C, k_link},  // a symbolic link to a file
      {dir | rp, 0xA000000C, k_link},   // to a folder
      {dir | rp, 0xA0000003, k_link},   // a junction
      {dir | rp, 0, k_link},            // as Wine lists a link
      {file | rp, 0, k_link},
      {file | rp, 0xA000001D, k_link},   // a WSL link
      {file | rp, 0x80000023, k_other},  // a WSL socket
      {file | rp, 0x80000024, k_other},  // FIFO
      {file | rp, 0x80000025, k_other},  // character device
      {file | rp, 0x80000026, k_other},  // block device
      {file | rp, 0x8000001B, k_other},  // an app execution alias
      {dir | rp, 0x9000001A, k_dir},     // a cloud placeholder folder (OneDrive)
      {dir | rp, 0x9000701A, k_dir},
      {file | rp, 0x9000001A, k_file},  // a cloud placeholder file
      {file | rp, 0x80000013, k_file},  // a deduplicated file
      {dir | rp, 0x90001018, k_dir},    // a container's folder
  };
  for (const kase& k : table) EXPECT_EQ(win_kind(k.attrs, k.tag), k.kind) << std::hex << k.attrs << " " << k.tag;
}

// The rule for failed calls: each error of its table, and one of no table.
TEST(rules_win32, failed_calls) {
  struct kase {
    uint8_t call;
    uint32_t err;
    uint8_t rule;
  };
  const kase table[] = {
      {w_status, 2, r_passed},     {w_status, 3, r_passed},    {w_status, 5, r_passed},    {w_open, 123, r_passed},
      {w_status, 267, r_passed},   {w_status, 1920, r_passed}, {w_status, 1921, r_passed}, {w_status, 32, r_passed},
      {w_status, 303, r_passed},   {w_status, 1463, r_passed}, {w_status, 1464, r_passed}, {w_status, 358, r_passed},
      {w_status, 362, r_passed},   {w_status, 404, r_passed},  {w_status, 4350, r_passed}, {w_status, 225, r_passed},
      {w_status, 226, r_passed},   {w_status, 1326, r_passed}, {w_status, 1260, r_passed}, {w_list, 23, r_passed},
      {w_list, 1117, r_passed},    {w_open, 53, r_server},     {w_list, 67, r_server},     {w_more, 64, r_server},
      {w_status, 21, r_server},    {w_kind, 15, r_server},     {w_start, 53, r_passed},    {w_list, 1, r_other_way},
      {w_list, 31, r_other_way},   {w_list, 50, r_other_way},  {w_list, 87, r_other_way},  {w_list, 124, r_other_way},
      {w_list, 1359, r_other_way}, {w_more, 87, r_said},       {w_status, 87, r_said},     {w_open, 50, r_said},
      {w_list, 8, r_said},         {w_more, 1450, r_said},     {w_start, 8, r_said},       {w_status, 405, r_said},
      {w_status, 357, r_said},     {w_check, 5, r_passed},     {w_status, 1455, r_said},   {w_list, 534, r_said},
  };
  for (const kase& k : table) EXPECT_EQ(win_rule(k.call, k.err), k.rule) << int(k.call) << " " << k.err;
}

// A write that failed because a pipe's reader went away, and others.
TEST(rules_win32, reader_gone) {
  EXPECT_TRUE(win_reader_gone(109, true));
  EXPECT_TRUE(win_reader_gone(232, true));
  EXPECT_TRUE(win_reader_gone(233, true));
  EXPECT_FALSE(win_reader_gone(232, false));
  EXPECT_FALSE(win_reader_gone(112, true));  // a full disk
  EXPECT_FALSE(win_reader_gone(6, true));
}

// A command line without quotes, split as CommandLineToArgvW splits it
// (held against the real one, on random lines, under Wine: winhost).
TEST(rules_win32, command_lines_without_quotes) {
  struct kase {
    std::u16string line;
    std::vector<std::u16string> args;
    bool split;
  };
  const kase table[] = {
      {u"Tamblix.exe", {u"Tamblix.exe"}, true},
      {u"Tamblix.exe /r /t5 **\\*.png", {u"Tamblix.exe", u"/r", u"/t5", u"**\\*.png"}, true},
      {u"C:\\x\\T.exe  a\t\tb   ", {u"C:\\x\\T.exe", u"a", u"b"}, true},
      {u" a b", {u"", u"a", u"b"}, true},
      {u"\ta", {u"", u"a"}, true},
      {u"T a\\\\ b\\", {u"T", u"a\\\\", u"b\\"}, true},
      {u"T \u00e9t\u00e9", {u"T", u"\u00e9t\u00e9"}, true},
      {u"T \"a b\"", {}, false},
      {u"\"Z:\\w\\T.exe\" *.png /r", {u"Z:\\w\\T.exe", u"*.png", u"/r"}, true},
      {u"\"C:\\Program Files\\T.exe\"\ta", {u"C:\\Program Files\\T.exe", u"a"}, true},
      {u"\"T\"", {u"T"}, true},
      {u"\"\" a", {u"", u"a"}, true},
      {u"\"T\"x a", {}, false},
      {u"\"T a", {}, false},
      {u"", {}, false},
  };
  for (const kase& k : table) {
    std::vector<std::u16string> out;
    EXPECT_EQ(win_split(k.line, out), k.split) << k.args.size();
    EXPECT_EQ(out, k.args) << k.args.size();
  }
}

}  // namespace
