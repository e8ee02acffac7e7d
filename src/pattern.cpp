// The pattern's positions (see pattern.h): the pattern compiled into its
// components, and its sets of positions, each numbered once and worked out
// once. Nothing here asks the host for anything.
#include "pattern.h"

#include <algorithm>

#include "host.h"
#include "paths.h"

namespace {

// Sorts `s`, adds the position after each "**" (which matches no level),
// and leaves out the position past the last component.
void closure(const pattern& p, std::vector<uint32_t>& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  const size_t k = s.size();
  for (size_t i = 0; i < k; ++i)
    for (uint32_t x = s[i]; x < p.n && p.comps[x].kind == c_deep; ++x) s.push_back(x + 1);
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  while (!s.empty() && s.back() >= p.n) s.pop_back();
}

// The set after position `pos` and what follows it by matching no level.
uint32_t next_set(pattern& p, uint32_t pos) {
  std::vector<uint32_t> v{pos + 1};
  closure(p, v);
  return pattern_set(p, v);
}

}  // namespace

namespace {

// Name `text`, spelled out by the pattern, trimmed as Windows trims a path
// (where the host does): before a separator (`inside`) it loses one final
// ".", at the end every final "." and space. Names of dots alone, and names
// that trimming would leave empty, stay as they are; so do wildcards, which
// are matched against the names as listed.
std::string_view trimmed(std::string_view text, bool inside) {
  if (text.find_first_of("*?[") != std::string_view::npos || text.find_first_not_of('.') == std::string_view::npos)
    return text;
  std::string_view t = text;
  if (inside) {
    if (t.back() == '.') t.remove_suffix(1);
  } else {
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  }
  return t.empty() ? text : t;
}

// Adds component `text` to the pattern, taking "." and ".." as far as
// they can be taken without the file system; returns whether it was "."
// or "..".
bool add_comp(pattern& pat, std::string_view text, bool rec) {
  comp c = compile(text, rec);
  const bool up = c.text == "..";
  if (!up && c.text == ".") return true;
  if (up && !pat.comps.empty() && pat.comps.back().kind == c_lit && pat.comps.back().text != "..") {
    pat.comps.pop_back();
    return true;
  }
  pat.meets = pat.meets || up;
  // "**/**" matches what "**" does: one state is enough.
  if (!(c.kind == c_deep && !pat.comps.empty() && pat.comps.back().kind == c_deep)) pat.comps.push_back(std::move(c));
  return up;
}

}  // namespace

