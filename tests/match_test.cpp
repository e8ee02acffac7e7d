// Matching one pattern component against one name, and lexical paths.
#include "match.h"

#include <gtest/gtest.h>

#include "host.h"
#include "paths.h"

namespace {

struct mcase {
  const char* pat;
  const char* name;
  bool hit;
};

TEST(match, table) {
  static const std::string as(200, 'a');
  const mcase cases[] = {
      {"*", "a", true},
      {"*", "", false},
      {"*", ".a", false},
      {".*", ".a", true},
      {".*", "a", false},
      {"*.png", "x.png", true},
      {"*.png", ".png", false},
      {"*.png", "x.png.bak", false},
      {"*.png", "x.pn", false},
      {"a*", "a", true},
      {"*a", "a", true},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"*ab*ab*", "xabyab", true},
      {"*ab*ab*", "xaby", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"??", "a", false},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"??", "\xc3\xa9", false},
      {"?", "\xf0\x9f\x98\x80", true},  // one character of four bytes
      {"?", "\xff", true},              // a byte that is no UTF-8 is one character
      // An encoded surrogate (U+D800) is no UTF-8: three characters on Linux,
      // as an overlong form is; one in Windows' WTF-8.
      {"?", "\xed\xa0\x80", host_winpath},
      {"???", "\xed\xa0\x80", !host_winpath},
      {"???", "\xe0\x80\xaf", true},  // an overlong "/": three bytes, three characters
      {"?.txt", ".a.txt", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[[]", "[", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[?]", "a", false},
      {"[", "[", true},
      {"[", "a", false},
      {"a[", "a[", true},
      {"[!", "[!", true},
      {"[]", "[]", true},
      {"[!]", "[!]", true},
      {"[a-", "[a-", true},
      {"[z-a]", "z", false},
      {"[z-a]", "m", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},  // a range of accented letters
      {"x[.]y", "x.y", true},
      {"[.]a", ".a", false},  // does not begin with a full stop
      {"**", "a", true},
      {"a**b", "aXYb", true},
      {"*a*a*a*a*a*a*a*b", as.c_str(), false},
  };
  for (const mcase& c : cases) {
    comp p = compile(c.pat, false);
    ASSERT_NE(p.kind, c_lit) << c.pat;
    EXPECT_EQ(match(p, c.name), c.hit) << c.pat << " vs " << c.name;
  }
}

TEST(match, letter_case_follows_the_host) {
  const mcase cases[] = {
      {"*.PNG", "x.png", host_nocase},
      {"*.png", "X.PNG", host_nocase},
      {"[A-C]", "b", host_nocase},
      {"[a-c]", "B", host_nocase},
      {"\xc3\x89*", "\xc3\xa9t\xc3\xa9", host_nocase},  // É* against été
      {"*.png", "x.png", true},
      // Sets ignore case at any width: a range of 512 code points and more
      // (a to U+0261) holds x, so X too; negated, neither.
      {"a[a-\xc9\xa1]b.txt", "aXb.txt", host_nocase},
      {"a[a-\xc9\xa1]b.txt", "axb.txt", true},
      {"a[!a-\xc9\xa1]c.txt", "aXc.txt", !host_nocase},
      {"a[!a-\xc9\xa1]c.txt", "a1c.txt", true},
      {"[A-\xc9\xa1]", "\xc9\xa0", true},                // U+0260, in the range itself
      {"[\xc3\x80-\xc3\x9e]", "\xc3\xa9", host_nocase},  // À-Þ holds É, so é
      {"[!\xc3\x80-\xc3\x9e]", "\xc3\xa9", !host_nocase},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\x89", host_nocase},  // à-ÿ holds é, so É
      {"[a-z]", "K", host_nocase},
  };
  for (const mcase& c : cases) EXPECT_EQ(match(compile(c.pat, false), c.name), c.hit) << c.pat << " vs " << c.name;
}

TEST(match, kinds_of_component) {
  EXPECT_EQ(compile("abc", true).kind, c_lit);
  EXPECT_EQ(compile("..", true).kind, c_lit);
  EXPECT_EQ(compile("**", true).kind, c_deep);
  EXPECT_EQ(compile("**", false).kind, c_wild);
  EXPECT_EQ(compile("***", true).kind, c_wild);
  EXPECT_EQ(compile("a**", true).kind, c_wild);
  EXPECT_EQ(compile("a[", true).kind, c_wild);
}

TEST(match, hostile_patterns_stay_fast) {
  // Hundreds of stars and long names: each run of items is placed once per
  // position, so this is quick even though every attempt fails.
  std::string pat;
  for (int i = 0; i < 300; ++i) pat += "*a";
  pat += "*b";
  const comp p = compile(pat, false);
  const std::string name(255, 'a');
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(match(p, name));
  std::string many(100000, '*');
  EXPECT_TRUE(match(compile(many, false), "x"));
  std::string big(100000, '?');
  EXPECT_FALSE(match(compile(big, false), name));
}

TEST(normal, lexical_forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/../c", "a/c"},
      {"a/./b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) {
    std::string want = out;
    for (char& c : want)
      if (c == '/') c = host_sep;
    EXPECT_EQ(normal(in, [](char c) { return c == '/' || c == '\\'; }), want) << in;
  }
}

}  // namespace
