// Writing to standard output, redirected to a file for the test: bytes pass
// unchanged on Linux; on Windows, text that is no UTF-16 (an unpaired
// surrogate kept in WTF-8, a stray byte) is written as U+FFFD.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host.h"

namespace {

std::string written(const std::string& in) {
  FILE* f = tmpfile();
  if (!f) return "(no temporary file)";
  fflush(stdout);
  const int saved = dup(1);
  dup2(fileno(f), 1);
  const bool ok = host_write(in.data(), in.size());
  dup2(saved, 1);
  close(saved);
  std::string out;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) out += char(c);
  fclose(f);
  return ok ? out : "(failed)";
}

TEST(write, text_that_is_no_unicode) {
  const bool win = host_sep == '\\';
  const struct {
    std::string in, posix, windows;
  } cases[] = {
      {"plain\n", "plain\n", "plain\n"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\xed\xa0\x80z", "a\xed\xa0\x80z", "a\xef\xbf\xbdz"},                        // lone high surrogate
      {"a\xed\xbf\xbfz", "a\xed\xbf\xbfz", "a\xef\xbf\xbdz"},                        // lone low surrogate
      {"\xed\xa0\xbd\xed\xb8\x80", "\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},  // a pair, kept apart
      {"a\xffz", "a\xffz", "a\xef\xbf\xbdz"},
      {std::string(200000, 'x') + "\xed\xa0\x80", std::string(200000, 'x') + "\xed\xa0\x80",
       std::string(200000, 'x') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), win ? c.windows : c.posix) << c.in.substr(0, 20);
}

}  // namespace
