// Hostile trees, patterns and arguments: the run always ends, with status 0,
// and prints only what is there.
#include <atomic>
#include <regex>
#include <sstream>

#include "collect.h"
#include "e2e.h"
#include "host.h"

namespace {

using namespace e2e;

std::string rx(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Makes a spine of `depth` folders named `name` under `top`, calling
// `level(fd, k)` in level k; by descriptors, since the spine's path may be
// longer than any one call accepts.
template <class F>
void spine(const std::string& top, int depth, const std::string& name, F level) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int k = 1; k <= depth; ++k) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << k;
    int c = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(c, 0) << k;
    fd = c;
    level(fd, k);
  }
  close(fd);
}

// File `rel` in folder `fd`, modified at t0 + k.
void file_at(int fd, const char* rel, int k) {
  int f = openat(fd, rel, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  timespec ts[2] = {{time_t(t0 + k), 0}, {time_t(t0 + k), 0}};
  futimens(f, ts);
  close(f);
}

// A chain of `depth` folders named "d" under `top`, with a file "f"
// modified at t0 + k at each level k listed in `files`.
void chain(const std::string& top, int depth, const std::vector<int>& files) {
  spine(top, depth, "d", [&](int fd, int k) {
    if (std::find(files.begin(), files.end(), k) != files.end()) file_at(fd, "f", k);
  });
}

std::string deep(const std::string& top, int k) {
  std::string p = top;
  for (int i = 0; i < k; ++i) p += "/d";
  return p + "/f";
}

TEST(hostile, chain_deeper_than_the_longest_path) {
  tmpdir d;
  // Over 6,000 bytes of path on Linux. Wine, and the tests' FUSE share, hand
  // paths to Linux calls whole, so there the chain stays within Linux's
  // 4,096 bytes, still far past Windows' old 260. Wine resolves the whole
  // path at each call, so its walk costs the square of the depth: 2,200
  // bytes there, past 2,048 too.
  const int depth = wine() ? 1100 : share() ? 1500 : 3000, a = depth / 3;
  mkdir_p(d, "c");
  chain(d.back("c"), depth, {a, a + 1, depth - 1, depth});
  // Few descriptors (Wine needs its own): the walk must not hold one per level.
  result r = run(d.path, {"/r", "c/**/f"}, {.seconds = 300, .nofile = wine() ? 0 : 12});
  EXPECT_EQ(r.status, 0);
  // Compared whole, without printing some 20 kB of path on failure.
  EXPECT_TRUE(r.out == at(a, deep(d / "c", a)) + at(a + 1, deep(d / "c", a + 1)) + eol() +
                           at(depth - 1, deep(d / "c", depth - 1)) + at(depth, deep(d / "c", depth)))
      << r.out.size() << " bytes: " << r.out.substr(0, 200);
}

TEST(hostile, wide_deep_tree_with_few_descriptors) {
  // Sixty chains of eight folders with files at every level, all asked
  // about while the walk goes on: descriptors held for answers must not
  // run the process short, and running short must lose nothing: with five,
  // the ring's own descriptor is given up too.
  tmpdir d;
  std::string want;
  for (int k = 0; k < 60; ++k) {
    std::string dir = "w/" + std::to_string(k);
    for (int l = 1; l <= 8; ++l) {
      dir += "/d";
      for (int j = 0; j < 3; ++j) {
        mk(d, dir + "/f" + std::to_string(j), 100 * k + 3 * l + j);
        want += at(100 * k + 3 * l + j, d / (dir + "/f" + std::to_string(j)));
      }
    }
    if (k < 59) want += eol();
  }
  for (const int nofile : {0, 12, 8, 5}) {
    if (wine() && nofile) continue;  // Wine needs descriptors of its own
    result r = run(d.path, {"/r", "w/**/f*"}, {.seconds = 120, .nofile = nofile});
    EXPECT_EQ(r.status, 0) << nofile << "\n" << r.err;
    EXPECT_TRUE(r.out == want) << nofile << ": " << r.out.size() << " bytes of " << want.size();
  }
}

TEST(hostile, many_double_stars_over_a_deep_tree) {
  // Every "**/a" must be met by its own folder "a", in order, with any
  // levels between: the file at depth k matches when k >= 20.
  tmpdir d;
  std::string rel;
  for (int k = 1; k <= 30; ++k) {
    rel += k == 1 ? "a" : "/a";
    if (k == 5 || k == 19 || k == 20 || k == 25 || k == 30) mk(d, rel + "/f", k);
  }
  std::string pat;
  for (int i = 0; i < 20; ++i) pat += "**/a/";
  pat += "*";
  std::string want, p = d.path;
  for (int k = 1; k <= 30; ++k) {
    p += "/a";
    if (k == 20) want += at(20, p + "/f");
    if (k == 25 || k == 30) want += at(k, p + "/f");
  }
  result r = run(d.path, {"/r", "/t10", pat});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  // A hundred stars in a row and ten thousand "**" are one "**".
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "**/";
  r = run(d.path, {"/r", "/t10", many + "f"});
  EXPECT_EQ(r.out, at(19, d / "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/f") + want);
}

TEST(hostile, dots_between_double_stars) {
  // Each "**/." or "**/.." multiplies the spellings of every path; they
  // name the same files, each collected once, and the walk stays small.
  tmpdir d;
  std::string rel = "t";
  for (int k = 1; k <= 12; ++k) rel += "/d";
  mk(d, rel + "/f", 0);
  mk(d, "t/d/g", 1);
  std::string dots = "t", up = "t";
  for (int i = 0; i < 40; ++i) dots += "/**/.";
  for (int i = 0; i < 6; ++i) up += "/**/d/..";
  const std::string want = at(0, d / (rel + "/f")) + at(1, d / "t/d/g");
  for (const std::string& p : {dots + "/**/?", up + "/**/?"}) {
    result r = run(d.path, {"/r", "/t100", p}, {.seconds = 60});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want) << p;
  }
}

