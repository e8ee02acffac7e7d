// A folder opened and listed, and the status of names, on the Linux host
// (see listing-posix.h): the one call per folder that io_uring cannot take
// is getdents64.
#include "listing-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "calls-posix.h"
#include "kernel-posix.h"

namespace {

// Opens `rel` relative to `at` with one call.
int open_once(int at, const char* rel, bool& search, int nofollow) {
  int fd = sys_openat(at, rel, dirflags | nofollow);
  search = fd == -EACCES;
  if (search) fd = sys_openat(at, rel, O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow);
  return fd;
}

// The kind a listing's d_type gives.
uint8_t kind_of_type(unsigned char t) {
  switch (t) {
    case DT_REG: return k_file;
    case DT_DIR: return k_dir;
    case DT_LNK: return k_link;
    case DT_UNKNOWN: return k_unknown;
    default: return k_other;
  }
}

}  // namespace

int open_path(int at, const std::string& rel, bool& search, bool nofollow) {
  const int last = nofollow ? O_NOFOLLOW : 0;
  if (rel.size() < PATH_MAX / 2) return open_once(at, rel.c_str(), search, last);
  int cur = at;
  for (size_t i = 0; i < rel.size();) {
    size_t j = std::min(rel.size(), i + PATH_MAX / 2);
    if (j < rel.size()) {
      const size_t k = rel.rfind('/', j);
      j = k == std::string::npos || k <= i ? rel.find('/', i) : k;
      if (j == std::string::npos) j = rel.size();
    }
    const int fd = open_once(cur, rel.substr(i, j - i).c_str(), search, j == rel.size() ? last : 0);
    if (cur != at) sys_close(cur);
    if (fd < 0) return fd;
    // Each step but the last must be searched, which the folder allows.
    cur = fd;
    i = j + 1;
  }
  return cur;
}

bool list_entries(int fd, hlist& out, dots& d) {
  out.ents.clear();
  d = dots{};
  // The listing is read straight into out.names, which keeps its size from
  // folder to folder; entries point at the names where they lie: no copy.
  constexpr size_t chunk = 1 << 16;
  size_t used = 0;
  for (;;) {
    if (used > UINT32_MAX - chunk) {
      // More names than an entry can point at: no listing to pass over.
      cut_short(EOVERFLOW, c_list);
      break;
    }
    if (out.names.size() < used + chunk) out.names.resize(used + chunk);
    char* b = out.names.data() + used;  // 8-aligned: record lengths are
    const long n = asked(c_list, [&] { return sys_getdents(fd, b, chunk); });
    if (n == 0) return true;
    if (n < 0) break;
    for (long i = 0; i < n;) {
      auto* r = reinterpret_cast<dirent64*>(b + i);
      i += r->d_reclen;
      const char* nm = r->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) {
        (nm[1] == 0 ? d.self : d.up) = r->d_ino;
        continue;
      }
      const uint8_t k = kind_of_type(r->d_type);
      out.ents.push_back({0, k == k_dir ? r->d_ino : 0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k,
                          false});
    }
    used += size_t(n);
  }
  out.ents.clear();
  return false;
}

// A name as the ring asks for it: through a link at its end where
// `follow`, and no automount of the last name (which fstatat never makes),
// with its identity for a link to a folder. fstatat costs the thread less than statx.
hstat status_at(int at, const char* name, bool follow) {
  struct stat st;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (asked(c_stat, [&] { return long(sys_fstatat(at, name, &st, flags)); }) < 0) return {};
  hstat r;
  r.kind = kind_of_mode(st.st_mode);
  r.sec = st.st_mtim.tv_sec;
  r.nsec = uint32_t(st.st_mtim.tv_nsec);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  return r;
}

hstat identity_at(int fd) {
  struct statx sx;
  if (asked(c_stat, [&] { return long(sys_statx(fd, "", identity_flags, identity_mask, &sx)); }) < 0) return {};
  return identity_of(sx);
}

hstat identity_of(const struct statx& sx) {
  hstat r;
  if ((sx.stx_mask & identity_mask) != identity_mask) return r;
  r.kind = kind_of_mode(sx.stx_mode);
  r.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  r.ino = sx.stx_ino;
  return r;
}
