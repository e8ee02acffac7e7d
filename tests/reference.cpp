// The reference expander: the pattern rules, one branch each, over plain
// POSIX calls on whole paths.
#include "reference.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <tuple>
#include <vector>

namespace ref {

namespace {

// Code points; a byte that starts no valid UTF-8 sequence stands for itself,
// above the Unicode range, so that it is one character equal to no other.
// An encoded surrogate is no valid UTF-8, but a character of Windows' WTF-8.
std::vector<uint32_t> chars(std::string_view s, bool windows) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const uint32_t b = p[i];
    size_t len = 0;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4;
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (ok && len == 3 && c < 0x800) ok = false;  // overlong
    if (ok && len == 3 && c >= 0xD800 && c <= 0xDFFF && !windows) ok = false;
    if (ok && len == 4 && (c < 0x10000 || c > 0x10FFFF)) ok = false;
    if (ok) {
      out.push_back(c);
      i += len;
    } else {
      out.push_back(0x110000 + b);
      ++i;
    }
  }
  return out;
}

uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint32_t upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

bool same(uint32_t a, uint32_t b, bool nocase) { return a == b || (nocase && lower(a) == lower(b)); }

bool within(uint32_t c, uint32_t lo, uint32_t hi, bool nocase) {
  if (c >= lo && c <= hi) return true;
  return nocase && ((lower(c) >= lo && lower(c) <= hi) || (upper(c) >= lo && upper(c) <= hi));
}

// Pattern p[i..] against name n[j..].
bool from(const std::vector<uint32_t>& p, size_t i, const std::vector<uint32_t>& n, size_t j, bool nocase,
          long& budget) {
  if (--budget < 0) return false;
  if (i == p.size()) return j == n.size();
  if (p[i] == '*') {
    // Any run of characters, none included.
    for (size_t k = j; k <= n.size(); ++k)
      if (from(p, i + 1, n, k, nocase, budget)) return true;
    return false;
  }
  if (j == n.size()) return false;
  if (p[i] == '?') return from(p, i + 1, n, j + 1, nocase, budget);
  if (p[i] == '[') {
    // A set up to the next "]" that is not its first member; "!" first
    // negates it; "a-b" is a range unless the "-" is followed by the "]".
    size_t k = i + 1;
    const bool neg = k < p.size() && p[k] == '!';
    if (neg) ++k;
    bool first = true, in = false;
    for (; k < p.size(); first = false) {
      if (p[k] == ']' && !first) return in != neg && from(p, k + 1, n, j + 1, nocase, budget);
      if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
        in = in || within(n[j], p[k], p[k + 2], nocase);
        k += 3;
      } else {
        in = in || same(n[j], p[k], nocase);
        ++k;
      }
    }
    // No closing bracket: the "[" stands for itself.
    return n[j] == '[' && from(p, i + 1, n, j + 1, nocase, budget);
  }
  return same(p[i], n[j], nocase) && from(p, i + 1, n, j + 1, nocase, budget);
}

bool wild(const std::string& c) { return c.find_first_of("*?[") != std::string::npos; }

