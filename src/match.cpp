// Matching one pattern component against one name: compilation into
// items, and the linear-time matching proper; its record holds the tables
// for letter case and the scratch of the name being matched.
#include "match.h"

#include "host.h"
#include "utf8.h"

namespace {

// One code point of the name or pattern at s[i], advancing i: WTF-8 where
// paths follow the Windows rules, else UTF-8 with a byte that starts no
// valid sequence standing for itself, so that '?' still consumes it.
uint32_t decode(const unsigned char* s, size_t n, size_t& i) { return utf8_next(s, n, i, host_winpath); }

void decode_all(std::string_view s, std::vector<uint32_t>& out) {
  out.clear();
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) out.push_back(decode(p, s.size(), i));
}

// The matcher's record. Ignoring case, the characters that fold onto each
// character f below 0x10000 other than f itself, at same[start[f]] up to
// same[start[f + 1]]: made once, the first time a set is matched ignoring
// case. And scratch for the name being matched (the run is
// single-threaded): its code points, and their folded forms.
struct matcher {
  std::vector<uint32_t> start, same;
  std::vector<uint32_t> cps, folded;
};

matcher state;

void cases() {
  constexpr uint32_t n = 0x10000;
  state.start.assign(n + 1, 0);
  for (uint32_t x = 0; x < n; ++x)
    if (const uint32_t f = host_fold(x); f != x && f < n) ++state.start[f + 1];
  for (uint32_t f = 0; f < n; ++f) state.start[f + 1] += state.start[f];
  state.same.resize(state.start[n]);
  std::vector<uint32_t> at(state.start.begin(), state.start.end() - 1);
  for (uint32_t x = 0; x < n; ++x)
    if (const uint32_t f = host_fold(x); f != x && f < n) state.same[at[f]++] = x;
}

// Whether character c is in set `it`; ignoring case, whether c or any
// character of the same letter in another case is, whatever the width of
// the ranges: the few characters of c's letter are tried, not the range.
bool inset(const comp& p, const item& it, uint32_t c) {
  auto within = [&](uint32_t x) {
    for (uint32_t k = 0; k < it.n; ++k)
      if (x >= p.ranges[2 * (it.lo + k)] && x <= p.ranges[2 * (it.lo + k) + 1]) return true;
    return false;
  };
  if (within(c)) return true;
  if (!host_nocase) return false;
  const uint32_t f = host_fold(c);
  if (f != c && within(f)) return true;
  if (f >= 0x10000) return false;
  if (state.start.empty()) cases();
  for (uint32_t i = state.start[f]; i < state.start[f + 1]; ++i)
    if (state.same[i] != c && within(state.same[i])) return true;
  return false;
}

bool item_fits(const comp& p, const item& it, size_t at) {
  switch (it.t) {
    case i_any:
      return true;
    case i_char:
      return (host_nocase ? state.folded[at] : state.cps[at]) == it.c;
    default:
      return inset(p, it, state.cps[at]) != it.neg;
  }
}

}  // namespace

namespace {

// Adds the set that begins at t[i] (a '[') to `c`, and returns the index
// past its ']'; or returns i when the set is never closed, and the '['
// stands for itself. A ']' right after the '[' (or "[!") is a member.
size_t add_set(comp& c, const std::vector<uint32_t>& t, size_t i) {
  size_t j = i + 1;
  const bool neg = j < t.size() && t[j] == '!';
  if (neg) ++j;
  const size_t lo = c.ranges.size() / 2;
  for (bool first = true; j < t.size(); first = false) {
    if (t[j] == ']' && !first) {
      c.items.push_back({i_set, neg, 0, uint32_t(lo), uint32_t(c.ranges.size() / 2 - lo)});
      return j + 1;
    }
    const uint32_t a = t[j];
    uint32_t b = a;
    if (j + 2 < t.size() && t[j + 1] == '-' && t[j + 2] != ']') {
      b = t[j + 2];
      j += 3;
    } else {
      ++j;
    }
    c.ranges.push_back(a);
    c.ranges.push_back(b);
  }
  c.ranges.resize(lo * 2);
  return i;
}

// Works out what the matcher needs to know of `c`'s items: where its stars
// are, how many characters it needs at least, and whether it is ASCII.
void summarise(comp& c) {
  c.ascii = true;
  c.head = c.last = c.items.size();
  for (size_t i = 0; i < c.items.size(); ++i) {
    const item& it = c.items[i];
    if (it.t == i_star) {
      if (c.head == c.items.size()) c.head = i;
      c.last = i;
    }
    c.minlen += it.t != i_star;
    c.ascii = c.ascii && (it.t == i_star || (it.t == i_char && it.c < 0x80));
  }
}

}  // namespace

