// POSIX host (Linux), the process's own edges: arguments, paths, local time
// and standard output, with why the last write failed. The walk's side is
// in folders-posix.cpp (folders), listing-posix.cpp (a folder's listing),
// questions-posix.cpp (status questions), ring-posix.cpp (the request
// ring), fs-posix.cpp (the file systems) and clock-posix.cpp (time).
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host.h"

const bool host_nocase = false;
const bool host_winpath = false;
const char host_sep = '/';
const char* const host_eol = "\n";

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

namespace {
int write_errno = 0;  // why the last host_write failed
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
      write_errno = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

void host_failed(std::string_view what) {
  std::string line(what);
  line += ": ";
  line += write_errno ? strerror(write_errno) : "unknown error";
  line += '\n';
  // One write, so that the line is not interleaved with another process's.
  while (write(2, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}
