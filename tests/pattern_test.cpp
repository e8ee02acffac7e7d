// The pattern language over one small fixed tree, held against the
// reference: every arrangement of a wildcard, a literal and "**" in the
// first, middle and last place, and a few with "." and "..", each with and
// without "/r", relative and absolute. In process, the collected set must be
// the reference's exactly; through the program (Linux, or Tamblix.exe under
// Wine), the report must be the reference's set in the program's form.
#include <linux/io_uring.h>
#include <sys/syscall.h>

#include <map>
#include <tuple>

#include "collect.h"
#include "e2e.h"
#include "host.h"
#include "reference.h"
#include "trees.h"

namespace {

using namespace e2e;

// Where the kernel takes io_uring, status queries go through it.
TEST(patterns, queries_in_flight_where_the_kernel_allows) {
  if (wine()) GTEST_SKIP() << "a Linux matter";
  io_uring_params p{};
  const long fd = syscall(__NR_io_uring_setup, 4, &p);
  if (fd < 0) GTEST_SKIP() << "io_uring refused here: " << strerror(errno);
  close(int(fd));
  EXPECT_TRUE(host_queue(q_auto));
}

// Two levels of "d" and "e" under each other, a file "f.x" in most folders,
// a file named "d" where the literal meets a file, hidden files and folders
// at each level, and an empty folder.
void tree(const tmpdir& d) {
  for (const char* f : {"f.x", ".h.x", "d/f.x", "d/.h/f.x", "d/d/f.x", "d/d/d", "d/e/f.x", "d/e/d/f.x", "e/f.x",
                        "e/d/f.x", "e/d/e/f.x", ".h/d/f.x", ".h/f.x"})
    mk(d, f, 0);
  mkdir_p(d, "e/d/d");
}

std::vector<std::string> patterns() {
  std::vector<std::string> out;
  const char* parts[] = {"*", "d", "**"};
  for (const char* a : parts) {
    out.push_back(a);
    for (const char* b : parts) {
      out.push_back(std::string(a) + "/" + b);
      for (const char* c : parts) out.push_back(std::string(a) + "/" + b + "/" + c);
    }
  }
  for (const char* p : {"./d/*",    "d/./*",  "d/../*",  "*/../*", "*/../d/*", "**/../f.x", "d/**/..",     "d/**/../*",
                        ".*/*",     ".*/**",  "**/.h/*", "d/.h/*", "**/.*",    "?/?/?",     "[de]/[!d]/*", "**/*/**",
                        "*\\**\\*", "d\\\\*", "**/**/d", "f.x",    "d/d/d",    "d/d",       "e/d/d/**"})
    out.push_back(p);
  return out;
}

std::string lines(const std::vector<std::string>& paths) {
  std::string s;
  if (paths.size() < 2) return s;  // a lone file forms no group
  for (const std::string& p : paths) s += at(0, p);
  return s;
}

// The report of the files in `want` with a gap wider than any between them:
// every file in time order, equal times in the order of their paths as the
// host prints them; nothing for a lone file.
std::string report_of(const std::map<std::string, ref::times>& want) {
  std::vector<std::tuple<int64_t, uint32_t, std::string>> v;
  for (const auto& [path, ts] : want)
    for (const auto& [sec, nsec] : ts) v.emplace_back(sec, nsec, host(path));
  std::sort(v.begin(), v.end());
  std::string s;
  if (v.size() < 2) return s;
  for (const auto& [sec, nsec, path] : v) {
    const time_t t = time_t(sec);
    tm tm;
    gmtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    s += std::string(b) + " - \"" + path + "\"" + eol();
  }
  return s;
}

// Holds one run in folder `cwd` against the reference: in process (Linux)
// the very set, lone files included, each path once, with status queries in
// flight, with folders opened ahead as well, and one call at a time; through
// the program (Linux, or Tamblix.exe under Wine) the report in its own
// spelling and order. `arg` is the pattern as given to the program when it
// differs from `pat` (a Windows spelling).
void check(const std::string& cwd, const std::string& pat, bool rec, const std::string& arg = "") {
  SCOPED_TRACE((rec ? "/r " : "") + pat + " in " + cwd);
  bool ok = false;
  const std::map<std::string, ref::times> want = ref::collect(pat, rec, cwd, wine(), 1000000, ok);
  ASSERT_TRUE(ok);
  if (!wine()) {
    // Each file as "path sec nsec", each path once.
    std::string expect;
    for (const auto& [path, ts] : want)
      for (const auto& [sec, nsec] : ts) expect += path + " " + std::to_string(sec) + " " + std::to_string(nsec) + "\n";
    for (const int how : {q_auto, q_ring, q_sync}) {
      const std::string got = bounded([&] {
        if (chdir(cwd.c_str()) != 0) return std::string("no folder ") + cwd;
        host_queue(how);
        list l = collect(pat, rec);
        std::map<std::string, ref::times> seen;
        std::string twice;
        for (const entry& e : l.ents) {
          const pathparts p = parts_of(l, e);
          const std::string path = std::string(p.dir) + std::string(p.sep) + std::string(p.name);
          if (seen.count(path)) twice += "collected twice: " + path + "\n";
          seen[path].insert({e.sec, nsec_of(e)});
        }
        std::string s;
        for (const auto& [path, ts] : seen)
          for (const auto& [sec, nsec] : ts) s += path + " " + std::to_string(sec) + " " + std::to_string(nsec) + "\n";
        return s + twice;
      });
      const char* way = how == q_auto   ? "queries in flight"
                        : how == q_ring ? "opens in flight too"
                                        : "one call at a time";
      EXPECT_EQ(got, expect) << way;
    }
  }
  // A gap wider than any in the trees: every file collected is printed.
  std::vector<std::string> args = {"/t4000000000", arg.empty() ? pat : arg};
  if (rec) args.insert(args.begin(), "/r");
  const result r = run(cwd, args);
  EXPECT_EQ(r.out, report_of(want)) << "status " << r.status << ", signal " << r.signal << (r.late ? ", timed out" : "")
                                    << "\n"
                                    << r.err;
}

TEST(patterns, against_the_reference) {
  tmpdir d;
  tree(d);
  for (const std::string& rel : patterns())
    for (const bool rec : {false, true})
      for (const bool abs : {false, true})
        check(d.path, abs ? d.path + "/" + rel : rel, rec, abs && wine() ? host(d.path) + "\\" + rel : "");
}

// Links beside folders that a pattern goes into and leaves through "..": to
// a sibling, to a folder below a sibling, to an uncle, and back up to the
// parent and to the grandparent, which are cycles. Under Wine the links,
// made here, are folders with a reparse point.
void linked(const tmpdir& d) {
  for (const char* f : {"x/d/f1", "x/d/f2", "x/e/g/f3", "x/f4"}) mk(d, f, 0);
  link(d, "d", "x/l");
  link(d, "e/g", "x/m");
  link(d, "../e", "x/d/s");
  link(d, "..", "x/e/up");
  link(d, "../..", "x/e/g/top");
}

// The reported case: "x/d/.." is "x", and a "**" after it lists "d" once,
// under its plain path and not under the link to it, as it does after "x";
// from inside "d", "../**" does the same.
TEST(patterns, double_star_after_dotdot_beside_a_link) {
  tmpdir d;
  mk(d, "x/d/f1", 0);
  mk(d, "x/d/f2", 1);
  link(d, "d", "x/l");
  const std::string all = at(0, d / "x/d/f1") + at(1, d / "x/d/f2");
  EXPECT_EQ(run(d.path, {"/r", "/t10", "x/**/f*"}).out, all);
  EXPECT_EQ(run(d.path, {"/r", "/t10", "x/d/../**/f*"}).out, all);
  EXPECT_EQ(run(d / "x/d", {"/r", "/t10", "../**/f*"}).out, all);
  EXPECT_EQ(run(d / "x/d", {"/r", "/t10", "..\\**\\f*"}).out, all);
}

TEST(patterns, links_beside_dotdot_against_the_reference) {
  tmpdir d;
  linked(d);
  // Spellings that go down and climb back out before a "**", from the top
  // and from folders below it; a link, or a "**" or "*" that may stand for
  // one, right before a "..", which takes the link's own name back, as
  // Windows does.
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"", {"x/**/f*",           "x/d/../**/f*",  "x/d/../../x/**/f*", "x/e/g/../../**/f*", "x/d/./../**/*",
            "x/e/../d/../**",    "**/f*",         "x/l/../**/f*",      "x/m/../**/f*",      "x/d/s/../**/f*",
            "x/e/up/d/../**/f*", "x/**/up/**/f*", "x/*/../**/f*",      "x/**/../**/f*",     "x/**/g/../../**/f3",
            "x/l/../../x/d/*",   "x/e/up/../*",   "x/*/../*",          "x/*/*/../../*",     "x/e/up/../../*/f*"}},
      {"x/d",
       {"../**/f*", "../../x/**/f*", "./../**/f*", "../d/../**/f*", "**/f*", "../**", "s/../**/f*", "**/../**/f*",
        "s/**/f*", "../*/../**/f*", "s/../*", "s/g/../../*"}},
      {"x/e/g",
       {"../../**/f*", "../**/f*", "../../d/../**/f*", "../../../x/**/f?", "top/**/f*", "top/../**/f*", "top/../*/f*",
        "top/x/d/../*"}},
  };
  for (const bool rec : {true, false})
    for (const auto& [sub, pats] : cases)
      for (const char* p : pats) check(*sub ? d / sub : d.path, p, rec);
}

