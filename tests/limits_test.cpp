// The system's limits: descriptors, standard streams and memory. A run
// either prints the whole report with status 0, or ends with status 1 and
// one line on standard error, printing nothing: never a report that lost
// files to a limit and passes for complete, never a signal.
#include <regex>
#include <sstream>

#include "e2e.h"

namespace {

using namespace e2e;

// Forty folders, each with a file and a chain of folders below it with a
// file in the first two: 120 files, one group.
std::string forty(const tmpdir& d) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string top = "t/d" + std::to_string(i);
    for (const std::string& f : {top + "/f", top + "/a/f", top + "/a/b/f"}) {
      mk(d, f, i);
      paths.push_back(d / f);
    }
    mkdir_p(d, top + "/a/b/c");
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
  std::string want;
  for (int i = 0; i < 40; ++i)
    for (const std::string& p : paths)
      if (p.find("/d" + std::to_string(i) + "/") != std::string::npos) want += at(i, p);
  return want;
}

// Standard error without Wine's own lines ("err:...", "0024:err:...").
std::string own(const std::string& err) {
  static const std::regex wines("^([0-9a-f]{4}:)?(err|warn|fixme):.*\n", std::regex::multiline);
  return std::regex_replace(err, wines, "");
}

// Status 1, nothing on standard output, and one line on standard error
// that matches `why`.
void says_why(const result& r, const std::string& why, const std::string& what) {
  const std::string err = own(r.err);
  EXPECT_EQ(r.status, 1) << what << ", signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << r.err;
  EXPECT_TRUE(std::regex_search(err, std::regex(why))) << what << ": " << r.err;
}

