// The Linux host's one door to the kernel: every system call of the walk
// passes here and nowhere else. kernel-posix.cpp hands each straight on;
// the tests put a kernel in memory in its place (tests/memkernel.cpp),
// which keeps a table of descriptors with a limit, hands a ring's answers
// back out of order and in parts, and can fail any call on purpose. Each
// call returns what the system call returns, or the negated errno: nothing
// above this door reads errno.
#pragma once

#include <liburing.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>

// openat(2): a descriptor, or -errno.
int sys_openat(int at, const char* path, int flags);
// close(2). Linux lets the descriptor go whatever close says, so a failed
// close is never asked again.
void sys_close(int fd);
// getdents64(2): the bytes of whole records read into `buf`, 0 at the end
// of the folder, or -errno.
long sys_getdents(int fd, char* buf, size_t n);
// statx(2): 0, or -errno.
int sys_statx(int at, const char* path, int flags, unsigned mask, struct statx* sx);
// fstatfs(2), or statfs(2) of "." for AT_FDCWD: 0, or -errno.
int sys_fstatfs(int fd, struct statfs* s);
// read(2): the bytes read, or -errno.
long sys_read(int fd, char* buf, size_t n);
// fcntl(fd, F_GETFD): >= 0 when `fd` is open, or -errno.
int sys_getfd(int fd);
// getcwd(2) into `buf` of `n` bytes: 0, or -errno (-ERANGE: too small).
int sys_getcwd(char* buf, size_t n);
// The soft limit on descriptors of the process, or 0 when there is none.
uint64_t sys_nofile();
// How many processors the process may run on.
int sys_cpus();
// Microseconds on the monotonic clock.
uint64_t now_us();

// The walk's io_uring: one at a time, set up for a walk and given up at
// its end.
//
// Sets it up with `entries` submission entries and `flags`: 0, or -errno.
int sys_ring_setup(unsigned entries, unsigned flags);
// Whether it takes statx, openat and close.
bool sys_ring_takes_ops();
// Sets how many of the kernel's workers answer it, bounded and unbounded.
void sys_ring_workers(unsigned n);
// A free submission entry, or null when the queue is full.
io_uring_sqe* sys_ring_sqe();
// Hands the entries filled to the kernel and lets it post what has been
// answered: how many entries it took, or -errno.
int sys_ring_submit();
// Lets the kernel post what has been answered, without handing anything
// on: 0, or -errno.
int sys_ring_events();
// Waits until at least one answer is posted: 0, or -errno.
int sys_ring_wait();
// Up to `n` answers posted, oldest first, left in place until
// sys_ring_seen.
unsigned sys_ring_peek(io_uring_cqe** out, unsigned n);
// The first `n` answers of the last peek are taken.
void sys_ring_seen(unsigned n);
// Gives the ring up. What is still in flight is the kernel's to finish.
void sys_ring_exit();
