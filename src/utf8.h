// UTF-8 decoding, one code point at a time: the one rule for the pattern's
// characters (match.cpp) and for the text handed to the Windows API
// (text-win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Where utf8_next puts a byte that starts no valid sequence: above the
// Unicode range (the byte is added to it), so that it equals no character.
constexpr uint32_t utf8_bad = 0x110000;

// Decodes the code point at s[i] of the `n` bytes at `s`, advancing `i` past
// it. A byte that starts no valid sequence (a stray continuation, an
// overlong form, a code point past U+10FFFF, a sequence cut short) comes
// back as utf8_bad plus the byte, and `i` advances by one. An encoded
// surrogate is valid only with `wtf` (WTF-8, the Windows rule, where names
// may hold unpaired surrogates).
inline uint32_t utf8_next(const unsigned char* s, size_t n, size_t& i, bool wtf) {
  const uint32_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  const size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len && i + len <= n) {
    uint32_t c = b & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len && ok; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (len != 3 || (c >= 0x800 && (wtf || c < 0xD800 || c > 0xDFFF))) &&
        (len != 4 || (c >= 0x10000 && c <= 0x10FFFF))) {
      i += len;
      return c;
    }
  }
  ++i;
  return utf8_bad + b;
}
