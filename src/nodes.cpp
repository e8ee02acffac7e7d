// The folders the walk knows: those waiting to be opened or listed, and
// those they lie in, kept for their paths and identities. A folder is kept
// while folders inside it are; w.abs follows the folder being listed.
#include "walk.h"

namespace {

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

}  // namespace

uint32_t alloc(walk& w) {
  if (!w.free.empty()) {
    const uint32_t t = w.free.back();
    w.free.pop_back();
    return t;
  }
  w.nodes.emplace_back();
  return uint32_t(w.nodes.size() - 1);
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