// ".." takes back the name before it whatever that name is: a link to a
// folder elsewhere, a file, nothing at all; after a wildcard or "**", the
// folder the match was found in. Every printed path is then the file whose
// time it shows, and both hosts print the same files.
TEST(patterns, dotdot_takes_back_the_name_before_it) {
  tmpdir d;
  for (const char* f : {"a/x1", "a/x2", "b/y1", "b/y2", "c.txt", "t/t1", "t/t2", "t/d/f", "t/d/g"}) mk(d, f, 0);
  mkdir_p(d, "b/deep");
  link(d, "../b/deep", "a/lnk");
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"a/lnk/../*", {"a/x1", "a/x2"}},
      {"a/*/../*", {"a/x1", "a/x2"}},
      {"a/**/../*", {"a/x1", "a/x2", "c.txt"}},
      {"nothere/../a/*", {"a/x1", "a/x2"}},
      {"c.txt/../a/*", {"a/x1", "a/x2"}},
      {"a/x1/../x2", {"a/x2"}},
      {"a/lnk/..", {}},
      {"a/x1/.", {"a/x1"}},
      {"a/*/.", {}},
      {"t/d/f/../*", {"t/d/f", "t/d/g"}},
      {"t/d/**/f/../*", {"t/d/f", "t/d/g"}},
      {"t/**/f/../*", {"t/d/f", "t/d/g", "t/t1", "t/t2"}},
      {"t/**/nothere/../*", {"t/d/f", "t/d/g", "t/t1", "t/t2"}},
      {"t/nothere/**/..", {}},
      {"a/*/nothere/..", {}},  // folders only, as "a/*/." names
      {"t/**/f/..", {}},
      {"a/x1/nothere/..", {"a/x1"}},
      // "**" stands for the folder before it, not for a file or nothing.
      {"nothere/**/../a/*", {}},
      {"c.txt/**/../a/*", {}},
      {"t/**/f/**/../*", {}},
      {"t/**/d/**/../*", {"t/t1", "t/t2"}},
  };
  for (const auto& [pat, files] : cases) {
    std::vector<std::string> want;
    for (const char* f : files) want.push_back(d / f);
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
    std::string out;
    for (const std::string& f : want) out += at(0, f);
    if (want.size() < 2) out.clear();
    EXPECT_EQ(run(d.path, {"/r", "/t0", pat}).out, out) << pat;
    check(d.path, pat, true);
  }
  // Above the root, ".." stays at the root.
  check(d.path, "/../../.." + d.path + "/a/*", false);
}

