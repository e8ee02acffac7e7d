// Pattern expansion and file collection: the walk, and its record, made
// of the pattern (pattern.h), the tree of folders (tree.h), the rounds
// (rounds.h) and the status questions (queries.h), with what is collected.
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

#include <unordered_map>
#include <utility>

#include "host.h"
#include "match.h"
#include "paths.h"
#include "pattern.h"
#include "queries.h"
#include "rounds.h"
#include "tree.h"

namespace {

struct walk {
  pattern pat;
  tree tr;
  rounds rd;
  queries qs;
  bool meet = false;  // lexically different paths may name one folder
  // What is collected. A file whose time is asked for is the question's
  // number (its index in out.ents), so entries are only added to until
  // the last answer is in; those whose answer is no file are dropped then.
  list out;
  hlist listing;
  // The folder whose files were recorded last, and its path's index in
  // list::dirs (tree_dir's, at hand).
  uint32_t dir_of = no_tag;
  int64_t dir = -1;
  std::vector<uint32_t> hits;
  // How the literals meet the current listing's names, and which of its
  // names have another alike but for letter case (where names ignore it).
  std::vector<uint8_t> spell;
  std::vector<bool> twins;
  std::vector<answer> answers;
  size_t hold_limit = 4096;  // names held for their answers before they are taken up mid-listing
  bool untimed = false;      // a file's answer said it is no regular file
};

// Records file `name` of folder `t`, the current one. With nsec_unknown
// for a time, its status is asked for and filled in by take() when
// answered. A list too full to hold it ends the walk's worth: said.
// `twin`: its folder lists another name alike but for letter case, which
// is no repeat of it.
void record(walk& w, uint32_t t, std::string_view name, int64_t sec, uint32_t nsec, bool twin = false) {
  const std::string& path = tree_path(w.tr);
  if (w.meet && !tree_meet_file(w.tr, path, name, twin)) return;
  if (w.dir_of != t) {
    w.dir_of = t;
    w.dir = tree_dir(w.tr, t);
  }
  if (w.dir < 0) {
    w.dir = add_dir(w.out, path);
    tree_set_dir(w.tr, t, w.dir);
  }
  const char* stored = w.dir < 0 ? nullptr : add_file(w.out, uint32_t(w.dir), name, sec, nsec);
  if (!stored) w.out.full = true;
  if (stored && nsec == nsec_unknown) {
    // Its folder is kept until the answer has been taken.
    tree_ref(w.tr, t);
    query_file(w.qs, t, std::string_view(stored, name.size()), path, q_file(w.out.ents.size() - 1));
  }
}

// Asks for folder `name` of folder `t` to be opened with positions `set`.
// `st` is its status where it was asked for (a link, or a name the pattern
// spells out): where it was then, which is no identity of the folder
// opened (a mount may be made in between); `c.kind` k_link, k_dir (no
// link) or k_unknown (either) for the name itself. ".." is the folder that
// `t`'s path names without its last component (a root's is the root),
// opened by that path.
void enter(walk& w, uint32_t t, const child& c, const hstat* st, uint32_t links) {
  const bool back = c.name == "..";
  const std::string& path = tree_path(w.tr);
  // One folder path with the same positions is listed once.
  if (w.meet && !tree_meet(w.tr, std::string_view(path).substr(0, back ? tree_uplen(w.tr) : path.size()),
                           back ? "" : c.name, c.set, c.twin))
    return;
  const uint32_t x = tree_enter(w.tr, t, c.name, c.set, links, c.twin);
  hdir d;
  d.kind = back ? uint8_t(k_dir) : c.kind;
  if (!back && st) {
    d.dev = st->dev;
    d.ino = st->ino;
  } else if (!back) {
    d.ino = c.ino;
  }
  host_enter(x, t, tree_host_name(w.tr, x), d);
}

// Whether `c`, a folder, is a link: the listing tells, or else the host,
// asked once (`link`: 1 or 0 once known, `gone` where its own status
// cannot be had, else -1).
constexpr int gone = 2;
bool is_link(uint32_t t, const child& c, const std::string& path, int& link) {
  if (link < 0) {
    const uint8_t k = c.kind == k_link || c.kind == k_dir ? c.kind : host_kind(t, c.name, path);
    link = k == k_link ? 1 : k == k_none ? gone : 0;
  }
  return link == 1;
}

// Takes name `c` of folder `t`, the current one, whose status is `st`
// (`asked`: from the host; else only that it is a folder, which opening
// will tell). A name that is no regular file is yielded as a folder, which
// collects nothing.
void go_on(walk& w, uint32_t t, child c, hstat st, bool asked) {
  const std::string& path = tree_path(w.tr);
  if (st.kind == k_file && c.yield) record(w, t, c.name, st.sec, st.nsec);
  if (st.kind != k_dir || c.set == no_set) return;
  int link = c.kind == k_link ? 1 : c.kind == k_dir || c.name == "." || c.name == ".." ? 0 : -1;
  if (c.stars && link != 0 && tree_onpath(w.tr, t, st.dev, st.ino) && is_link(t, c, path, link)) {
    // A link to a folder on its own path: "**" does not go down into it.
    c.set = c.alt;
    if (c.set == no_set) return;
  }
  // A name whose own status cannot be had is passed over.
  if (link == gone) return;
  // A link to a folder, entered at positions with a "**" at or after them,
  // waits with those for a later round, wherever the pattern crosses it: a
  // "**" met below it then starts from a path that crossed one link more.
  if (pattern_stars_ahead(w.pat, c.set) && link != 0 && is_link(t, c, path, link)) {
    if (!asked) {
      st = host_stat(t, c.name, path);
      asked = true;
      if (st.kind != k_dir) return;
    }
    aside a;
    pattern_split(w.pat, c.set, a.set, c.set);
    a.links = tree_links(w.tr, t) + 1;
    a.parent = t;
    a.name = c.name;
    a.st = st;
    tree_ref(w.tr, t);
    rounds_putaside(w.rd, path, std::move(a));
    if (c.set == no_set) return;
  }
  if (link == gone) return;
  c.kind = link == 1 ? k_link : link == 0 ? k_dir : k_unknown;
  enter(w, t, c, asked ? &st : nullptr, tree_links(w.tr, t));
}

// Asks the host for the status of listed name `c` of folder `t`, to be
// taken up when the answer comes, while the walk goes on: a name wanted
// only if it is a file is recorded as one at once (its time, and whether
// it is a file at all, come with the answer); any other is held, and its
// own kind asked where the listing gave none (a link's target then comes
// with a second question). False where the host asks it in the walk's
// thread: the caller asks at once.
bool ask_later(walk& w, uint32_t t, const child& c) {
  if (c.set == no_set && !w.meet) {
    record(w, t, c.name, 0, nsec_unknown);
    return true;
  }
  const size_t i = query_hold(w.qs, t, c);
  const std::string_view name = query_held(w.qs, i).c.name;
  const std::string& path = tree_path(w.tr);
  if (!(c.kind == k_unknown ? host_askkind(t, name, path, q_held(i), c.yield) : host_ask(t, name, path, q_held(i)))) {
    query_free(w.qs, i);
    return false;
  }
  tree_ref(w.tr, t);
  return true;
}

// Takes subfolder, link or spelled-out name `c` of folder `t`, the current
// one.
void descend(walk& w, uint32_t t, const child& c) {
  hstat st;
  if (c.kind == k_dir || (c.spelled && (!c.yield || c.name == "." || c.name == ".."))) {
    // Opening will tell whether it is a folder: no status call.
    st.kind = k_dir;
    go_on(w, t, c, st, false);
  } else if ((c.yield || c.set != no_set) && (c.spelled || !ask_later(w, t, c))) {
    go_on(w, t, c, host_stat(t, c.name, tree_path(w.tr)), true);
  }
}

// Takes up the name held as `i`, whose status `st` has come: a link's
// target is asked for in turn.
void resume(walk& w, size_t i, const hstat& st) {
  pending& p = query_held(w.qs, i);
  const uint32_t t = p.folder;
  tree_moveto(w.tr, t);
  w.dir_of = no_tag;
  if (st.kind == k_link && p.c.kind == k_unknown) {
    p.c.kind = k_link;
    if (host_ask(t, p.c.name, tree_path(w.tr), q_held(i))) {
      tree_ref(w.tr, t);
      return;
    }
    go_on(w, t, p.c, host_stat(t, p.c.name, tree_path(w.tr)), true);
  } else {
    // Its own kind, where it was asked: no link, so none to ask about.
    if (p.c.kind == k_unknown) p.c.kind = st.kind;
    go_on(w, t, p.c, st, true);
  }
  query_free(w.qs, i);
}

// Folder `t`'s identity `st` has come, asked for the rounds with positions
// `set` (no_set: for the host alone): kept, and recorded as listed.
void keep_identity(walk& w, uint32_t t, uint32_t set, const hstat& st) {
  if (st.kind != k_dir) return;
  tree_known(w.tr, t, st.dev, st.ino);
  if (set != no_set) rounds_claim(w.rd, set, st.dev, st.ino);
}

// Applies the answers that have come (with `all`, every one, and every one
// that the names taken up ask for in turn): the times of files, the
// identities of folders, and the names held, taken up. Each lets go of the
// folder it was asked about. Whether a name was taken up, which may have
// asked for folders.
bool apply_answers(walk& w, bool all) {
  bool resumed = false;
  for (bool more = true; more;) {
    query_answers(w.qs, w.answers, all);
    more = all && !w.answers.empty();
    for (size_t k = 0; k < w.answers.size(); ++k) {
      const answer a = w.answers[k];
      if (q_is_held(a.q)) {
        resume(w, q_index(a.q), a.st);
        resumed = true;
      } else if (q_is_folder(a.q)) {
        keep_identity(w, a.tag, uint32_t(q_index(a.q)), a.st);
      } else if (a.st.kind == k_file) {
        set_time(w.out.ents[q_index(a.q)], a.st.sec, a.st.nsec);
      } else {
        w.untimed = true;
      }
      tree_release(w.tr, a.tag);
    }
    w.answers.clear();
  }
  return resumed;
}

// Claims for this round the positions `set` of folder `t` that no earlier
// round listed it with, and gives them. Once an earlier round has listed
// anything, its identity is needed before its names are taken: its own
// listing told it, or a status query, or else it is asked now.
uint32_t claim(walk& w, uint32_t t, uint32_t set) {
  uint64_t dev, ino;
  if (!pattern_any_reached(w.pat, set) || !rounds_begun(w.rd) || tree_id(w.tr, t, true, dev, ino) != id_known)
    return set;
  set = rounds_unclaimed(w.rd, w.pat, set, dev, ino);
  if (set != no_set) rounds_claim(w.rd, set, dev, ino);
  tree_set_positions(w.tr, t, set);
  return set;
}

// The positions that name `c`, no file, leads to, from what pattern_reach()
// found:
// a link that "**" reached also keeps what the other components reached,
// where "**" may not go down it.
void lead(walk& w, const moves& m, child& c) {
  if (c.stars) {
    if ((c.kind == k_link || c.kind == k_unknown) && !w.hits.empty()) c.alt = pattern_union(w.pat, w.hits);
    w.hits.push_back(m.stars);
  }
  c.set = pattern_union(w.pat, w.hits);
}

// Takes file `name` of folder `t`, yielded, whose listing gave `e`: one
// status question where the listing has no time.
void take_file(walk& w, uint32_t t, std::string_view name, const hent& e, bool twin) {
  if (e.timed) {
    record(w, t, name, e.sec, e.nsec, twin);
  } else if (!w.meet) {
    // Asked now, answered while the walk goes on.
    record(w, t, name, 0, nsec_unknown);
  } else {
    // One path may be spelled twice: only a file counts as taken.
    const hstat st = host_stat(t, name, tree_path(w.tr));
    if (st.kind == k_file) record(w, t, name, st.sec, st.nsec, twin);
  }
}

// Where names ignore letter case, a folder may still list two names alike
// but for it (a folder that tells case apart): its literals meet only the
// name as typed (pattern_spell), and, where paths may meet, such names are
// no repeats of each other.
void spell_listing(walk& w, const moves& m) {
  const hlist& l = w.listing;
  auto name_at = [&](size_t i) { return std::string_view(l.names.data() + l.ents[i].off, l.ents[i].len); };
  if (!m.lits.empty()) pattern_spell(m, l.ents.size(), name_at, w.spell);
  w.twins.clear();
  if (!w.meet) return;
  std::unordered_map<std::string, size_t> first;
  w.twins.assign(l.ents.size(), false);
  std::string key;
  for (size_t i = 0; i < l.ents.size(); ++i) {
    key.clear();
    keyof(name_at(i), key);
    const auto [it, fresh] = first.emplace(key, i);
    if (!fresh) w.twins[i] = w.twins[it->second] = true;
  }
}

// Takes each name of folder `t`'s listing (`listed`: it could be listed)
// that positions `m` reach; `met` tells which literals the listing showed.
// A plain file costs nothing unless it is yielded.
void take_listing(walk& w, uint32_t t, const moves& m, std::vector<bool>& met, bool listed) {
  const std::string& path = tree_path(w.tr);
  uint64_t dev, ino;
  if (!listed) {
    // A host may hand over a folder it has not opened (Windows opens it by
    // listing it): one that could not be listed goes back up through ".."
    // only if it is a folder. "**" stands for the folder before it, not for
    // a file or nothing.
    if (w.meet && !host_id(t, path, dev, ino))
      for (size_t i = 0; i < m.lits.size(); ++i) met[i] = met[i] || m.lits[i].c->text == "..";
    return;
  }
  const bool cased = host_nocase && (!m.lits.empty() || w.meet);
  if (cased) spell_listing(w, m);
  for (size_t i = 0; i < w.listing.ents.size(); ++i) {
    const hent& e = w.listing.ents[i];
    std::string_view name(w.listing.names.data() + e.off, e.len);
    const reached r = pattern_reach(m, met, name, w.hits, cased && !m.lits.empty() ? &w.spell : nullptr);
    if (!r.any || e.kind == k_other) continue;
    if (e.kind == k_file) {
      if (r.yield) take_file(w, t, name, e, cased && w.meet && w.twins[i]);
      continue;
    }
    child c{name, e.kind};
    c.twin = cased && w.meet && w.twins[i];
    c.stars = r.stars;
    c.yield = r.yield;
    c.ino = e.ino;
    lead(w, m, c);
    descend(w, t, c);
    // Names held for their answers are taken up as the answers come, a
    // batch at a time, so that few wait however large the folder.
    if (query_holding(w.qs) >= w.hold_limit) {
      apply_answers(w, false);
      tree_moveto(w.tr, t);
      w.hold_limit = query_holding(w.qs) + 1024;
    }
  }
}

// Takes the names that positions `m` spell out and the listing did not
// show (`met`), or that were not listed. Those in more than one letter
// case, where names ignore it, are one path, spelled as the first of them.
void take_spelled(walk& w, uint32_t t, const moves& m, std::vector<bool>& met) {
  for (size_t i = 0; i < m.lits.size(); ++i) {
    if (met[i]) continue;
    child c{m.lits[i].c->text, k_unknown};
    c.spelled = true;
    c.yield = m.lits[i].last;
    w.hits.assign(1, m.lits[i].next);
    for (size_t j = i + 1; j < m.lits.size(); ++j)
      if (!met[j] && samename(c.name, m.lits[j].c->text)) {
        met[j] = true;
        w.hits.push_back(m.lits[j].next);
        c.yield = c.yield || m.lits[j].last;
      }
    c.set = pattern_union(w.pat, w.hits);
    descend(w, t, c);
  }
}

// Asks folder `t`'s identity (what a status query of it says) of the host,
// with the questions about its names: before any round has listed
// anything, a folder listed with positions `set` that "**" reaches only
// records its identity as listed, which may come later; any other tells
// the host where the folder lies. Where the host asks nothing later, it is
// asked now where the rounds need it.
void note_identity(walk& w, uint32_t t, uint32_t set) {
  const bool needed = pattern_any_reached(w.pat, set) && !rounds_begun(w.rd);
  uint64_t dev, ino;
  const uint8_t id = tree_id(w.tr, t, false, dev, ino);
  if (id == id_unknown && host_askid(t, tree_path(w.tr), q_folder(needed ? set : no_set))) {
    tree_ref(w.tr, t);
    return;
  }
  if (needed && tree_id(w.tr, t, true, dev, ino) == id_known) rounds_claim(w.rd, set, dev, ino);
}

// Whether the positions of set `s` take names from a listing.
bool lists(walk& w, uint32_t s) {
  const moves& m = pattern_moves(w.pat, s);
  return !m.wilds.empty() || m.stars != no_set;
}

// Visits folder `t`, the current one: records its files and asks for its
// subfolders. It is listed first, where its positions take names from a
// listing: the listing may tell its identity.
void visit(walk& w, uint32_t t) {
  // A tag of a folder let go may name another folder now.
  w.dir_of = no_tag;
  uint32_t set = tree_positions(w.tr, t);
  const bool listed = lists(w, set) && host_list(t, tree_path(w.tr), w.listing);
  uint64_t dev, ino;
  if (listed && w.listing.self.kind == k_dir && tree_id(w.tr, t, false, dev, ino) == id_unknown)
    tree_known(w.tr, t, w.listing.self.dev, w.listing.self.ino);
  set = claim(w, t, set);
  if (set == no_set) return;
  // Asked before its names are taken, so that the descriptor asked is the
  // one listed.
  note_identity(w, t, set);
  const moves& m = pattern_moves(w.pat, set);
  std::vector<bool> met(m.lits.size());
  if (!m.wilds.empty() || m.stars != no_set) take_listing(w, t, m, met, listed);
  take_spelled(w, t, m, met);
  apply_answers(w, false);
}

// Enters the link that `a` put aside, with the positions that no earlier
// round listed its folder with.
void enter_aside(walk& w, const aside& a) {
  child c{a.name, k_link};
  c.set = rounds_unclaimed(w.rd, w.pat, a.set, a.st.dev, a.st.ino);
  if (c.set == no_set) return;
  tree_moveto(w.tr, a.parent);
  enter(w, a.parent, c, &a.st, a.links);
}

}  // namespace

