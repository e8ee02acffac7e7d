// The file systems (see fs-posix.h): statfs types, the mount table, the
// plain opens timed to find a cold disk, and the pace of a local disk's
// status questions.
#include "fs-posix.h"

#include <fcntl.h>
#include <linux/magic.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "clock-posix.h"
#include "kernel-posix.h"

namespace {

// A local disk's opens are slow enough to open folders ahead when they keep
// the walk waiting half a millisecond each on average: a disk that seeks.
// Handing an open to the ring's workers costs some 10 to 20 us of processor
// time; a solid-state disk answers in tens of microseconds, and on a busy
// machine opening ahead there costs more than it hides (a cold walk of
// 1,000,000 files on two processors took 1.06 of the asynchronous floor
// opening ahead, 1.01 opening in the walk's own thread).
constexpr uint64_t slow_open_us = 500;

struct fsys {
  bool table = false;  // the mount table was read
  // Mount points, by path, and which lengths any of them has.
  std::unordered_set<std::string> mounts;
  std::vector<bool> mountlen;
  // Plain opens on a local disk, timed: see fs_note_open().
  bool cold = false;
  slowclock opens;
  // Status questions on a local disk: see fs_in_thread().
  pace asking;
};

fsys systems;

}  // namespace

// What the table cannot say costs speed, never a file: a mount point not
// known is looked at when the walk finds it on another device.
void fs_setup() {
  systems.mounts.clear();
  systems.mountlen.clear();
  systems.table = false;
  std::string all;
  const int fd = sys_openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[1 << 14];
  long n;
  while ((n = sys_read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  sys_close(fd);
  systems.table = n == 0;
  // Field 5 of each line is the mount point, with space, tab, newline and
  // backslash written in octal.
  for (size_t a = 0; a < all.size();) {
    size_t z = all.find('\n', a);
    if (z == std::string::npos) z = all.size();
    size_t b = a;
    for (int k = 0; k < 4 && b < z; ++k) b = all.find(' ', b) + 1;
    const size_t e = std::min(all.find(' ', b), z);
    std::string m;
    for (size_t i = b; i < e; ++i) {
      if (all[i] == '\\' && i + 3 < e) {
        m += char((all[i + 1] - '0') * 64 + (all[i + 2] - '0') * 8 + (all[i + 3] - '0'));
        i += 3;
      } else {
        m += all[i];
      }
    }
    a = z + 1;
    if (m.size() < 2) continue;
    if (systems.mountlen.size() <= m.size()) systems.mountlen.resize(m.size() + 1);
    systems.mountlen[m.size()] = true;
    systems.mounts.insert(std::move(m));
  }
}

namespace {

// Whether file system type `type` answers over a network or through a
// process of its own.
bool remote(uint64_t type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x6B414653:  // kAFS
    case OCFS2_SUPER_MAGIC:
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
    case 0x20030528:  // OrangeFS
    case 0x47504653:  // GPFS
      return true;
    default:
      return false;
  }
}

}  // namespace

// A file system that cannot say what it is counts as local, and as one
// whose listings' file numbers are not to be trusted: that costs speed,
// never a file.
fsinfo fs_of(int fd) {
  struct statfs s;
  fsinfo r;
  if (sys_fstatfs(fd, &s) != 0) return r;
  const uint64_t type = uint64_t(uint32_t(s.f_type));
  r.slow = remote(type);
  r.dino = systems.table && (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == TMPFS_MAGIC);
  return r;
}

// The lengths first: most paths have a length no mount point has, and are
// told apart without hashing.
bool fs_mountpoint(std::string_view abs) {
  return abs.size() < systems.mountlen.size() && systems.mountlen[abs.size()] && systems.mounts.count(std::string(abs)) > 0;
}

bool fs_mountpoint_in(std::string_view dir, std::string_view name) {
  const size_t n = dir.size() + (dir.size() > 1) + name.size();
  if (n >= systems.mountlen.size() || !systems.mountlen[n]) return false;
  std::string p(dir);
  if (dir.size() > 1) p += '/';
  p += name;
  return systems.mounts.count(p) > 0;
}

bool fs_note_open(uint64_t t0, uint64_t t1, bool can) {
  clock_wait(systems.opens, t0, t1);
  clock_answered(systems.opens, 1);
  const bool turned = clock_verdict(systems.opens, t1, 0, slow_open_us) == 1 && can && !systems.cold;
  if (turned) systems.cold = true;
  return turned;
}

bool fs_cold() { return systems.cold; }

bool fs_in_thread(uint64_t ring) { return !systems.cold && pace_in_thread(systems.asking, ring); }

void fs_took(uint64_t t0, uint64_t t1) { pace_took(systems.asking, t1 - t0); }

void fs_begin(bool alone) {
  systems.cold = false;
  systems.asking = pace{};
  if (alone) pace_alone(systems.asking);
}
