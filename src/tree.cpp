// The folders a walk knows (see tree.h). A folder is kept while anything
// inside it is: a folder waiting to be opened or listed, or a link put
// aside. The path of the folder being listed is kept whole and moved from
// folder to folder along the tree, so a folder's path costs its name.
// Identities are asked of the host here, once per folder, and the host is
// told here when a folder is dropped.
#include "tree.h"

#include <algorithm>

#include "match.h"
#include "paths.h"

namespace {

// Moves t.path from folder `x`'s path to its parent's.
void up(tree& t, uint32_t x) {
  const node& d = node_of(t, x);
  if (d.how == by_name)
    t.path.resize(node_of(t, d.parent).len);
  else if (d.how == by_up)
    t.path = d.name;
}

// Moves t.path from folder `x`'s parent's path to its own.
void down(tree& t, uint32_t x) {
  const node& d = node_of(t, x);
  if (d.how == by_name) {
    add_sep(t.path);
    t.path += d.name;
  } else if (d.how == by_up) {
    t.path.resize(d.len);
  }
}

}  // namespace

uint32_t tree_alloc(tree& t) {
  if (!t.free.empty()) {
    const uint32_t x = t.free.back();
    t.free.pop_back();
    return x;
  }
  if ((t.nodes.n & 255) == 0) t.nodes.blocks.emplace_back(new node[256]);
  return uint32_t(t.nodes.n++);
}

void tree_root(tree& t, uint32_t start, std::string_view abs, uint32_t set) {
  t.path = abs;
  t.rootlen = host_root(abs);
  // The folders above the start, for the cycle check: the root, and each
  // folder of the start's path.
  uint32_t above = no_tag;
  for (size_t i = t.rootlen; i < abs.size(); ++i)
    if (i == t.rootlen || abs[i] == host_sep) {
      const uint32_t a = tree_alloc(t);
      node& d = node_of(t, a);
      d.how = by_above;
      d.len = std::max(i, t.rootlen);
      d.chain = a;
      d.chain_up = above;
      above = a;
    }
  node& s = node_of(t, start);
  s.chain = start;
  s.chain_up = above;
  s.len = abs.size();
  s.refs = 1;
  s.set = set;
  t.cur = start;
}

size_t tree_uplen(const tree& t) {
  if (t.path.size() <= t.rootlen) return t.path.size();
  const size_t cut = t.path.rfind(host_sep);
  return cut == std::string::npos || cut < t.rootlen ? t.rootlen : cut;
}

uint32_t tree_enter(tree& t, uint32_t parent, std::string_view name, uint32_t set, uint32_t links, bool twin) {
  const uint32_t c = tree_alloc(t);
  node& p = node_of(t, parent);
  node& d = node_of(t, c);
  d.parent = parent;
  d.set = set;
  d.depth = p.depth + 1;
  d.refs = 1;
  d.links = links;
  ++p.refs;
  if (name == "..") {
    // Named by the path: the file system is never asked for "..", which
    // would lead elsewhere where the parent was reached through a link.
    d.how = by_up;
    d.name = t.path;
    d.len = tree_uplen(t);
    d.chain = d.len == p.len ? p.chain : node_of(t, p.chain).chain_up;
  } else {
    d.how = by_name;
    d.name = name;
    d.twin = twin;
    d.chain = c;
    d.chain_up = p.chain;
    d.len = p.len + (ends_sep(t.path) ? 0 : 1) + name.size();
  }
  return c;
}

// By way of the nearest folder that both `x` and the current one lie in:
// the walk lists folders near each other, so the way is short.
void tree_moveto(tree& t, uint32_t x) {
  t.trail.clear();
  uint32_t a = x, b = t.cur;
  while (node_of(t, a).depth > node_of(t, b).depth) {
    t.trail.push_back(a);
    a = node_of(t, a).parent;
  }
  while (node_of(t, b).depth > node_of(t, a).depth) {
    up(t, b);
    b = node_of(t, b).parent;
  }
  while (a != b) {
    t.trail.push_back(a);
    a = node_of(t, a).parent;
    up(t, b);
    b = node_of(t, b).parent;
  }
  for (size_t i = t.trail.size(); i-- > 0;) down(t, t.trail[i]);
  t.cur = x;
}

