// Status of the names in the walk's folders on the Linux host (host_stat,
// host_kind, host_ask, host_askid, host_answers): asked relative to the
// folder's descriptor, with a plain call or through the ring, whose answers
// are handed over as they come; on a local disk, whichever of the two the
// walk finds cheaper as it goes (fs-posix.h). Which folders are open is
// folders-posix.cpp's matter; the ring is ring-posix.cpp's.
//
// Cost per matching file: one statx relative to its folder's descriptor.
// Names that do not match, and those whose kind the listing gives, cost no
// call.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "folders-posix.h"
#include "fs-posix.h"
#include "host.h"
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
  char buf[512];
  std::string big;
  struct stat st;
  if (!valid(at) || fstatat(at, cstr(name, buf, big), &st, AT_SYMLINK_NOFOLLOW) != 0) return k_none;
  return kind_of_mode(st.st_mode);
}

// `name` ends with a NUL: asked as it lies. Not taken where a question on
// this disk costs less asked at once, in the thread.
bool host_ask(uint32_t tag, std::string_view name, std::string_view, uint64_t q) {
  const int at = folder_fd(tag);
  if (!valid(at) || !ring_on() || (folder_paced(tag) && fs_in_thread())) return false;
  return ring_stat(at, name.data(), q);
}

// A folder's identity is its open inode's (status_at): on a local file
// system asked at once for less than handing it to the ring's workers
// costs; on one that answers slowly, through the ring, in case it asks its
// server all the same.
bool host_askid(uint32_t tag, std::string_view, uint64_t q) {
  const int at = folder_fd(tag);
  return at >= 0 && folder_slow(tag) && ring_stat(at, "", q);
}

void host_answers(std::vector<answer>& out, bool all) {
  ring_reap(false);
  while (all && ring_queries() > 0) ring_reap(true);
  // The last answers freed descriptors whose closes are still queued: with
  // the walk over, nothing else would hand them on.
  if (all && ring_unsent()) ring_submit();
  ring_answers(out);
}