bool pattern_parse(pattern& pat, std::string_view path, size_t r, bool rec) {
  // "." and ".." are taken against the path the pattern has named so far,
  // before the file system is asked, as Windows takes them: ".." after a
  // name the pattern spells out takes that name back whatever it is (a link
  // to a folder elsewhere, a file, nothing), and "." goes. What is left is
  // ".." after a wildcard, "**" or another such "..", which goes back to the
  // folder that the match was found in, and a leading "..". Where the host
  // trims paths as Windows does, names are trimmed (but in a "\\?\" path).
  const bool trim = host_winpath && path.substr(0, 4) != "\\\\?\\";
  bool lastdot = false;
  for (size_t i = r; i < path.size();) {
    while (i < path.size() && slash(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !slash(path[j])) ++j;
    if (j > i) {
      const std::string_view text = path.substr(i, j - i);
      lastdot = add_comp(pat, trim ? trimmed(text, j < path.size()) : text, rec);
    }
    i = j;
  }
  // Ending in "." or "..", a pattern names what a spelled-out name before
  // them names, or else folders only (what a wildcard or "**" not in the
  // last place matches), which are not collected.
  if (lastdot && !pat.comps.empty() && (pat.comps.back().kind != c_lit || pat.comps.back().text == "..")) return false;
  if (pat.comps.empty() || pat.comps.size() >= UINT32_MAX) return false;
  pat.n = uint32_t(pat.comps.size());
  pat.reached.resize(pat.n);
  for (uint32_t i = 0; i < pat.n; ++i) {
    pat.reached[i] = pat.comps[i].kind == c_deep || (i > 0 && pat.comps[i - 1].kind == c_deep);
    if (pat.reached[i]) pat.reach_end = i + 1;
  }
  return true;
}

uint32_t pattern_first(pattern& p) {
  std::vector<uint32_t> first{0};
  closure(p, first);
  return pattern_set(p, first);
}

uint32_t pattern_set(pattern& p, const std::vector<uint32_t>& pos) {
  if (pos.empty()) return no_set;
  auto it = p.index.find(pos);
  if (it != p.index.end()) return it->second;
  const uint32_t id = uint32_t(p.sets.size());
  posset& s = p.sets.emplace_back();
  s.pos = pos;
  for (uint32_t x : pos) s.reached = s.reached || p.reached[x];
  s.ahead = pos.front() < p.reach_end;
  p.index.emplace(pos, id);
  return id;
}

// Worked out once per set: a name not hidden reaches the "**" positions, a
// name that wild position x matches reaches x + 1, and a name the pattern
// spells out the position after it (each with what follows by matching no
// level).
const moves& pattern_moves(pattern& p, uint32_t sid) {
  posset& s = p.sets[sid];
  if (s.ready) return s.mv;
  std::vector<uint32_t> stars;
  for (uint32_t x : s.pos) {
    const comp& c = p.comps[x];
    if (c.kind == c_deep)
      stars.push_back(x);
    else
      (c.kind == c_lit ? s.mv.lits : s.mv.wilds).push_back({&c, next_set(p, x), x + 1 == p.n});
  }
  if (!stars.empty()) {
    s.mv.stars_last = stars.back() + 1 == p.n;
    closure(p, stars);
    s.mv.stars = pattern_set(p, stars);
  }
  s.ready = true;
  return s.mv;
}

uint32_t pattern_union(pattern& p, const std::vector<uint32_t>& ids) {
  if (ids.size() == 1) return ids[0];
  p.tmp.clear();
  for (uint32_t id : ids)
    if (id != no_set) p.tmp.insert(p.tmp.end(), p.sets[id].pos.begin(), p.sets[id].pos.end());
  std::sort(p.tmp.begin(), p.tmp.end());
  p.tmp.erase(std::unique(p.tmp.begin(), p.tmp.end()), p.tmp.end());
  return pattern_set(p, p.tmp);
}

void pattern_split(pattern& p, uint32_t s, uint32_t& ahead, uint32_t& rest) {
  std::vector<uint32_t> a, b;
  for (uint32_t x : p.sets[s].pos) (x < p.reach_end ? a : b).push_back(x);
  ahead = pattern_set(p, a);
  rest = pattern_set(p, b);
}

reached pattern_reach(const moves& m, std::vector<bool>& met, std::string_view& name, std::vector<uint32_t>& hits,
                      const std::vector<uint8_t>* spell) {
  reached r{false, false, false};
  hits.clear();
  for (const step& x : m.wilds)
    if (match(*x.c, name)) {
      hits.push_back(x.next);
      r.yield = r.yield || x.last;
    }
  bool typed = false;
  const std::string_view listed = name;
  for (size_t i = 0; i < m.lits.size(); ++i) {
    const uint8_t how = spell ? (*spell)[i] : uint8_t(spell_any);
    if (!met[i] && how != spell_none &&
        (how == spell_exact ? m.lits[i].c->text == listed : samename(m.lits[i].c->text, listed))) {
      met[i] = true;
      hits.push_back(m.lits[i].next);
      r.yield = r.yield || m.lits[i].last;
      if (!typed) name = m.lits[i].c->text;
      typed = true;
    }
  }
  r.stars = m.stars != no_set && !hidden(name);
  r.yield = r.yield || (r.stars && m.stars_last);
  r.any = r.stars || !hits.empty();
  return r;
}
