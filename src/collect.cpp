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
// rounds. The first takes everything reached without crossing a link to a
// folder at a position with a "**" at or after it (under a "**", or at a
// literal or wildcard before one, so that two starts of one "**" that are
// one folder count the links on their whole paths); each such link is put
// aside, and the later rounds take one link each with what lies below it,
// fewer links before more, and among equals in the order of the link's
// path, name by name. A round lists a folder only for the positions that no
// earlier round listed it with; within a round the walk is free to go in
// any order, and what it lists does not depend on that order.
#include "collect.h"

#include <algorithm>
#include <utility>

#include "host.h"
#include "walk.h"

namespace {

// The order of the links put aside, as a heap keeps it: whether `a` is
// taken after `b` (more links, or as many and a later path, name by name).
bool after(const later& a, const later& b) { return a.links != b.links ? a.links > b.links : a.key > b.key; }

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
  std::push_heap(w.held.begin(), w.held.end(), after);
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
    } else if (ino != 0 && w.sets[set].bnd) {
      // The listing's file number, with the device of the folder listed
      // (w.abs), asked for once for all its subfolders, where "**" needs it.
      if (p.id == 0) p.id = host_id(t, w.abs, p.dev, p.ino) ? 1 : 2;
      if (p.id == 1) {
        d.id = 1;
        d.dev = p.dev;
        d.ino = ino;
      }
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
  // A link to a folder, entered at positions with a "**" at or after them,
  // waits with those for a later round, wherever the pattern crosses it: a
  // "**" met below it then starts from a path that crossed one link more.
  // Only a listing that could not tell, or a name the pattern spells out,
  // costs a call to find out.
  if (w.sets[set].ahead && kind != k_dir && name != "." && name != ".." &&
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
  // Listed with a position that "**" reaches: known by its identity, and
  // listed with it once. Once an earlier round has listed anything, the
  // identity is needed before listing: an fstat of the folder opened for
  // it, unless the parent's listing told it.
  const bool bnd = w.sets[d.set].bnd;
  if (bnd && !w.claimed.empty()) {
    if (d.id == 0) d.id = host_id(t, w.abs, d.dev, d.ino) ? 1 : 2;
    if (d.id == 1) {
      d.set = unclaimed(w, d.set, d.dev, d.ino, true);
      if (d.set == no_set) return;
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
  if (bnd && w.claimed.empty()) {
    // Nothing to leave out yet: the identity is only recorded, as known
    // (from a status query, or asked for by a subfolder whose listing gave
    // its file number), or answered later, through the ring where there is
    // one.
    if (d.id == 1) {
      unclaimed(w, d.set, d.dev, d.ino, true);
    } else if (d.id == 0) {
      host_askid(t, w.abs, idbit | w.idq.size());
      w.idq.push_back(d.set);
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
  if (!parse(w, path, r, rec)) return {};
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
    std::pop_heap(w.held.begin(), w.held.end(), after);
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
