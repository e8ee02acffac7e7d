// Component matching against a plain backtracking reference. Input: the
// pattern, a NUL, the name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collect.h"
#include "host.h"

namespace {

std::vector<uint32_t> cps(const std::string& s) {
  // The same reading of bytes as the matcher's: UTF-8, and a stray byte as
  // a character of its own.
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t b = p[i];
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    ok = ok && (len != 3 || c >= 0x800) && (len != 4 || (c >= 0x10000 && c <= 0x10FFFF));
    if (!ok) {
      out.push_back(0x110000 + b);
      ++i;
    } else {
      out.push_back(c);
      i += len;
    }
  }
  return out;
}

// Matches pattern code points p[i..] against name n[j..], by the rules
// spelled out once more, with plain backtracking (inputs are short).
bool ref(const std::vector<uint32_t>& p, size_t i, const std::vector<uint32_t>& n, size_t j, int& budget) {
  if (--budget < 0) return false;
  if (i == p.size()) return j == n.size();
  if (p[i] == '*') {
    for (size_t k = j; k <= n.size(); ++k)
      if (ref(p, i + 1, n, k, budget)) return true;
    return false;
  }
  if (j == n.size()) return false;
  if (p[i] == '?') return ref(p, i + 1, n, j + 1, budget);
  if (p[i] == '[') {
    size_t k = i + 1;
    bool neg = k < p.size() && p[k] == '!';
    if (neg) ++k;
    bool first = true, in = false, closed = false;
    while (k < p.size()) {
      if (p[k] == ']' && !first) {
        closed = true;
        break;
      }
      first = false;
      uint32_t a = p[k], b = a;
      if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
        b = p[k + 2];
        k += 3;
      } else {
        ++k;
      }
      if (n[j] >= a && n[j] <= b) in = true;
    }
    if (closed) return in != neg && ref(p, k + 1, n, j + 1, budget);
    return n[j] == '[' && ref(p, i + 1, n, j + 1, budget);
  }
  return p[i] == n[j] && ref(p, i + 1, n, j + 1, budget);
}

}  // namespace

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
  if (host_nocase || pat.size() > 64 || name.size() > 64) return 0;
  bool want = false;
  if (!name.empty() && !(name[0] == '.' && pat[0] != '.')) {
    int budget = 2000000;
    want = ref(cps(pat), 0, cps(name), 0, budget);
    if (budget < 0) return 0;
  }
  if (got != want) __builtin_trap();
  return 0;
}
