// Pattern expansion and file collection: the walk, and its record, made
// of the pattern (pattern.h), the tree of folders (tree.h) and the rounds
// (rounds.h), with what is collected and the answers awaited.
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
#include "match.h"
#include "paths.h"
#include "pattern.h"
#include "rounds.h"
#include "tree.h"

namespace {

// The kind of a name that the pattern spells out: unknown until asked.
constexpr uint8_t k_lit = 0xFF;

struct walk {
  pattern pat;
  tree tr;
  rounds rd;
  bool dots = false;  // lexically different paths may name one folder
  list out;
  hlist listing;
  int64_t dir = -1;  // the listed folder's index in list::dirs, once it has a file
  std::vector<uint32_t> hits;
  std::vector<answer> answers;  // to status questions, tagged by entry or by rounds_askid
  size_t lost = 0;              // entries whose answer was no regular file
};

// Records file `name` of the folder being listed, `t`. With nsec_unknown for
// a time, its status is asked for and filled in by take() when answered.
void record(walk& w, uint32_t t, std::string_view name, int64_t sec, uint32_t nsec) {
  const std::string& path = tree_path(w.tr);
  if (w.dots && !tree_fresh(w.tr, path, name, no_set)) return;
  if (w.dir < 0) {
    w.dir = add_dir(w.out, path);
    if (w.dir < 0) return;
  }
  const char* stored = add_file(w.out, uint32_t(w.dir), name, sec, nsec);
  if (stored && nsec == nsec_unknown)
    host_ask(t, std::string_view(stored, name.size()), path, w.out.ents.size() - 1);
}

// Fills in the times that have been answered.
void take(walk& w) {
  for (const answer& a : w.answers) {
    if (a.tag & rounds_idbit) {
      rounds_answer(w.rd, w.pat, a);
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
  w.answers.clear();
}

// Asks for folder `name` of folder `t` to be opened with positions `set`.
// `st` is its status where it was asked for (a link, or a name the pattern
// spells out), which gives its identity. ".." is the folder that `t`'s
// path names without its last component (a root's is the root), opened by
// that path. `ino`, when not 0, is the file number that the listing gave
// for a plain folder, which with its parent's device is its identity.
void enter(walk& w, uint32_t t, std::string_view name, uint32_t set, const hstat* st, uint64_t ino, uint32_t links) {
  const bool back = name == "..";
  const std::string& path = tree_path(w.tr);
  // One folder path with the same positions is listed once.
  if (w.dots && !tree_fresh(w.tr, std::string_view(path).substr(0, back ? tree_uplen(w.tr) : path.size()),
                            back ? "" : name, set))
    return;
  std::string_view host;
  const uint32_t c = tree_enter(w.tr, t, name, set, links, host);
  if (!back && st) {
    tree_known(w.tr, c, st->dev, st->ino);
  } else if (!back && ino != 0 && pattern_bound(w.pat, set)) {
    // The listing's file number, with the device of the folder listed,
    // asked for once for all its subfolders, where "**" needs it.
    uint64_t dev, pino;
    if (tree_id(w.tr, t, true, dev, pino) == id_known) tree_known(w.tr, c, dev, ino);
  }
  host_enter(c, t, host, st && !back ? st->dev : 0);
}

// Takes one subfolder, link or spelled-out name of folder `t`, with its
// positions `set` (and `alt`, for a link that "**" reached: the positions it
// keeps where its folder is on the path). `yield` says whether the name is
// yielded as whatever it is: it matched the last component, or a last "**"
// went down to it. A name reached only by matching the component before a
// last "**" is yielded as a folder, which collects nothing. `ino` is the
// file number the listing gave, or 0.
void descend(walk& w, uint32_t t, std::string_view name, uint8_t kind, bool yield, bool deep, uint32_t set,
             uint32_t alt, uint64_t ino) {
  const bool desc = set != no_set;
  const std::string& path = tree_path(w.tr);
  hstat st;
  bool asked = false;
  if (kind == k_dir || (kind == k_lit && (!yield || name == "." || name == ".."))) {
    // Opening will tell whether it is a folder: no status call.
    st.kind = k_dir;
  } else if (yield || desc) {
    st = host_stat(t, name, path);
    asked = true;
  }
  if (st.kind == k_file) {
    if (yield) record(w, t, name, st.sec, st.nsec);
    return;
  }
  if (st.kind != k_dir || !desc) return;
  // Whether the name is a link, asked of the host only where the listing
  // could not tell and the answer matters.
  int link = kind == k_link ? 1 : kind == k_dir ? 0 : -1;
  auto islink = [&] {
    if (link < 0) link = host_kind(t, name, path) == k_link;
    return link == 1;
  };
  if (deep && link != 0 && tree_onpath(w.tr, t, st.dev, st.ino) && islink()) {
    // A link to a folder on its own path: "**" does not go down into it.
    set = alt;
    if (set == no_set) return;
  }
  // A link to a folder, entered at positions with a "**" at or after them,
  // waits with those for a later round, wherever the pattern crosses it: a
  // "**" met below it then starts from a path that crossed one link more.
  // Only a listing that could not tell, or a name the pattern spells out,
  // costs a call to find out.
  if (pattern_ahead(w.pat, set) && name != "." && name != ".." && islink()) {
    if (!asked) {
      st = host_stat(t, name, path);
      asked = true;
      if (st.kind != k_dir) return;
    }
    uint32_t deferred;
    pattern_split(w.pat, set, deferred, set);
    tree_hold(w.tr, t);
    rounds_putaside(w.rd, tree_links(w.tr, t) + 1, path, t, name, deferred, st);
    if (set == no_set) return;
  }
  enter(w, t, name, set, asked ? &st : nullptr, ino, tree_links(w.tr, t));
}

// Lists folder `t`, the current one: records its files and asks for its
// subfolders.
void visit(walk& w, uint32_t t) {
  w.dir = -1;
  const std::string& path = tree_path(w.tr);
  uint32_t set = tree_set(w.tr, t);
  // Listed with a position that "**" reaches: known by its identity, and
  // listed with it once. Once an earlier round has listed anything, the
  // identity is needed before listing: an fstat of the folder opened for
  // it, unless the parent's listing told it.
  const bool bound = pattern_bound(w.pat, set);
  uint64_t dev, ino;
  if (bound && rounds_begun(w.rd) && tree_id(w.tr, t, true, dev, ino) == id_known) {
    set = rounds_unclaimed(w.rd, w.pat, set, dev, ino, true);
    tree_reset(w.tr, t, set);
    if (set == no_set) return;
  }
  const moves& s = pattern_moves(w.pat, set);
  std::vector<bool> done(s.lits.size());
  const bool lists = !s.wilds.empty() || s.deep != no_set;
  const bool listed = lists && host_list(t, path, w.listing);
  if (w.dots && lists && !listed && !host_id(t, path, dev, ino)) {
    // A host may hand over a folder it has not opened (Windows opens it by
    // listing it): one that could not be listed goes back up through ".."
    // only if it is a folder. "**" stands for the folder before it, not for
    // a file or nothing.
    for (size_t i = 0; i < s.lits.size(); ++i)
      if (s.lits[i].c->text == "..") done[i] = true;
  }
  if (listed) {
    for (const hent& e : w.listing.ents) {
      std::string_view name(w.listing.names.data() + e.off, e.len);
      w.hits.clear();
      bool yield = false;
      for (const step& x : s.wilds)
        if (match(*x.c, name)) {
          w.hits.push_back(x.next);
          yield = yield || x.last;
        }
      // A name that the pattern also spells out (in any letter case, where
      // names ignore it) is the same path: one child, spelled as typed,
      // as the first component that spells it out has it.
      bool typed = false;
      for (size_t i = 0; i < s.lits.size(); ++i)
        if (!done[i] && samename(s.lits[i].c->text, name)) {
          done[i] = true;
          w.hits.push_back(s.lits[i].next);
          yield = yield || s.lits[i].last;
          if (!typed) name = s.lits[i].c->text;
          typed = true;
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
          const hstat st = host_stat(t, name, path);
          if (st.kind == k_file) record(w, t, name, st.sec, st.nsec);
        }
        continue;
      }
      uint32_t alt = no_set;
      if (bydeep && (e.kind == k_link || e.kind == k_unknown) && !w.hits.empty()) alt = pattern_union(w.pat, w.hits);
      if (bydeep) w.hits.push_back(s.deep);
      descend(w, t, name, e.kind, yield, bydeep, pattern_union(w.pat, w.hits), alt, e.ino);
    }
  }
  if (bound && !rounds_begun(w.rd)) {
    // Nothing to leave out yet: the identity is only recorded, as known
    // (from a status query, or asked for by a subfolder whose listing gave
    // its file number), or answered later, through the ring where there is
    // one.
    const uint8_t id = tree_id(w.tr, t, false, dev, ino);
    if (id == id_known)
      rounds_unclaimed(w.rd, w.pat, set, dev, ino, true);
    else if (id == id_unknown)
      host_askid(t, path, rounds_askid(w.rd, set));
  }
  // Names the pattern spells out in more than one letter case, where names
  // ignore it, are one path: spelled as the first of them has it.
  for (size_t i = 0; i < s.lits.size(); ++i) {
    if (done[i]) continue;
    w.hits.assign(1, s.lits[i].next);
    bool yield = s.lits[i].last;
    for (size_t j = i + 1; j < s.lits.size(); ++j)
      if (!done[j] && samename(s.lits[i].c->text, s.lits[j].c->text)) {
        done[j] = true;
        w.hits.push_back(s.lits[j].next);
        yield = yield || s.lits[j].last;
      }
    descend(w, t, s.lits[i].c->text, k_lit, yield, false, pattern_union(w.pat, w.hits), no_set, 0);
  }
  host_answers(w.answers, false);
  take(w);
}

}  // namespace

list collect(std::string_view path, bool rec) {
  walk w;
  if (path.empty() || path.back() == '/' || path.back() == '\\') return {};
  const size_t r = host_root(path);
  if (!pattern_parse(w.pat, path, r, rec)) return {};
  w.dots = pattern_dots(w.pat);
  const uint32_t start = tree_alloc(w.tr);
  std::string abs;
  if (!host_begin(path.substr(0, r), abs, start)) return {};
  const uint32_t first = pattern_first(w.pat);
  tree_root(w.tr, start, abs, first);
  if (w.dots) tree_fresh(w.tr, abs, "", first);
  uint32_t t;
  bool ok;
  for (;;) {
    while (host_next(t, ok)) {
      if (ok) {
        tree_moveto(w.tr, t);
        visit(w, t);
      }
      host_done(t);
      tree_release(w.tr, t);
    }
    // The round is over: every answer is in, and the next link put aside
    // is entered, unless every folder and position it leads to has been
    // listed.
    host_answers(w.answers, true);
    take(w);
    aside a;
    if (!rounds_next(w.rd, a)) break;
    const uint32_t set = rounds_unclaimed(w.rd, w.pat, a.set, a.st.dev, a.st.ino, false);
    if (set != no_set) {
      tree_moveto(w.tr, a.parent);
      enter(w, a.parent, a.name, set, &a.st, 0, a.links);
    }
    tree_release(w.tr, a.parent);
  }
  if (w.lost > 0) {
    // Gone, or no regular file after all.
    auto& v = w.out.ents;
    v.erase(std::remove_if(v.begin(), v.end(), [](const entry& e) { return nsec_of(e) == nsec_unknown; }), v.end());
  }
  return std::move(w.out);
}
