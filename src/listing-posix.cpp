// A folder's listing read with getdents64 (see listing-posix.h): the one
// call per folder that io_uring cannot take.
#include "listing-posix.h"

#include <dirent.h>

#include <cstring>

bool list_entries(int fd, hlist& out) {
  out.ents.clear();
  // The listing is read straight into out.names, which keeps its size from
  // folder to folder; entries point at the names where they lie: no copy.
  constexpr size_t chunk = 1 << 16;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used > UINT32_MAX - chunk) break;
    if (out.names.size() < used + chunk) out.names.resize(used + chunk);
    char* b = out.names.data() + used;  // 8-aligned: record lengths are
    const ssize_t n = getdents64(fd, b, chunk);
    if (n <= 0) {
      ok = n == 0 || !out.ents.empty();
      break;
    }
    for (ssize_t i = 0; i < n;) {
      auto* d = reinterpret_cast<dirent64*>(b + i);
      i += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      uint8_t k;
      switch (d->d_type) {
        case DT_REG: k = k_file; break;
        case DT_DIR: k = k_dir; break;
        case DT_LNK: k = k_link; break;
        case DT_UNKNOWN: k = k_unknown; break;
        default: k = k_other; break;
      }
      // d_ino is not the folder's st_ino on every file system (mount
      // points, overlays, subvolumes): not handed on.
      out.ents.push_back({0, 0, 0, uint32_t(nm - out.names.data()), uint32_t(strlen(nm)), k, false});
    }
    used += size_t(n);
  }
  return ok;
}
