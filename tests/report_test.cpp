// Grouping and the report's lines, from entries made in memory.
#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "host.h"

namespace {

// Adds a file to `l`, in a new folder unless it is the last one added.
void add(list& l, std::string dir, const std::string& name, int64_t sec, uint32_t nsec = 0) {
  for (char& c : dir)
    if (c == '/') c = host_sep;
  // Only the last folder is compared, so files of one folder must be added in a row to share it;
  // coming back to an earlier folder would add that folder a second time.
  if (l.dirs.empty() || std::string(text_at(l, l.dirs.back().off)) != dir) add_dir(l, dir);
  // The index is that of the last folder, which is right only because the line above has just made
  // `dir` the last one.
  add_file(l, uint32_t(l.dirs.size() - 1), name, sec, nsec);
}

std::string run(list& l, uint64_t sec) {
  outbuf o;
  report(l, sec, o);
  return o.buf;
}

const int64_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// The line for a file modified in second `t`, in the local time the
// formatting tests below check.
std::string ln(int64_t t, const std::string& path) {
  std::string s;
  // The expected time comes from the same `stamp` the report is held to, so these tests hold in
  // whatever time zone they run; the digits themselves are checked by the civil test.
  stamp(t, s);
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = host_sep;
  return s + " - \"" + p + "\"" + host_eol;
}

// One row of the grouping table. File i is named "f" plus i, so `lines` gives both the files
// expected and their order.
struct gcase {
  const char* what;
  std::vector<std::pair<int64_t, uint32_t>> times;  // seconds after t0, nanoseconds
  uint64_t sec;
  std::vector<int> lines;  // indexes of files printed, -1 for an empty line
};

TEST(report, grouping_table) {
  // A file joins a group by its distance from the file just before it, not from the group's first:
  // 0, 4, 8 and 12 stay together with a threshold of 5. A file alone is not printed, yet it still
  // ends the group before it: 0, 1, 100 gives two lines and an empty one. The last group has no
  // empty line after it.
  const gcase cases[] = {
      {"empty", {}, 5, {}},
      {"single", {{0, 0}}, 5, {}},
      {"exactly sec apart", {{0, 0}, {5, 0}}, 5, {0, 1}},
      {"a fraction more than sec", {{0, 0}, {5, 1}}, 5, {}},
      {"a fraction less than sec", {{0, 500000000}, {5, 400000000}}, 5, {0, 1}},
      {"zero: identical times", {{0, 7}, {0, 7}}, 0, {0, 1}},
      {"zero: a nanosecond apart", {{0, 7}, {0, 8}}, 0, {}},
      {"chain of four", {{0, 0}, {4, 0}, {8, 0}, {12, 0}}, 5, {0, 1, 2, 3}},
      {"two groups", {{0, 0}, {1, 0}, {100, 0}, {101, 0}}, 5, {0, 1, -1, 2, 3}},
      {"closed by a later file", {{0, 0}, {1, 0}, {100, 0}}, 5, {0, 1, -1}},
      {"lone first", {{0, 0}, {100, 0}, {101, 0}}, 5, {1, 2}},
      {"huge threshold", {{0, 0}, {1000000000, 0}, {2000000000, 0}}, UINT64_MAX, {0, 1, 2}},
      {"far apart", {{0, 0}, {10, 0}, {20, 0}}, 5, {}},
  };
  for (const gcase& c : cases) {
    // Names the table's row in a failure message, since every row runs through the same EXPECT
    // below.
    SCOPED_TRACE(c.what);
    list l;
    std::string want;
    // Added newest first: the report must sort.
    for (size_t i = c.times.size(); i-- > 0;)
      add(l, "/d", "f" + std::to_string(i), t0 + c.times[i].first, c.times[i].second);
    for (int i : c.lines)
      want += i < 0 ? std::string(host_eol) : ln(t0 + c.times[size_t(i)].first, "/d/f" + std::to_string(i));
    EXPECT_EQ(run(l, c.sec), want);
  }
}

TEST(report, equal_times_sort_by_path_in_code_point_order) {
  list l;
  add(l, "/z", "b", t0);
  add(l, "/", "Z", t0);
  add(l, "/a", "\xc3\xa9", t0);
  add(l, "/a", "b", t0);
  add(l, "/a", "B", t0);
  add(l, "/a", "b", t0);  // the same path twice stays twice
  add(l, "/a/b", "a", t0);
  // A threshold of 0 still joins all seven, as their times are equal. Capitals sort before small
  // letters, "/a/b" before the longer "/a/b/a", and the bytes of the accented letter after ASCII,
  // which needs them compared as unsigned. A file in the root folder gets one separator, not two.
  EXPECT_EQ(run(l, 0), ln(t0, "/Z") + ln(t0, "/a/B") + ln(t0, "/a/b") + ln(t0, "/a/b") + ln(t0, "/a/b/a") +
                           ln(t0, "/a/\xc3\xa9") + ln(t0, "/z/b"));
}

TEST(report, within_one_second_fractions_come_before_paths) {
  list l;
  add(l, "/d", "a", t0, 900000000);
  add(l, "/d", "b", t0, 500000000);
  add(l, "/d", "c", t0, 100000000);
  add(l, "/d", "d", t0 + 1, 950000000);  // 1.05 s after a: no group with it
  // The order is c, b, a by fraction (.1, .5, .9), the reverse of their names. The final line end
  // is the empty line that d causes by closing the group; d itself is alone and not printed.
  EXPECT_EQ(run(l, 1), ln(t0, "/d/c") + ln(t0, "/d/b") + ln(t0, "/d/a") + host_eol);
}

TEST(report, each_line_shows_its_own_time_rounded_down) {
  list l;
  add(l, "/d", "a", t0, 999999999);
  add(l, "/d", "b", t0 + 3, 1);
  // The first file is a nanosecond short of the next second and must still show t0. The two are
  // 2.000000002 s apart, well within 5.
  EXPECT_EQ(run(l, 5), ln(t0, "/d/a") + ln(t0 + 3, "/d/b"));
}

// The sort against the plain order of (seconds, nanoseconds, path bytes),
// on random lists: times packed in one second or spread over years, spans
// at the edge of what the radix sort takes, the extremes (compared whole),
// and many equal times whose paths decide.
TEST(report, the_sort_orders_as_time_then_path_on_random_lists) {
  struct dist {
    const char* what;
    int64_t lo;
    uint64_t span;   // seconds drawn in [lo, lo + span]
    bool fractions;  // random nanoseconds, else 0
    size_t at_most;  // files in a list
  };
  const int64_t big = int64_t(1) << 34;
  const dist dists[] = {
      {"all in one second", t0, 0, true, 3000},
      {"one time, paths only", t0, 0, false, 3000},
      {"a few seconds", t0, 5, true, 3000},
      {"a few seconds, whole", t0, 5, false, 3000},
      {"a day", t0, 86400, true, 20000},
      {"ten years", t0, 315360000, true, 20000},
      {"before 1970", -1000000, 2000000, true, 3000},
      {"span at the top of what the key takes", -big / 2, uint64_t(big) - 2, true, 3000},
      {"span just below what the key cannot take", -big / 2, uint64_t(big) - 1, true, 3000},
      {"span of what the key cannot take", -big / 2, uint64_t(big), true, 3000},
      {"the extremes", INT64_MIN, UINT64_MAX, true, 3000},
      {"near the top", INT64_MAX - 10, 10, true, 3000},
  };
  std::mt19937_64 rng(20270103);
  for (const dist& d : dists) {
    SCOPED_TRACE(d.what);
    for (int round = 0; round < 8; ++round) {
      const size_t n = round == 0   ? 0
                       : round == 1 ? 1
                       : round < 4  ? size_t(60 + rng() % 10)
                                    : size_t(rng() % d.at_most);
      list l;
      using key = std::tuple<int64_t, uint32_t, std::string>;
      std::vector<key> want;
      for (size_t i = 0; i < n; ++i) {
        const std::string dir = "/" + std::string(1, char('a' + rng() % 3));
        const std::string name = std::string(1, char('a' + rng() % 4)) + std::to_string(rng() % 50);
        const uint64_t step = d.span == UINT64_MAX ? rng() : d.span == 0 ? 0 : rng() % (d.span + 1);
        // Edges of the span drawn often.
        const uint64_t off = rng() % 8 == 0 ? (rng() % 2 ? d.span : 0) : step;
        const int64_t sec = int64_t(uint64_t(d.lo) + off);
        const uint32_t nsec = d.fractions ? uint32_t(rng() % 1000000000) : 0;
        add(l, dir, name, sec, nsec);
        std::string path = dir;
        for (char& c : path)
          if (c == '/') c = host_sep;
        want.emplace_back(sec, nsec, path + host_sep + name);
      }
      std::sort(want.begin(), want.end());
      sort_entries(l);
      std::vector<key> got;
      for (const entry& e : l.ents) {
        const pathparts p = parts_of(l, e);
        got.emplace_back(e.sec, nsec_of(e), std::string(p.dir) + std::string(p.sep) + std::string(p.name));
      }
      ASSERT_EQ(got, want) << n << " files";
    }
  }
}

TEST(civil, dates) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      // Century years: 2000 is a leap year, 2100 and 1900 are not.
      {951868800, "2000-03-01 00:00:00"},
      {4107456000, "2100-02-28 00:00:00"},
      {4107542400, "2100-03-01 00:00:00"},
      {-2203977600, "1900-02-28 00:00:00"},
      {-2203891200, "1900-03-01 00:00:00"},
      {4102444800, "2100-01-01 00:00:00"},
      {4133980799, "2100-12-31 23:59:59"},
      {2147483647, "2038-01-19 03:14:07"},
      {2147483648, "2038-01-19 03:14:08"},
      {32503680000, "3000-01-01 00:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const auto& [t, want] : cases) {
    std::string s;
    civil(t, 0, s);
    EXPECT_EQ(s, want) << t;
  }
  std::string s;
  civil(0, 3600, s);
  EXPECT_EQ(s, "1970-01-01 01:00:00");
  // Emptied first, so that text found afterwards can only come from the call being tested.
  s.clear();
  civil(INT64_MAX, 3600, s);  // an offset that would overflow is dropped
  EXPECT_FALSE(s.empty());
  s.clear();
  civil(INT64_MIN, -3600, s);
  EXPECT_FALSE(s.empty());
}