// Links to the folder they lie in, once and twice: "**" ends, each file
// once, on both hosts.
TEST(patterns, double_star_ends_beside_links_to_their_own_folder) {
  tmpdir d;
  mk(d, "a/f", 0);
  mk(d, "a/g", 0);
  link(d, ".", "a/s");
  link(d, ".", "a/s2");
  link(d, "..", "a/up");
  const std::string want = at(0, d / "a/f") + at(0, d / "a/g");
  EXPECT_EQ(run(d.path, {"/r", "/t0", "a/**"}, {.seconds = 30}).out, want);
  EXPECT_EQ(run(d.path, {"/r", "/t0", "a\\**\\*"}, {.seconds = 30}).out, want);
  for (const char* p : {"a/**", "a/**/*", "a/s/**", "a/*/**/g"}) check(d.path, p, true);
}

// Each level's folder is reached through two links to the next, twenty-five
// levels deep: 2^25 paths, which "**" would take forever to walk. Each
// folder is listed once, under the least path by the rule ("a" before "b"),
// on the ring and off it, and on both hosts.
TEST(patterns, double_star_lists_each_folder_once_however_many_links_lead_to_it) {
  tmpdir d;
  constexpr int levels = 25;
  std::vector<std::string> want{d / "t/f0"};
  std::string via = d / "t";
  mk(d, "t/f0", 0);
  for (int k = 1; k <= levels; ++k) {
    const std::string at = k == 1 ? "t" : ".s/d" + std::to_string(k - 1);
    const std::string to = (k == 1 ? "../.s/d" : "../d") + std::to_string(k);
    mk(d, ".s/d" + std::to_string(k) + "/f" + std::to_string(k), 0);
    link(d, to, at + "/a");
    link(d, to, at + "/b");
    via += "/a";
    want.push_back(via + "/f" + std::to_string(k));
  }
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
  EXPECT_EQ(run(d.path, {"/r", "/t0", "t/**"}, {.seconds = 60}).out, lines(want));
  check(d.path, "t/**", true);
  check(d.path, "t/**/f2*", true);
}

