// The two builds held against each other: on random trees, made here, the
// Linux program and Tamblix.exe under Wine run the same random patterns, and
// their reports must be the same once the Windows spelling is taken off
// (line ends, the drive, the separator). The trees leave out what the hosts
// may differ on: names that differ only in letter case, equal times (ordered
// by each host's own separator), fractions of a second finer than Windows'
// 100 ns, and patterns that begin with two separators (a network path on
// Windows). Links to files, to folders (down, across, up, to themselves)
// and broken ones are in.
//
// TAMBLIX_PEER_EXE names Tamblix.exe (the test is skipped without it);
// TAMBLIX_HOST_CASES sets the number of patterns (default 300) and
// TAMBLIX_SEED the first tree's seed, for a longer run.
#include "trees.h"

namespace {

using namespace e2e;
using trees::grow;
using trees::pattern;

// The Windows report in the Linux spelling.
std::string linuxlike(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '"' && s.compare(i + 1, 2, "Z:") == 0) {
      out += '"';
      i += 2;
      continue;
    }
    out += s[i] == '\\' ? '/' : s[i];
  }
  return out;
}

TEST(hosts, linux_and_windows_agree_on_random_trees) {
  const char* peer = getenv("TAMBLIX_PEER_EXE");
  if (!peer || !*peer) GTEST_SKIP() << "TAMBLIX_PEER_EXE names no Tamblix.exe";
  const long cases = trees::count("TAMBLIX_HOST_CASES", 300);
  uint32_t seed = uint32_t(trees::count("TAMBLIX_SEED", 1));
  long done = 0, printed = 0;
  while (done < cases) {
    std::mt19937 r(seed);
    tmpdir d;
    int clock = 0;
    const std::string top = "p/q/t";
    const trees::grown made = grow(d, top, r, clock);
    const std::string cwd = d / top;
    for (int k = 0; k < 25 && done < cases; ++k) {
      const std::string pat = pattern(r, cwd, made);
      if (pat.empty()) continue;
      // Mostly a gap wider than the tree's: every file matched is printed.
      std::vector<std::string> args = {r() % 4 ? "/t999999" : "/t2", pat};
      if (r() % 3) args.insert(args.begin(), "/r");
      const result lin = run(cwd, args, {.exe = TAMBLIX_BIN, .seconds = 60});
      const result win = run(cwd, args, {.exe = peer, .seconds = 60, .onwine = true});
      ++done;
      printed += !lin.out.empty();
      const std::string what = "tree seed " + std::to_string(seed) + ", " + (args.size() == 3 ? "/r " : "") +
                               args[args.size() - 2] + " " + pat;
      ASSERT_EQ(lin.status, 0) << what << "\n" << lin.err;
      ASSERT_EQ(win.status, 0) << what << "\nsignal " << win.signal << (win.late ? ", timed out" : "") << "\n"
                               << win.err;
      EXPECT_EQ(linuxlike(win.out), lin.out) << what;
    }
    ++seed;
  }
  printf("%ld patterns, %ld with a report\n", done, printed);
}

}  // namespace
