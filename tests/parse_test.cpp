// Option recognition, the help screen and the program's name.
#include <gtest/gtest.h>

#include "Tamblix.h"
#include "host.h"

namespace {

// One command line and what parse must leave in settings for it. The first row, with no arguments,
// pins the defaults that the other rows depart from.
struct pcase {
  std::vector<std::string> args;
  bool rec;
  uint64_t sec;
  std::string path;
};

// An option counts only when the whole argument fits: "/t5x", "/t" and "/rr" are taken as the path
// and leave the seconds at 5. A later value replaces an earlier one. Seconds stop at the top of 64
// bits: 18446744073709551614 is kept exactly, 18446744073709551616 (2^64) gives UINT64_MAX, and
// leading zeros do not count towards overflow.
TEST(parse, table) {
  const std::string def = ".\\*";
  const pcase cases[] = {
      {{}, false, 5, def},
      {{"/r"}, true, 5, def},
      {{"/R"}, true, 5, def},
      {{"/r", "/r"}, true, 5, def},
      {{"/t60"}, false, 60, def},
      {{"/T60"}, false, 60, def},
      {{"/t0"}, false, 0, def},
      {{"/t007"}, false, 7, def},
      {{"/t"}, false, 5, "/t"},
      {{"/t5x"}, false, 5, "/t5x"},
      {{"/t-1"}, false, 5, "/t-1"},
      {{"/t 5"}, false, 5, "/t 5"},
      {{"/t1", "/t2"}, false, 2, def},
      {{"a", "b"}, false, 5, "b"},
      {{"*.PNG", "/r", "/t9"}, true, 9, "*.PNG"},
      {{"/x"}, false, 5, "/x"},
      {{"/rr"}, false, 5, "/rr"},
      {{"-r"}, false, 5, "-r"},
      {{""}, false, 5, ""},
      {{"/t18446744073709551614"}, false, UINT64_MAX - 1, def},
      {{"/t18446744073709551616"}, false, UINT64_MAX, def},
      {{"/t" + std::string(100000, '9')}, false, UINT64_MAX, def},
      {{"/t" + std::string(100000, '0') + "3"}, false, 3, def},
      {{"/T1", "Dir\\Sub\\*.JpG"}, false, 1, "Dir\\Sub\\*.JpG"},
  };
  for (const pcase& c : cases) {
    // Fresh for each row, so that no value set by one row can pass for the result of the next.
    settings s;
    // back() on an empty vector is undefined, so the row without arguments needs a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_FALSE(parse(c.args, s));
    EXPECT_EQ(s.rec, c.rec);
    EXPECT_EQ(s.sec, c.sec);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(parse, many_arguments) {
  std::vector<std::string> args;
  // Odd numbers become "/t1", "/t3" and so on, even ones paths; the last of each kind, "/t9999"
  // and "p9998", must win.
  for (int i = 0; i < 10000; ++i) args.push_back(i % 2 ? "/t" + std::to_string(i) : "p" + std::to_string(i));
  settings s;
  EXPECT_FALSE(parse(args, s));
  EXPECT_EQ(s.sec, 9999u);
  EXPECT_EQ(s.path, "p9998");
}

// The expected screen, with the host's line end throughout and the program's name in both the
// usage line and the example.
std::string screen(std::string_view script) {
  const std::string nl = host_eol;
  return nl + "  Search for files that were created within a short amount of time of each other" + nl + nl +
         "  Usage: > " + std::string(script) + "  [/?] | [/r] [/tSEC] [path]" + nl + nl +
         "    /?    - help - this screen" + nl + "    /r    - recursive search               (default: non-recursive)" +
         nl + "    /tSEC - time between file timestamps   (default: 5 seconds)" + nl +
         "    path  - path to search                 (default: current directory)" + nl +
         "            use ** to include subdirectories" + nl + nl + "  e.g.: > " + std::string(script) +
         " /r /t60 ..\\Pictures\\**\\*.png" + nl +
         "    -> search in \"..\\Pictures\" and all of its subdirectories for" + nl +
         "       PNG files that were created within a minute of each other" + nl;
}

TEST(help, exact_text_and_columns) {
  outbuf o;
  help("tool.exe", o);
  EXPECT_EQ(o.buf, screen("tool.exe"));
  // "(default:" starts at the 44th character of lines 7 to 9.
  size_t lines = 0, at = 0;
  // Steps from one line end to the next by the length of host_eol, which may be more than one
  // character; blank lines count too.
  for (size_t p; (p = o.buf.find(host_eol, at)) != std::string::npos; at = p + strlen(host_eol)) {
    ++lines;
    std::string l = o.buf.substr(at, p - at);
    if (lines >= 7 && lines <= 9) {
      EXPECT_EQ(l.find("(default:"), 43u) << l;
    }
  }
  EXPECT_EQ(lines, 14u);
}

// Help wins wherever it stands: "/zzz" after "/h" would otherwise be a path.
TEST(help, asked_for_anywhere_among_the_arguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"/?"}, {"/h"}, {"/H"}, {"/r", "x", "/?"}, {"*.png", "/t1", "/h", "/zzz"}};
  for (const auto& args : cases) {
    settings s;
    EXPECT_TRUE(parse(args, s)) << args.back();
  }
  // Written whole, and status 0.
  outbuf o;
  EXPECT_EQ(usage("T", o), 0);
  EXPECT_EQ(o.buf, screen("T"));
}

// An allocation that fails ends the run with one line and status 1, not
// with an abort.
TEST(oom, one_line_and_status_1) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer answers a failed allocation itself";
#endif
  // The block runs in a child process, so neither the handler nor the exit touches the other
  // tests. 2^62 bytes is still below the vector's own limit on 64 bits, so reserve gets as far as
  // the allocator and fails there, not with a length_error.
  EXPECT_EXIT(
      {
        on_oom("T.exe");
        std::vector<char> v;
        v.reserve(size_t(1) << 62);
      },
      testing::ExitedWithCode(1), "^T.exe: out of memory\r?\n$");
}

// Dots are resolved before the last name is taken: in "a/b/.." the ".." takes back "b", which
// leaves "a". An empty argument falls back to "Tamblix".
TEST(script, final_component_of_argument_zero) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tamblix", "Tamblix"},
      {"./Tamblix", "Tamblix"},
      {"/usr/local/bin/Tamblix", "Tamblix"},
      {"build//sub/../Tamblix", "Tamblix"},
      {"dir/tool.exe", "tool.exe"},
      {"a/b/..", "a"},
      {"", "Tamblix"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(script_of(in), out) << in;
  // Elsewhere a backslash is an ordinary character in a name, so the cases below would not hold.
  if (host_sep != '\\') return;
  // Windows path rules: either slash, drives and shares.
  const std::pair<std::string, std::string> win[] = {
      {"C:\\Tools\\Tamblix.exe", "Tamblix.exe"}, {"C:Tamblix.exe", "Tamblix.exe"},  {"..\\bin/Tamblix", "Tamblix"},
      {"\\\\srv\\share\\t.EXE", "t.EXE"},        {"C:\\a\\..\\..\\x.exe", "x.exe"},
  };
  for (const auto& [in, out] : win) EXPECT_EQ(script_of(in), out) << in;
}

}  // namespace