// A folder reached in several ways is named by the tree: first what "**"
// reaches without crossing a link to a folder, then through fewer links
// before more, and among equals by the link's path in code-point order,
// name by name. The links count wherever the pattern crosses them: under
// the "**", or at a literal or a wildcard before it.
TEST(patterns, a_folder_reached_several_ways_is_named_by_the_rule) {
  struct kase {
    const char* what;
    std::vector<const char*> files;                          // made, all at t0; a folder ends in "/"
    std::vector<std::pair<const char*, const char*>> links;  // target, link
    std::vector<const char*> pats;                           // run with /r
    std::vector<const char*> want;                           // printed, each once
  };
  const kase cases[] = {
      {"a link to a folder also reached plainly",
       {"2024/best/f", "2024/best/g"},
       {{"2024/best", "fav"}},
       {"**", "*/**"},
       {"2024/best/f", "2024/best/g"}},
      {"fewer links before more",
       {".h/t/f", ".h/t/g", ".h/u/"},
       {{".h/t", "z"}, {".h/u", "a"}, {"../t", ".h/u/v"}},
       {"**", "*/**"},
       {"z/f", "z/g"}},
      {"name by name, not byte by byte",
       {".h/t/f", ".h/t/g"},
       {{".h/t", "a-b"}, {"../.h/t", "a/x"}},
       {"**", "*/**"},
       {"a/x/f", "a/x/g"}},
      {"code points, not letter case",
       {".h/t/f", ".h/t/g"},
       {{".h/t", "a"}, {".h/t", "B"}},
       {"**", "*/**"},
       {"B/f", "B/g"}},
      {"the same link name in two folders",
       {".h/t/f", ".h/t/g"},
       {{"../.h/t", "m/l"}, {"../.h/t", "k/l"}, {".h/t", "n"}},
       {"**", "*/**"},
       {"k/l/f", "k/l/g"}},
      // One "**" starting from two folders that are one: the path that
      // crossed a link waits for its round.
      {"a wildcard crosses a link to the folder beside it",
       {"b/2021/f0", "b/2021/f1", "b/2021/f2"},
       {{"b", "alias"}},
       {"*/2021/**", "*/2021/**/*", "[ab]*/*/**"},
       {"b/2021/f0", "b/2021/f1", "b/2021/f2"}},
      {"a link to the top folder",
       {"A/pics/p1", "A/pics/sub/p2", "A/pics/p3"},
       {{".", "self"}},
       {"*/*/**/*", "*/*/**", "*/**/pics/**"},
       {"A/pics/p1", "A/pics/p3", "A/pics/sub/p2"}},
      {"a lone file, reached again through a link before a second \"**\"",
       {"2021/U/data/A/lone.jpg"},
       {{"../../2021", "pics/x/y"}},
       {"**/*/U/data/**/*.jpg", "**/U/data/**/*.jpg", "*/*/*/U/**"},
       {}},
      {"a literal link before \"**\", the only way there",
       {"real/2021/f", "real/2021/g"},
       {{"../real/2021", ".h/l"}},
       {".h/l/**"},
       {".h/l/f", ".h/l/g"}},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.what);
    tmpdir d;
    for (const std::string f : c.files) {
      if (f.back() == '/')
        mkdir_p(d, f);
      else
        mk(d, f, 0);
    }
    for (const auto& [to, at] : c.links) {
      const std::string in = fs::path(at).parent_path();
      if (!in.empty()) mkdir_p(d, in);
      link(d, to, at);
    }
    std::vector<std::string> want;
    for (const char* f : c.want) want.push_back(d / f);
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
    for (const char* p : c.pats) {
      EXPECT_EQ(run(d.path, {"/r", "/t0", p}, {.seconds = 30}).out, lines(want)) << p;
      check(d.path, p, true);
    }
  }
  // Without "**" no folder is listed once for all: literal and wildcard
  // components go through links as named, and each path is its own.
  tmpdir d;
  mk(d, "A/x", 0);
  link(d, "A", "alias");
  EXPECT_EQ(run(d.path, {"/r", "/t0", "*/x"}).out, lines({d / "A/x", d / "alias/x"}));
  // A lone file that a link leads to again forms no group with itself.
  tmpdir e;
  mk(e, "lib/2024/best/a.jpg", 0);
  link(e, "2024/best", "lib/fav");
  EXPECT_EQ(run(e.path, {"/r", "/t0", "lib/**"}).out, "");
}

