// The file systems (see fs-posix.h): statfs types, learnt once per device.
#include "fs-posix.h"

#include <linux/magic.h>

#include <algorithm>
#include <unordered_map>

#include "kernel-posix.h"

namespace {
// File systems that answer over a network or through a process of their
// own: NFS, SMB, SMB2, CIFS, FUSE, 9P, Ceph, Coda, NCP, AFS, kAFS, OCFS2,
// GFS2, Lustre, OrangeFS, GPFS.
constexpr uint64_t remote[] = {NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, 0xFE534D42,       0xFF534D42,
                               FUSE_SUPER_MAGIC, V9FS_MAGIC,      CEPH_SUPER_MAGIC, CODA_SUPER_MAGIC,
                               NCP_SUPER_MAGIC,  AFS_SUPER_MAGIC, 0x6B414653,       OCFS2_SUPER_MAGIC,
                               0x01161970,       0x0BD00BD0,      0x20030528,       0x47504653};

// Each device met, and whether it answers slowly.
std::unordered_map<uint64_t, bool> devices;
}  // namespace

void fs_begin() { devices.clear(); }

bool fs_known(uint64_t dev) { return devices.count(dev) > 0; }

bool fs_slow(uint64_t dev, int fd) {
  if (const auto it = devices.find(dev); it != devices.end()) return it->second;
  struct statfs s;
  bool slow = false;
  if (sys_fstatfs(fd, &s) == 0)
    slow = std::find(std::begin(remote), std::end(remote), uint64_t(uint32_t(s.f_type))) != std::end(remote);
  devices[dev] = slow;
  return slow;
}
