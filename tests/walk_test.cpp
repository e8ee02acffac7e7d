// The walk in process, on trees in memory (tests/memfs.h) served by the
// host in memory (tests/memhost.cpp), held against the reference: built
// once with the Linux rules and once with the Windows rules, so that either
// host's branches of the walk are tried here, in microseconds a case.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "collect.h"
#include "host.h"
#include "memfs.h"
#include "memtrees.h"
#include "reference.h"
#include "shapes.h"

void memhost_seed(uint32_t seed);
bool memhost_all_dropped();
void memhost_fail(long at, bool limit);
long memhost_calls();

namespace {

constexpr int64_t t0 = 1700000000;

// With the Windows rules, a pattern typed as a Windows user may type it:
// some letters in the other case, and now and then a name spelled out with
// a full stop or space at its end, which Windows trims.
std::string typed(std::mt19937& r, std::string p) {
  if (!host_nocase) return p;
  for (char& c : p)
    if (r() % 4 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = char(c ^ 0x20);
  if (r() % 6 == 0 && p.find_last_of("*?[") == std::string::npos) p += r() % 2 ? "." : " ";
  return p;
}

// The host's path in the reference's form ("C:\a\b" to "/a/b").
std::string plain(std::string p) {
  if (host_sep == '\\') {
    if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
    for (char& c : p)
      if (c == '\\') c = '/';
  }
  return p;
}

// What the walk collects for `pat` in `f`, in the reference's form, and
// what it collected twice.
std::map<std::string, ref::times> walked(mem::fs& f, const std::string& pat, bool rec, std::string& twice) {
  mem::current = &f;
  list l = collect(pat, rec);
  std::map<std::string, ref::times> got;
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
    const std::string path = plain(std::string(p.dir) + std::string(p.sep) + std::string(p.name));
    if (got.count(path)) twice += " " + path;
    got[path].insert({e.sec, nsec_of(e)});
  }
  return got;
}

// The components of pattern `pat`, as the walk takes them: without "." and
// without each name spelled out that a ".." takes back (with that ".."),
// and trimmed as Windows trims a name spelled out.
std::vector<std::string> components(const std::string& pat) {
  std::vector<std::string> out;
  const bool verbatim = pat.rfind("\\\\?\\", 0) == 0;
  for (size_t i = 0; i < pat.size();) {
    while (i < pat.size() && (pat[i] == '/' || pat[i] == '\\')) ++i;
    size_t j = i;
    while (j < pat.size() && pat[j] != '/' && pat[j] != '\\') ++j;
    std::string c = pat.substr(i, j - i);
    const bool wild = c.find_first_of("*?[") != std::string::npos;
    if (host_nocase && !verbatim && !wild && c.find_first_not_of('.') != std::string::npos) {
      std::string t = c;
      if (j < pat.size()) {
        if (t.back() == '.') t.pop_back();
      } else {
        while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
      }
      if (!t.empty()) c = t;
    }
    i = j;
    if (c.empty() || c == ".") continue;
    if (c == ".." && !out.empty() && out.back() != ".." && out.back().find_first_of("*?[") == std::string::npos) {
      out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Where a ".." follows a wildcard or "**" (or leads), several routes may
// reach one path; in several letter cases, the walk keeps the spelling of
// the route it took first. Then each name printed must be the folder's own
// spelling of it or a name of the pattern as typed, and the paths the same
// but for letter case.
bool routes_meet(const std::vector<std::string>& comps) {
  return std::find(comps.begin(), comps.end(), "..") != comps.end();
}

std::string folded(const std::string& p) {
  std::string f = p;
  for (char& c : f) c = char(mem::lower(uint8_t(c)));
  return f;
}

// Whether `got` is `want` but for the spelling of names that several
// routes reached: each name of each path is as listed or as the pattern
// spells it.
bool same_but_spelling(const mem::fs& f, const std::map<std::string, ref::times>& got,
                       const std::map<std::string, ref::times>& want, const std::vector<std::string>& comps) {
  std::map<std::string, ref::times> a, b;
  for (const auto& [p, t] : got) a[folded(p)] = t;
  for (const auto& [p, t] : want) b[folded(p)] = t;
  if (a != b) return false;
  for (const auto& [p, t] : got)
    for (size_t i = 1, from = 1; i <= p.size(); ++i) {
      if (i < p.size() && p[i] != '/') continue;
      const std::string name = p.substr(from, i - from), dir = from > 1 ? p.substr(0, from - 1) : "/";
      from = i + 1;
      const long d = mem::resolve(f, dir, true);
      const bool listed = d >= 0 && f.nodes[size_t(d)].names.count(name) > 0;
      if (!listed && std::find(comps.begin(), comps.end(), name) == comps.end()) return false;
    }
  return true;
}

// Holds the walk of `pat` in `f` against the reference, in three orders of
// the host's answers.
void check(mem::fs& f, const std::string& pat, bool rec) {
  SCOPED_TRACE((rec ? "/r " : "") + pat);
  bool ok = false;
  // The reference knows no drive: "C:\" is the root.
  const std::string rpat = host_sep == '\\' && pat.size() >= 2 && pat[1] == ':' ? pat.substr(2) : pat;
  const auto want = ref::collect(rpat, rec, f.cwd, host_nocase, 1000000, ok, mem::view(f));
  ASSERT_TRUE(ok);
  for (uint32_t seed : {1u, 2u, 3u}) {
    memhost_seed(seed);
    f.listings = f.queries = 0;
    std::string twice;
    const auto got = walked(f, pat, rec, twice);
    if (!host_nocase || !routes_meet(components(pat)) || !same_but_spelling(f, got, want, components(pat))) {
      EXPECT_EQ(got, want) << "order " << seed << ", in " << f.cwd << " of the tree:\n"
                           << (got == want ? "" : mem::dump(f));
    }
    EXPECT_EQ(twice, "") << "collected twice";
    ASSERT_FALSE(f.ran_away) << "the walk ran away: " << f.listings << " listings, " << f.queries << " queries";
    EXPECT_TRUE(memhost_all_dropped()) << "a folder asked for was never dropped";
  }
}

// Random trees and patterns; TAMBLIX_WALK_CASES sets how many (default
// 20,000: a few seconds), TAMBLIX_SEED the first tree's seed, and
// TAMBLIX_WALK_PATTERN, when set, the one pattern of them to run (a case
// that failed, again).
TEST(walk, random_trees_against_the_reference) {
  const long cases = trees::count("TAMBLIX_WALK_CASES", 20000);
  const char* only = getenv("TAMBLIX_WALK_PATTERN");
  uint32_t seed = uint32_t(trees::count("TAMBLIX_SEED", 1));
  for (long done = 0; done < cases; ++seed) {
    SCOPED_TRACE("tree seed " + std::to_string(seed));
    std::mt19937 r(seed);
    mem::fs f;
    f.nocase = host_nocase;
    const trees::grown g = memtrees::grow(f, r, host_nocase);
    for (int k = 0; k < 25 && done < cases; ++k) {
      std::string pat = trees::pattern(r, f.cwd, g);
      if (pat.empty()) continue;
      if (host_sep == '\\' && pat[0] == '/') pat = "C:" + pat;
      ++done;
      const std::string tp = typed(r, pat);
      const bool rec = r() % 3 != 0;
      if (only && tp != only) continue;
      check(f, tp, rec);
      if (HasFatalFailure()) return;
    }
  }
}

// Each call of the host that may fail, from the first to the last that a
// clean walk makes, failed in turn: for the entry's own state, which
// passes over what it could not have and invents nothing; and for a limit,
// which gives the whole output or a walk cut short.
TEST(walk, every_call_failed_in_turn) {
  const long cases = trees::count("TAMBLIX_WALK_FAULT_CASES", 40);
  std::mt19937 r(99);
  for (long done = 0; done < cases;) {
    mem::fs f;
    f.nocase = host_nocase;
    const trees::grown g = memtrees::grow(f, r, host_nocase);
    std::string pat = done % 2 ? trees::pattern(r, f.cwd, g) : "**";
    if (pat.empty()) continue;
    if (host_sep == '\\' && pat[0] == '/') pat = "C:" + pat;
    ++done;
    bool ok = false;
    const std::string rpat = host_sep == '\\' && pat.size() >= 2 && pat[1] == ':' ? pat.substr(2) : pat;
    const auto want = ref::collect(rpat, true, f.cwd, host_nocase, 1000000, ok, mem::view(f));
    ASSERT_TRUE(ok);
    memhost_seed(1);
    std::string twice;
    walked(f, pat, true, twice);
    const long calls = memhost_calls();
    for (long k = 1; k <= calls; ++k)
      for (const bool limit : {false, true}) {
        SCOPED_TRACE("/r " + pat + ": call " + std::to_string(k) + (limit ? " failed for a limit" : " failed"));
        memhost_seed(1);
        memhost_fail(k, limit);
        const auto got = walked(f, pat, true, twice);
        memhost_fail(0, false);
        std::string what, why;
        const bool cut = host_cut_short(what, why);
        if (limit && !cut) {
          EXPECT_EQ(got, want) << "neither whole nor cut short";
        }
        EXPECT_TRUE(limit || !cut);
        for (const auto& [p, t] : got) {
          const long n = mem::resolve(f, p, true);
          const bool file = n >= 0 && f.nodes[size_t(n)].kind == mem::m_file &&
                            t == ref::times{{f.nodes[size_t(n)].sec, f.nodes[size_t(n)].nsec}};
          EXPECT_TRUE(file) << "collected what is no such file: " << p;
        }
        if (HasFailure()) return;
      }
  }
}

// The reported cases of letter case under the Windows rules, in memory:
// a name the pattern spells out is printed as typed wherever it stands.
TEST(walk, names_spelled_out_are_printed_as_typed) {
  mem::fs f;
  f.nocase = host_nocase;
  for (const char* p : {"t/x.txt", "t/t/y.txt", "A/data.d/IMG.png", "A/Sub2/img.png", "b/x/Sub/g1", "b/x/Sub/g2"})
    mem::file(f, std::string("/w/") + p, t0);
  f.cwd = "/w";
  struct kase {
    const char* pat;
    std::vector<const char*> win;  // collected under the Windows rules; nothing under the Linux rules
  };
  const kase cases[] = {
      {"**\\T\\**", {"T/x.txt", "T/T/y.txt"}},
      {"T\\**\\T\\*", {"T/T/y.txt"}},
      {"**\\IMG.PNG", {"A/data.d/IMG.PNG", "A/Sub2/IMG.PNG"}},
      {"**\\**\\IMG.PNG", {"A/data.d/IMG.PNG", "A/Sub2/IMG.PNG"}},
      {"[b]\\*\\SUB\\*", {"b/x/SUB/g1", "b/x/SUB/g2"}},
      {"b\\**\\SUB\\*", {"b/x/SUB/g1", "b/x/SUB/g2"}},
      {"B\\X\\SUB\\G1", {"B/X/SUB/G1"}},
  };
  for (const kase& c : cases) {
    std::map<std::string, ref::times> want;
    if (host_nocase)
      for (const char* p : c.win) want[std::string("/w/") + p].insert({t0, 0});
    std::string twice;
    EXPECT_EQ(walked(f, c.pat, true, twice), want) << c.pat;
    check(f, c.pat, true);
  }
}

// A tree whose links join its folders in every direction: "**" lists each
// folder once, and the walk stays within its budget.
TEST(walk, links_in_every_direction_list_each_folder_once) {
  mem::fs f;
  f.nocase = host_nocase;
  constexpr int levels = 25;
  mem::file(f, "/w/t/f0", t0);
  for (int k = 1; k <= levels; ++k) {
    const std::string at = k == 1 ? "/w/t" : "/w/.s/d" + std::to_string(k - 1);
    mem::file(f, "/w/.s/d" + std::to_string(k) + "/f" + std::to_string(k), t0 + k);
    mem::link(f, "/w/.s/d" + std::to_string(k), at + "/a");
    mem::link(f, "/w/.s/d" + std::to_string(k), at + "/b");
  }
  f.cwd = "/w";
  f.budget = 2000;
  check(f, "t/**", true);
  check(f, "t/**/f2*", true);
}

}  // namespace
