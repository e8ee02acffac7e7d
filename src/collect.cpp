// Pattern expansion and file collection.
//
// The walk is a loop over folders. Each folder it asks the host to open
// carries what it needs: its pattern positions, how it was reached, and its
// place in the chain of folders that its lexical path names. The host opens
// them in whatever order suits it (ahead of the walk, where requests can be
// kept in flight) and the walk lists whichever is ready: the report sorts,
// so the order does not matter. A folder is kept while folders inside it
// are, so what the walk holds is bounded by what is waiting.
//
// Each folder path is visited once with the set of pattern positions still
// alive there, so a pattern with many "**" components lists every folder
// once and yields every path once, however many ways the pattern matches
// it.
//
// Under "**", links join folders in every direction (/sys), so paths
// through them can grow exponentially with depth. Each folder is therefore
// listed at most once for each position that a "**" reaches, known by its
// identity, and the tree decides which path names it: the walk runs in
// rounds. The first takes everything reached without entering a link to a
// folder at such a position; each such link is put aside, and the later
// rounds take one link each with what lies below it, fewer links before
// more, and among equals in the order of the link's path, name by name. A
// round lists a folder only for the positions that no earlier round listed
// it with; within a round the walk is free to go in any order, and what it
// lists does not depend on that order.
#include "collect.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>
#include <utility>

#include "host.h"

