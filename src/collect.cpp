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

constexpr uint8_t k_lit = 0xFF;  // a name spelled out by the pattern: kind unknown

// A subdirectory still to be entered: its name in node::names and its pattern
// positions in node::states. A link that "**" went down into carries the
// identity of its target and, after its positions, those it keeps when the
// target is a folder already on the path: the positions that did not come
// from "**", which cannot loop.
struct kid {
  uint32_t name, len, st, stn, alt, altn;
  uint64_t dev, ino;
  bool check;
};

struct node {
  size_t len;         // length of this directory's path in walk::abs
  bool trunc;         // entered by "." or "..": its path is a prefix of the parent's
  bool up = false;    // entered by ".."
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
  std::vector<uint32_t> tmp, alt;
  // With "." or ".." in the pattern, lexically different paths can be one
  // absolute path: folders entered (path and positions) and files recorded
  // are remembered, so each is taken once.
  bool dots = false;
  std::unordered_set<std::string> seen;
  // The folders above the start, for the "**" cycle check: the length of
  // each one's path in `top` (the start's path), and its identity once asked.
  std::string top;
  std::vector<node> above;
  std::vector<hans> ans;  // answers to status questions, tagged by entry
  size_t lost = 0;        // entries whose answer was no regular file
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

// Records file `name` of the top directory. With nsec_unknown for a time,
// its status is asked for and filled in by take() when answered.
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
  const char* stored = add_file(w.out, uint32_t(nd.dir), name, sec, nsec);
  if (stored && nsec == nsec_unknown) host_ask(std::string_view(stored, name.size()), w.abs, w.out.ents.size() - 1);
}

// Fills in the times that have been answered.
void take(walk& w) {
  for (const hans& a : w.ans) {
    entry& e = w.out.ents[a.tag];
    if (a.st.kind == k_file) {
      e.sec = a.st.sec;
      e.ref = (e.ref & ~uint64_t(nsec_unknown)) | (a.st.nsec % 1000000000u);
    } else {
      ++w.lost;
    }
  }
  w.ans.clear();
}

// Takes one subdirectory, link or spelled-out name of the top directory,
// whose positions are in w.tmp (and, for a link that "**" reached, the
// positions it keeps on a cycle in w.alt). `yield` says whether the name is
// yielded as whatever it is: it matched the last component, or a last "**"
// went down to it. A name reached only by matching the component before a
// last "**" is yielded as a folder, which collects nothing.
void child(walk& w, std::string_view name, uint8_t kind, bool yield, bool deep) {
  node& nd = w.stk.back();
  const bool desc = w.tmp.front() < w.n;
  hstat st;
  if (kind == k_dir || (kind == k_lit && (!yield || name == "." || name == ".."))) {
    // Entering will tell whether it is a directory: no status call.
    st.kind = k_dir;
  } else if (yield || desc) {
    st = host_stat(name, w.abs);
  }
  if (st.kind == k_file) {
    if (yield) record(w, nd, name, st.sec, st.nsec);
  } else if (st.kind == k_dir && desc) {
    kid k{uint32_t(nd.names.size()), uint32_t(name.size()), uint32_t(nd.states.size()), 0, 0, 0, st.dev, st.ino,
          deep && kind == k_link};
    nd.names.append(name);
    for (uint32_t s : w.tmp)
      if (s < w.n) nd.states.push_back(s);
    k.stn = uint32_t(nd.states.size() - k.st);
    if (k.check) {
      k.alt = uint32_t(nd.states.size());
      for (uint32_t s : w.alt)
        if (s < w.n) nd.states.push_back(s);
      k.altn = uint32_t(nd.states.size() - k.alt);
    }
    nd.kids.push_back(k);
  }
}