TEST(hostile, slow_for_a_naive_matcher) {
  tmpdir d;
  for (int i = 0; i < 200; ++i) mk(d, "m/" + std::string(200, 'a') + std::to_string(i), i * 100);
  mk(d, "m/" + std::string(200, 'a') + "b", 1);
  std::string stars;
  for (int i = 0; i < 300; ++i) stars += "*a";
  // A Windows command line holds at most 32,767 characters.
  const size_t huge = wine() ? 30000 : 100000;
  const std::vector<std::string> pats = {"m/*a*a*a*a*a*a*a*b", "m/" + stars + "*b",
                                         "m/" + std::string(huge, '*') + "b"};
  for (const std::string& p : pats) {
    result r = run(d.path, {p, "/t10000"}, {.seconds = 60});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << p.substr(0, 40);  // one file matches: no group
  }
}

TEST(hostile, odd_patterns_and_arguments) {
  tmpdir d;
  mk(d, "x/a", 0);
  mk(d, "x/b", 1);
  const std::string both = at(0, d / "x/a") + at(1, d / "x/b");
  std::string up;
  for (int i = 0; i < 200; ++i) up += "..\\";
  // A Windows command line holds at most 32,767 characters.
  const size_t huge = wine() ? 30000 : 100000;
  std::string comps;
  for (size_t i = 0; i < huge / 10; ++i) comps += "q/";
  std::vector<std::string> lots(huge / 10, "/r");
  lots.push_back("x/*");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{""}, ""},
      {{"/"}, ""},
      {{"\\\\//\\"}, ""},
      {{"["}, ""},
      {{"x/[!"}, ""},
      {{"x/[]"}, ""},
      {{"x/[a-"}, ""},
      {{"x/[z-a]"}, ""},
      {{"x/[[]"}, ""},
      {{"x/[!]]"}, both},
      {{"x/" + std::string(huge, 'y')}, ""},
      {{comps + "*"}, ""},
      {{"/r", comps + "**"}, ""},
      {{up + (wine() ? host(d.path).substr(3) : d.path.substr(1)) + "/x/*"}, both},
      {{"x/*", "/t" + std::string(huge, '9')}, both},
      {lots, both},
      {{"x/\x01\x7f*"}, ""},
  };
  for (const auto& [args, want] : cases) {
    result r = run(d.path, args, {.seconds = 60});
    EXPECT_EQ(r.status, 0) << args.back().substr(0, 40);
    EXPECT_EQ(r.out, want) << args.back().substr(0, 40);
  }
}

