// Lexical normal form: never fails, is idempotent and leaves no "." or
// doubled separators, nor ".." below a root or after a name.
#include <cstdint>
#include <string>

#include "paths.h"
#include "host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string p(reinterpret_cast<const char*>(data), size);
  auto isp = [](char c) { return c == '/' || c == '\\'; };
  const std::string n = normal(p, isp);
  if (n.empty() || normal(n, isp) != n) __builtin_trap();
  if (n == ".") return 0;
  const size_t r = host_root(n);
  if (n.size() == r) return 0;  // a root alone
  bool name = false;
  for (size_t i = r; i <= n.size();) {
    size_t j = n.find(host_sep, i);
    if (j == std::string::npos) j = n.size();
    const std::string c = n.substr(i, j - i);
    if (c.empty() || c == ".") __builtin_trap();
    if (c == ".." && (name || r > 0)) __builtin_trap();
    if (c != "..") name = true;
    i = j + 1;
  }
  return 0;
}
