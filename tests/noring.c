/* Runs a program where io_uring cannot be set up, as under a container's
 * seccomp filter or with kernel.io_uring_disabled:
 *
 *   noring PROGRAM ARGV0 [ARGS...]
 *
 * io_uring_setup fails with EPERM; every other call is allowed. Exits 99 if
 * the filter does not hold, so that a test cannot pass by accident. */
#include <errno.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: noring PROGRAM ARGV0 [ARGS...]\n");
    return 2;
  }
  struct sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    perror("noring: seccomp");
    return 99;
  }
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  if (syscall(__NR_io_uring_setup, 4, &p) >= 0 || errno != EPERM) {
    fprintf(stderr, "noring: io_uring_setup was not refused\n");
    return 99;
  }
  execv(argv[1], argv + 2);
  perror("noring: exec");
  return 127;
}