TEST(hostile, two_hundred_thousand_files_in_one_folder) {
  tmpdir d;
  mkdir_p(d, "big");
  int fd = open(d.back("big").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200000; ++i) {
    int f = openat(fd, ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    // Ten seconds apart, except for one pair.
    const time_t t = time_t(t0 + 10 * i - 7 * (i == 77777));
    timespec ts[2] = {{t, 0}, {t, 0}};
    futimens(f, ts);
    close(f);
  }
  close(fd);
  result r = run(d.path, {"big/*"}, {.seconds = 300});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, at(10 * 77776, d / "big/f77776") + at(10 * 77777 - 7, d / "big/f77777") + eol());
}

// A comb under `top`: a spine of `depth` folders named `name`, and at each
// level k the leaves "b1" (holding file "f", modified at t0 + k), "b2" and
// "b3".
void comb(const std::string& top, int depth, const std::string& name) {
  spine(top, depth, name, [](int fd, int k) {
    for (const char* b : {"b1", "b2", "b3"}) ASSERT_EQ(mkdirat(fd, b, 0755), 0);
    file_at(fd, "b1/f", k);
  });
}

TEST(hostile, more_folders_waiting_than_descriptors_held) {
  // Depth first, most levels of the spine still wait for a leaf while the
  // walk goes down it: far more folders than the walk keeps open. Those
  // leaves are then opened by longer paths from a folder still open, in
  // steps where the path is longer than one call takes (on Linux, with long
  // names: paths of some 12,000 bytes).
  tmpdir d;
  const int depth = 80;
  const std::string name = wine() || share() ? "s" : std::string(150, 's');
  mkdir_p(d, "c");
  comb(d.back("c"), depth, name);
  std::string want, p = d / "c";
  for (int k = 1; k <= depth; ++k) {
    p += "/" + name;
    want += at(k, p + "/b1/f");
  }
  for (const int nofile : {0, 12}) {
    if (wine() && nofile) continue;  // Wine needs descriptors of its own
    result r = run(d.path, {"/r", "/t1", "c/**/f"}, {.seconds = 120, .nofile = nofile});
    EXPECT_EQ(r.status, 0) << nofile;
    EXPECT_TRUE(r.out == want) << nofile << ": " << r.out.size() << " bytes of " << want.size();
  }
  if (wine()) return;
  // In process, with folders opened ahead through the ring as on a share,
  // and one call at a time.
  for (const int how : {q_ring, q_sync}) {
    const std::string n = bounded([&] {
      if (chdir(d.path.c_str()) != 0) return std::string();
      host_queue(how);
      return std::to_string(collect("c/**/f", true).ents.size());
    });
    EXPECT_EQ(n, std::to_string(depth)) << how;
  }
}