// Random trees with links in every direction (a link beside the folder it
// names, links to ".", links crossed before a "**") and random patterns,
// held against the reference. TAMBLIX_REF_CASES sets the number of patterns
// (default 400, 60 under Wine) and TAMBLIX_SEED the first tree's seed.
TEST(patterns, random_trees_against_the_reference) {
  const long cases = trees::count("TAMBLIX_REF_CASES", wine() ? 60 : 400);
  uint32_t seed = uint32_t(trees::count("TAMBLIX_SEED", 1));
  for (long done = 0; done < cases; ++seed) {
    SCOPED_TRACE("tree seed " + std::to_string(seed));
    std::mt19937 r(seed);
    tmpdir d;
    int clock = 0;
    const trees::grown g = trees::grow(d, "p/q/t", r, clock);
    for (int k = 0; k < 25 && done < cases; ++k) {
      const std::string pat = trees::pattern(r, d / "p/q/t", g);
      if (pat.empty()) continue;
      ++done;
      check(d / "p/q/t", pat, r() % 3 != 0);
      if (HasFatalFailure()) return;
    }
  }
}

// The reported cases themselves: a wildcard directly before a last "**"
// matches folders only, so files beside it are not collected.
TEST(patterns, wildcard_before_a_last_double_star) {
  tmpdir d;
  mk(d, "t/f", 0);
  mk(d, "t/f2", 0);
  mk(d, "t/d/g", 0);
  mk(d, "t/d/g2", 0);
  mk(d, "t/d/e/h", 0);
  const std::string t = d / "t";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"*/**", {"d/e/h", "d/g", "d/g2"}},
      {"?/**", {"d/e/h", "d/g", "d/g2"}},
      {"d/*/**", {}},  // d/e/h alone
      {"*/*/**", {}},
      {"d/**", {"d/e/h", "d/g", "d/g2"}},
      {"*/**/*", {"d/e/h", "d/g", "d/g2"}},
      {"f/**", {}},  // a file is no folder to go below
      {"**", {"d/e/h", "d/g", "d/g2", "f", "f2"}},
  };
  for (const auto& [pat, files] : cases) {
    std::vector<std::string> abs;
    for (const std::string& f : files) abs.push_back(t + "/" + f);
    std::sort(abs.begin(), abs.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
    EXPECT_EQ(run(t, {"/r", "/t0", pat}).out, lines(abs)) << pat;
  }
}