namespace {

constexpr uint8_t k_lit = 0xFF;  // a name spelled out by the pattern: kind unknown
constexpr uint32_t no_set = UINT32_MAX;

// How a folder was reached.
enum : uint8_t {
  h_name,   // by a name: its path is its parent's and the name
  h_up,     // by "..": its parent's path without the last component
  h_above,  // not at all: a folder above the start, for the cycle check
};

// A set of pattern positions, sorted, closed (the position after each "**"
// is in with it) and without the position past the last component; and, once
// a folder with it is listed, what each kind of match leads to.
struct pset {
  std::vector<uint32_t> pos;
  bool bnd = false;  // a position that "**" reaches is among them
  bool ready = false;
  std::vector<uint32_t> lits, wilds;        // positions of literals and of wildcards
  std::vector<uint32_t> litnext, wildnext;  // the set a name matched by each leads to
  uint32_t deep = no_set;                   // the set that "**" leads a name to
  bool deepyield = false;                   // a last "**" is among them
};

// A folder the walk knows: one waiting to be opened or listed, or one that
// such a folder lies in, kept for its path and its identity.
struct dnode {
  uint32_t parent = no_tag;  // the folder it was entered from
  uint32_t cid = no_tag;     // the last folder of the chain its lexical path names
  uint32_t cup = no_tag;     // as a folder of a chain: the one before it
  uint32_t set = no_set;
  uint32_t refs = 0;  // itself until it is listed, and each folder kept inside it
  uint32_t depth = 0;
  size_t len = 0;  // length of its lexical path
  uint32_t links = 0;  // links to folders put aside on the way to it
  uint8_t how = h_name;
  uint8_t id = 0;  // 0 unknown, 1 known, 2 unavailable
  uint64_t dev = 0, ino = 0;
  // By a name: the name. By "..": its parent's path, of which its own is
  // the first `len` bytes.
  std::string name;
};

// A link to a folder put aside for a later round, with the positions that
// "**" reaches there; it keeps its folder `parent`.
struct later {
  uint32_t links;    // the round's: its folder's links and this one
  std::string key;   // its path, each separator a NUL: ordered name by name
  uint32_t parent;
  std::string name;
  uint32_t set;
  hstat st;  // the folder it leads to
};

// A folder's identity and a position: listed there in a round.
struct claim {
  uint64_t dev, ino;
  uint32_t pos;
  bool operator==(const claim&) const = default;
};
struct claimhash {
  size_t operator()(const claim& c) const {
    uint64_t h = c.ino * 0x9E3779B97F4A7C15ull ^ (c.dev + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= c.pos * 0x165667B19E3779F9ull;
    return size_t(h ^ (h >> 29));
  }
};

struct walk {
  std::vector<comp> comps;
  uint32_t n;
  // Positions that a "**" reaches: "**" itself, and the one after it,
  // which it reaches by matching no level.
  std::vector<bool> bound;
  std::deque<pset> sets;  // references stay valid as sets are added
  std::map<std::vector<uint32_t>, uint32_t> index;
  std::deque<dnode> nodes;  // by tag; a name stays in place while its node lives
  std::vector<uint32_t> free;
  std::string abs;        // the lexical path of folder `cur`
  uint32_t cur = no_tag;
  size_t rootlen;
  std::vector<uint32_t> trail, hits, tmp;
  int64_t dir = -1;  // the listed folder's index in list::dirs, once it has a file
  list out;
  hlist hl;
  // With ".." in the pattern, lexically different paths can be one absolute
  // path: folders entered (path and positions) and files recorded are
  // remembered, so each is taken once.
  bool dots = false;
  std::unordered_set<std::string> seen;
  std::vector<hans> ans;  // answers to status questions, tagged by entry
  size_t lost = 0;        // entries whose answer was no regular file
  // The rounds: links put aside (a heap, least first), what earlier rounds
  // listed, and what this one lists.
  std::vector<later> held;
  std::unordered_set<claim, claimhash> claimed;
  std::vector<claim> claims;
  std::vector<uint32_t> idq;  // the sets of folders whose identity was asked for
};

// Tags the answer to a folder's identity, beside the files' entries.
constexpr uint64_t idbit = 1ull << 63;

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

uint32_t alloc(walk& w) {
  if (!w.free.empty()) {
    const uint32_t t = w.free.back();
    w.free.pop_back();
    return t;
  }
  w.nodes.emplace_back();
  return uint32_t(w.nodes.size() - 1);
}

// Moves w.abs from folder `x`'s path to its parent's.
void up(walk& w, uint32_t x) {
  const dnode& d = w.nodes[x];
  if (d.how == h_name)
    w.abs.resize(w.nodes[d.parent].len);
  else if (d.how == h_up)
    w.abs = d.name;
}

// Moves w.abs from folder `x`'s parent's path to its own.
void down(walk& w, uint32_t x) {
  const dnode& d = w.nodes[x];
  if (d.how == h_name) {
    if (w.abs.back() != host_sep) w.abs += host_sep;
    w.abs += d.name;
  } else if (d.how == h_up) {
    w.abs.resize(d.len);
  }
}

// Makes w.abs the path of folder `t`, by way of the nearest folder that both
// it and the current one lie in: the walk lists folders near each other, so
// the way is short.
void moveto(walk& w, uint32_t t) {
  w.trail.clear();
  uint32_t x = t, y = w.cur;
  while (w.nodes[x].depth > w.nodes[y].depth) {
    w.trail.push_back(x);
    x = w.nodes[x].parent;
  }
  while (w.nodes[y].depth > w.nodes[x].depth) {
    up(w, y);
    y = w.nodes[y].parent;
  }
  while (x != y) {
    w.trail.push_back(x);
    x = w.nodes[x].parent;
    up(w, y);
    y = w.nodes[y].parent;
  }
  for (size_t i = w.trail.size(); i-- > 0;) down(w, w.trail[i]);
  w.cur = t;
}

// Lets go of folder `t` (listed, or not to be), and of each folder it lies in
// that nothing holds any more.
void release(walk& w, uint32_t t) {
  while (t != no_tag && --w.nodes[t].refs == 0) {
    const uint32_t p = w.nodes[t].parent;
    if (w.cur == t && p != no_tag) {
      up(w, t);
      w.cur = p;
    }
    host_drop(t);
    w.nodes[t] = dnode{};
    w.free.push_back(t);
    t = p;
  }
}

// Whether folder (dev, ino) is one of the folders that the lexical path of
// folder `t` (the one being listed) names, from the root down: a folder the
// walk left through ".." is not on it. Identities are asked for only here,
// that is only for folders reached through links, and kept.
bool onpath(walk& w, uint32_t t, uint64_t dev, uint64_t ino) {
  for (uint32_t e = w.nodes[t].cid; e != no_tag; e = w.nodes[e].cup) {
    dnode& d = w.nodes[e];
    if (d.id == 0)
      d.id = host_id(d.how == h_above ? no_tag : e, std::string_view(w.abs).substr(0, d.len), d.dev, d.ino) ? 1 : 2;
    if (d.id == 1 && d.dev == dev && d.ino == ino) return true;
  }
  return false;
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

// Splits set `sid` into the positions that "**" reaches (`deep`) and the
// others (`rest`).
void split(walk& w, uint32_t sid, uint32_t& deep, uint32_t& rest) {
  std::vector<uint32_t> a, b;
  for (uint32_t p : w.sets[sid].pos) (w.bound[p] ? a : b).push_back(p);
  deep = intern(w, a);
  rest = intern(w, b);
}

bool before(const later& a, const later& b) { return a.links != b.links ? a.links < b.links : a.key < b.key; }

// Puts aside link `name` of folder `t`, which leads to a folder (`st`), for
// a later round with positions `set`.
void putaside(walk& w, uint32_t t, std::string_view name, uint32_t set, const hstat& st) {
  later l{w.nodes[t].links + 1, w.abs, t, std::string(name), set, st};
  if (l.key.back() != host_sep) l.key += host_sep;
  l.key += name;
  for (char& c : l.key)
    if (c == host_sep) c = 0;
  ++w.nodes[t].refs;
  w.held.push_back(std::move(l));
  std::push_heap(w.held.begin(), w.held.end(), [](const later& a, const later& b) { return before(b, a); });
}

// Whether path `dir`, followed by `name` when that is not empty, is met
// with positions `set` (no_set for a file) for the first time; with ".."
// in the pattern, one path can be spelled in several ways. Letter case is
// folded where names ignore it.
bool fresh(walk& w, std::string_view dir, std::string_view name, uint32_t set) {
  std::string key;
  keyof(dir, key);
  if (!name.empty()) {
    if (dir.back() != host_sep) keyof(std::string_view(&host_sep, 1), key);
    keyof(name, key);
  }
  keyof(std::string_view("", 1), key);
  key.append(reinterpret_cast<const char*>(&set), sizeof set);
  return w.seen.insert(std::move(key)).second;
}

// Records file `name` of the folder being listed, `t`. With nsec_unknown for
// a time, its status is asked for and filled in by take() when answered.
void record(walk& w, uint32_t t, std::string_view name, int64_t sec, uint32_t nsec) {
  if (w.dots && !fresh(w, w.abs, name, no_set)) return;
  if (w.dir < 0) {
    w.dir = add_dir(w.out, w.abs);
    if (w.dir < 0) return;
  }
  const char* stored = add_file(w.out, uint32_t(w.dir), name, sec, nsec);
  if (stored && nsec == nsec_unknown)
    host_ask(t, std::string_view(stored, name.size()), w.abs, w.out.ents.size() - 1);
}

// Fills in the times that have been answered.
void take(walk& w) {
  for (const hans& a : w.ans) {
    if (a.tag & idbit) {
      // A folder's identity: what it was listed with is recorded.
      if (a.st.kind == k_dir)
        for (uint32_t p : w.sets[w.idq[a.tag & ~idbit]].pos)
          if (w.bound[p]) w.claims.push_back({a.st.dev, a.st.ino, p});
      continue;
    }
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

// Asks for folder `name` of folder `t` to be opened with positions `set`.
// `st` is its status where it was asked for (a link, or a name the pattern
// spells out), which gives its identity. ".." is the folder that `t`'s
// path names without its last component (a root's is the root), opened by
// that path: the file system is never asked for "..", which would lead
// elsewhere where `t` was reached through a link.
// `ino`, when not 0, is the file number that the listing gave for a plain
// folder, which with its parent's device is its identity.
void enter(walk& w, uint32_t t, std::string_view name, uint32_t set, const hstat* st, uint64_t ino, uint32_t links) {
  const bool back = name == "..";
  size_t len = w.abs.size();
  if (back && len > w.rootlen) {
    const size_t cut = w.abs.rfind(host_sep);
    len = cut == std::string::npos || cut < w.rootlen ? w.rootlen : cut;
  }
  // One folder path with the same positions is listed once.
  if (w.dots && !fresh(w, std::string_view(w.abs).substr(0, len), back ? "" : name, set)) return;
  const uint32_t c = alloc(w);
  dnode& p = w.nodes[t];
  dnode& d = w.nodes[c];
  d.parent = t;
  d.set = set;
  d.depth = p.depth + 1;
  d.refs = 1;
  d.links = links;
  ++p.refs;
  std::string_view hn;
  if (back) {
    d.how = h_up;
    d.name = w.abs;
    d.len = len;
    d.cid = len == p.len ? p.cid : w.nodes[p.cid].cup;
    hn = std::string_view(d.name).substr(0, len);
  } else {
    d.how = h_name;
    d.name = name;
    d.cid = c;
    d.cup = p.cid;
    d.len = p.len + (w.abs.back() == host_sep ? 0 : 1) + name.size();
    hn = d.name;
    if (st) {
      d.id = 1;
      d.dev = st->dev;
      d.ino = st->ino;
    } else if (ino != 0 && p.id == 1) {
      d.id = 1;
      d.dev = p.dev;
      d.ino = ino;
    }
  }
  host_enter(c, t, hn, st ? st->dev : 0);
}

// Takes one subfolder, link or spelled-out name of folder `t`, with its
// positions `set` (and `alt`, for a link that "**" reached: the positions it
// keeps where its folder is on the path). `yield` says whether the name is
// yielded as whatever it is: it matched the last component, or a last "**"
// went down to it. A name reached only by matching the component before a
// last "**" is yielded as a folder, which collects nothing. `ino` is the
// file number the listing gave, or 0.
void child(walk& w, uint32_t t, std::string_view name, uint8_t kind, bool yield, bool deep, uint32_t set,
           uint32_t alt, uint64_t ino) {
  const bool desc = set != no_set;
  hstat st;
  bool asked = false;
  if (kind == k_dir || (kind == k_lit && (!yield || name == "." || name == ".."))) {
    // Opening will tell whether it is a folder: no status call.
    st.kind = k_dir;
  } else if (yield || desc) {
    st = host_stat(t, name, w.abs);
    asked = true;
  }
  if (st.kind == k_file) {
    if (yield) record(w, t, name, st.sec, st.nsec);
    return;
  }
  if (st.kind != k_dir || !desc) return;
  if (deep && (kind == k_link || kind == k_unknown) && onpath(w, t, st.dev, st.ino)) {
    // A link to a folder on its own path: "**" does not go down into it.
    set = alt;
    if (set == no_set) return;
  }
  // A link to a folder, entered at positions that "**" reaches, waits with
  // those for a later round. Only a listing that could not tell, or a name
  // the pattern spells out, costs a call to find out.
  if (w.sets[set].bnd && kind != k_dir && name != "." && name != ".." &&
      (kind == k_link || host_kind(t, name, w.abs) == k_link)) {
    if (!asked) {
      st = host_stat(t, name, w.abs);
      asked = true;
      if (st.kind != k_dir) return;
    }
    uint32_t deepset;
    split(w, set, deepset, set);
    putaside(w, t, name, deepset, st);
    if (set == no_set) return;
  }
  enter(w, t, name, set, asked ? &st : nullptr, ino, w.nodes[t].links);
}

// Lists folder `t` (w.abs is its path): records its files and asks for its
// subfolders.
void visit(walk& w, uint32_t t) {
  w.dir = -1;
  dnode& d = w.nodes[t];
  if (w.sets[d.set].bnd) {
    // Listed with a position that "**" reaches: known by its identity, and
    // listed with it once. A listing that gives file numbers has told it
    // already; else, with nothing to leave out yet (the first round), it is
    // only recorded and may be answered later, through the ring; after
    // that, it is needed now: an fstat of the folder opened for listing.
    if (d.id == 0 && w.claimed.empty()) {
      host_askid(t, w.abs, idbit | w.idq.size());
      w.idq.push_back(d.set);
    } else {
      if (d.id == 0) d.id = host_id(t, w.abs, d.dev, d.ino) ? 1 : 2;
      if (d.id == 1) {
        d.set = unclaimed(w, d.set, d.dev, d.ino, true);
        if (d.set == no_set) return;
      }
    }
  }
  const pset& s = info(w, d.set);
  std::vector<bool> done(s.lits.size());
  const bool lists = !s.wilds.empty() || s.deep != no_set;
  const bool listed = lists && host_list(t, w.abs, w.hl);
  uint64_t dev, ino;
  if (w.dots && lists && !listed && !host_id(t, w.abs, dev, ino)) {
    // A host may hand over a folder it has not opened (Windows opens it by
    // listing it): one that could not be listed goes back up through ".."
    // only if it is a folder. "**" stands for the folder before it, not for
    // a file or nothing.
    for (size_t i = 0; i < s.lits.size(); ++i)
      if (w.comps[s.lits[i]].text == "..") done[i] = true;
  }
  if (listed) {
    for (const hent& e : w.hl.ents) {
      std::string_view name(w.hl.names.data() + e.off, e.len);
      w.hits.clear();
      bool yield = false;
      for (size_t i = 0; i < s.wilds.size(); ++i)
        if (match(w.comps[s.wilds[i]], name)) {
          w.hits.push_back(s.wildnext[i]);
          yield = yield || s.wilds[i] + 1 == w.n;
        }
      // A name that the pattern also spells out (in any letter case, where
      // names ignore it) is the same path: one child, spelled as listed.
      for (size_t i = 0; i < s.lits.size(); ++i)
        if (!done[i] && samename(w.comps[s.lits[i]].text, name)) {
          done[i] = true;
          w.hits.push_back(s.litnext[i]);
          yield = yield || s.lits[i] + 1 == w.n;
        }
      const bool bydeep = name[0] != '.' && s.deep != no_set;
      if (w.hits.empty() && !bydeep) continue;
      if (e.kind == k_other) continue;
      if (bydeep) yield = yield || s.deepyield;
      if (e.kind == k_file) {
        // The common case: a plain file costs nothing unless it is yielded,
        // and then one status call where the listing has no time.
        if (yield && e.timed) {
          record(w, t, name, e.sec, e.nsec);
        } else if (yield && !w.dots) {
          // Asked now, answered while the walk goes on.
          record(w, t, name, 0, nsec_unknown);
        } else if (yield) {
          // One path may be spelled twice: only a file counts as taken.
          const hstat st = host_stat(t, name, w.abs);
          if (st.kind == k_file) record(w, t, name, st.sec, st.nsec);
        }
        continue;
      }
      uint32_t alt = no_set;
      if (bydeep && e.kind == k_link && !w.hits.empty()) alt = unite(w, w.hits);
      if (bydeep) w.hits.push_back(s.deep);
      child(w, t, name, e.kind, yield, bydeep, unite(w, w.hits), alt, e.ino);
    }
  }
  for (size_t i = 0; i < s.lits.size(); ++i)
    if (!done[i]) child(w, t, w.comps[s.lits[i]].text, k_lit, s.lits[i] + 1 == w.n, false, s.litnext[i], no_set, 0);
  host_answers(w.ans, false);
  take(w);
}

}  // namespace

list collect(std::string_view path, bool rec) {
  walk w;
  if (path.empty() || path.back() == '/' || path.back() == '\\') return {};
  const size_t r = host_root(path);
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
  if (lastdot && !w.comps.empty() && (w.comps.back().kind != c_lit || w.comps.back().text == "..")) return {};
  if (w.comps.empty() || w.comps.size() >= UINT32_MAX) return {};
  w.n = uint32_t(w.comps.size());
  w.bound.resize(w.n);
  for (uint32_t i = 0; i < w.n; ++i)
    w.bound[i] = w.comps[i].kind == c_deep || (i > 0 && w.comps[i - 1].kind == c_deep);
  const uint32_t start = alloc(w);
  if (!host_begin(path.substr(0, r), w.abs, start)) return {};
  w.rootlen = host_root(w.abs);
  // The folders above the start, for the cycle check: the root, and each
  // folder of the start's path.
  uint32_t above = no_tag;
  for (size_t i = w.rootlen; i < w.abs.size(); ++i)
    if (i == w.rootlen || w.abs[i] == host_sep) {
      const uint32_t a = alloc(w);
      dnode& d = w.nodes[a];
      d.how = h_above;
      d.len = std::max(i, w.rootlen);
      d.cid = a;
      d.cup = above;
      above = a;
    }
  dnode& s = w.nodes[start];
  s.cid = start;
  s.cup = above;
  s.len = w.abs.size();
  s.refs = 1;
  std::vector<uint32_t> first{0};
  closure(w, first);
  s.set = intern(w, first);
  if (w.dots) fresh(w, w.abs, "", s.set);
  w.cur = start;
  uint32_t t;
  bool ok;
  for (;;) {
    while (host_next(t, ok)) {
      if (ok) {
        moveto(w, t);
        visit(w, t);
      }
      host_done(t);
      release(w, t);
    }
    // The round is over: the next link put aside, unless every folder and
    // position it leads to has been listed.
    if (w.held.empty()) break;
    host_answers(w.ans, true);
    take(w);
    w.claimed.insert(w.claims.begin(), w.claims.end());
    w.claims.clear();
    std::pop_heap(w.held.begin(), w.held.end(), [](const later& a, const later& b) { return before(b, a); });
    later l = std::move(w.held.back());
    w.held.pop_back();
    const uint32_t set = unclaimed(w, l.set, l.st.dev, l.st.ino, false);
    if (set != no_set) {
      moveto(w, l.parent);
      enter(w, l.parent, l.name, set, &l.st, 0, l.links);
    }
    release(w, l.parent);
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