// The union of closed position sets, sorted and without repeats.
void unite(const std::vector<const std::vector<uint32_t>*>& sets, std::vector<uint32_t>& out) {
  out.clear();
  for (const auto* h : sets) out.insert(out.end(), h->begin(), h->end());
  if (sets.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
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
    // A last "**" yields every entry below the folder before it.
    const bool deepyield = std::find(deep.begin(), deep.end(), w.n - 1) != deep.end();
    closure(w, deep);
    const std::vector<std::vector<uint32_t>> next = after(wilds);
    std::vector<const std::vector<uint32_t>*> hits;
    for (const hent& e : w.hl.ents) {
      std::string_view name(w.hl.names.data() + e.off, e.len);
      hits.clear();
      bool yield = false;
      for (size_t i = 0; i < wilds.size(); ++i)
        if (match(w.comps[wilds[i]], name)) {
          hits.push_back(&next[i]);
          yield = yield || wilds[i] + 1 == w.n;
        }
      // A name that the pattern also spells out is the same path: one child.
      for (size_t i = 0; i < lits.size(); ++i)
        if (!done[i] && w.comps[lits[i]].text == name) {
          done[i] = true;
          hits.push_back(&litnext[i]);
          yield = yield || lits[i] + 1 == w.n;
        }
      const bool bydeep = name[0] != '.' && !deep.empty();
      if (hits.empty() && !bydeep) continue;
      if (e.kind == k_other) continue;
      if (bydeep) yield = yield || deepyield;
      if (e.kind == k_file) {
        // The common case: a plain file costs nothing unless it is yielded,
        // and then one status call where the listing has no time.
        if (yield && e.timed) {
          record(w, nd, name, e.sec, e.nsec);
        } else if (yield && !w.dots) {
          // Asked now, answered while the walk goes on.
          record(w, nd, name, 0, nsec_unknown);
        } else if (yield) {
          // One path may be spelled twice: only a file counts as taken.
          const hstat st = host_stat(name, w.abs);
          if (st.kind == k_file) record(w, nd, name, st.sec, st.nsec);
        }
        continue;
      }
      if (bydeep && e.kind == k_link) unite(hits, w.alt);
      if (bydeep) hits.push_back(&deep);
      unite(hits, w.tmp);
      child(w, name, e.kind, yield, bydeep);
    }
  }
  for (size_t i = 0; i < lits.size(); ++i) {
    if (done[i]) continue;
    w.tmp = litnext[i];
    child(w, w.comps[lits[i]].text, k_lit, lits[i] + 1 == w.n, false);
  }
  host_answers(w.ans, false);
  take(w);
}

// Whether the directory (dev, ino) is one of the folders that the lexical
// path of the top directory names, from the root down: a folder that the
// walk left through ".." is not on it. Identities are asked for only here,
// that is only for directories reached through links, and kept.
bool onpath(walk& w, uint64_t dev, uint64_t ino) {
  auto same = [&](node& nd, size_t level, std::string_view path) {
    if (nd.id == 0) nd.id = host_id(level, path, nd.dev, nd.ino) ? 1 : 2;
    return nd.id == 1 && nd.dev == dev && nd.ino == ino;
  };
  std::string s = w.abs;
  size_t skip = 0;  // folders taken back by ".." further up the stack
  for (size_t i = w.stk.size(); i-- > 0;) {
    node& nd = w.stk[i];
    if (nd.up) {
      // ".." from the root stays at the root.
      if (i > 0 && w.stk[i - 1].len > w.rootlen) ++skip;
    } else if (i == 0 || !nd.trunc) {
      if (skip > 0)
        --skip;
      else if (same(nd, i, s))
        return true;
    }
    if (i > 0) {
      if (nd.trunc)
        s += nd.saved;
      else
        s.resize(w.stk[i - 1].len);
    }
  }
  for (size_t k = w.above.size(); k-- > 0;) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (same(w.above[k], SIZE_MAX, std::string_view(w.top).substr(0, w.above[k].len))) return true;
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
  // The folders above the start: the root, and each folder of its path.
  w.top = w.abs;
  for (size_t i = w.rootlen; i < w.top.size(); ++i)
    if (w.top[i] == host_sep || i == w.rootlen) {
      w.above.emplace_back();
      w.above.back().len = std::max(i, w.rootlen);
    }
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
    uint32_t st = k.st, stn = k.stn;
    if (k.check && onpath(w, k.dev, k.ino)) {
      // A link back to a folder on the path: "**" does not go down again.
      st = k.alt;
      stn = k.altn;
      if (stn == 0) continue;
    }
    node c;
    c.trunc = name == "." || name == "..";
    c.up = name == "..";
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
    bool in = host_push(name, w.abs);
    if (in && w.dots) {
      // One folder path with the same positions is walked once. Through a
      // link and "..", one lexical path can name two folders: the folder's
      // identity is part of the key.
      std::string key = w.abs;
      key += '\0';
      key.append(reinterpret_cast<const char*>(nd.states.data() + st), stn * sizeof(uint32_t));
      uint64_t id[2] = {0, 0};
      if (host_id(w.stk.size(), w.abs, id[0], id[1])) {
        key.append(reinterpret_cast<const char*>(id), sizeof id);
        c.dev = id[0];
        c.ino = id[1];
        c.id = 1;
      }
      if (!w.seen.insert(std::move(key)).second) {
        host_pop();
        in = false;
      }
    }
    if (!in) {
      w.abs.resize(std::min(plen, w.abs.size()));
      w.abs += c.saved;
      continue;
    }
    c.len = w.abs.size();
    c.set.assign(nd.states.begin() + st, nd.states.begin() + st + stn);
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
  host_answers(w.ans, true);
  take(w);
  if (w.lost > 0) {
    // Gone, or no regular file after all.
    auto& v = w.out.ents;
    v.erase(std::remove_if(v.begin(), v.end(), [](const entry& e) { return nsec_of(e) == nsec_unknown; }), v.end());
  }
  return std::move(w.out);
}
