// A host in memory for the walk's tests: host.h served from mem::current
// (tests/memfs.h), with the Linux rules or, built with MEMHOST_WINDOWS=1,
// the Windows rules. It behaves as the host it stands for behaves where the
// walk can tell: with the Linux rules a folder is opened before it is
// listed (and a name that is no folder fails to open), a listing gives
// kinds but no times, and status questions are answered later, a few at a
// time and out of order; with the Windows rules every folder asked for is
// handed over unopened, a listing gives each file's time and each folder's
// file ID, links are reparse points, and names are looked up without
// regard to letter case. Folders asked for are handed over in a random
// order, and a listing comes in a random order: the walk may rely on
// neither. Listings and queries are counted against a budget; past it the
// walk is cut off and the file system says it ran away. Any call that may
// fail can be made to, for the entry's own state or for a limit that cuts
// the walk short.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host.h"
#include "memfs.h"

#ifndef MEMHOST_WINDOWS
#define MEMHOST_WINDOWS 0
#endif

constexpr bool win = MEMHOST_WINDOWS;

const bool host_nocase = win;
const bool host_winpath = win;
const char host_sep = win ? '\\' : '/';
const char* const host_eol = win ? "\r\n" : "\n";

namespace {

// A folder the walk asked for, by its tag.
struct mfolder {
  std::string path;  // in the file system's form
  long node = -1;    // opened (Linux rules): what the path named then
  bool live = false;
};

struct memhost {
  std::vector<mfolder> folders;
  // Calls that may fail (an open, a listing, a status query), counted from
  // host_begin; call `fail_at` fails, for the entry's own state or, with
  // `fail_limit`, for a limit of the system, which cuts the walk short.
  long calls = 0, fail_at = 0;
  bool fail_limit = false, cut = false;
  long undropped = 0;           // folders not dropped when the last walk ended whole
  bool awaited = false;         // host_await was called: the next answers are not none
  std::vector<uint32_t> asked;  // tags asked for and not yet handed over
  std::vector<answer> pending;  // answers not yet handed over
  std::mt19937 rng{1};
};

memhost state;

mem::fs& fsys() { return *mem::current; }

// Counts a call that may fail: whether it fails.
bool fails() {
  if (++state.calls != state.fail_at) return false;
  state.cut = state.cut || state.fail_limit;
  return true;
}

// Whether the walk has spent its budget: then it is cut off.
bool spend() {
  mem::fs& f = fsys();
  if (f.listings + f.queries > f.budget) f.ran_away = true;
  return !f.ran_away;
}

// A host path ("C:\a\b" or "/a/b") in the file system's form ("/a/b").
std::string inner(std::string_view p) {
  std::string s(p);
  if (win) {
    if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
    for (char& c : s)
      if (c == '\\') c = '/';
    if (s.empty()) s = "/";
  }
  return s;
}

// The file system's path ("/a/b") in the host's form.
std::string outer(const std::string& p) {
  if (!win) return p;
  std::string s = "C:" + p;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

uint8_t kind_of(long k, bool follow) {
  if (k < 0) return k_none;
  switch (fsys().nodes[size_t(k)].kind) {
    case mem::m_file:
      return k_file;
    case mem::m_folder:
      return k_dir;
    case mem::m_link:
      return follow ? k_none : k_link;
    default:
      return win ? k_file : k_other;
  }
}

hstat status(const std::string& path) {
  ++fsys().queries;
  hstat r;
  const long k = mem::resolve(fsys(), path, true);
  r.kind = kind_of(k, true);
  if (r.kind == k_none) return r;
  const mem::node& n = fsys().nodes[size_t(k)];
  r.sec = n.sec;
  r.nsec = n.nsec;
  r.dev = n.dev;
  r.ino = n.ino;
  return r;
}

// The path of `name` in folder `tag` (whose host path is `abs`).
std::string path_in(uint32_t tag, std::string_view name, std::string_view abs) {
  return join(win ? inner(abs) : state.folders[tag].path, name);
}

}  // namespace

// The seed of the order in which folders and listings come.
void memhost_seed(uint32_t seed) { state.rng.seed(seed); }

// Whether every folder the walk asked for was dropped again before the
// walk ended (one cut short leaves them to host_end).
bool memhost_all_dropped() { return state.undropped == 0; }

// Fails call `at` of the walks from here on (0: none), for the entry's own
// state or for a limit; and the calls the last walk made.
void memhost_fail(long at, bool limit) {
  state.fail_at = at;
  state.fail_limit = limit;
}
long memhost_calls() { return state.calls; }

std::vector<std::string> host_args(int, char**) { return {"Tamblix"}; }

bool host_issep(char c) { return c == '/' || (win && c == '\\'); }

size_t host_root(std::string_view p) {
  auto sep = [&](size_t i) { return i < p.size() && (p[i] == '/' || p[i] == '\\'); };
  if (!win) return sep(0) ? 1 : 0;
  if (sep(0) && sep(1)) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !sep(i)) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return sep(2) ? 3 : 2;
  return sep(0) ? 1 : 0;
}