// An absolute path with "." dropped, ".." taken back (never above "/") and
// single separators.
std::string normal(const std::string& p) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!c.empty() && c != ".") {
      kept.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

// The order in which the rule takes paths that lead to one folder: fewer
// links to folders crossed on the way (by a literal, a wildcard or a "**"
// alike; a ".." takes none back), then the last such link's path, compared
// name by name (each "/" made the least character).
struct rank {
  size_t links = 0;
  std::string last;
  bool operator<(const rank& o) const { return links != o.links ? links < o.links : last < o.last; }
};

// A path with each ASCII letter in small letters, where names ignore case.
std::string folded(const std::string& p, bool nocase) {
  if (!nocase) return p;
  std::string f = p;
  for (char& c : f) c = char(lower(uint8_t(c)));
  return f;
}

struct walker {
  std::vector<std::string> comps;
  bool rec = false, nocase = false;
  const view* fs = nullptr;
  long budget = 0;
  std::set<std::pair<std::string, size_t>> done;  // by folded path
  // What was yielded, by folded path: the path as first yielded and its
  // times. Each name of a yielded path is then spelled by `spelled`.
  std::map<std::string, std::pair<std::string, times>> found;
  // How each name was reached, by its folder's folded path and its own
  // folded name: the spelling of the first component of the pattern that
  // spells it out, or else the listing's.
  std::map<std::string, std::pair<size_t, std::string>> spelled;
  // States (path, component) waiting, by rank; and, for each folder and
  // each component that a "**" reaches, the rank that took it first.
  std::map<rank, std::vector<std::pair<std::string, size_t>>> todo;
  std::map<std::tuple<uint64_t, uint64_t, size_t>, rank> taken;

  static std::string join(const std::string& at, const std::string& name) {
    return at.back() == '/' ? at + name : at + "/" + name;
  }

  // The path without its last component; the root's is the root.
  static std::string parent(const std::string& at) {
    const size_t k = at.rfind('/');
    return k == 0 ? "/" : at.substr(0, k);
  }

  bool stat_of(const std::string& at, entry& st, bool follow) const { return fs->stat(at, follow, st); }

  bool isdir(const std::string& at) const {
    entry st;
    return stat_of(at, st, true) && st.kind == k_folder;
  }

  // Name `name` of folder `at` reached by component `i` (a literal), or by
  // a wildcard or "**" (i past the end): the earliest literal's spelling
  // wins.
  void spell(const std::string& at, const std::string& name, size_t i) {
    auto [it, fresh] = spelled.insert({folded(join(at, name), nocase), {i, name}});
    if (!fresh && i < it->second.first) it->second = {i, name};
  }

  // Keeps a yielded path if it names a regular file, through links.
  void yield(const std::string& at) {
    entry st;
    if (!stat_of(at, st, true) || st.kind != k_file) return;
    auto& f = found[folded(at, nocase)];
    if (f.first.empty()) f.first = at;
    f.second.insert({st.sec, st.nsec});
  }

  // Whether `p` is a link to one of the folders that the path of its own
  // folder names, from the root down: each prefix of that path, looked up
  // as it stands (through the links in it).
  bool loops(const std::string& p) const {
    entry ls, st, f;
    if (!stat_of(p, ls, false) || ls.kind != k_link || !stat_of(p, st, true)) return false;
    const std::string at = parent(p);
    for (size_t i = 1; i <= at.size(); ++i) {
      if (i < at.size() && at[i] != '/') continue;
      if (stat_of(at.substr(0, i), f, true) && f.dev == st.dev && f.ino == st.ino) return true;
    }
    return false;
  }

  // Whether a "**" reaches component i: it is one, or it follows one (which
  // reaches it by matching no level). Spellings are looked through first:
  // "." stands for what follows it, so does a spelled-out name with the ".."
  // that takes it back, and "**/**" is one "**".
  std::vector<bool> hit;
  std::vector<bool> taken_back;  // "." and the names that a ".." takes back, with that ".."
  void spellings() {
    const size_t n = comps.size();
    auto deep = [&](size_t k) { return rec && comps[k] == "**"; };
    std::vector<size_t> kept;  // components that stand for themselves
    std::vector<bool> gone(n);
    for (size_t i = 0; i < n; ++i) {
      if (comps[i] == ".") {
        gone[i] = true;
      } else if (comps[i] == ".." && !kept.empty() && !wild(comps[kept.back()]) && comps[kept.back()] != "..") {
        gone[i] = gone[kept.back()] = true;
        kept.pop_back();
      } else {
        kept.push_back(i);
      }
    }
    taken_back = gone;
    hit.assign(n + 1, false);
    size_t prev = n;  // the standing component before
    std::vector<bool> own(n);
    for (size_t i = 0; i < n; ++i) {
      if (gone[i]) continue;
      own[i] = deep(i) || (prev < n && deep(prev));
      prev = i;
    }
    for (size_t i = n; i-- > 0;) hit[i] = gone[i] ? hit[i + 1] : own[i];
  }
  bool reached(size_t i) const { return hit[i]; }

  // Components i.. are to be matched from `at`, which was reached by the
  // name `name` from a path of rank `r` (no name: the same path, or ".."):
  // one link more where `name` is a link to a folder, whatever component
  // crossed it.
  void next(const std::string& at, size_t i, const rank& r, bool name) {
    entry ls;
    if (name && stat_of(at, ls, false) && ls.kind == k_link && isdir(at)) {
      rank o{r.links + 1, at};
      for (char& c : o.last)
        if (c == '/') c = 0;
      todo[o].push_back({at, i});
    } else {
      todo[r].push_back({at, i});
    }
  }

  // Everything that components i.. match from the path `at`, taken at rank
  // `r`: nothing where a "**" reaches i and an earlier rank took this folder
  // for i.
  void step(const std::string& at, size_t i, const rank& r) {
    if (--budget < 0 || !done.insert({folded(at, nocase), i}).second) return;
    if (i == comps.size()) {
      yield(at);
      return;
    }
    entry st;
    if (reached(i) && stat_of(at, st, true) && st.kind == k_folder) {
      const auto [it, fresh] = taken.insert({{st.dev, st.ino, i}, r});
      if (!fresh && it->second < r) return;
    }
    const std::string& c = comps[i];
    const bool last = i + 1 == comps.size();
    const size_t listed = comps.size();  // a name as the listing spells it
    if (c == ".") {
      // The path as named so far, whatever it names.
      next(at, i + 1, r, false);
    } else if (c == "..") {
      // The path named so far without its last name, whatever that name
      // names: the file system is not asked.
      next(parent(at), i + 1, r, false);
    } else if (!wild(c)) {
      // A literal is looked up as it stands, when a later component needs
      // it to be a folder. One that a ".." takes back names nothing of the
      // path that is yielded.
      if (!taken_back[i]) spell(at, c, i);
      next(join(at, c), i + 1, r, true);
    } else if (rec && c == "**") {
      // Zero levels: the folder before it, if it is one.
      if (!isdir(at)) return;
      next(at, i + 1, r, false);
      // One level more, then zero or more below; hidden names are neither
      // matched nor entered. As the last component, every entry below.
      for (const std::string& n : fs->names(at)) {
        if (n[0] == '.') continue;
        const std::string p = join(at, n);
        spell(at, n, listed);
        if (last) yield(p);
        if (!loops(p) && isdir(p)) next(p, i, r, true);
      }
    } else {
      // A wildcard; a hidden name only for a component that begins with a
      // full stop; folders only, unless it is the last component.
      for (const std::string& n : fs->names(at)) {
        if (n[0] == '.' && c[0] != '.') continue;
        long b = 1000000;
        if (!match(c, n, nocase, b)) continue;
        spell(at, n, listed);
        if (last)
          yield(join(at, n));
        else if (isdir(join(at, n)))
          next(join(at, n), i + 1, r, true);
      }
    }
  }

  // Takes the waiting states, least rank first.
  void run() {
    while (!todo.empty() && budget >= 0) {
      const rank r = todo.begin()->first;
      std::vector<std::pair<std::string, size_t>>& v = todo.begin()->second;
      if (v.empty()) {
        todo.erase(todo.begin());
        continue;
      }
      const auto [at, i] = v.back();
      v.pop_back();
      step(at, i, r);
    }
  }

  // What was yielded, each name of each path spelled as `spelled` says.
  std::map<std::string, times> out() const {
    std::map<std::string, times> m;
    for (const auto& [key, f] : found) {
      std::string p;
      for (size_t i = 1, from = 1; i <= f.first.size(); ++i) {
        if (i < f.first.size() && f.first[i] != '/') continue;
        const auto it = spelled.find(folded(f.first.substr(0, i), nocase));
        p += "/" + (it != spelled.end() ? it->second.second : f.first.substr(from, i - from));
        from = i + 1;
      }
      m[p].insert(f.second.begin(), f.second.end());
    }
    return m;
  }
};

// Paths under `cwd` relative to its descriptor: that spares the kernel the
// walk down cwd's own path, and works where that path is too long for one
// call.
struct disk {
  std::string cwd;
  int base = -1;
  bool nocase = false;
  std::pair<int, std::string> sys(const std::string& at) const {
    if (at == cwd) return {base, "."};
    if (at.size() > cwd.size() && at.compare(0, cwd.size(), cwd) == 0 && (cwd == "/" || at[cwd.size()] == '/'))
      return {base, at.substr(cwd == "/" ? 1 : cwd.size() + 1)};
    return {AT_FDCWD, at};
  }
  std::vector<std::string> names(const std::string& at) const {
    std::vector<std::string> v;
    const auto [base_fd, p] = sys(real(at));
    const int fd = openat(base_fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) close(fd);
      return v;
    }  // a folder that cannot be listed gives nothing
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
    return v;
  }
  bool stat_real(const std::string& at, entry& e, bool follow) const {
    struct stat st;
    const auto [fd, p] = sys(at);
    if (fstatat(fd, p.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
    e.kind = S_ISREG(st.st_mode) ? k_file : S_ISDIR(st.st_mode) ? k_folder : S_ISLNK(st.st_mode) ? k_link : k_other;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.sec = int64_t(st.st_mtim.tv_sec);
    e.nsec = uint32_t(st.st_mtim.tv_nsec);
    return true;
  }
  // Where names ignore case, as Windows (and Wine, on a Linux disk) looks
  // them up: each name that is not there as spelled is the one of its
  // folder that differs from it in case alone.
  std::string real(const std::string& at) const {
    if (!nocase) return at;
    std::string r = "/";
    for (size_t i = 1; i < at.size();) {
      size_t j = at.find('/', i);
      if (j == std::string::npos) j = at.size();
      std::string n = at.substr(i, j - i);
      entry e;
      if (!stat_real(join(r, n), e, false))
        for (const std::string& m : names(r))
          if (folded(m, true) == folded(n, true)) n = m;
      r = join(r, n);
      i = j + 1;
    }
    return r;
  }
  static std::string join(const std::string& at, const std::string& name) {
    return at.back() == '/' ? at + name : at + "/" + name;
  }
};

}  // namespace

bool match(std::string_view pat, std::string_view name, bool nocase, long& budget) {
  return from(chars(pat, nocase), 0, chars(name, nocase), 0, nocase, budget);
}

view on_disk(const std::string& cwd, bool nocase) {
  auto d = std::make_shared<disk>();
  d->cwd = normal(cwd);
  d->nocase = nocase;
  d->base = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::shared_ptr<int> closer(new int(d->base), [](int* fd) {
    if (*fd >= 0) close(*fd);
    delete fd;
  });
  view v;
  v.stat = [d, closer](const std::string& at, bool follow, entry& e) { return d->stat_real(d->real(at), e, follow); };
  v.names = [d](const std::string& at) { return d->names(at); };
  return v;
}

std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok) {
  return collect(pattern, rec, cwd, nocase, budget, ok, on_disk(cwd, nocase));
}