list collect(std::string_view path, bool rec) {
  walk w;
  if (path.empty() || slash(path.back())) return {};
  const size_t r = host_root(path);
  if (!pattern_parse(w.pat, path, r, rec)) return {};
  w.meet = pattern_paths_meet(w.pat);
  const uint32_t start = tree_alloc(w.tr);
  std::string abs;
  if (!host_begin(path.substr(0, r), abs, start)) return {};
  const uint32_t first = pattern_first(w.pat);
  tree_root(w.tr, start, abs, first);
  if (w.meet) tree_meet(w.tr, abs, "", first);
  uint32_t t;
  bool ok;
  for (aside a;;) {
    do {
      // With no folder left to list, names that wait for their kind are
      // taken up as their answers come, one batch at a time: those that
      // are folders are then listed while the others are still asked.
      for (bool more = true; more;) {
        while (host_next(t, ok)) {
          if (ok) {
            tree_moveto(w.tr, t);
            visit(w, t);
          }
          // Listed: kept while anything inside it is, or an answer about it
          // is awaited.
          tree_release(w.tr, t);
        }
        more = query_holding(w.qs) > 0;
        if (more) {
          host_await();
          apply_answers(w, false);
        }
      }
      // Every answer is in; the names taken up may have asked for more
      // folders.
    } while (apply_answers(w, true));
    // The round is over: the next link put aside is entered, unless every
    // folder and position it leads to has been listed.
    if (!rounds_next(w.rd, w.pat, a)) break;
    enter_aside(w, a);
    tree_release(w.tr, a.parent);
  }
  host_end();
  if (w.untimed) drop_untimed(w.out);
  return std::move(w.out);
}
