// Component matching against the reference's plain backtracking matcher.
// Input: the pattern, a NUL, the name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/reference.h"
#include "host.h"
#include "match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* d = reinterpret_cast<const char*>(data);
  const char* z = static_cast<const char*>(memchr(d, 0, size));
  if (!z) return 0;
  std::string pat(d, size_t(z - d)), name(z + 1, size - size_t(z - d) - 1);
  if (pat.empty() || pat.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos ||
      name.find('/') != std::string::npos)
    return 0;
  const comp c = compile(pat, true);
  if (c.kind != c_wild) return 0;
  const bool got = match(c, name);
  // Tested after the call, so that longer inputs still run through match() and only the comparison
  // is skipped.
  if (host_nocase || pat.size() > 64 || name.size() > 64) return 0;
  bool want = false;
  // An empty name, or one with a leading '.' that the pattern does not begin with, must not match:
  // "*x" against ".x" leaves want false without asking the reference.
  if (!name.empty() && !(name[0] == '.' && pat[0] != '.')) {
    long budget = 2000000;
    want = ref::match(pat, name, false, budget);
    // A budget below zero means the reference gave no verdict to compare.
    if (budget < 0) return 0;
  }
  if (got != want) __builtin_trap();
  return 0;
}
