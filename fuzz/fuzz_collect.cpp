// The whole expander over a small fixed tree (made once, in a temporary
// folder): any pattern, with and without recursion. Every collected path
// must lie inside the tree and name a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "collect.h"

namespace {

std::string top;

void file(const std::string& p) {
  int fd = open((top + "/" + p).c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char t[] = "/tmp/tamblix-fuzz-XXXXXX";
  if (!mkdtemp(t)) abort();
  top = t;
  for (const char* d : {"a", "a/b", "a/b/c", "a/.h", "B", "B/[x]", "a/b/c/d"}) mkdir((top + "/" + d).c_str(), 0755);
  for (const char* f : {"x.png", "a/y.png", "a/b/z.txt", "a/.h/h.png", "B/[x]/q", "a/b/c/d/e.png", ".dot", "a/b/*"})
    file(f);
  symlink("..", (top + "/a/b/c/up").c_str());
  symlink("x.png", (top + "/ln.png").c_str());
  symlink("nowhere", (top + "/a/broken").c_str());
  mkfifo((top + "/a/fifo").c_str(), 0644);
  if (chdir(t) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string pat(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Stay inside the tree: no absolute patterns, no way up.
  if (pat.find('\0') != std::string::npos || pat.find("..") != std::string::npos ||
      (!pat.empty() && (pat[0] == '/' || pat[0] == '\\')))
    return 0;
  list l = collect(pat, data[0] & 1);
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
    std::string path = std::string(p.dir) + std::string(p.sep) + std::string(p.name);
    struct stat st;
    if (path.compare(0, top.size(), top) != 0 || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      __builtin_trap();
  }
  return 0;
}
