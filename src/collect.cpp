// Pattern expansion and file collection.
//
// The walk visits each directory path once and carries the set of pattern
// positions still alive there, so a pattern with many "**" components lists
// every directory once and yields every path once, however many ways the
// pattern matches it. A position past the last component means the path
// itself is yielded.
#include "collect.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "host.h"

namespace {

// Decodes one code point of UTF-8 (or WTF-8) at s[i], advancing i. A byte
// that starts no valid sequence stands for itself, above the Unicode range,
// so that '?' still consumes it and it equals no real character.
uint32_t decode(const unsigned char* s, size_t n, size_t& i) {
  uint32_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len && i + len <= n) {
    uint32_t c = b & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len && ok; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (len != 3 || c >= 0x800) && (len != 4 || (c >= 0x10000 && c <= 0x10FFFF))) {
      i += len;
      return c;
    }
  }
  ++i;
  return 0x110000 + b;
}

void decode_all(std::string_view s, std::vector<uint32_t>& out) {
  out.clear();
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) out.push_back(decode(p, s.size(), i));
}

bool inset(const comp& p, const item& it, uint32_t c) {
  for (uint32_t k = 0; k < it.n; ++k) {
    uint32_t lo = p.ranges[2 * (it.lo + k)], hi = p.ranges[2 * (it.lo + k) + 1];
    if (c >= lo && c <= hi) return true;
    if (host_nocase) {
      uint32_t f = host_fold(c);
      if (f >= lo && f <= hi) return true;
      // A small range is searched for a letter of the other case; a larger
      // one spans whole alphabets, where the two tests above suffice.
      if (hi - lo < 512)
        for (uint32_t x = lo; x <= hi; ++x)
          if (host_fold(x) == f) return true;
    }
  }
  return false;
}

// Scratch for the name being matched (the run is single-threaded).
std::vector<uint32_t> cps, folded;

