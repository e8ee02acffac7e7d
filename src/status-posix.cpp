// Status of the names in the walk's folders on the Linux host (host_stat,
// host_kind, host_id, host_ask, host_askkind, host_askid, host_answers):
// asked relative to the folder's descriptor, with a plain call or through
// the ring, whose answers are handed over as they come; on a local disk,
// whichever of the two the walk finds cheaper as it goes (fs-posix.h). Which folders are
// open is folders-posix.cpp's matter; the ring is ring-posix.cpp's.
//
// Cost per matching file: one statx relative to its folder's descriptor.
// Names that do not match, and those whose kind the listing gives, cost no
// call.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>

#include "answers-posix.h"
#include "calls-posix.h"
#include "folders-posix.h"
#include "fs-posix.h"
#include "kernel-posix.h"
#include "listing-posix.h"
#include "ring-posix.h"

namespace {

// `name` ending with a NUL, in `buf` when it fits: names of one component
// almost always do, so no allocation per file.
const char* cstr(std::string_view name, char (&buf)[512], std::string& big) {
  if (name.size() < sizeof buf) {
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = 0;
    return buf;
  }
  big = name;
  return big.c_str();
}

// Asks for the status of `name` in folder `tag` through the ring, or, where
// a question on this disk costs the walk less asked in its thread, asks it
// so at once, timed, and hands the answer over with the ring's.
bool ask(uint32_t tag, std::string_view name, uint64_t q, uint8_t how) {
  const int at = folder_fd(tag);
  if (!valid(at) || !ring_on()) return false;
  if (folder_paced(tag) && fs_in_thread(ring_spent())) {
    const uint64_t t0 = now_us();
    const hstat st = status_at(at, name.data(), how == s_through);
    fs_took(t0, now_us());
    answers_query(q, st);
    return true;
  }
  return ring_stat(at, name.data(), q, how);
}

}  // namespace

hstat host_stat(uint32_t tag, std::string_view name, std::string_view) {
  const int at = folder_fd(tag);
  if (!valid(at)) return {};
  char buf[512];
  std::string big;
  return status_at(at, cstr(name, buf, big));
}

uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view) {
  const int at = folder_fd(tag);
  if (!valid(at)) return k_none;
  char buf[512];
  std::string big;
  return status_at(at, cstr(name, buf, big), false).kind;
}

// By the folder's descriptor while it has one; giving descriptors back may
// take it meanwhile, and then by its path. A path too long for one call
// is opened in steps, from the nearest folder still open.
bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  struct statx sx;
  // The way almost every folder takes: its own descriptor, at once.
  if (const int fd = tag == no_tag ? -1 : folder_fd(tag);
      valid(fd) && sys_statx(fd, "", identity_flags, identity_mask, &sx) == 0) {
    const hstat st = identity_of(sx);
    if (st.kind != k_dir) return false;
    dev = st.dev;
    ino = st.ino;
    return true;
  }
  std::string path;
  bool steps = false;
  const long r = asked(c_stat, [&] {
    const int fd = tag == no_tag ? -1 : folder_fd(tag);
    if (valid(fd)) return long(sys_statx(fd, "", identity_flags, identity_mask, &sx));
    if (abs.size() >= PATH_MAX && tag != no_tag) {
      steps = true;
      return 0L;
    }
    path = abs;
    return long(sys_statx(AT_FDCWD, path.c_str(), 0, identity_mask, &sx));
  });
  hstat st;
  if (steps) {
    const int fd = folder_open_alone(tag);
    if (fd >= 0) {
      st = identity_at(fd);
      sys_close(fd);
    }
  } else if (r >= 0) {
    st = identity_of(sx);
  }
  if (st.kind != k_dir) return false;
  dev = st.dev;
  ino = st.ino;
  return true;
}

// `name` ends with a NUL: asked as it lies.
bool host_ask(uint32_t tag, std::string_view name, std::string_view, uint64_t q) {
  return ask(tag, name, q, s_through);
}

bool host_askkind(uint32_t tag, std::string_view name, std::string_view, uint64_t q, bool time) {
  return ask(tag, name, q, time ? s_own : s_kind);
}

// A folder's identity is its open inode's (identity_at): on a local file
// system asked at once for less than handing it to the ring's workers
// costs; on one that answers slowly, through the ring, in case it asks its
// server all the same.
bool host_askid(uint32_t tag, std::string_view, uint64_t q) {
  const int at = folder_fd(tag);
  return at >= 0 && folder_slow(tag) && ring_stat(at, "", q, s_through);
}

// A query that the ring could not answer is asked again in the thread;
// giving descriptors back for it may bring more answers, which are taken
// too.
void host_answers(std::vector<answer>& out, bool all) {
  ring_reap(false);
  for (bool more = true; more;) {
    while (all && ring_queries() > 0) ring_reap(true);
    answers_take(out);
    more = false;
    for (retry r; answers_retry(r); more = all) {
      out.push_back({r.q, r.name[0] ? status_at(r.fd, r.name, r.follow) : identity_at(r.fd)});
      if (answers_unpin(r.fd)) ring_close(r.fd);
    }
  }
  // The last answers freed descriptors whose closes are still queued: with
  // the walk over, nothing else would hand them on.
  if (all && ring_unsent()) ring_submit();
}

void host_await() {
  if (ring_queries() > 0) ring_stall();
}