TEST(near, exact_and_saturated) {
  const entry a{100, 500};
  EXPECT_TRUE(near(a, entry{105, 500}, 5));
  EXPECT_FALSE(near(a, entry{105, 501}, 5));
  EXPECT_TRUE(near(a, entry{105, 499}, 5));
  // The seconds here differ by 2^64 - 1, more than a signed 64-bit number holds, and the fraction
  // goes past even that; the largest threshold still takes in every distance. One less, on the
  // next line, must not.
  EXPECT_TRUE(near(entry{INT64_MIN, 0}, entry{INT64_MAX, 999999999}, UINT64_MAX));
  EXPECT_FALSE(near(entry{INT64_MIN, 0}, entry{INT64_MAX, 0}, UINT64_MAX - 1));
  EXPECT_TRUE(near(entry{-5, 0}, entry{0, 0}, 5));
}

}  // namespace

namespace {

TEST(list, paths_survive_block_boundaries) {
  list l;
  std::vector<std::string> want;
  const std::string longdir = "/" + std::string(3 << 20, 'd');  // longer than a block
  for (int i = 0; i < 300000; ++i) {
    // The folder changes every 1000 files, and the oversized one comes in the middle, so that
    // ordinary text is stored both before and after it.
    const std::string dir = i == 150000 ? longdir : "/f" + std::to_string(i / 1000);
    const std::string name = "n" + std::to_string(i);
    add(l, dir, name, i);
    std::string path = dir + "/" + name;
    for (char& c : path)
      if (c == '/') c = host_sep;
    want.push_back(path);
  }
  // Without several blocks in use, the comparison below would pass without having crossed a
  // boundary.
  ASSERT_GT(l.text.size(), 3u);
  // Nothing has sorted the list, so entry i is still the i-th file added and can be compared with
  // want[i].
  for (size_t i = 0; i < l.ents.size(); ++i) {
    const pathparts p = parts_of(l, l.ents[i]);
    ASSERT_EQ(std::string(p.dir) + std::string(p.sep) + std::string(p.name), want[i]) << i;
  }
}

}  // namespace