TEST(hostile, twenty_thousand_subfolders_in_one_folder) {
  // Every one of them waits to be opened at once.
  tmpdir d;
  mkdir_p(d, "big");
  const int fd = open(d.back("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 20000; ++i) {
    const std::string sub = "d" + std::to_string(i);
    ASSERT_EQ(mkdirat(fd, sub.c_str(), 0755), 0);
    file_at(fd, (sub + "/f").c_str(), 10 * i - 7 * (i == 7777));
  }
  close(fd);
  const std::string want = at(10 * 7776, d / "big/d7776/f") + at(10 * 7777 - 7, d / "big/d7777/f") + eol();
  for (const char* pat : {"big/*/f", "big/**/f"}) {
    result r = run(d.path, {"/r", pat}, {.seconds = 300});
    EXPECT_EQ(r.status, 0) << pat;
    EXPECT_EQ(r.out, want) << pat;
  }
}

TEST(hostile, unreadable_folder_is_passed_over) {
  if (wine()) GTEST_SKIP() << "Unix permissions; and Wine's prefix belongs to root, not to nobody";
  tmpdir d;
  mk(d, "t/ok/a.png", 0);
  mk(d, "t/ok/b.png", 1);
  mk(d, "t/shut/c.png", 2);
  mk(d, "t/z.png", 3);
  ASSERT_EQ(chmod((d / "t/shut").c_str(), 0), 0);
  // Copies of the program and of its launcher where nobody may run them,
  // whatever the folders above the build allow (a checkout in a private
  // home folder, say).
  fs::copy_file(exe(), d / "prog");
  chmod((d / "prog").c_str(), 0755);
  std::string via;
  if (launcher()) {
    via = d / "launcher";
    fs::copy_file(launcher(), via);
    chmod(via.c_str(), 0755);
  }
  result r = run(d.path, {"/r", "t/**/*.png"}, {.exe = d / "prog", .launcher = via, .nobody = true});
  chmod((d / "t/shut").c_str(), 0755);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, at(0, d / "t/ok/a.png") + at(1, d / "t/ok/b.png") + at(3, d / "t/z.png"));
}

TEST(hostile, tree_changing_during_the_walk) {
  tmpdir d;
  for (int i = 0; i < 50; ++i) mk(d, "w/s" + std::to_string(i) + "/f.png", i);
  // Replace files by folders and back, remove and recreate folders, while
  // the program walks.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned k = 0; !stop; ++k) {
      const std::string s = d / ("w/s" + std::to_string(k % 50));
      std::error_code ec;
      fs::remove_all(s, ec);
      fs::create_directories(s + (k % 3 ? "/f.png" : ""), ec);
      if (k % 3 == 0) {
        int f = open((s + "/f.png").c_str(), O_CREAT | O_WRONLY, 0644);
        if (f >= 0) close(f);
      }
      fs::rename(s, s + "x", ec);
      fs::rename(s + "x", s, ec);
    }
  });
  // Only names the churn makes (a folder caught while renamed included).
  const std::regex line("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - \"" + rx(host(d.path)) +
                        "[\\\\/]w[\\\\/]s\\d+x?[\\\\/]f\\.png\")?\r?");
  for (int i = 0; i < (wine() ? 10 : 30); ++i) {
    result r = run(d.path, {"/r", "/t1000000000", "w/**/*.png"}, {.seconds = 60});
    EXPECT_EQ(r.status, 0) << "signal " << r.signal << (r.late ? ", timed out" : "") << "\n" << r.err;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  stop = true;
  churn.join();
}

TEST(hostile, times_at_the_edges) {
  // Where the file system allows: before 1970, at the 32-bit limit, in the
  // year 3000 and the largest time it takes.
  std::vector<std::string> roots = {tmpbase()};
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) roots.push_back("/dev/shm");
  for (const std::string& root : roots) {
    char t[64];
    snprintf(t, sizeof t, "%s/tamblix-times-XXXXXX", root.c_str());
    if (!mkdtemp(t)) continue;
    const std::string dir = fs::canonical(t).string();
    for (int64_t when :
         {int64_t(-86400) * 365 * 30, int64_t(2147483647), int64_t(32503680000), INT64_MAX / 2, INT64_MAX}) {
      for (const char* n : {"a", "b"}) {
        const std::string p = dir + "/" + n;
        int f = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        close(f);
        timespec ts[2] = {{time_t(when), 0}, {time_t(when), 0}};
        utimensat(AT_FDCWD, p.c_str(), ts, 0);
      }
      result r = run(dir, {"/t0"});
      EXPECT_EQ(r.status, 0) << when;
      // Two lines, whatever date the file system kept.
      const std::regex two("[-0-9]+-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - \"" + rx(host(dir)) + "[\\\\/]a\"\r?\n" +
                           "[-0-9]+-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - \"" + rx(host(dir)) + "[\\\\/]b\"\r?\n");
      EXPECT_TRUE(std::regex_match(r.out, two)) << when << ": " << r.out;
    }
    unlink((dir + "/a").c_str());
    unlink((dir + "/b").c_str());
    rmdir(dir.c_str());
  }
}

}  // namespace
