// The reference expander: the pattern rules, one branch each, over plain
// POSIX calls on whole paths.
#include "reference.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ref {

namespace {

// Code points; a byte that starts no valid UTF-8 sequence stands for itself,
// above the Unicode range, so that it is one character equal to no other.
std::vector<uint32_t> chars(std::string_view s) {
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

struct walker {
  std::vector<std::string> comps;
  bool rec = false, nocase = false;
  std::string cwd;
  long budget = 0;
  std::set<std::pair<std::string, size_t>> done;
  // The folders that the lexical absolute path of the folder being walked
  // names, from the root down: where the walk went through "..", the folder
  // it left is no longer on it.
  std::vector<std::pair<dev_t, ino_t>> chain;
  std::map<std::string, times> out;

  // The path on disk of a path as yielded: relative ones start at cwd.
  std::string disk(const std::string& at) const {
    if (at.empty()) return cwd;
    return at[0] == '/' ? at : cwd + "/" + at;
  }

  // Calls on a path as yielded; relative ones are made relative to cwd's
  // descriptor, which spares the kernel the walk down cwd's own path.
  int base = -1;
  int stat_of(const std::string& at, struct stat& st, bool follow) const {
    const char* p = at.empty() ? "." : at.c_str();
    return fstatat(at.empty() || at[0] != '/' ? base : AT_FDCWD, p, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  }

  static std::string join(const std::string& at, const std::string& name) {
    if (at.empty()) return name;
    return at.back() == '/' ? at + name : at + "/" + name;
  }

  std::vector<std::string> names(const std::string& at) const {
    std::vector<std::string> v;
    const int fd = openat(at.empty() || at[0] != '/' ? base : AT_FDCWD, at.empty() ? "." : at.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

  // Keeps a yielded path if it names a regular file, through links.
  void yield(const std::string& at) {
    struct stat st;
    if (stat_of(at, st, true) != 0 || !S_ISREG(st.st_mode)) return;
    out[normal(disk(at))].insert({int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)});
  }

  // Goes on with component i inside `p`, reached by name `name`, if it is
  // a folder. The chain follows the lexical path: "." leaves it as it is,
  // ".." takes its last folder off (never the root's), a name adds the
  // folder it leads to.
  void enter(const std::string& p, const std::string& name, size_t i) {
    struct stat st;
    if (stat_of(p, st, true) != 0 || !S_ISDIR(st.st_mode)) return;
    if (name == "..") {
      if (chain.size() == 1) return step(p, i);
      const auto left = chain.back();
      chain.pop_back();
      step(p, i);
      chain.push_back(left);
    } else if (name == ".") {
      step(p, i);
    } else {
      chain.push_back({st.st_dev, st.st_ino});
      step(p, i);
      chain.pop_back();
    }
  }

  // Whether `p` is a link to one of the folders that its lexical absolute
  // path names, from the root down.
  bool loops(const std::string& p) const {
    struct stat ls, st;
    if (stat_of(p, ls, false) != 0 || !S_ISLNK(ls.st_mode) || stat_of(p, st, true) != 0) return false;
    for (const auto& id : chain)
      if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
  }

  // Everything that components i.. match below the path `at`.
  void step(const std::string& at, size_t i) {
    if (--budget < 0 || !done.insert({at, i}).second) return;
    if (i == comps.size()) {
      yield(at);
      return;
    }
    const std::string& c = comps[i];
    const bool last = i + 1 == comps.size();
    if (!wild(c)) {
      // A literal is looked up as it stands.
      if (last)
        yield(join(at, c));
      else
        enter(join(at, c), c, i + 1);
    } else if (rec && c == "**") {
      // Zero levels: the folder before it.
      step(at, i + 1);
      // One level more, then zero or more below; hidden names are neither
      // matched nor entered. As the last component, every entry below.
      for (const std::string& n : names(at)) {
        if (n[0] == '.') continue;
        const std::string p = join(at, n);
        if (last) yield(p);
        if (!loops(p)) enter(p, n, i);
      }
    } else {
      // A wildcard; a hidden name only for a component that begins with a
      // full stop; folders only, unless it is the last component.
      for (const std::string& n : names(at)) {
        if (n[0] == '.' && c[0] != '.') continue;
        long b = 1000000;
        if (!match(c, n, nocase, b)) continue;
        if (last)
          yield(join(at, n));
        else
          enter(join(at, n), n, i + 1);
      }
    }
  }
};

}  // namespace

bool match(std::string_view pat, std::string_view name, bool nocase, long& budget) {
  return from(chars(pat), 0, chars(name), 0, nocase, budget);
}

std::map<std::string, times> collect(const std::string& pattern, bool rec, const std::string& cwd, bool nocase,
                                     long budget, bool& ok) {
  ok = true;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // Nothing, or a path that must be a folder: no regular file.
  if (pattern.empty() || sep(pattern.back())) return {};
  walker w;
  w.rec = rec;
  w.nocase = nocase;
  w.cwd = cwd;
  w.budget = budget;
  for (size_t i = 0; i < pattern.size();) {
    while (i < pattern.size() && sep(pattern[i])) ++i;
    size_t j = i;
    while (j < pattern.size() && !sep(pattern[j])) ++j;
    if (j > i) w.comps.push_back(pattern.substr(i, j - i));
    i = j;
  }
  const std::string start = sep(pattern[0]) ? "/" : "";
  // The chain of the start: every folder of its absolute path.
  const std::string top = normal(w.disk(start));
  std::vector<std::string> folders = {"/"};
  for (size_t i = 1; i <= top.size(); ++i)
    if (i == top.size() ? top != "/" : top[i] == '/') folders.push_back(top.substr(0, i));
  for (const std::string& f : folders) {
    struct stat st;
    if (stat(f.c_str(), &st) != 0) return {};
    w.chain.push_back({st.st_dev, st.st_ino});
  }
  w.base = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (w.base < 0) return {};
  w.step(start, 0);
  close(w.base);
  ok = w.budget >= 0;
  return w.out;
}

}  // namespace ref
