// Text at the Windows host's edge (see text-win32.h).
#include "text-win32.h"

#include "system-win32.h"
#include "utf8.h"

namespace {

// Surrogates are not refused: a lone 0xD800 takes the three-byte branch and becomes ED A0 80,
// which is what makes the result WTF-8.
void put_utf8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

void to_wide(std::string_view s, std::u16string& w) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = utf8_next(p, s.size(), i, true);
    // Must come before the split below, since a bad byte's value also lies above 0xFFFF and would
    // be cut into a false pair.
    if (c >= utf8_bad) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      w += char16_t(0xD800 + (c >> 10));
      w += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      w += char16_t(c);
    }
  }
}

std::u16string wide(std::string_view s) {
  std::u16string w;
  // Enough for any input: no sequence yields more code units than it has bytes.
  w.reserve(s.size());
  to_wide(s, w);
  return w;
}

void narrow(const char16_t* w, size_t n, std::string& s) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = uint16_t(w[i]);
    // A high surrogate in last place fails the bound and is written alone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && uint16_t(w[i + 1]) >= 0xDC00 && uint16_t(w[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(w[i + 1]) - 0xDC00);
      ++i;
    }
    put_utf8(s, c);
  }
}

std::string reason(uint32_t e) {
  const std::u16string m = sys_message(e);
  std::string r;
  narrow(m.data(), m.size(), r);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.')) r.pop_back();
  // Tested after the trimming, so a message of only stops and blanks also gives the number.
  return r.empty() ? "error " + std::to_string(e) : r;
}