void tree_ref(tree& t, uint32_t x) { ++node_of(t, x).refs; }

void tree_drop(tree& t, uint32_t x) {
  while (x != no_tag && --node_of(t, x).refs == 0) {
    const uint32_t p = node_of(t, x).parent;
    if (t.cur == x && p != no_tag) {
      up(t, x);
      t.cur = p;
    }
    host_drop(x);
    node_of(t, x) = node{};
    t.free.push_back(x);
    x = p;
  }
}

void tree_known(tree& t, uint32_t x, uint64_t dev, uint64_t ino) {
  node& d = node_of(t, x);
  d.id = id_known;
  d.dev = dev;
  d.ino = ino;
}

// Its path is the first `len` bytes of the current folder's: the folder
// itself or one it lies in.
uint8_t tree_id(tree& t, uint32_t x, bool ask, uint64_t& dev, uint64_t& ino) {
  node& d = node_of(t, x);
  if (d.id == id_unknown && ask)
    d.id = host_id(d.how == by_above ? no_tag : x, std::string_view(t.path).substr(0, d.len), d.dev, d.ino) ? id_known
                                                                                                            : id_none;
  dev = d.dev;
  ino = d.ino;
  return d.id;
}

bool tree_onpath(tree& t, uint32_t x, uint64_t dev, uint64_t ino) {
  for (uint32_t e = node_of(t, x).chain; e != no_tag; e = node_of(t, e).chain_up) {
    uint64_t edev, eino;
    if (tree_id(t, e, true, edev, eino) == id_known && edev == dev && eino == ino) return true;
  }
  return false;
}

namespace {

// Whether the key of path `dir` and `name` (when not empty), followed by
// `tail`, is met for the first time. Letter case is folded where names
// ignore it.
// Where names ignore letter case, the spellings of the folders on the path
// (the chain from the current folder's, or the one before it where `dir`
// is shorter) that their parents list beside a name alike but for case
// follow as they are, each after a mark no folded character makes.
bool first_met(tree& t, std::string_view dir, std::string_view name, std::string_view tail) {
  std::string key;
  keyof(dir, key);
  if (!name.empty()) {
    if (!ends_sep(dir)) keyof(std::string_view(&host_sep, 1), key);
    keyof(name, key);
  }
  const node& c = node_of(t, t.cur);
  for (uint32_t e = dir.size() == c.len ? c.chain : node_of(t, c.chain).chain_up; host_nocase && e != no_tag;
       e = node_of(t, e).chain_up)
    if (node_of(t, e).twin) {
      const uint32_t mark = UINT32_MAX, n = uint32_t(node_of(t, e).name.size());
      key.append(reinterpret_cast<const char*>(&mark), 4).append(reinterpret_cast<const char*>(&n), 4);
      key.append(node_of(t, e).name);
    }
  keyof(std::string_view("", 1), key);
  key.append(tail);
  return t.seen.insert(std::move(key)).second;
}

}  // namespace

bool tree_meet(tree& t, std::string_view dir, std::string_view name, uint32_t set, bool exact) {
  std::string tail(reinterpret_cast<const char*>(&set), sizeof set);
  if (exact && host_nocase) tail.append(1, '\0').append(name);
  return first_met(t, dir, name, tail);
}

// A set's key has four bytes after the NUL; a file's, none, or where it is
// told apart by case its name as spelled between a NUL and four more: no
// set's.
bool tree_meet_file(tree& t, std::string_view dir, std::string_view name, bool exact) {
  if (!exact || !host_nocase) return first_met(t, dir, name, {});
  std::string tail(1, '\0');
  tail.append(name);
  tail.append(4, '\0');
  return first_met(t, dir, name, tail);
}
