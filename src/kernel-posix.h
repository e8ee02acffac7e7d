// The Linux host's one door to the kernel: every system call of the walk
// passes here and nowhere else. kernel-posix.cpp hands each straight on;
// the tests put a kernel in memory in its place (tests/memkernel.cpp).
// Each call returns what the system call returns, or the negated errno:
// nothing above this door reads errno.
#pragma once

#include <liburing.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>

// openat(2): a descriptor, or -errno.
int sys_openat(int at, const char* path, int flags);
// close(2), never asked again: Linux lets the descriptor go however it fails.
void sys_close(int fd);
// getdents64(2): the bytes of whole records read into `buf`, 0 at the end.
long sys_getdents(int fd, char* buf, size_t n);
// statx(2), fstatfs(2) (statfs(2) of "." for AT_FDCWD).
int sys_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx);
int sys_fstatfs(int fd, struct statfs* s);
// fcntl(fd, F_GETFD): >= 0 when `fd` is open.
int sys_getfd(int fd);
// getcwd(2) into `buf` of `n` bytes: 0, or -errno (-ERANGE: too small).
int sys_getcwd(char* buf, size_t n);
// The soft limit on the process's descriptors, or 0 when there is none;
// the processors it may run on; microseconds on the monotonic clock.
uint64_t sys_nofile();
int sys_cpus();
uint64_t now_us();

// The walk's io_uring, one at a time, set up for a walk and given up at
// its end: set up with `entries` submission entries and `flags`, where it
// takes statx, openat and close (else -EOPNOTSUPP).
int sys_ring_setup(unsigned entries, unsigned flags);
// Sets how many of the kernel's workers answer it.
void sys_ring_workers(unsigned n);
// A free submission entry, or null when the queue is full.
io_uring_sqe* sys_ring_sqe();
// Hands the entries filled to the kernel and lets it post what is
// answered: how many entries it took.
int sys_ring_submit();
// Lets the kernel post what is answered, handing nothing on.
int sys_ring_events();
// Waits until at least one answer is posted.
int sys_ring_wait();
// Up to `n` answers posted, oldest first, in place until sys_ring_seen
// takes the first `n` of them.
unsigned sys_ring_peek(io_uring_cqe** out, unsigned n);
void sys_ring_seen(unsigned n);
// Gives the ring up: what is still in flight is the kernel's to finish.
void sys_ring_exit();
