// The Windows host's rules that need no Windows (src/rules-win32.h), held
// against tables on every host: a FILETIME as a time since 1970 on both
// sides of 1970, a time as a FILETIME, a path's root, its verbatim form.
#include <gtest/gtest.h>

#include <random>

#include "rules-win32.h"

namespace {

constexpr uint64_t at1970 = uint64_t(win_epoch) * win_tick;

TEST(rules_win32, filetimes_as_times_since_1970) {
  struct kase {
    uint64_t ticks;
    int64_t sec;
    uint32_t nsec;
  };
  const kase table[] = {
      {0, -win_epoch, 0},                                    // 1601-01-01 00:00:00
      {at1970, 0, 0},                                        // 1970-01-01 00:00:00
      {at1970 + 1, 0, 100},                                  // a tick after
      {at1970 - 1, -1, 999999900},                           // a tick before: 23:59:59.9999999
      {at1970 - 15000000, -2, 500000000},                    // 1969-12-31 23:59:58.5
      {at1970 - 20000000, -2, 0},                            // 1969-12-31 23:59:58
      {at1970 - 20000001, -3, 999999900},                    // a tick before that
      {at1970 + 17000000000000000ULL + 7, 1700000000, 700},  // 2023-11-14 22:13:20.0000007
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
    const uint64_t ticks = i % 2 ? r() % (2 * at1970) : r() >> 1;
    int64_t sec;
    uint32_t nsec;
    win_time(ticks, sec, nsec);
    ASSERT_LT(nsec, 1000000000u) << ticks;
    ASSERT_EQ(nsec % 100, 0u) << ticks;
    ASSERT_EQ(uint64_t(sec + win_epoch) * win_tick + nsec / 100, ticks) << ticks;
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
      {"C:\\a", 3},          {"c:", 2},       {"C:a", 2},     {"\\a", 1},   {"/a", 1},           {"a\\b", 0}, {"", 0},
      {"\\\\srv\\sh\\a", 9}, {"//srv/sh", 8}, {"\\\\srv", 5}, {"1:\\a", 0}, {"\\\\?\\C:\\a", 7},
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

}  // namespace
