// The Linux host, the process's own edges: arguments, paths, local time
// and standard output. The walk's side is host-posix.cpp's, through the
// door of kernel-posix.cpp, which the streams' placeholders pass too.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "calls-posix.h"
#include "host.h"
#include "kernel-posix.h"
#include "paths.h"

const bool host_nocase = false;
const bool host_winpath = false;
const char host_sep = '/';
const char* const host_eol = "\n";

std::vector<std::string> host_args(int argc, char** argv) {
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
  if (a.empty()) a.emplace_back();
  return a;
}

bool host_issep(char c) { return c == '/'; }
size_t host_root(std::string_view p) { return !p.empty() && slash(p[0]) ? 1 : 0; }
uint32_t host_fold(uint32_t c) { return c; }

bool host_offset(int64_t t, int64_t& off) {
  time_t tt = time_t(t);
  if (int64_t(tt) != t) return false;
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return false;
  off = tm.tm_gmtoff;
  return true;
}

namespace {
// Why standard output cannot be written, as an errno.
int write_errno = 0;
}  // namespace

void host_start() {
  // A closed standard stream gets a placeholder that takes no data (the
  // root's path descriptor), so that no folder or ring takes its number
  // and a report meant for a closed output never lands in one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (sys_getfd(fd) != -EBADF) continue;
    int p, again = 0;
    while ((p = sys_openat(AT_FDCWD, "/", O_PATH)) < 0 && failure(-p) == fail_again && ++again <= tries_again) {
    }
    if (p >= 0 && p != fd) sys_close(p);
    if (fd == 1) write_errno = EBADF;
  }
  // The zone's rules are read while memory is plentiful: tzset has no way
  // to say that it could not allocate, and would fall back to UTC.
  tzset();
}

bool host_output() { return write_errno == 0; }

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
      write_errno = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string host_write_error() { return write_errno ? strerror(write_errno) : "unknown error"; }

// One call, so that the line is not interleaved with another process's;
// nothing is allocated (host_quit).
void host_complain(std::string_view line) {
  iovec v[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  while (writev(2, v, 2) < 0 && errno == EINTR) {
  }
}

void host_quit(std::string_view line) {
  host_complain(line);
  _exit(1);
}
