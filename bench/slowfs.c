// A passthrough file system that answers like a file server across a
// network: every lookup, getattr, readdir and readlink waits DELAY
// microseconds first. Attribute, entry and negative caching are off, so
// every status query reaches it; libfuse's thread pool serves requests in
// parallel, so queries in flight together overlap as they would on a server.
//
//   slowfs ROOT MOUNTPOINT DELAY_US       read-only (the benchmark's share)
//   slowfs -w ROOT MOUNTPOINT DELAY_US    read-write, open to every user, with
//                                         the kernel checking permissions (the
//                                         tests' share: fixture trees are
//                                         made through it)
//   slowfs [-w] -u ROOT MOUNTPOINT DELAY_US
//                                         listings that give no kinds
//                                         (DT_UNKNOWN for every name), as
//                                         many network and FUSE file
//                                         systems list
//
// It stays in the foreground, so that whoever starts it has its process id;
// it ends when unmounted: fusermount3 -u MOUNTPOINT
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* root;
static long delay_us;
static int nokinds;

static void wait_a_while(void) {
  struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static void real(const char* path, char* out) { snprintf(out, PATH_MAX, "%s%s", root, path); }

static void* sf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int sf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  char p[PATH_MAX];
  real(path, p);
  wait_a_while();
  return lstat(p, st) == 0 ? 0 : -errno;
}

static int sf_readlink(const char* path, char* buf, size_t size) {
  char p[PATH_MAX];
  real(path, p);
  wait_a_while();
  ssize_t n = readlink(p, buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

static int sf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  char p[PATH_MAX];
  real(path, p);
  wait_a_while();
  DIR* d = opendir(p);
  if (!d) return -errno;
  for (struct dirent* e; (e = readdir(d));) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = nokinds ? 0 : (mode_t)(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(d);
  return 0;
}

static int sf_open(const char* path, struct fuse_file_info* fi) {
  char p[PATH_MAX];
  real(path, p);
  int fd = open(p, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

// What the tests need to build and change their trees.
static int sf_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  char p[PATH_MAX];
  real(path, p);
  int fd = open(p, fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int sf_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

#define PATHCALL(name, call)        \
  static int name {                 \
    char p[PATH_MAX];               \
    real(path, p);                  \
    return (call) == 0 ? 0 : -errno; \
  }
PATHCALL(sf_mkdir(const char* path, mode_t mode), mkdir(p, mode))
PATHCALL(sf_mknod(const char* path, mode_t mode, dev_t dev), mknod(p, mode, dev))
PATHCALL(sf_unlink(const char* path), unlink(p))
PATHCALL(sf_rmdir(const char* path), rmdir(p))
PATHCALL(sf_chmod(const char* path, mode_t mode, struct fuse_file_info* fi), ((void)fi, chmod(p, mode)))
PATHCALL(sf_chown(const char* path, uid_t u, gid_t g, struct fuse_file_info* fi), ((void)fi, lchown(p, u, g)))
PATHCALL(sf_truncate(const char* path, off_t size, struct fuse_file_info* fi), ((void)fi, truncate(p, size)))
PATHCALL(sf_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi),
         ((void)fi, utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW)))

static int sf_symlink(const char* target, const char* path) {
  char p[PATH_MAX];
  real(path, p);
  return symlink(target, p) == 0 ? 0 : -errno;
}

static int sf_rename(const char* from, const char* to, unsigned int flags) {
  if (flags) return -EINVAL;
  char a[PATH_MAX], b[PATH_MAX];
  real(from, a);
  real(to, b);
  return rename(a, b) == 0 ? 0 : -errno;
}

static int sf_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int sf_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

int main(int argc, char** argv) {
  const int rw = argc > 1 && strcmp(argv[1], "-w") == 0;
  nokinds = argc > 1 + rw && strcmp(argv[1 + rw], "-u") == 0;
  if (argc != 4 + rw + nokinds) {
    fprintf(stderr, "usage: slowfs [-w] [-u] ROOT MOUNTPOINT DELAY_US\n");
    return 2;
  }
  char* prog = argv[0];
  argv += rw + nokinds;
  static char rootbuf[PATH_MAX];
  if (!realpath(argv[1], rootbuf)) {
    perror(argv[1]);
    return 1;
  }
  root = rootbuf;
  delay_us = atol(argv[3]);
  struct fuse_operations ops = {
      .init = sf_init,
      .getattr = sf_getattr,
      .readlink = sf_readlink,
      .readdir = sf_readdir,
      .open = sf_open,
      .read = sf_read,
      .release = sf_release,
  };
  if (rw) {
    ops.create = sf_create;
    ops.write = sf_write;
    ops.mkdir = sf_mkdir;
    ops.mknod = sf_mknod;
    ops.unlink = sf_unlink;
    ops.rmdir = sf_rmdir;
    ops.chmod = sf_chmod;
    ops.chown = sf_chown;
    ops.truncate = sf_truncate;
    ops.utimens = sf_utimens;
    ops.symlink = sf_symlink;
    ops.rename = sf_rename;
  }
  char* fargv[] = {prog, argv[2], "-f", "-o",
                   rw ? "rw,fsname=slowfs,allow_other,default_permissions,max_threads=128,max_idle_threads=128"
                      : "ro,fsname=slowfs,max_threads=128,max_idle_threads=128",
                   NULL};
  umask(0);
  return fuse_main(5, fargv, &ops, NULL);
}