// The Windows path rules beyond "." and "..", on Windows; on Linux these
// spellings name nothing (a name may end in a full stop or space there),
// but for the folder whose name ends in a space.
TEST(patterns, windows_path_rules) {
  tmpdir d;
  for (const char* f : {"d/a.txt", "d/b.txt", "x1/a.txt", "x2/a.txt", "d /s.txt", "d /u.txt", "t/x.txt", "t/t/y.txt",
                        "A/data.d/IMG.png", "A/Sub2/img.png", "b/x/Sub/g1", "b/x/Sub/g2"})
    mk(d, f, 0);
  const bool win = wine();
  const std::pair<std::string, std::vector<const char*>> cases[] = {
      // Trimmed before a separator: one final full stop; at the end: every
      // final full stop and space.
      {"d.\\*", {"d/a.txt", "d/b.txt"}},
      {"d./a.txt.", {"d/a.txt"}},
      {"d./?.txt. ", {}},  // a wildcard is matched against names as it stands
      {"x?\\a.txt ", {"x1/a.txt", "x2/a.txt"}},
      {"x?\\a.txt. .", {"x1/a.txt", "x2/a.txt"}},
      // Only one full stop before a separator.
      {"d..\\*", {}},
      // A verbatim path is taken as it stands.
      {"\\\\?\\" + host(d / "d.") + "\\*", {}},
      // One path whatever its letter case: each file once, a name the
      // pattern spells out as typed, wherever it stands.
      {"**\\T\\**", {"T/x.txt", "T/T/y.txt"}},
      {"T\\**\\T\\*", {"T/T/y.txt"}},
      {"**\\IMG.PNG", {"A/data.d/IMG.PNG", "A/Sub2/IMG.PNG"}},
      {"**\\**\\IMG.PNG", {"A/data.d/IMG.PNG", "A/Sub2/IMG.PNG"}},
      {"A\\*\\img.PNG", {"A/data.d/img.PNG", "A/Sub2/img.PNG"}},
      {"[b]\\*\\SUB\\*", {"b/x/SUB/g1", "b/x/SUB/g2"}},
      {"b\\**\\SUB\\*", {"b/x/SUB/g1", "b/x/SUB/g2"}},
      {"B\\X\\SUB\\G1", {}},  // one file forms no group
  };
  for (const auto& [pat, files] : cases) {
    std::vector<std::string> want;
    if (win)
      for (const char* f : files) want.push_back(d / f);
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
    EXPECT_EQ(run(d.path, {"/r", "/t0", pat}).out, lines(want)) << pat;
    // The reference follows the same rules (but for a verbatim path, which
    // it does not know).
    if (pat.rfind("\\\\?\\", 0) != 0) check(d.path, pat, true);
  }
  // The space before a separator stays, on both hosts.
  EXPECT_EQ(run(d.path, {"/t0", "d \\*"}).out, at(0, d / "d /s.txt") + at(0, d / "d /u.txt"));
  for (const char* p : {"d./*", "d./?.txt.", "x?/a.txt ", "x?/a.txt..", "d../*", "d /*", "d./a.txt. "})
    check(d.path, p, false);
  if (!win) return;
  // A device path lists what the drive path does, printed as typed.
  const std::string dev = "\\\\.\\" + host(d / "d");
  EXPECT_EQ(run(d.path, {"/t0", dev + "\\*"}).out,
            "2023-11-14 22:13:20 - \"" + dev + "\\a.txt\"\r\n" + "2023-11-14 22:13:20 - \"" + dev + "\\b.txt\"\r\n");
}

}  // namespace
