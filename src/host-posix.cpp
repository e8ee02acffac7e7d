// POSIX host (Linux): directory descriptors, getdents64 and fstatat.
//
// Cost per directory: openat, getdents64 until it returns nothing, close.
// Cost per matching file: one fstatat relative to the directory descriptor,
// and none at all for names that do not match or whose kind the listing
// gives. The descriptor stack holds at most `maxopen` descriptors; a deeper
// level that is needed again after its descriptor was closed is reopened
// from the nearest open ancestor, in steps short enough for PATH_MAX, so a
// chain of any depth can be walked.
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const bool host_nocase = false;
const char host_sep = '/';
const char* const host_eol = "\n";

namespace {

struct lvl {
  int fd;            // -1 when closed (AT_FDCWD for the current directory)
  std::string name;  // relative to the level below, for reopening
};

std::vector<lvl> stk;
constexpr size_t maxopen = 32;
constexpr int dirflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Closes the descriptor of the shallowest level that has one, other than
// the current directory and `keep`; false if there is none.
bool evict(int keep) {
  for (size_t k = 1; k + 1 < stk.size(); ++k)
    if (stk[k].fd >= 0 && stk[k].fd != keep) {
      close(stk[k].fd);
      stk[k].fd = -1;
      return true;
    }
  return false;
}

int opendir_at(int at, const char* name) {
  for (;;) {
    int fd = openat(at, name, dirflags);
#ifdef O_PATH
    // A directory that may be searched but not read still leads to the
    // names a pattern spells out; its listing then fails, as it should.
    if (fd < 0 && errno == EACCES) fd = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    // Out of descriptors: give up one held for a level above and retry.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && evict(at)) continue;
    return fd;
  }
}

// `n` NUL-terminated: in `buf` when it fits (names of one component almost
// always do, so a file costs no allocation), else in `big`.
const char* cstr(std::string_view n, char (&buf)[512], std::string& big) {
  if (n.size() < sizeof buf) {
    memcpy(buf, n.data(), n.size());
    buf[n.size()] = 0;
    return buf;
  }
  big = n;
  return big.c_str();
}

void closefd(int fd) {
  if (fd >= 0) close(fd);
}

// The descriptor of level `k`, reopening it if it was closed.
int fdof(size_t k) {
  if (stk[k].fd >= 0 || stk[k].fd == AT_FDCWD) return stk[k].fd;
  size_t j = k;
  while (j > 0 && stk[j].fd < 0 && stk[j].fd != AT_FDCWD) --j;
  int at = stk[j].fd;
  if (at < 0 && at != AT_FDCWD) return -1;
  std::string rel;
  int cur = at;
  for (size_t i = j + 1; i <= k; ++i) {
    const std::string& n = stk[i].name;
    if (!rel.empty() && rel.size() + 1 + n.size() >= PATH_MAX / 2) {
      int fd = opendir_at(cur, rel.c_str());
      if (cur != at) closefd(cur);
      if (fd < 0) return -1;
      cur = fd;
      rel.clear();
    }
    if (!rel.empty()) rel += '/';
    rel += n;
  }
  int fd = opendir_at(cur, rel.c_str());
  if (cur != at) closefd(cur);
  stk[k].fd = fd;
  return fd;
}

}  // namespace

std::vector<std::string> host_args(int argc, char** argv) {
  std::vector<std::string> a;
  a.reserve(argc > 0 ? size_t(argc) : 1);
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
  if (a.empty()) a.emplace_back();
  return a;
}

bool host_issep(char c) { return c == '/'; }

size_t host_root(std::string_view p) {
  return !p.empty() && (p[0] == '/' || p[0] == '\\') ? 1 : 0;
}

uint32_t host_fold(uint32_t c) { return c; }

bool host_begin(std::string_view root, std::string& abs) {
  while (!stk.empty()) host_pop();
  if (root.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd || cwd[0] != '/') {
      free(cwd);
      return false;
    }
    abs = cwd;
    free(cwd);
    stk.push_back({AT_FDCWD, {}});
  } else {
    int fd = opendir_at(AT_FDCWD, "/");
    if (fd < 0) return false;
    abs = "/";
    stk.push_back({fd, {}});
  }
  return true;
}

bool host_push(std::string_view name, std::string_view) {
  if (stk.empty()) return false;
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return false;
  std::string n(name);
  int fd = opendir_at(at, n.c_str());
  if (fd < 0) return false;
  stk.push_back({fd, std::move(n)});
  if (stk.size() > maxopen + 1) {
    lvl& old = stk[stk.size() - 1 - maxopen];
    if (old.fd >= 0) {
      close(old.fd);
      old.fd = -1;
    }
  }
  return true;
}

void host_pop() {
  if (stk.empty()) return;
  closefd(stk.back().fd);
  stk.pop_back();
}

bool host_list(std::string_view, hlist& out) {
  out.names.clear();
  out.ents.clear();
  if (stk.empty()) return false;
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return false;
  // Each level is listed once, so its own descriptor can be read to the end;
  // the current directory needs a descriptor of its own.
  int fd = at == AT_FDCWD ? openat(AT_FDCWD, ".", dirflags) : at;
  if (fd < 0) return false;
  alignas(8) static char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0 || !out.ents.empty();
      break;
    }
    for (ssize_t i = 0; i < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + i);
      i += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = strlen(nm);
      uint8_t k;
      switch (d->d_type) {
        case DT_REG: k = k_file; break;
        case DT_DIR: k = k_dir; break;
        case DT_LNK:
        case DT_UNKNOWN: k = k_link; break;
        default: k = k_other; break;
      }
      if (out.names.size() > UINT32_MAX - 256) break;
      out.ents.push_back({0, 0, uint32_t(out.names.size()), uint32_t(len), k, false});
      out.names.append(nm, len);
    }
  }
  if (fd != at) close(fd);
  return ok;
}

hstat host_stat(std::string_view name, std::string_view) {
  hstat r;
  if (stk.empty()) return r;
  int at = fdof(stk.size() - 1);
  if (at < 0 && at != AT_FDCWD) return r;
  char buf[512];
  std::string big;
  struct stat st;
  if (fstatat(at, cstr(name, buf, big), &st, 0) != 0) return r;
  r.kind = S_ISREG(st.st_mode) ? k_file : S_ISDIR(st.st_mode) ? k_dir : k_other;
  r.sec = st.st_mtim.tv_sec;
  r.nsec = uint32_t(st.st_mtim.tv_nsec);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  return r;
}

bool host_id(size_t level, std::string_view, uint64_t& dev, uint64_t& ino) {
  if (level >= stk.size()) return false;
  int fd = fdof(level);
  struct stat st;
  if (fd == AT_FDCWD ? stat(".", &st) != 0 : fd < 0 || fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

bool host_offset(int64_t t, int64_t& off) {
  static bool init = (tzset(), true);
  (void)init;
  time_t tt = time_t(t);
  if (int64_t(tt) != t) return false;
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return false;
  off = tm.tm_gmtoff;
  return true;
}

bool host_write(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor shared with whoever set it so: wait
      // until the reader has made room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{1, POLLOUT, 0};
        if (poll(&pf, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}