uint32_t host_fold(uint32_t c) { return win && c >= 'a' && c <= 'z' ? c - 32 : c; }

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  state.asked.clear();
  state.pending.clear();
  state.calls = 0;
  state.cut = false;
  std::string p;
  if (root.empty() || (win && root.size() == 2 && root[1] == ':'))
    p = fsys().cwd;
  else if (win && root.size() > 3 && (root[0] == '\\' || root[0] == '/'))
    return false;  // a share: none here
  else
    p = "/";
  abs = outer(p);
  if (state.folders.size() <= tag) state.folders.resize(tag + 1);
  state.folders[tag] = {p, mem::resolve(fsys(), p, true), true};
  state.asked.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir&) {
  if (state.folders.size() <= tag) state.folders.resize(tag + 1);
  mfolder& f = state.folders[tag];
  if (f.live) ADD_FAILURE() << "tag " << tag << " entered while in use";
  f = {host_root(name) > 0 ? inner(name) : join(state.folders[parent].path, name), -1, true};
  state.asked.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  if (state.asked.empty() || state.cut || !spend()) return false;
  std::swap(state.asked[state.rng() % state.asked.size()], state.asked.back());
  tag = state.asked.back();
  state.asked.pop_back();
  mfolder& f = state.folders[tag];
  f.node = mem::resolve(fsys(), f.path, true);
  // Windows opens a folder by listing it.
  ok = win || (f.node >= 0 && fsys().nodes[size_t(f.node)].kind == mem::m_folder && !fails());
  return true;
}

// A listing tells the folder's own identity now and then, as a host may.
bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.names.clear();
  out.ents.clear();
  out.self = hstat{};
  ++fsys().listings;
  const long k = win ? mem::resolve(fsys(), inner(abs), true) : state.folders[tag].node;
  if (k < 0 || fsys().nodes[size_t(k)].kind != mem::m_folder || fsys().nodes[size_t(k)].unreadable || fails())
    return false;
  if (state.rng() % 2) out.self = {0, 0, k_dir, fsys().nodes[size_t(k)].dev, fsys().nodes[size_t(k)].ino};
  for (const auto& [name, c] : fsys().nodes[size_t(k)].names) {
    hent e{0, 0, 0, uint32_t(out.names.size()), uint32_t(name.size()), kind_of(long(c), false), false};
    out.names += name;
    const mem::node& n = fsys().nodes[c];
    if (n.kind == mem::m_folder) e.ino = n.ino;
    if (win && e.kind == k_file) {
      e.sec = n.sec;
      e.nsec = n.nsec;
      e.timed = true;
    }
    // Some file systems' listings cannot tell kinds.
    if (!win && state.rng() % 8 == 0) e.kind = k_unknown;
    out.ents.push_back(e);
  }
  std::shuffle(out.ents.begin(), out.ents.end(), state.rng);
  return true;
}

hstat host_stat(uint32_t tag, std::string_view name, std::string_view abs) {
  const hstat st = status(path_in(tag, name, abs));
  return fails() ? hstat{} : st;
}

uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view abs) {
  ++fsys().queries;
  const uint8_t k = kind_of(mem::resolve(fsys(), path_in(tag, name, abs), false), false);
  return fails() ? uint8_t(k_none) : k;
}

bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  const hstat st = status(!win && tag != no_tag ? state.folders[tag].path : inner(abs));
  if (st.kind != k_dir || fails()) return false;
  dev = st.dev;
  ino = st.ino;
  return true;
}

void host_end() {
  state.asked.clear();
  state.pending.clear();
  state.undropped = 0;
  for (mfolder& f : state.folders) {
    state.undropped += f.live && !state.cut;
    f.live = false;
  }
}

void host_drop(uint32_t tag) {
  if (tag >= state.folders.size() || !state.folders[tag].live)
    ADD_FAILURE() << "tag " << tag << " dropped twice";
  else
    state.folders[tag].live = false;
}

// With the Windows rules, nothing is asked to be answered later.
bool host_ask(uint32_t tag, std::string_view name, std::string_view abs, uint64_t q) {
  if (win) return false;
  state.pending.push_back({q, tag, host_stat(tag, name, abs)});
  return true;
}

// A link's own status is a link's, with no time and no identity.
bool host_askkind(uint32_t tag, std::string_view name, std::string_view abs, uint64_t q, bool) {
  if (win) return false;
  const std::string p = path_in(tag, name, abs);
  hstat st = status(p);
  const bool link = kind_of(mem::resolve(fsys(), p, false), false) == k_link;
  if (fails() || link) st = hstat{};
  if (link) st.kind = k_link;
  state.pending.push_back({q, tag, st});
  return true;
}

bool host_askid(uint32_t tag, std::string_view abs, uint64_t q) {
  if (win) return false;
  hstat r;
  if (host_id(tag, abs, r.dev, r.ino)) r.kind = k_dir;
  state.pending.push_back({q, tag, r});
  return true;
}

// With the Linux rules, a few answers at a time, out of order: at least
// one after host_await.
void host_answers(std::vector<answer>& out, bool all) {
  std::shuffle(state.pending.begin(), state.pending.end(), state.rng);
  size_t n = all || state.pending.empty() ? state.pending.size() : state.rng() % (state.pending.size() + 1);
  if (state.awaited && n == 0 && !state.pending.empty()) n = 1;
  state.awaited = false;
  out.insert(out.end(), state.pending.end() - std::ptrdiff_t(n), state.pending.end());
  state.pending.resize(state.pending.size() - n);
}

void host_await() { state.awaited = true; }

bool host_queue(int) { return false; }

bool host_offset(int64_t, int64_t& off) {
  off = 0;
  return true;
}

void host_start() {}
bool host_output() { return true; }
bool host_write(const char*, size_t) { return true; }
std::string host_write_error() { return ""; }
bool host_cut_short(std::string& what, std::string& why) {
  what = "a call failed";
  why = "for a limit of the system";
  return state.cut;
}
void host_complain(std::string_view) {}
void host_quit(std::string_view) { abort(); }
