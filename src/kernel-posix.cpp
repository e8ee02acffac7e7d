// The door to the kernel (see kernel-posix.h): each call handed straight
// on, and the walk's io_uring, the one record here. A wrapper costs a call,
// against the thousands of instructions of the system call behind it.
#include "kernel-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {
io_uring uring;

long result(long r) { return r < 0 ? -errno : r; }
}  // namespace

int sys_openat(int at, const char* path, int flags) { return int(result(openat(at, path, flags))); }
void sys_close(int fd) { close(fd); }
long sys_getdents(int fd, char* buf, size_t n) { return result(getdents64(fd, buf, n)); }
int sys_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx) {
  return int(result(statx(at, path, flags, mask, sx)));
}
int sys_fstatfs(int fd, struct statfs* s) { return int(result(fd == AT_FDCWD ? statfs(".", s) : fstatfs(fd, s))); }
int sys_getfd(int fd) { return int(result(fcntl(fd, F_GETFD))); }
int sys_getcwd(char* buf, size_t n) { return getcwd(buf, n) ? 0 : -errno; }
uint64_t sys_nofile() {
  rlimit rl;
  return getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? uint64_t(rl.rlim_cur) : 0;
}
int sys_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}
uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}
int sys_ring_setup(unsigned entries, unsigned flags) {
  if (const int r = io_uring_queue_init(entries, &uring, flags); r != 0) return r;
  io_uring_probe* p = io_uring_get_probe_ring(&uring);
  const bool ops = p && io_uring_opcode_supported(p, IORING_OP_STATX) &&
                   io_uring_opcode_supported(p, IORING_OP_OPENAT) && io_uring_opcode_supported(p, IORING_OP_CLOSE);
  if (p) io_uring_free_probe(p);
  if (!ops) io_uring_queue_exit(&uring);
  return ops ? 0 : -EOPNOTSUPP;
}

void sys_ring_workers(unsigned n) {
  unsigned w[2] = {n, n};
  io_uring_register_iowq_max_workers(&uring, w);
}
io_uring_sqe* sys_ring_sqe() { return io_uring_get_sqe(&uring); }
int sys_ring_submit() { return io_uring_submit_and_get_events(&uring); }
int sys_ring_events() { return io_uring_get_events(&uring); }
int sys_ring_wait() {
  io_uring_cqe* cqe;
  return io_uring_wait_cqe(&uring, &cqe);
}

// The answers where they lie, without a call (those the kernel held back
// for want of room come with the next io_uring_enter).
unsigned sys_ring_peek(io_uring_cqe** out, unsigned n) {
  unsigned head, i = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&uring, head, cqe) {
    if (i == n) break;
    out[i++] = cqe;
  }
  return i;
}

void sys_ring_seen(unsigned n) { io_uring_cq_advance(&uring, n); }
void sys_ring_exit() { io_uring_queue_exit(&uring); }