std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok, const view& fs) {
  ok = true;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // Nothing, or a path that must be a folder: no regular file.
  if (pattern.empty() || sep(pattern.back())) return {};
  walker w;
  w.rec = rec;
  w.nocase = nocase;
  w.fs = &fs;
  w.budget = budget;
  for (size_t i = 0; i < pattern.size();) {
    while (i < pattern.size() && sep(pattern[i])) ++i;
    size_t j = i;
    while (j < pattern.size() && !sep(pattern[j])) ++j;
    if (j > i) {
      std::string c = pattern.substr(i, j - i);
      // The Windows rules trim a name that is spelled out: one final full
      // stop before a separator, every final full stop and space at the
      // end. Not in a "\\?\" path, nor names of full stops alone, nor
      // what would be left empty.
      if (nocase && pattern.compare(0, 4, "\\\\?\\") != 0 && !wild(c) &&
          c.find_first_not_of('.') != std::string::npos) {
        std::string t = c;
        if (j < pattern.size()) {
          if (t.back() == '.') t.pop_back();
        } else {
          while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
        }
        if (!t.empty()) c = t;
      }
      w.comps.push_back(c);
    }
    i = j;
  }
  const std::string start = sep(pattern[0]) ? "/" : normal(cwd);
  w.spellings();
  w.todo[rank{}].push_back({start, 0});
  w.run();
  ok = w.budget >= 0;
  return w.out();
}

}  // namespace ref
