// The file systems (see fs-posix.h): statfs types, and the mount table.
#include "fs-posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel-posix.h"

namespace {

struct fsys {
  bool table = false;  // the mount table was read
  // Mount points, by path, and which lengths any of them has.
  std::unordered_set<std::string> mounts;
  std::vector<bool> mountlen;
  // The devices that some mount lies on a folder of.
  std::unordered_set<uint64_t> covered;
};

fsys systems;

}  // namespace

namespace {

// Field `k` (from 0) of line `all[a, z)`, split at spaces.
std::string_view field(const std::string& all, size_t a, size_t z, int k) {
  for (; k > 0 && a < z; --k) a = std::min(all.find(' ', a), z) + 1;
  return a < z ? std::string_view(all).substr(a, std::min(all.find(' ', a), z) - a) : std::string_view();
}

uint64_t number(std::string_view s) {
  uint64_t n = 0;
  for (const char c : s) n = c >= '0' && c <= '9' ? n * 10 + uint64_t(c - '0') : n;
  return n;
}

}  // namespace

// What the table cannot say costs speed, never a file: without it, no
// listing's file number is taken for a folder's own (fsinfo::dino), and a
// folder's file system is looked at only where a status query put it on
// another device.
void fs_setup() {
  systems.mounts.clear();
  systems.mountlen.clear();
  systems.covered.clear();
  systems.table = false;
  std::string all;
  const int fd = sys_openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[1 << 14];
  long n;
  while ((n = sys_read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  sys_close(fd);
  if (n != 0) return;
  // Each line: the mount's number, its parent's, its device (major:minor),
  // its root, and its mount point, with space, tab, newline and backslash
  // written in octal.
  std::unordered_map<uint64_t, uint64_t> dev_of;
  std::vector<uint64_t> parents;
  for (size_t a = 0; a < all.size();) {
    size_t z = all.find('\n', a);
    if (z == std::string::npos) z = all.size();
    const std::string_view dev = field(all, a, z, 2), point = field(all, a, z, 4);
    const size_t colon = dev.find(':');
    dev_of[number(field(all, a, z, 0))] =
        makedev(unsigned(number(dev.substr(0, colon))), unsigned(number(dev.substr(colon + 1))));
    parents.push_back(number(field(all, a, z, 1)));
    std::string m;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        m += char((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        m += point[i];
      }
    }
    a = z + 1;
    if (m.size() < 2) continue;
    if (systems.mountlen.size() <= m.size()) systems.mountlen.resize(m.size() + 1);
    systems.mountlen[m.size()] = true;
    systems.mounts.insert(std::move(m));
  }
  // A mount lies on a folder of its parent's device (the first mount's
  // parent lies outside the table).
  for (const uint64_t p : parents)
    if (const auto it = dev_of.find(p); it != dev_of.end()) systems.covered.insert(it->second);
  systems.table = true;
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

bool fs_covers(uint64_t dev) { return systems.covered.count(dev) > 0; }