bool one(const comp& p, const item& it, size_t at) {
  switch (it.t) {
    case i_any: return true;
    case i_char: return (host_nocase ? folded[at] : cps[at]) == it.c;
    default: return inset(p, it, cps[at]) != it.neg;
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
  auto chr = [&](uint32_t x) { c.items.push_back({i_char, false, host_nocase ? host_fold(x) : x, 0, 0}); };
  for (size_t i = 0; i < t.size();) {
    uint32_t x = t[i];
    if (x == '*') {
      if (c.items.empty() || c.items.back().t != i_star) c.items.push_back({i_star, false, 0, 0, 0});
      ++i;
    } else if (x == '?') {
      c.items.push_back({i_any, false, 0, 0, 0});
      ++i;
    } else if (x == '[') {
      // A ']' right after the '[' (or "[!") is a member; an unclosed '['
      // stands for itself.
      size_t j = i + 1;
      bool neg = j < t.size() && t[j] == '!';
      if (neg) ++j;
      size_t lo = c.ranges.size() / 2;
      bool first = true, closed = false;
      while (j < t.size()) {
        if (t[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        uint32_t a = t[j], b = a;
        if (j + 2 < t.size() && t[j + 1] == '-' && t[j + 2] != ']') {
          b = t[j + 2];
          j += 3;
        } else {
          ++j;
        }
        c.ranges.push_back(a);
        c.ranges.push_back(b);
      }
      if (closed) {
        c.items.push_back({i_set, neg, 0, uint32_t(lo), uint32_t(c.ranges.size() / 2 - lo)});
        i = j + 1;
      } else {
        c.ranges.resize(lo * 2);
        chr('[');
        ++i;
      }
    } else {
      chr(x);
      ++i;
    }
  }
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
  return c;
}

namespace {

// The matching proper over `len` characters; `one(item, at)` tells whether
// an item other than a star matches the character at `at`. Between the first
// and the last star, each fixed run of items is placed at its leftmost fit:
// that never loses a match, and each run is tried at each position at most
// once.
template <class One>
bool run(const comp& p, size_t len, One one) {
  if (len < p.minlen) return false;
  auto seg = [&](size_t k, size_t m, size_t at) {
    for (size_t t = k; t < m; ++t)
      if (!one(p.items[t], at + t - k)) return false;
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
  if (name.empty() || (name[0] == '.' && p.text[0] != '.')) return false;
  auto* s = reinterpret_cast<const uint8_t*>(name.data());
  if (p.ascii) {
    // Stars and ASCII characters only: byte by byte, since an ASCII byte is
    // never part of a longer character. Ignoring case, a name beyond ASCII
    // could fold onto ASCII and takes the general path.
    bool plain = true;
    if (host_nocase)
      for (size_t i = 0; i < name.size() && plain; ++i) plain = s[i] < 0x80;
    if (plain) {
      if (host_nocase) return run(p, name.size(), [&](const item& it, size_t at) { return upper(s[at]) == it.c; });
      return run(p, name.size(), [&](const item& it, size_t at) { return s[at] == it.c; });
    }
  }
  decode_all(name, cps);
  if (host_nocase) {
    folded.resize(cps.size());
    for (size_t i = 0; i < cps.size(); ++i) folded[i] = host_fold(cps[i]);
  }
  return run(p, cps.size(), [&](const item& it, size_t at) { return one(p, it, at); });
}

std::string normal(std::string_view p, bool (*isp)(char)) {
  const size_t r = host_root(p);
  std::string out;
  for (size_t i = 0; i < r; ++i) out += isp(p[i]) || p[i] == '/' || p[i] == '\\' ? host_sep : p[i];
  const size_t base = out.size();
  size_t kept = 0;  // components that a ".." may remove
  for (size_t i = r; i < p.size();) {
    while (i < p.size() && isp(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !isp(p[j])) ++j;
    std::string_view c = p.substr(i, j - i);
    i = j;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (kept > 0) {
        size_t cut = out.rfind(host_sep);
        out.resize(cut == std::string::npos || cut < base ? base : cut);
        --kept;
        continue;
      }
      if (r > 0) continue;  // nothing above a root
    } else {
      ++kept;
    }
    if (out.size() > base) out += host_sep;
    out += c;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

namespace {

// Stores `head` and `s` followed by a NUL in l.text and returns the offset;
// UINT64_MAX past what an entry's `ref` can address (16 GiB).
uint64_t keep(list& l, std::string_view head, std::string_view s) {
  constexpr size_t block = size_t(1) << 20;
  const size_t n = head.size() + s.size() + 1;
  if (l.text.empty() || l.text.back().size() + n > block) {
    if (l.text.size() >= (size_t(1) << 14)) return UINT64_MAX;
    // A fresh block, reserved once so that it never moves.
    l.text.emplace_back();
    l.text.back().reserve(std::max(block, n));
  }
  std::string& b = l.text.back();
  const uint64_t off = uint64_t(l.text.size() - 1) << 20 | b.size();
  b.append(head);
  b.append(s);
  b.push_back(0);
  return off;
}

}  // namespace

int64_t add_dir(list& l, std::string_view path) {
  if (l.dirs.size() >= UINT32_MAX) return -1;
  const uint64_t off = keep(l, {}, path);
  if (off == UINT64_MAX) return -1;
  l.dirs.push_back(off);
  return int64_t(l.dirs.size() - 1);
}

void add_file(list& l, uint32_t dir, std::string_view name, int64_t sec, uint32_t nsec) {
  char head[4];
  memcpy(head, &dir, 4);
  const uint64_t off = keep(l, std::string_view(head, 4), name);
  if (off != UINT64_MAX) l.ents.push_back({sec, off << 30 | (nsec % 1000000000u)});
}

pathparts parts_of(const list& l, const entry& e) {
  const char* r = text_at(l, e.ref >> 30);
  uint32_t dir;
  memcpy(&dir, r, 4);
  pathparts pp;
  pp.dir = std::string_view(text_at(l, l.dirs[dir]));
  if (pp.dir.empty() || pp.dir.back() != host_sep) pp.sep = std::string_view(&host_sep, 1);
  pp.name = std::string_view(r + 4);
  return pp;
}

namespace {

constexpr uint8_t k_lit = 0xFF;  // a name spelled out by the pattern: kind unknown

// A subdirectory still to be entered: its name in node::names, its pattern
// positions in node::states and, when it was reached through a link, the
// identity of its target for the cycle check.
struct kid {
  uint32_t name, len, st, stn;
  uint64_t dev, ino;
  bool check;
};

struct node {
  size_t len;         // length of this directory's path in walk::abs
  bool trunc;         // entered by "." or "..": its path is a prefix of the parent's
  std::string saved;  // then the rest of the parent's path
  std::vector<uint32_t> set;
  std::string names;
  std::vector<kid> kids;
  std::vector<uint32_t> states;
  size_t next = 0;
  uint64_t dev = 0, ino = 0;
  uint8_t id = 0;  // 0 unknown, 1 known, 2 unavailable
  int64_t dir = -1;  // index in list::dirs, once a file of it is recorded
};

struct walk {
  std::vector<comp> comps;
  uint32_t n;
  std::string abs;  // path of the directory on top of the stack
  size_t rootlen;
  std::vector<node> stk;
  list out;
  hlist hl;
  std::vector<uint32_t> tmp;
  // With "." or ".." in the pattern, lexically different paths can be one
  // absolute path: folders entered (path and positions) and files recorded
  // are remembered, so each is taken once.
  bool dots = false;
  std::unordered_set<std::string> seen;
};

// Sorts `s` and adds the position after each "**", which matches no level.
void closure(const walk& w, std::vector<uint32_t>& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  const size_t k = s.size();
  for (size_t i = 0; i < k; ++i)
    for (uint32_t x = s[i]; x < w.n && w.comps[x].kind == c_deep; ++x) s.push_back(x + 1);
  if (s.size() != k) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
}

void record(walk& w, node& nd, std::string_view name, int64_t sec, uint32_t nsec) {
  if (w.dots) {
    std::string key = std::string(1, '\1') + std::string(w.abs, 0, nd.len);
    key += '\0';
    key += name;
    if (!w.seen.insert(std::move(key)).second) return;
  }
  if (nd.dir < 0) {
    nd.dir = add_dir(w.out, std::string_view(w.abs).substr(0, nd.len));
    if (nd.dir < 0) return;
  }
  add_file(w.out, uint32_t(nd.dir), name, sec, nsec);
}

// Takes one subdirectory, link or spelled-out name of the top directory,
// whose positions are in w.tmp.
void child(walk& w, std::string_view name, uint8_t kind) {
  node& nd = w.stk.back();
  const bool yield = w.tmp.back() == w.n;
  const bool desc = w.tmp.front() < w.n;
  hstat st;
  if (kind == k_dir || (kind == k_lit && (!yield || name == "." || name == ".."))) {
    // Entering will tell whether it is a directory: no status call.
    st.kind = k_dir;
  } else {
    st = host_stat(name, w.abs);
  }
  if (st.kind == k_file) {
    if (yield) record(w, nd, name, st.sec, st.nsec);
  } else if (st.kind == k_dir && desc) {
    kid k{uint32_t(nd.names.size()), uint32_t(name.size()), uint32_t(nd.states.size()), 0, st.dev, st.ino,
          kind == k_link};
    nd.names.append(name);
    for (uint32_t s : w.tmp)
      if (s < w.n) nd.states.push_back(s);
    k.stn = uint32_t(nd.states.size() - k.st);
    nd.kids.push_back(k);
  }
}

// Reads the top directory: records its files and notes its subdirectories.
void visit(walk& w) {
  node& nd = w.stk.back();
  std::vector<uint32_t> lits, wilds, deep;
  for (uint32_t s : nd.set) {
    if (s >= w.n) continue;
    const uint8_t k = w.comps[s].kind;
    (k == c_lit ? lits : k == c_wild ? wilds : deep).push_back(s);
  }
  // Where each kind of match leads, worked out once per folder: a name not
  // hidden reaches the "**" positions, a name that wild position s matches
  // reaches s + 1, and a name the pattern spells out the position after it
  // (each with what follows by matching no level).
  auto after = [&w](const std::vector<uint32_t>& from) {
    std::vector<std::vector<uint32_t>> v(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
      v[i].assign(1, from[i] + 1);
      closure(w, v[i]);
    }
    return v;
  };
  const std::vector<std::vector<uint32_t>> litnext = after(lits);
  std::vector<bool> done(lits.size());
  if ((!wilds.empty() || !deep.empty()) && host_list(w.abs, w.hl)) {
    closure(w, deep);
    const std::vector<std::vector<uint32_t>> next = after(wilds);
    std::vector<const std::vector<uint32_t>*> hits;
    for (const hent& e : w.hl.ents) {
      std::string_view name(w.hl.names.data() + e.off, e.len);
      hits.clear();
      if (name[0] != '.' && !deep.empty()) hits.push_back(&deep);
      for (size_t i = 0; i < wilds.size(); ++i)
        if (match(w.comps[wilds[i]], name)) hits.push_back(&next[i]);
      // A name that the pattern also spells out is the same path: one child.
      for (size_t i = 0; i < lits.size(); ++i)
        if (!done[i] && w.comps[lits[i]].text == name) {
          done[i] = true;
          hits.push_back(&litnext[i]);
        }
      if (hits.empty()) continue;
      bool yield = false;
      for (const auto* h : hits) yield = yield || h->back() == w.n;
      if (e.kind == k_other) continue;
      if (e.kind == k_file) {
        // The common case: a plain file costs nothing unless it is yielded,
        // and then one status call where the listing has no time.
        if (yield && e.timed) {
          record(w, nd, name, e.sec, e.nsec);
        } else if (yield) {
          const hstat st = host_stat(name, w.abs);
          if (st.kind == k_file) record(w, nd, name, st.sec, st.nsec);
        }
        continue;
      }
      w.tmp = *hits[0];
      if (hits.size() > 1) {
        // A union of closed sets is closed: sort and drop repeats.
        for (size_t i = 1; i < hits.size(); ++i) w.tmp.insert(w.tmp.end(), hits[i]->begin(), hits[i]->end());
        std::sort(w.tmp.begin(), w.tmp.end());
        w.tmp.erase(std::unique(w.tmp.begin(), w.tmp.end()), w.tmp.end());
      }
      child(w, name, e.kind);
    }
  }
  for (size_t i = 0; i < lits.size(); ++i) {
    if (done[i]) continue;
    w.tmp = litnext[i];
    child(w, w.comps[lits[i]].text, k_lit);
  }
}

// Whether the directory (dev, ino) is already on the walk's path. Identities
// are asked for only here, that is only for directories reached through
// links, and kept.
bool onpath(walk& w, uint64_t dev, uint64_t ino) {
  std::string s = w.abs;
  for (size_t i = w.stk.size(); i-- > 0;) {
    node& nd = w.stk[i];
    if (nd.id == 0) nd.id = host_id(i, s, nd.dev, nd.ino) ? 1 : 2;
    if (nd.id == 1 && nd.dev == dev && nd.ino == ino) return true;
    if (i > 0) {
      if (nd.trunc)
        s += nd.saved;
      else
        s.resize(w.stk[i - 1].len);
    }
  }
  return false;
}

}  // namespace

list collect(std::string_view path, bool rec) {
  walk w;
  if (path.empty() || path.back() == '/' || path.back() == '\\') return {};
  const size_t r = host_root(path);
  for (size_t i = r; i < path.size();) {
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    if (j > i) {
      comp c = compile(path.substr(i, j - i), rec);
      w.dots = w.dots || c.text == "." || c.text == "..";
      // "**/**" matches what "**" does: one state is enough.
      if (!(c.kind == c_deep && !w.comps.empty() && w.comps.back().kind == c_deep)) w.comps.push_back(std::move(c));
    }
    i = j;
  }
  if (w.comps.empty() || w.comps.size() >= UINT32_MAX) return {};
  w.n = uint32_t(w.comps.size());
  if (!host_begin(path.substr(0, r), w.abs)) return {};
  w.rootlen = host_root(w.abs);
  w.stk.emplace_back();
  w.stk.back().len = w.abs.size();
  w.stk.back().trunc = false;
  w.stk.back().set.assign(1, 0);
  closure(w, w.stk.back().set);
  visit(w);
  while (!w.stk.empty()) {
    node& nd = w.stk.back();
    if (nd.next == nd.kids.size()) {
      host_pop();
      if (w.stk.size() > 1) {
        if (nd.trunc) {
          w.abs.resize(nd.len);
          w.abs += nd.saved;
        } else {
          w.abs.resize(w.stk[w.stk.size() - 2].len);
        }
      }
      w.stk.pop_back();
      continue;
    }
    const kid k = nd.kids[nd.next++];
    std::string name = nd.names.substr(k.name, k.len);
    if (k.check && onpath(w, k.dev, k.ino)) continue;
    node c;
    c.trunc = name == "." || name == "..";
    const size_t plen = w.abs.size();
    if (name == "..") {
      size_t cut = w.abs.rfind(host_sep);
      cut = cut == std::string::npos || cut < w.rootlen ? w.rootlen : cut;
      if (cut < plen) {
        c.saved = w.abs.substr(cut);
        w.abs.resize(cut);
      }
    } else if (name != ".") {
      if (w.abs.back() != host_sep) w.abs += host_sep;
      w.abs += name;
    }
    bool again = false;
    if (w.dots) {
      std::string key = w.abs;
      key += '\0';
      key.append(reinterpret_cast<const char*>(nd.states.data() + k.st), k.stn * sizeof(uint32_t));
      again = !w.seen.insert(std::move(key)).second;
    }
    if (again || !host_push(name, w.abs)) {
      w.abs.resize(std::min(plen, w.abs.size()));
      w.abs += c.saved;
      continue;
    }
    c.len = w.abs.size();
    c.set.assign(nd.states.begin() + k.st, nd.states.begin() + k.st + k.stn);
    if (k.check) {
      c.dev = k.dev;
      c.ino = k.ino;
      c.id = 1;
    }
    if (nd.next == nd.kids.size()) {
      // The parent has nothing left to enter: free its lists early.
      std::string().swap(nd.names);
      std::vector<kid>().swap(nd.kids);
      std::vector<uint32_t>().swap(nd.states);
      nd.next = 0;
    }
    w.stk.push_back(std::move(c));
    visit(w);
  }
  return std::move(w.out);
}
