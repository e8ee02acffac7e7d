// Standard output in its less common forms: a slow or non-blocking pipe, a
// reader that goes away, a terminal (a console under Wine), and the same
// small run many times over.
#include "e2e.h"

namespace {

using namespace e2e;

// A folder of `n` files with long names, all modified at t0, and the report
// the program gives for it.
std::string many(const tmpdir& d, int n, const std::string& stem) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    char num[16];
    snprintf(num, sizeof num, "%05d", i);
    mk(d, "m/" + stem + num, 0);
    paths.push_back(d / ("m/" + stem + num));
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return host(a) < host(b); });
  std::string want;
  for (const std::string& p : paths) want += at(0, p);
  return want;
}

// A full disk: status 1, and one line on standard error that says what
// could not be written and why, in the system's words.
TEST(output, that_cannot_be_written_is_not_success_and_says_why) {
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  // Windows and Wine word it in their own ways ("There is not enough space
  // on the disk", "Disk full").
  const std::string why = wine() ? "" : "No space left on device";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/t5", "*"}, "the report"},
      {{"/?"}, "the help screen"},
  };
  for (const auto& [args, what] : cases) {
    const result r = run(d.path, args, {.out = "/dev/full"});
    EXPECT_EQ(r.status, 1) << what;
    const std::string head = ": " + what + " could not be written: ";
    const size_t k = r.err.find(head);
    ASSERT_NE(k, std::string::npos) << what << ": " << r.err;
    const std::string reason = r.err.substr(k + head.size());
    EXPECT_GT(k, 0u) << "the program's name first";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ASSERT_GT(reason.size(), strlen(eol())) << r.err;
    EXPECT_EQ(reason.substr(reason.size() - strlen(eol())), eol());
    if (!why.empty()) {
      EXPECT_EQ(reason, why + eol());
    }
  }
  // Nothing to write: nothing fails, nothing is said.
  const result r = run(d.path, {"none"}, {.out = "/dev/full"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Under Wine, the harness runs again only what Wine failed to start or to
// end: a program that ended with status 1 and said nothing, which
// Tamblix.exe never does, or one that the loader of Wine's own process
// stopped. The program's own failure, with its line, is never run again.
TEST(output, only_what_wine_failed_to_start_is_run_again) {
  const char* hello = getenv("TAMBLIX_HELLO_EXE");
  if (!wine() || !hello || !*hello) GTEST_SKIP() << "Wine, and hello.exe named by TAMBLIX_HELLO_EXE";
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  int before = wine_retries;
  EXPECT_EQ(run(d.path, {"/t5", "*"}, {.out = "/dev/full"}).status, 1);
  EXPECT_EQ(wine_retries, before) << "the program's own failure was run again";
  // Staged, so not for the run's list of Wine's failures.
  const char* log = getenv("TAMBLIX_RETRY_LOG");
  const std::string kept = log ? log : "";
  unsetenv("TAMBLIX_RETRY_LOG");
  const struct {
    const char* arg;
    int status;
  } wines[] = {{"fail", 1}, {"ldso", 127}};
  for (const auto& w : wines) {
    before = wine_retries;
    const result r = run(d.path, {w.arg}, {.exe = hello});
    EXPECT_EQ(r.status, w.status) << w.arg;
    EXPECT_EQ(wine_retries, before + 2) << w.arg << ": Wine's failure, and is run again twice";
  }
  if (!kept.empty()) setenv("TAMBLIX_RETRY_LOG", kept.c_str(), 1);
}

TEST(output, waits_for_a_slow_reader_on_a_non_blocking_pipe) {
  // Several times what a pipe holds, while the reader sleeps.
  tmpdir d;
  const std::string want = many(d, 2000, std::string(150, 'x'));
  ASSERT_GT(want.size(), 256u * 1024);
  result r = run(d.path, {"/t0", "m/*"}, {.nonblock = true, .wait_ms = 500});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == want) << r.out.size() << " of " << want.size() << " bytes";
}

TEST(output, a_reader_that_goes_away_is_not_success) {
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  // Killed by SIGPIPE on Linux; status 1 on Windows. In silence on both:
  // the reader that left is told nothing.
  const result r = run(d.path, {}, {.hangup = true});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(output, the_same_small_run_again_and_again) {
  // A run that once ended with status 1 and no output under Wine. The
  // program writes to standard error only when its output fails, so
  // anything there comes from Wine (its errors are kept: WINEDEBUG's
  // err+all).
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  mk(d, "c", 3);
  const std::string want = at(0, d / "a") + at(1, d / "b") + at(3, d / "c");
  for (int i = 0; i < 25; ++i) {
    result r = run(d.path, {"/t0000000000000000000000000000000000000002"});
    ASSERT_EQ(r.status, 0) << "run " << i << ", standard error: " << r.err;
    ASSERT_EQ(r.out, want) << "run " << i << ", standard error: " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// What a terminal shows: escape sequences dropped, and the carriage returns
// that the program (CRLF) and the terminal (LF to CRLF) add.
std::string shown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

TEST(output, a_terminal_shows_every_name) {
  // Under Wine this is the console path (WriteConsoleW); the output runs to
  // many times the largest piece the program hands the console at once, so
  // pieces end inside names, accented ones among them.
  tmpdir d;
  std::string want =
      many(d, 200,
           "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1-" +
               std::string(100, 'n'));
  ASSERT_GT(want.size(), 3u * 8192);
  result r = run(d.path, {"/t0", "m/*"}, {.pty = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(shown(r.out) == shown(want)) << shown(r.out).substr(0, 400);
}

}  // namespace
