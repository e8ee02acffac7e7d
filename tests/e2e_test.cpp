// End-to-end: fixture trees with exact modification times, the built
// program run in them, standard output compared byte for byte.
//
// TAMBLIX_EXE points the tests at another build; with TAMBLIX_WINE=1 it is
// Tamblix.exe run under Wine, and expectations take the Windows form
// (drive Z:, backslashes, CRLF, letter case ignored).
#include "e2e.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <iostream>

namespace {

using namespace e2e;

TEST(e2e, help_screen_with_folders_in_argument_zero) {
  if (wine()) GTEST_SKIP() << "Wine passes its own argument zero";
  tmpdir d;
  const std::string nl = "\n";
  const std::string want = nl + "  Search for files that were created within a short amount of time of each other" +
                           nl + nl + "  Usage: > my-tool.bin  [/?] | [/r] [/tSEC] [path]" + nl + nl +
                           "    /?    - help - this screen" + nl +
                           "    /r    - recursive search               (default: non-recursive)" + nl +
                           "    /tSEC - time between file timestamps   (default: 5 seconds)" + nl +
                           "    path  - path to search                 (default: current directory)" + nl +
                           "            use ** to include subdirectories" + nl + nl +
                           "  e.g.: > my-tool.bin /r /t60 ..\\Pictures\\**\\*.png" + nl +
                           "    -> search in \"..\\Pictures\" and all of its subdirectories for" + nl +
                           "       PNG files that were created within a minute of each other" + nl;
  for (const auto& args : std::vector<std::vector<std::string>>{{"/?"}, {"/H"}, {"/r", "*.png", "/t3", "/h"}}) {
    result r = run(d.path, args, {.arg0 = "/opt/some dir/./x/../my-tool.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
  }
}

TEST(e2e, help_names_the_program_as_invoked) {
  tmpdir d;
  result r = run(d.path, {"/?"});
  EXPECT_EQ(r.status, 0);
  const std::string name = fs::path(exe()).filename().string();
  EXPECT_NE(r.out.find(std::string("  Usage: > ") + name + "  [/?]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("  e.g.: > ") + name + " /r /t60"), std::string::npos) << r.out;
}

TEST(e2e, help_examines_no_file) {
  // A FIFO that would block any open: the help screen never touches it.
  tmpdir d;
  ASSERT_EQ(mkfifo((d / "p.png").c_str(), 0644), 0);
  result r = run(d.path, {"p.png", "/?"}, {.seconds = 20});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
}

TEST(e2e, default_run_is_the_current_folder_with_five_seconds) {
  tmpdir d;
  mk(d, "a.txt", 0);
  mk(d, "b.txt", 5);        // exactly five seconds later: grouped
  mk(d, "c.txt", 10, 100);  // 100 ns (a Windows tick) more than five: not grouped
  mk(d, ".hidden", 1);      // hidden: not collected
  mk(d, "sub/s.txt", 2);    // below: not collected
  mkdir_p(d, "emptydir");
  result r = run(d.path, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, at(0, d / "a.txt") + at(5, d / "b.txt") + eol());
}

TEST(e2e, groups_are_chains_with_one_empty_line_between) {
  tmpdir d;
  for (int i : {0, 4, 8, 12}) mk(d, "a/" + std::to_string(i), i);
  for (int i : {100, 101, 300, 301}) mk(d, "a/" + std::to_string(i), i);
  mk(d, "a/500", 500);
  result r = run(d.path, {"a/*"});
  EXPECT_EQ(r.out, at(0, d / "a/0") + at(4, d / "a/4") + at(8, d / "a/8") + at(12, d / "a/12") + eol() +
                       at(100, d / "a/100") + at(101, d / "a/101") + eol() + at(300, d / "a/300") +
                       at(301, d / "a/301") + eol());
  r = run(d.path, {"a/*", "/t0"});
  EXPECT_EQ(r.out, "");
  r = run(d.path, {"/t99999999999999999999999999999999", "a\\1*"});
  EXPECT_EQ(r.out, at(12, d / "a/12") + at(100, d / "a/100") + at(101, d / "a/101"));
}

// The README's advice for listing every file: a gap wider than any two
// times can be apart, files of 1970 and 1980 (a ZIP archive's date) among
// them; one file alone still prints nothing.
TEST(e2e, the_widest_gap_lists_every_file) {
  tmpdir d;
  mk(d, "p/epoch.jpg", 0, 0, true);
  mk(d, "p/zip.jpg", 315532800, 0, true);   // 1980-01-01
  mk(d, "p/new.jpg", 1796000000, 0, true);  // 2026-11
  const std::string every = "/t99999999999999999999";
  EXPECT_EQ(run(d.path, {every, "p/*.jpg"}).out, ln("1970-01-01 00:00:00", d / "p/epoch.jpg") +
                                                     ln("1980-01-01 00:00:00", d / "p/zip.jpg") +
                                                     ln("2026-11-30 00:53:20", d / "p/new.jpg"));
  EXPECT_EQ(run(d.path, {every, "p/z*"}).out, "");
}

TEST(e2e, equal_times_in_code_point_order_and_fractions) {
  tmpdir d;
  mk(d, "B", 0, 250000000);
  mk(d, "a", 0, 250000000);
  mk(d, "_", 0, 250000000);
  mk(d, "c", 0, 250000100);
  mk(d, "d", 0, 250000200);
  result r = run(d.path, {"/t0"});
  EXPECT_EQ(r.out, at(0, d / "B") + at(0, d / "_") + at(0, d / "a") + eol());
}

// Within one second, files are in the order of their fractions, not of
// their paths: the file written 0.9 s later is printed later, and the gaps
// that break a group are those between the true times.
TEST(e2e, fractions_order_files_within_one_second) {
  tmpdir d;
  mk(d, "x1", 0, 0);
  mk(d, "x0", 0, 900000000);
  mk(d, "x2", 1, 950000000);  // 1.05 s after x0
  mk(d, "x3", 5, 999999900);  // a Windows tick before the next second
  mk(d, "x4", 6, 0);          // a tick after x3, 4.05 s after x2
  EXPECT_EQ(run(d.path, {"/t1", "x?"}).out,
            at(0, d / "x1") + at(0, d / "x0") + eol() + at(5, d / "x3") + at(6, d / "x4"));
  EXPECT_EQ(run(d.path, {"/t4", "x?"}).out,
            at(0, d / "x1") + at(0, d / "x0") + at(1, d / "x2") + eol() + at(5, d / "x3") + at(6, d / "x4"));
}

struct pcase {
  std::vector<std::string> args;
  std::vector<const char*> files;  // expected, all modified at t0
};

// One tree; each pattern must collect exactly the listed files. All files
// share one time, so whatever is collected is printed in path order.
TEST(e2e, pattern_language) {
  tmpdir d;
  const char* tree[] = {"p/a.png",       "p/b.jpg",   "p/.h.png",   "p/s/d.png", "p/s/t/e.png", "p/.hd/f.png",
                        "p/s/.hd/g.png", "p/u/h.png", "p/x[1].png", "p/q1.png",  "p/q22.png",   "p/s/t/u/v/w.png"};
  for (const char* f : tree) mk(d, f, 0);
  mk(d, "other", 1000);  // keeps the lone-file cases printing nothing
  const pcase cases[] = {
      {{"p/*.png"}, {"p/a.png", "p/q1.png", "p/q22.png", "p/x[1].png"}},
      {{"p\\*.png"}, {"p/a.png", "p/q1.png", "p/q22.png", "p/x[1].png"}},
      {{"p/[ab].*"}, {"p/a.png", "p/b.jpg"}},
      {{"p/.*"}, {}},  // one hidden file alone: no group
      {{"p/?1.png"}, {}},
      {{"p/q?*.png"}, {"p/q1.png", "p/q22.png"}},
      {{"p/q[!1]*"}, {}},
      {{"p/x[[]1].png", "/t0"}, {}},
      {{"p/[!a-b]*.png"}, {"p/q1.png", "p/q22.png", "p/x[1].png"}},
      {{"p/*/*.png"}, {"p/s/d.png", "p/u/h.png"}},
      {{"p/**/*.png"}, {"p/s/d.png", "p/u/h.png"}},
      {{"/r", "p/**/*.png"},
       {"p/a.png", "p/q1.png", "p/q22.png", "p/s/d.png", "p/s/t/e.png", "p/s/t/u/v/w.png", "p/u/h.png", "p/x[1].png"}},
      {{"/r", "p/**/t/**/*.png"}, {"p/s/t/e.png", "p/s/t/u/v/w.png"}},
      {{"/r", "p/**/**/*.png", "/t0"},
       {"p/a.png", "p/q1.png", "p/q22.png", "p/s/d.png", "p/s/t/e.png", "p/s/t/u/v/w.png", "p/u/h.png", "p/x[1].png"}},
      {{"/r", "p/s/**"}, {"p/s/d.png", "p/s/t/e.png", "p/s/t/u/v/w.png"}},
      {{"/r", "p/.hd/*"}, {}},
      {{"/r", "p/s/.hd/*", "p/*/[.]hd/*"}, {}},
      {{"/r", "p/*.png/"}, {}},
      {{"/r", "p"}, {}},
      {{"/r", "p/a.png"}, {}},
      // "p/s/../a.png" and "p/u/../a.png" are one file: collected once.
      {{"/r", "p/*/../*.png"}, {"p/a.png", "p/q1.png", "p/q22.png", "p/x[1].png"}},
      {{"/r", "./p/./s/../*.png"}, {"p/a.png", "p/q1.png", "p/q22.png", "p/x[1].png"}},
      {{"/r", "*.png"}, {}},
      {{"nothing/*"}, {}},
      {{""}, {}},
  };
  for (const pcase& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string want;
    for (const char* f : c.files) want += at(0, d / f);
    EXPECT_EQ(run(d.path, c.args).out, want);
  }
}

TEST(e2e, letter_case_follows_the_host) {
  tmpdir d;
  mk(d, "c/x.png", 0);
  mk(d, "c/Y.PNG", 1);
  const std::string both = at(0, d / "c/x.png") + at(1, d / "c/Y.PNG");
  EXPECT_EQ(run(d.path, {"c/*.png"}).out, wine() ? both : "");
  EXPECT_EQ(run(d.path, {"c/*.[pP][nN][gG]"}).out, both);
  // A literal folder keeps the case it was typed in.
  EXPECT_EQ(run(d.path, {"C/*.PNG"}).out, wine() ? at(0, d / "C/x.png") + at(1, d / "C/Y.PNG") : "");
}

TEST(e2e, names_of_every_kind_pass_through_unchanged) {
  tmpdir d;
  std::vector<std::string> names = {"\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1.png",  // Greek
                                    "\xe6\xbc\xa2\xe5\xad\x97.png",                          // CJK
                                    "\xf0\x9f\x98\x80.png",                                  // emoji
                                    "caf\xc3\xa9.png",
                                    " lead.png",
                                    "trail.png ",
                                    std::string(251, 'n') + ".png"};
  if (!wine()) {
    // Names that Windows cannot hold: bytes that are no UTF-8, a newline,
    // a double quote.
    names.push_back("\xff\xfe.png");
    names.push_back("new\nline.png");
    names.push_back("quo\"te.png");
  }
  for (const std::string& n : names) mk(d, "u/" + n, 0);
  std::sort(names.begin(), names.end());
  std::string want;
  for (const std::string& n : names) want += at(0, d / ("u/" + n));
  EXPECT_EQ(run(d.path, {"u/*.png*"}).out, want);
}

TEST(e2e, accented_letters_and_case) {
  tmpdir d;
  mk(d, "a/\xc3\xa9t\xc3\xa9.png", 0);  // été
  mk(d, "a/\xc3\x89t\xc3\xa9.jpg", 1);  // Été
  const std::string both = at(0, d / "a/\xc3\xa9t\xc3\xa9.png") + at(1, d / "a/\xc3\x89t\xc3\xa9.jpg");
  EXPECT_EQ(run(d.path, {"a/\xc3\x89*"}).out, wine() ? both : "");
  EXPECT_EQ(run(d.path, {"a/?t?.*"}).out, both);
}

TEST(e2e, paths_longer_than_the_old_limits) {
  tmpdir d;
  std::string rel = "long";
  for (int i = 0; i < 12; ++i) rel += "/" + std::string(40, char('a' + i));
  mk(d, rel + "/x.png", 0);
  mk(d, rel + "/y.png", 1);
  mk(d, "long/z.png", 2);
  ASSERT_GT((d / rel).size(), 500u);
  EXPECT_EQ(run(d.path, {"/r", "long/**/*.png"}).out,
            at(0, d / (rel + "/x.png")) + at(1, d / (rel + "/y.png")) + at(2, d / "long/z.png"));
  // Reached through a literal path, too.
  EXPECT_EQ(run(d.path, {rel + "/*"}).out, at(0, d / (rel + "/x.png")) + at(1, d / (rel + "/y.png")));
}

TEST(e2e, drive_relative_pattern) {
  if (!wine()) GTEST_SKIP() << "Windows drives";
  tmpdir d;
  mk(d, "x/a.png", 0);
  mk(d, "x/b.png", 1);
  EXPECT_EQ(run(d.path, {"Z:x\\*.png"}).out, at(0, d / "x/a.png") + at(1, d / "x/b.png"));
  EXPECT_EQ(run(d / "x", {"Z:*"}).out, at(0, d / "x/a.png") + at(1, d / "x/b.png"));
}

TEST(e2e, absolute_and_parent_relative_patterns) {
  tmpdir d;
  mk(d, "x/a.png", 0);
  mk(d, "x/b.png", 1);
  mkdir_p(d, "y/z");
  const std::string want = at(0, d / "x/a.png") + at(1, d / "x/b.png");
  EXPECT_EQ(run(d / "y/z", {"../../x/*.png"}).out, want);
  EXPECT_EQ(run(d / "y", {"..\\x\\*"}).out, want);
  EXPECT_EQ(run(d / "y", {(wine() ? host(d.path) : d.path) + "/x/*.png"}).out, want);
  EXPECT_EQ(run(d / "y", {"/r", (wine() ? host(d.path) : d.path) + "//**/*.png"}).out, want);
}

TEST(e2e, a_path_matched_in_many_ways_is_collected_once) {
  tmpdir d;
  mk(d, "a/b/b/c", 0);
  mk(d, "a/b/b/b/c", 100);
  mk(d, "a/b/b/b/b/c", 200);
  // Each lone file prints nothing; a file collected twice would group with itself.
  for (const char* p : {"a/**/b/**/c", "**/**/c", "a/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/c"})
    EXPECT_EQ(run(d.path, {"/r", "/t0", p}).out, "") << p;
  // Dozens of "**" still list each folder once.
  std::string many = "a";
  for (int i = 0; i < 60; ++i) many += "/**";
  EXPECT_EQ(run(d.path, {"/r", "/t0", many + "/c"}).out, "");
}

TEST(e2e, links_count_by_their_targets) {
  if (wine()) GTEST_SKIP() << "Unix symbolic links";
  tmpdir d;
  mk(d, "t/real.png", 0);
  mk(d, "t/other.png", 2);
  link(d, "real.png", "t/link.png");       // to a file: a file with the target's time
  link(d, "missing.png", "t/broken.png");  // broken: nothing
  link(d, "link.png", "t/linklink.png");   // to a link to a file
  ASSERT_EQ(mkfifo((d / "t/fifo.png").c_str(), 0644), 0);
  link(d, "fifo.png", "t/tofifo.png");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", (d / "t/sock.png").c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  link(d, "/dev/null", "t/dev.png");
  result r = run(d.path, {"t/*.png"}, {.seconds = 30});
  close(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            at(0, d / "t/link.png") + at(0, d / "t/linklink.png") + at(0, d / "t/real.png") + at(2, d / "t/other.png"));
}

TEST(e2e, recursion_follows_links_without_looping) {
  // Wine shows a Unix link to a folder as a plain folder, which on Windows
  // itself can never form a cycle; there links are reparse points.
  if (wine()) GTEST_SKIP() << "Unix symbolic links";
  tmpdir d;
  mk(d, "r/a/f", 0);
  mk(d, "r/b/g", 1);
  link(d, "..", "r/a/up");     // to an ancestor
  link(d, "../b", "r/a/tob");  // the folders link to each other
  link(d, "../a", "r/b/toa");
  link(d, d / "r", "r/b/root");  // to the root of the walk
  result r = run(d.path, {"/r", "r/**/*"}, {.seconds = 60});
  EXPECT_EQ(r.status, 0);
  // Each file once, under its plain path: the links lead to folders that
  // the walk lists anyway.
  EXPECT_EQ(r.out, at(0, d / "r/a/f") + at(1, d / "r/b/g"));
}

TEST(e2e, local_time_with_daylight_saving) {
  tmpdir d;
  // Central Europe switched to summer time at 2024-03-31 01:00:00 UTC.
  const int64_t sw = 1711846800;
  mk(d, "a", sw - 2, 0, true);
  mk(d, "b", sw, 0, true);
  mk(d, "c", sw + 1, 500000000, true);
  const std::string tz = wine() ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3";
  EXPECT_EQ(
      run(d.path, {"/t2"}, {.tz = tz}).out,
      ln("2024-03-31 01:59:58", d / "a") + ln("2024-03-31 03:00:00", d / "b") + ln("2024-03-31 03:00:01", d / "c"));
  // Winter time of the same zone, months earlier.
  mk(d, "a", 1700000000, 0, true);
  mk(d, "b", 1700000001, 0, true);
  mk(d, "c", 1700000002, 0, true);
  EXPECT_EQ(run(d.path, {}, {.tz = tz}).out, ln("2023-11-14 23:13:20", d / "a") + ln("2023-11-14 23:13:21", d / "b") +
                                                 ln("2023-11-14 23:13:22", d / "c"));
}

// Lord Howe Island moves its clocks by half an hour, on the half hour of
// UTC: within one hour of UTC time, two offsets hold.
TEST(e2e, local_time_where_summer_time_starts_on_the_half_hour) {
  if (wine()) GTEST_SKIP() << "Wine maps TZ=Australia/Lord_Howe to no zone of its own";
  tmpdir d;
  const int64_t sw = 1728142200;  // 2024-10-05 15:30:00 UTC: +10:30 becomes +11:00
  mk(d, "a", sw - 1, 0, true);
  mk(d, "b", sw, 0, true);
  mk(d, "c", sw + 1799, 0, true);
  EXPECT_EQ(
      run(d.path, {"/t1800"}, {.tz = "Australia/Lord_Howe"}).out,
      ln("2024-10-06 01:59:59", d / "a") + ln("2024-10-06 02:30:00", d / "b") + ln("2024-10-06 02:59:59", d / "c"));
}

TEST(e2e, times_far_from_today) {
  tmpdir d;
  const std::pair<int64_t, const char*> cases[] = {
      {-86400LL * 365, "1969-01-01 00:00:00"}, {-2203891200LL, "1900-03-01 00:00:00"},
      {2147483647LL, "2038-01-19 03:14:07"},   {4107542400LL, "2100-03-01 00:00:00"},
      {32503680000LL, "3000-01-01 00:00:00"},
  };
  for (const auto& [t, want] : cases) {
    mk(d, "a", t, 0, true);
    mk(d, "b", t, 0, true);
    struct stat st;
    if (stat((d / "a").c_str(), &st) != 0 || st.st_mtim.tv_sec != t) {
      // Beyond what this file system stores (ext4 keeps 1901 to 2446).
      const time_t kept = stat((d / "a").c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
      tm tm;
      gmtime_r(&kept, &tm);
      char b[32];
      strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
      std::cout << "[ skipped  ] " << want << ": this file system keeps " << b << " in its place\n";
      continue;
    }
    EXPECT_EQ(run(d.path, {"/t0"}).out, ln(want, d / "a") + ln(want, d / "b")) << t;
  }
}

}  // namespace
