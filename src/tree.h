// The folders a walk knows: those waiting to be opened or listed, and those
// they lie in, kept for their paths and identities; the path of the folder
// being listed; and, where ".." lets lexically different paths name one
// folder, the paths met. A folder's tag is also its tag for the host. The
// walk composes the record (`tree`) by value, so it stands here, but only
// the verbs below read or change it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host.h"

// What is known of a folder's identity.
enum : uint8_t {
  id_unknown,  // not yet asked for
  id_known,    // asked for, or given by a status query or a listing
  id_none,     // asked for, and none could be had
};

// How a folder was reached.
enum : uint8_t {
  by_name,   // by a name: its path is its parent's and the name
  by_up,     // by "..": its parent's path without the last component
  by_above,  // not at all: a folder above the start, for the cycle check
};

// A folder the walk knows, by its tag.
struct node {
  uint32_t parent = no_tag;    // the folder it was entered from
  uint32_t chain = no_tag;     // the last folder of the chain its lexical path names
  uint32_t chain_up = no_tag;  // as a folder of a chain: the one before it
  uint32_t set = UINT32_MAX;   // its pattern positions
  uint32_t refs = 0;           // itself until it is listed, each thing kept inside it, each question about it
  uint32_t depth = 0;
  size_t len = 0;      // length of its lexical path
  uint32_t links = 0;  // links to folders crossed on the way to it with a "**" ahead
  int64_t dir = -1;    // its path's index in list::dirs, once it has a file
  uint8_t how = by_name;
  uint8_t id = id_unknown;
  bool twin = false;  // its parent lists a name alike but for letter case (where names ignore it)
  uint64_t dev = 0, ino = 0;
  // By a name: the name. By "..": its parent's path, of which its own is
  // the first `len` bytes.
  std::string name;
};

// Folders by tag, in blocks of 256 that never move, so that a name stays
// in place while its node lives; a tag finds its node by a shift and a
// mask (node_of).
struct nodelist {
  std::vector<std::unique_ptr<node[]>> blocks;
  size_t n = 0;
};

struct tree {
  nodelist nodes;  // by tag
  std::vector<uint32_t> free;
  std::string path;  // the lexical path of folder `cur`
  uint32_t cur = no_tag;
  size_t rootlen = 0;
  std::vector<uint32_t> trail;
  std::unordered_set<std::string> seen;
};

// Folder `x`'s node.
inline node& node_of(tree& t, uint32_t x) { return t.nodes.blocks[x >> 8][x & 255]; }
inline const node& node_of(const tree& t, uint32_t x) { return t.nodes.blocks[x >> 8][x & 255]; }

// A free tag for the walk's start, which the host needs before the tree
// does (tree_root).
uint32_t tree_alloc(tree& t);
// Starts the tree at folder `start` (from tree_alloc), whose lexical path is
// `abs`, with positions `set`; the folders above it are known for the
// cycle check.
void tree_root(tree& t, uint32_t start, std::string_view abs, uint32_t set);
// The lexical path of the current folder (tree_moveto).
inline const std::string& tree_path(const tree& t) { return t.path; }
// The length of the current folder's path without its last component: the
// path that ".." names (a root's is the root).
size_t tree_uplen(const tree& t);
// A new folder: `name` in the current folder `parent`, or ".." (its path
// without the last component), with positions `set`, `links` links on its
// way. Returns its tag.
uint32_t tree_enter(tree& t, uint32_t parent, std::string_view name, uint32_t set, uint32_t links, bool twin = false);
// What names folder `x` to host_enter: its name, or for one reached by
// "..", its whole path; in place until the folder is released.
inline std::string_view tree_host_name(const tree& t, uint32_t x) {
  const node& d = node_of(t, x);
  return d.how == by_up ? std::string_view(d.name).substr(0, d.len) : std::string_view(d.name);
}
// Makes folder `x` the current one.
void tree_moveto(tree& t, uint32_t x);
// One thing more keeps folder `x`: a link put aside in it, or a question
// about it or a name in it, until its answer has been taken.
void tree_ref(tree& t, uint32_t x);
// Lets go of folder `x` (listed, or not to be), and of each folder it lies
// in that nothing holds any more; the host is told of each one dropped.
void tree_drop(tree& t, uint32_t x);
inline void tree_release(tree& t, uint32_t x) {
  // Most releases are of a folder something else still holds.
  if (node_of(t, x).refs > 1)
    --node_of(t, x).refs;
  else
    tree_drop(t, x);
}

// The index in list::dirs of folder `x`'s path, once it has a file (-1
// before), and to set it.
inline int64_t tree_dir(const tree& t, uint32_t x) { return node_of(t, x).dir; }
inline void tree_set_dir(tree& t, uint32_t x, int64_t d) { node_of(t, x).dir = d; }

// The positions of folder `x`, and to set them.
inline uint32_t tree_positions(const tree& t, uint32_t x) { return node_of(t, x).set; }
inline void tree_set_positions(tree& t, uint32_t x, uint32_t set) { node_of(t, x).set = set; }
// The links on the way to folder `x`.
inline uint32_t tree_links(const tree& t, uint32_t x) { return node_of(t, x).links; }
// The identity of folder `x`, as found by a status query or a listing.
void tree_known(tree& t, uint32_t x, uint64_t dev, uint64_t ino);
// What is known of the identity of folder `x`: the current folder or one it
// lies in. With `ask`, an identity not yet asked for is asked of the host
// first.
uint8_t tree_id(tree& t, uint32_t x, bool ask, uint64_t& dev, uint64_t& ino);
// Whether folder (dev, ino) is on the lexical path of the current folder
// `x`, from the root down: a folder the walk left through ".." is not on it.
bool tree_onpath(tree& t, uint32_t x, uint64_t dev, uint64_t ino);
// Notes path `dir`, followed by `name` when that is not empty, as met with
// positions `set`, or as a file: true the first time it is. `dir` is the
// current folder's path, or its path without the last component. With
// `exact`, `name` is told from others in any other letter case (its folder
// lists two names alike but for case), as is each folder on the path that
// was entered so.
bool tree_meet(tree& t, std::string_view dir, std::string_view name, uint32_t set, bool exact = false);
bool tree_meet_file(tree& t, std::string_view dir, std::string_view name, bool exact = false);