comp compile(std::string_view text, bool rec) {
  comp c;
  c.text = text;
  c.minlen = c.head = c.last = 0;
  c.ascii = false;
  if (text.find_first_of("*?[") == std::string_view::npos) {
    c.kind = c_lit;
    return c;
  }
  if (rec && text == "**") {
    c.kind = c_deep;
    return c;
  }
  c.kind = c_wild;
  std::vector<uint32_t> t;
  decode_all(text, t);
  for (size_t i = 0; i < t.size();) {
    const uint32_t x = t[i];
    if (x == '*') {
      if (c.items.empty() || c.items.back().t != i_star) c.items.push_back({i_star, false, 0, 0, 0});
      ++i;
    } else if (x == '?') {
      c.items.push_back({i_any, false, 0, 0, 0});
      ++i;
    } else if (const size_t k = x == '[' ? add_set(c, t, i) : i; k > i) {
      i = k;
    } else {
      // A character, or a '[' that opens no set.
      c.items.push_back({i_char, false, host_nocase ? host_fold(x) : x, 0, 0});
      ++i;
    }
  }
  summarise(c);
  return c;
}

namespace {

// The matching proper over `len` characters; `fits(item, at)` tells whether
// an item other than a star matches the character at `at`. Between the first
// and the last star, each fixed run of items is placed at its leftmost fit:
// that never loses a match, and each run is tried at each position at most
// once.
template <class Fits>
bool items_fit(const comp& p, size_t len, Fits fits) {
  if (len < p.minlen) return false;
  auto seg = [&](size_t k, size_t m, size_t at) {
    for (size_t t = k; t < m; ++t)
      if (!fits(p.items[t], at + t - k)) return false;
    return true;
  };
  const size_t np = p.items.size(), a = p.head, b = p.last;
  if (a == np) return len == np && seg(0, np, 0);
  const size_t tail = np - b - 1;
  // minlen covers the fixed head and tail, so they cannot overlap.
  if (!seg(0, a, 0) || !seg(b + 1, np, len - tail)) return false;
  size_t at = a;
  const size_t end = len - tail;
  for (size_t k = a + 1; k < b;) {
    if (p.items[k].t == i_star) {
      ++k;
      continue;
    }
    size_t m = k;
    while (p.items[m].t != i_star) ++m;
    const size_t sl = m - k;
    while (at + sl <= end && !seg(k, m, at)) ++at;
    if (at + sl > end) return false;
    at += sl;
    k = m;
  }
  return true;
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

}  // namespace

bool match(const comp& p, std::string_view name) {
  if (name.empty() || (hidden(name) && !hidden(p.text))) return false;
  auto* s = reinterpret_cast<const uint8_t*>(name.data());
  if (p.ascii) {
    // Stars and ASCII characters only: byte by byte, since an ASCII byte is
    // never part of a longer character. Ignoring case, a name beyond ASCII
    // could fold onto ASCII and takes the general path.
    bool plain = true;
    if (host_nocase)
      for (size_t i = 0; i < name.size() && plain; ++i) plain = s[i] < 0x80;
    if (plain) {
      if (host_nocase)
        return items_fit(p, name.size(), [&](const item& it, size_t at) { return upper(s[at]) == it.c; });
      return items_fit(p, name.size(), [&](const item& it, size_t at) { return s[at] == it.c; });
    }
  }
  decode_all(name, state.cps);
  if (host_nocase) {
    state.folded.resize(state.cps.size());
    for (size_t i = 0; i < state.cps.size(); ++i) state.folded[i] = host_fold(state.cps[i]);
  }
  return items_fit(p, state.cps.size(), [&](const item& it, size_t at) { return item_fits(p, it, at); });
}

bool samename(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!host_nocase) return false;
  auto* p = reinterpret_cast<const unsigned char*>(a.data());
  auto* q = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (host_fold(decode(p, a.size(), i)) != host_fold(decode(q, b.size(), j))) return false;
  return i == a.size() && j == b.size();
}

void keyof(std::string_view s, std::string& key) {
  if (!host_nocase) {
    key += s;
    return;
  }
  // Folded code points, four bytes each: no two strings share a key unless
  // they fold alike.
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = host_fold(decode(p, s.size(), i));
    key.append(reinterpret_cast<const char*>(&c), sizeof c);
  }
}