// Every limit on descriptors from one spare (beside the standard streams)
// up, with the walk starting in the current folder and at the root, and
// with most descriptors taken by the parent: the whole report, or status 1
// and the line that names the limit; from two spare, always the whole.
TEST(limits, descriptors_give_the_whole_report_or_say_so) {
  if (wine()) GTEST_SKIP() << "Wine needs descriptors of its own";
  tmpdir d;
  const std::string want = forty(d);
  struct kase {
    int nofile, taken;
  };
  std::vector<kase> cases;
  for (int n = 4; n <= 12; ++n) cases.push_back({n, 0});
  cases.push_back({64, 60});
  cases.push_back({1024, 1019});
  for (const kase& c : cases)
    for (const std::string& pat : {std::string("t/**/f"), d / "t/**/f", std::string("t/*/*/*/f")}) {
      const std::string what = pat + " with " + std::to_string(c.nofile - c.taken - 3) + " spare";
      const result r = run(d.path, {"/r", "/t1", pat}, {.seconds = 60, .nofile = c.nofile, .taken = c.taken});
      std::string full;
      if (pat == "t/*/*/*/f") {
        std::istringstream in(want);
        for (std::string l; std::getline(in, l);)
          if (l.find(host("/a/b/f")) != std::string::npos) full += l + "\n";
      } else {
        full = want;
      }
      if (r.status == 1 && c.nofile - c.taken < 5) {
        says_why(r,
                 ": a folder could not be opened: Too many open files \\(at most " + std::to_string(c.nofile) +
                     " per process\\)\r?\n$",
                 what);
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << ", signal " << r.signal << "\n" << r.err;
      EXPECT_TRUE(r.out == full) << what << ": " << r.out.size() << " bytes of " << full.size();
    }
}

// A walk that cannot have a single descriptor ends with the line: a static
// build starts without opening any (a dynamic one needs one for its
// libraries, and fails before it runs). An emulator opens the program it
// runs, and cannot with none to spare: the native static build, run
// against this suite by the package test, shows it.
TEST(limits, not_one_descriptor_to_spare) {
  if (wine()) GTEST_SKIP() << "Wine needs descriptors of its own";
  if (emu()) GTEST_SKIP() << "the emulator needs a descriptor to open the program";
  tmpdir d;
  forty(d);
  const result r = run(d.path, {"/r", "t/**/f"}, {.nofile = 3});
  if (r.status == 127) GTEST_SKIP() << "the loader needs a descriptor: " << r.err;
  says_why(r, "^[^:]+: a folder could not be opened: Too many open files \\(at most 3 per process\\)\n$",
           "no descriptor");
}

// A closed standard output is said at once, with the system's reason, for
// the report and for the help screen; closed input or error change
// nothing, but that a failed write still ends with status 1.
TEST(limits, closed_standard_streams) {
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  const std::string want = at(0, d / "a") + at(1, d / "b");
  // Windows' words for a missing handle: "The handle is invalid".
  const std::string closed = wine() ? ".*[Hh]andle" : "Bad file descriptor";
  says_why(run(d.path, {"/r", "**"}, {.closed = {1}}), ": the report could not be written: " + closed, "output closed");
  says_why(run(d.path, {"/?"}, {.closed = {1}}), ": the help screen could not be written: " + closed,
           "output closed, help");
  // Nothing to report, and still no output to report it on.
  says_why(run(d.path, {"none"}, {.closed = {1}}), ": the report could not be written: " + closed,
           "output closed, nothing found");
  for (const std::vector<int>& shut : {std::vector<int>{0}, std::vector<int>{2}, std::vector<int>{0, 2}}) {
    const result r = run(d.path, {"/r", "**"}, {.closed = shut});
    EXPECT_EQ(r.status, 0) << shut.size() << " closed, first " << shut[0];
    EXPECT_EQ(r.out, want) << shut.size() << " closed, first " << shut[0];
  }
  if (wine()) return;  // Wine's own errors would go to standard error
  const result r = run(d.path, {"/r", "**"}, {.closed = {2}, .out = "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// Under a memory limit too small for the tree: status 1 and the one line,
// never an abort. The smallest limit under which the program starts at all
// is found first (with the help screen), so that the loader's needs on
// this machine do not decide the outcome; with more, the run may finish.
TEST(limits, memory_too_small_for_the_tree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  if (wine()) GTEST_SKIP() << "Wine reserves more address space than any limit leaves";
  if (emu()) GTEST_SKIP() << "qemu's user mode sets the address space of its own";
  tmpdir d;
  std::string want;
  for (int k = 0; k < 20000; ++k) {
    const std::string f = "m/d" + std::to_string(k / 1000) + "/a_file_with_a_longish_name_" + std::to_string(k);
    if (k % 1000 == 0) mkdir_p(d, "m/d" + std::to_string(k / 1000));
    const int fd = open((d / f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    timespec ts[2] = {{time_t(t0), 0}, {time_t(t0), 0}};
    futimens(fd, ts);
    close(fd);
  }
  long lo = 1 << 20, hi = 64 << 20;  // the help screen fails at lo and works at hi
  if (run(d.path, {"/?"}, {.memory = hi}).status != 0) GTEST_SKIP() << "the program needs more than 64 MB to start";
  while (hi - lo > (256 << 10)) {
    const long mid = (lo + hi) / 2;
    (run(d.path, {"/?"}, {.memory = mid}).status == 0 ? hi : lo) = mid;
  }
  const result tight = run(d.path, {"/r", "/t0", "m/**"}, {.memory = hi});
  says_why(tight, ": out of memory\r?\n$", "at the least that starts");
  for (long extra : {1L << 20, 2L << 20, 4L << 20, 8L << 20, 32L << 20}) {
    const result r = run(d.path, {"/r", "/t0", "m/**"}, {.memory = hi + extra});
    const std::string what = std::to_string((hi + extra) >> 10) + " KB";
    if (r.status == 1) {
      says_why(r, ": out of memory\r?\n$", what);
    } else {
      EXPECT_EQ(r.status, 0) << what << ", signal " << r.signal;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20000) << what;
    }
  }
}

}  // namespace
