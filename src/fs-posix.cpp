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

// File systems that answer over a network or through a process of their
// own: NFS, SMB, SMB2, CIFS, FUSE, 9P, Ceph, Coda, NCP, AFS, kAFS, OCFS2,
// GFS2, Lustre, OrangeFS, GPFS.
constexpr uint64_t remote[] = {NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, 0xFE534D42,       0xFF534D42,
                               FUSE_SUPER_MAGIC, V9FS_MAGIC,      CEPH_SUPER_MAGIC, CODA_SUPER_MAGIC,
                               NCP_SUPER_MAGIC,  AFS_SUPER_MAGIC, 0x6B414653,       OCFS2_SUPER_MAGIC,
                               0x01161970,       0x0BD00BD0,      0x20030528,       0x47504653};

// Field `k` (from 0) of `line`, split at spaces, and a number.
std::string_view field(std::string_view line, int k) {
  for (; k > 0; --k) line.remove_prefix(std::min(line.find(' '), line.size() - 1) + 1);
  return line.substr(0, line.find(' '));
}
unsigned number(std::string_view s) {
  unsigned n = 0;
  for (const char c : s) n = c >= '0' && c <= '9' ? n * 10 + unsigned(c - '0') : n;
  return n;
}
}  // namespace

// What the table cannot say costs speed, never a file: without it, no
// listing's number is taken for a folder's own (fsinfo::dino).
void fs_setup() {
  systems = fsys{};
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
  // written in octal. A mount lies on a folder of its parent's device.
  std::unordered_map<unsigned, uint64_t> dev_of;
  std::vector<unsigned> parents;
  for (std::string_view rest = all; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(line.size() + 1, rest.size()));
    const std::string_view dev = field(line, 2), point = field(line, 4);
    dev_of[number(field(line, 0))] =
        makedev(number(dev.substr(0, dev.find(':'))), number(dev.substr(dev.find(':') + 1)));
    parents.push_back(number(field(line, 1)));
    std::string m;
    for (size_t i = 0; i < point.size(); ++i)
      if (point[i] == '\\' && i + 3 < point.size()) {
        m += char((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        m += point[i];
      }
    if (m.size() < 2) continue;
    if (systems.mountlen.size() <= m.size()) systems.mountlen.resize(m.size() + 1);
    systems.mountlen[m.size()] = true;
    systems.mounts.insert(std::move(m));
  }
  for (const unsigned p : parents)
    if (const auto it = dev_of.find(p); it != dev_of.end()) systems.covered.insert(it->second);
  systems.table = true;
}

// A file system that cannot say what it is counts as local, its numbers
// not trusted: that costs speed, never a file.
fsinfo fs_of(int fd) {
  struct statfs s;
  fsinfo r;
  if (sys_fstatfs(fd, &s) != 0) return r;
  const uint64_t type = uint64_t(uint32_t(s.f_type));
  r.slow = std::find(std::begin(remote), std::end(remote), type) != std::end(remote);
  r.dino = systems.table && (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == TMPFS_MAGIC);
  return r;
}

// The lengths first: most paths have a length no mount point has, and are
// told apart without hashing.
bool fs_mountpoint(std::string_view abs) {
  return abs.size() < systems.mountlen.size() && systems.mountlen[abs.size()] &&
         systems.mounts.count(std::string(abs)) > 0;
}
bool fs_covers(uint64_t dev) { return systems.covered.count(dev) > 0; }
