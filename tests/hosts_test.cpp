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
#include <random>

#include "e2e.h"

namespace {

using namespace e2e;

const char* const names[] = {"a", "b", "c", "ab", "d.png", "e.txt", ".h", "x y"};
const char* const folders[] = {"a", "b", "c", "ab", ".h", "x y"};
// Pattern components: names of the tree, wildcards, "**", "." and "..", and
// shapes that climb back out through a link, a file or a missing name.
const char* const tokens[] = {"a",  "b",     "c",     "ab",    "d.png", "e.txt", ".h", "x y", "*",  "*",
                              "*",  "?",     "[a-c]", "[!a]*", "*.png", ".*",    "**", "**",  "**", ".",
                              "..", "..",    "*b",    "?.*",   "nope",  "l1",    "l2", "[b]*", "a*", "*.*"};

std::string pick(std::mt19937& r, const char* const* v, size_t n) { return v[r() % n]; }

// A tree of up to five levels below `top`, with files at distinct whole
// seconds and a few links; returns the paths of its files and links,
// relative to `top`.
std::vector<std::string> grow(const tmpdir& d, const std::string& top, std::mt19937& r, int& clock) {
  std::vector<std::string> made;
  std::vector<std::string> dirs = {top};
  mkdir_p(d, top);
  for (size_t i = 0; i < dirs.size() && dirs.size() < 16; ++i) {
    const size_t depth = size_t(std::count(dirs[i].begin(), dirs[i].end(), '/'));
    const int nd = depth < 5 ? 1 + int(r() % 3) : 0;
    for (int k = 0; k < nd; ++k) {
      const std::string p = dirs[i] + "/" + pick(r, folders, std::size(folders));
      if (std::find(dirs.begin(), dirs.end(), p) != dirs.end()) continue;
      mkdir_p(d, p);
      dirs.push_back(p);
    }
  }
  for (const std::string& dir : dirs)
    for (int k = 1 + int(r() % 4); k > 0; --k) {
      const std::string p = dir + "/" + pick(r, names, std::size(names));
      if (fs::exists(d / p)) continue;
      mk(d, p, clock += 1 + int(r() % 3));
      made.push_back(p.substr(top.size() + 1));
    }
  // Links from random folders: to a file beside them, to another folder of
  // the tree (which may be an ancestor, or the folder itself), and broken.
  for (int k = int(r() % 5); k > 0; --k) {
    const std::string& from = dirs[r() % dirs.size()];
    const std::string name = r() % 2 ? "l1" : "l2";
    if (fs::exists(fs::symlink_status(d / (from + "/" + name)))) continue;
    std::string target;
    switch (r() % 4) {
      case 0: target = pick(r, names, std::size(names)); break;
      case 1: target = "nowhere"; break;
      default: target = d / dirs[r() % dirs.size()]; break;
    }
    link(d, target, from + "/" + name);
    made.push_back((from + "/" + name).substr(top.size() + 1));
  }
  return made;
}

// A pattern, relative to `cwd` or absolute by way of it: mostly the path
// of one of the tree's files or links (`made`) with some of its names
// turned into wildcards or "**", or given a way down and back up ("x/..",
// through a name, a wildcard, a link or nothing) or a "."; else one to four
// random components. Empty where it could climb out of the private folders
// above the tree (two levels).
std::string pattern(std::mt19937& r, const std::string& cwd, const std::vector<std::string>& made) {
  std::vector<std::string> comps;
  if (!made.empty() && r() % 4) {
    const std::string& m = made[r() % made.size()];
    for (size_t i = 0; i <= m.size();) {
      size_t j = m.find('/', i);
      if (j == std::string::npos) j = m.size();
      std::string c = m.substr(i, j - i);
      switch (r() % 12) {
        case 0: c = "*"; break;
        case 1: c = c.size() > 1 ? "?" + c.substr(1) : "?"; break;
        case 2: c = "[" + c.substr(0, 1) + "]" + c.substr(1); break;
        case 3: c = "*" + c.substr(c.size() / 2); break;
        case 4: comps.push_back("**"); break;
        case 5: comps.push_back(pick(r, tokens, std::size(tokens))); comps.push_back(".."); break;
        case 6: comps.push_back("."); break;
        default: break;
      }
      // The last name mostly a wildcard, so that the pattern matches more
      // than the one file (a lone file is not printed).
      if (j == m.size() && r() % 3) c = r() % 2 ? "*" : "*" + c.substr(c.size() - 1);
      comps.push_back(c);
      i = j + 1;
    }
  } else {
    for (int k = 1 + int(r() % 4); k > 0; --k) comps.push_back(pick(r, tokens, std::size(tokens)));
  }
  std::string p;
  long depth = 2;
  for (size_t k = 0; k < comps.size(); ++k) {
    if (comps[k] == "..") {
      if (--depth < 0) return "";
    } else if (comps[k] != "." && comps[k] != "**") {
      ++depth;
    }
    if (k > 0) p += r() % 2 ? "/" : "\\";
    p += comps[k];
  }
  return r() % 4 == 0 ? cwd + "/" + p : p;
}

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
  const char* nc = getenv("TAMBLIX_HOST_CASES");
  const char* sd = getenv("TAMBLIX_SEED");
  const long cases = nc && *nc ? atol(nc) : 300;
  uint32_t seed = sd && *sd ? uint32_t(atol(sd)) : 1;
  long done = 0, printed = 0;
  while (done < cases) {
    std::mt19937 r(seed);
    tmpdir d;
    int clock = 0;
    const std::string top = "p/q/t";
    const std::vector<std::string> made = grow(d, top, r, clock);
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
      const std::string what =
          "tree seed " + std::to_string(seed) + ", " + (args.size() == 3 ? "/r " : "") + args[args.size() - 2] + " " + pat;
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
