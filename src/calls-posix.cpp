// The rule for failed system calls on the Linux host (see calls-posix.h),
// and its record: why the walk was cut short, if it was.
#include "calls-posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kernel-posix.h"

namespace {
// Why the walk was cut short: the errno, or 0, and what the call was for.
int cut = 0;
const char* cut_what = "";
// The entry's own state: gone, no folder, not for this user, a loop of
// links, a name too long, a stale handle of a network file system, a disk
// that cannot read it, a device without a driver, a size past what the
// call can give. Anything else (ENOMEM, EMFILE, ENFILE, ENOBUFS, ENODATA
// for an answer short of a field, and what is not known) says nothing of
// the entry, and is never passed over.
constexpr int own[] = {EACCES, EPERM, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, ESTALE, EIO, ENXIO, ENODEV, EOVERFLOW};
}  // namespace

uint8_t failure(int err) {
  if (err == EINTR || err == EAGAIN) return fail_again;
  return std::find(std::begin(own), std::end(own), err) != std::end(own) ? fail_entry : fail_limit;
}

void cut_short(int err, const char* what) {
  if (cut != 0) return;
  cut = err;
  cut_what = what;
}
bool walk_cut() { return cut != 0; }
void calls_begin() { cut = 0; }

bool host_cut_short(std::string& what, std::string& why) {
  if (cut == 0) return false;
  what = cut_what;
  why = strerror(cut);
  if (const uint64_t n = sys_nofile(); cut == EMFILE && n > 0)
    why += " (at most " + std::to_string(n) + " per process)";
  return true;
}
