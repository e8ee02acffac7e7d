// The pattern's positions: its components, the sets of positions alive in
// a folder and what each kind of match leads to, and the positions that a
// "**" reaches, which each folder is listed with once. Nothing here asks
// the host for anything.
#include <algorithm>

#include "walk.h"

bool parse(walk& w, std::string_view path, size_t r, bool rec) {
  // "." and ".." are taken against the path the pattern has named so far,
  // before the file system is asked, as Windows takes them: ".." after a
  // name the pattern spells out takes that name back whatever it is (a link
  // to a folder elsewhere, a file, nothing), and "." goes. What is left is
  // ".." after a wildcard, "**" or another such "..", which goes back to the
  // folder that the match was found in, and a leading "..".
  //
  // Where the host trims paths as Windows does, a name the pattern spells
  // out is trimmed the same way (but in a "\\?\" path): before a separator
  // it loses one final ".", at the end every final "." and space. Names of
  // dots alone, and names that trimming would leave empty, stay as they
  // are; so do wildcards, matched here against the names as listed.
  const bool trim = host_winpath && path.substr(0, 4) != "\\\\?\\";
  bool lastdot = false;
  for (size_t i = r; i < path.size();) {
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    if (j > i) {
      std::string_view text = path.substr(i, j - i);
      if (trim && text.find_first_of("*?[") == std::string_view::npos &&
          text.find_first_not_of('.') != std::string_view::npos) {
        std::string_view t = text;
        if (j < path.size()) {
          if (t.back() == '.') t.remove_suffix(1);
        } else {
          while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
        }
        if (!t.empty()) text = t;
      }
      comp c = compile(text, rec);
      const bool up = c.text == "..";
      lastdot = up || c.text == ".";
      if (!up && lastdot) {
        i = j;
        continue;
      }
      if (up && !w.comps.empty() && w.comps.back().kind == c_lit && w.comps.back().text != "..") {
        w.comps.pop_back();
        i = j;
        continue;
      }
      w.dots = w.dots || up;
      // "**/**" matches what "**" does: one state is enough.
      if (!(c.kind == c_deep && !w.comps.empty() && w.comps.back().kind == c_deep)) w.comps.push_back(std::move(c));
    }
    i = j;
  }
  // Ending in "." or "..", a pattern names what a spelled-out name before
  // them names, or else folders only (what a wildcard or "**" not in the
  // last place matches), which are not collected.
  if (lastdot && !w.comps.empty() && (w.comps.back().kind != c_lit || w.comps.back().text == "..")) return false;
  if (w.comps.empty() || w.comps.size() >= UINT32_MAX) return false;
  w.n = uint32_t(w.comps.size());
  w.bound.resize(w.n);
  for (uint32_t i = 0; i < w.n; ++i) {
    w.bound[i] = w.comps[i].kind == c_deep || (i > 0 && w.comps[i - 1].kind == c_deep);
    if (w.bound[i]) w.reach = i + 1;
  }
  return true;
}

// Sorts `s`, adds the position after each "**" (which matches no level),
// and leaves out the position past the last component.
void closure(const walk& w, std::vector<uint32_t>& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  const size_t k = s.size();
  for (size_t i = 0; i < k; ++i)
    for (uint32_t x = s[i]; x < w.n && w.comps[x].kind == c_deep; ++x) s.push_back(x + 1);
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  while (!s.empty() && s.back() >= w.n) s.pop_back();
}

// The set's number; an empty set has none.
uint32_t intern(walk& w, const std::vector<uint32_t>& s) {
  if (s.empty()) return no_set;
  auto it = w.index.find(s);
  if (it != w.index.end()) return it->second;
  const uint32_t id = uint32_t(w.sets.size());
  w.sets.emplace_back();
  w.sets.back().pos = s;
  for (uint32_t p : s) w.sets.back().bnd = w.sets.back().bnd || w.bound[p];
  w.sets.back().ahead = s.front() < w.reach;
  w.index.emplace(s, id);
  return id;
}

// Set `sid`, with what each kind of match leads to worked out once: a name
// not hidden reaches the "**" positions, a name that wild position p
// matches reaches p + 1, and a name the pattern spells out the position
// after it (each with what follows by matching no level).
pset& info(walk& w, uint32_t sid) {
  pset& s = w.sets[sid];
  if (s.ready) return s;
  std::vector<uint32_t> deep;
  for (uint32_t p : s.pos) {
    const uint8_t k = w.comps[p].kind;
    (k == c_lit ? s.lits : k == c_wild ? s.wilds : deep).push_back(p);
  }
  auto next = [&w](uint32_t p) {
    std::vector<uint32_t> v{p + 1};
    closure(w, v);
    return intern(w, v);
  };
  for (uint32_t p : s.lits) s.litnext.push_back(next(p));
  for (uint32_t p : s.wilds) s.wildnext.push_back(next(p));
  if (!deep.empty()) {
    s.deepyield = deep.back() + 1 == w.n;
    closure(w, deep);
    s.deep = intern(w, deep);
  }
  s.ready = true;
  return s;
}

// The union of the sets in `ids`.
uint32_t unite(walk& w, const std::vector<uint32_t>& ids) {
  if (ids.size() == 1) return ids[0];
  w.tmp.clear();
  for (uint32_t id : ids)
    if (id != no_set) w.tmp.insert(w.tmp.end(), w.sets[id].pos.begin(), w.sets[id].pos.end());
  std::sort(w.tmp.begin(), w.tmp.end());
  w.tmp.erase(std::unique(w.tmp.begin(), w.tmp.end()), w.tmp.end());
  return intern(w, w.tmp);
}

// Set `sid` without the positions that "**" reaches where an earlier round
// listed folder (dev, ino) with them; with `mark`, the positions left are
// recorded as listed there by this round.
uint32_t unclaimed(walk& w, uint32_t sid, uint64_t dev, uint64_t ino, bool mark) {
  const std::vector<uint32_t>& pos = w.sets[sid].pos;
  bool cut = false;
  if (!w.claimed.empty())
    for (uint32_t p : pos) cut = cut || (w.bound[p] && w.claimed.count({dev, ino, p}) > 0);
  if (cut) {
    std::vector<uint32_t> keep;
    for (uint32_t p : pos)
      if (!w.bound[p] || w.claimed.count({dev, ino, p}) == 0) keep.push_back(p);
    sid = intern(w, keep);
    if (sid == no_set) return sid;
  }
  if (mark)
    for (uint32_t p : w.sets[sid].pos)
      if (w.bound[p]) w.claims.push_back({dev, ino, p});
  return sid;
}

// Splits set `sid` into the positions with a "**" at or after them
// (`deep`) and the others (`rest`).
void split(walk& w, uint32_t sid, uint32_t& deep, uint32_t& rest) {
  std::vector<uint32_t> a, b;
  for (uint32_t p : w.sets[sid].pos) (p < w.reach ? a : b).push_back(p);
  deep = intern(w, a);
  rest = intern(w, b);
}
