// The whole expander against the reference, over one fixed tree made once in
// a temporary folder: hidden names, brackets, stars, spaces and accents in
// names, letter-case twins, links to files and folders (to a sibling, to a
// folder below a sibling, to a folder beside the link, to its own folder),
// a broken link, a loop of links, a link back up (a cycle), a FIFO and an
// empty folder.
//
// Input: a flags byte, then the pattern. Flag 1: "/r". Flag 2: the pattern
// is made of tokens, one per byte (separators, wildcards, "**", "." and "..",
// names of the tree), which reaches deep patterns sooner than raw bytes.
// Flag 4: the pattern starts at the tree's absolute path. Flag 8: status
// queries and opens one call at a time; else flag 32: folders opened ahead
// through the ring, as on a network share, besides the queries in flight
// that every walk has. Flag 16: the run
// starts in "a/b" rather than at the top, so that a pattern may begin with
// ".." and climb out before a "**". Patterns that could leave the tree by
// ".." are passed over; ".." after a link, a file or a missing name takes
// that name back, so the tokens hold such shapes ("lk/..", "x.png/..",
// "nope/..", "*/..", "**/.."). The tree lies at the bottom of a private
// chain of folders deeper than any input can climb: what is outside the
// fuzzer's own folder (other programs' files in /tmp) can change between
// the two walks.
//
// The collected paths must be exactly the reference's, each once, each with
// a time the reference found for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "../tests/reference.h"
#include "collect.h"
#include "host.h"

namespace {

std::string top;

void file(const std::string& p, int k) {
  const std::string f = top + "/" + p;
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) abort();
  close(fd);
  // Distinct times, with fractions.
  timespec ts[2] = {{1700000000 + k, 1000 * k}, {1700000000 + k, 1000 * k}};
  utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

const char* const tokens[] = {
    "/",     "\\",    "*",   "?",      "**",      "[a-c]", "[!x]",   "[[]", "[*]",  ".",          "..",
    "a",     "b",     "c",   "d",      "B",       "e",     "x.png",  "X.PNG", ".h",  "*.png",      "?.*",
    "up",    "[",     "]",   " ",      ".*",      "*.PNG", "ln.png", "tob",  "q",   "[x]",        "sp ace.txt",
    "fifo",  "broken", "loop1", "\xc3\xa9", "*.[pP]*", "[!.]*", "y",  "-",    "z.txt", "[]]",     "[!]]",
    "s",     "tosib", "below", "lk",     "../..",   "x*",    "../**",  "s/../**",
    "lk/..", "x.png/..", "nope/..", "*/..", "**/..", "tob/..", "below/..", "up/..",
    "self",  "e/*/*/**", "*/b/**", "a.",    "x.png ", "x.png.", "A",   "[a-\xc9\xa1]*", "[!a-\xc9\xa1]*", "\xed\xa0\x80", "?\xed\xa0\x80*",
};

// Whether a lexical walk of `p` could climb more than `room` levels above
// its start. "**" may stand for no level at all.
bool escapes(const std::string& p, long room) {
  long depth = room;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string::npos) j = p.size();
    const std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (--depth < 0) return true;
    } else if (!c.empty() && c != "." && c != "**") {
      ++depth;
    }
    i = j + 1;
  }
  return false;
}

[[noreturn]] void differ(const std::string& pat, bool rec, const std::string& what, const std::string& path) {
  fprintf(stderr, "pattern \"%s\"%s: %s %s\n", pat.c_str(), rec ? " with /r" : "", what.c_str(), path.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  static std::string tpl;
  tpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamblix-fuzz-XXXXXX";
  static char* t = tpl.data();
  if (!mkdtemp(t)) abort();
  // 200 bytes of pattern climb at most about 50 levels above the tree.
  top = t;
  for (int i = 0; i < 128; ++i) {
    top += "/p";
    if (mkdir(top.c_str(), 0755) != 0) abort();
  }
  for (const char* d : {"a", "a/.h", "a/b", "a/b/c", "a/b/c/d", "B", "B/[x]", "e", "s"})
    mkdir((top + "/" + d).c_str(), 0755);
  int k = 0;
  for (const char* f : {"x.png", "X.PNG", ".dot", "a/y.png", "a/Y.png", "a/.h/h.png", "a/b/z.txt", "a/b/*",
                        "a/b/c/d/e.png", "B/[x]/q", "B/sp ace.txt", "B/\xc3\xa9.png", "B/\xc3\x89.png", "B/]"})
    file(f, k++);
  symlink("x.png", (top + "/ln.png").c_str());
  symlink("..", (top + "/a/b/c/up").c_str());
  symlink("../a/b", (top + "/B/tob").c_str());
  symlink("../B", (top + "/s/tosib").c_str());
  symlink("../a/b/c", (top + "/s/below").c_str());
  symlink("a", (top + "/lk").c_str());
  // Several ways into the same folders, for "**" to list each once.
  symlink("../a/b", (top + "/s/tob2").c_str());
  symlink("../a", (top + "/e/lk2").c_str());
  // A link to its own folder: a wildcard before a "**" crosses it, and the
  // "**" starts from two paths that are one folder.
  symlink(".", (top + "/e/self").c_str());
  symlink("../../../../B", (top + "/a/b/c/d/sib").c_str());
  symlink("nowhere", (top + "/a/broken").c_str());
  symlink("loop2", (top + "/a/loop1").c_str());
  symlink("loop1", (top + "/a/loop2").c_str());
  mkfifo((top + "/a/fifo").c_str(), 0644);
  if (chdir(top.c_str()) != 0) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(t, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200) return 0;
  const bool rec = data[0] & 1;
  std::string pat;
  if (data[0] & 2) {
    for (size_t i = 1; i < size; ++i) pat += tokens[data[i] % (sizeof tokens / sizeof *tokens)];
  } else {
    pat.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const bool sub = data[0] & 16;
  if (pat.find('\0') != std::string::npos || escapes(pat, sub ? 2 : 0)) return 0;
  if (data[0] & 4) {
    pat = top + (sub ? "/a/b/" : "/") + pat;
  } else if (!pat.empty() && (pat[0] == '/' || pat[0] == '\\')) {
    return 0;
  }
  const std::string cwd = sub ? top + "/a/b" : top;
  bool ok = false;
  const std::map<std::string, ref::times> want = ref::collect(pat, rec, cwd, false, 20000, ok);
  if (!ok) return 0;
  host_queue(data[0] & 8 ? q_sync : data[0] & 32 ? q_ring : q_auto);
  if (chdir(cwd.c_str()) != 0) abort();
  list l = collect(pat, rec);
  std::map<std::string, std::pair<int64_t, uint32_t>> got;
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
    const std::string path = std::string(p.dir) + std::string(p.sep) + std::string(p.name);
    if (!got.insert({path, {e.sec, nsec_of(e)}}).second) differ(pat, rec, "collected twice:", path);
  }
  for (const auto& [path, t] : got) {
    auto it = want.find(path);
    if (it == want.end()) differ(pat, rec, "collected, not in the reference:", path);
    if (!it->second.count(t)) differ(pat, rec, "collected with another time:", path);
  }
  for (const auto& w : want)
    if (!got.count(w.first)) differ(pat, rec, "missed:", w.first);
  return 0;
}
