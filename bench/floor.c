// The floor: what one thread can reach with ordinary system calls for
// "/r /t5 **\*.png". Walks with directory descriptors and getdents64, skips
// names beginning with '.', takes the kind from the listing, matches
// "*.png", queries each match with fstatat relative to its directory, keeps
// a 16-byte record per match with the names in one arena, sorts by time and
// counts the groups. Prints "groups files".
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct rec {
  double t;
  uint32_t dir;
  uint32_t name;
};

static struct rec* recs;
static size_t nrec, caprec;
static char* arena;
static size_t narena, caparena;
static uint32_t ndirs;

static uint32_t keep(const char* s, size_t n) {
  if (narena + n + 1 > caparena) {
    caparena = caparena ? caparena * 2 : 1 << 20;
    arena = realloc(arena, caparena);
  }
  memcpy(arena + narena, s, n + 1);
  narena += n + 1;
  return (uint32_t)(narena - n - 1);
}

static void walk(int fd) {
  static char buf[1 << 16];
  uint32_t dir = ndirs++;
  size_t sub0 = narena;  // subfolder names, kept past the arena's end
  char* subs = NULL;
  size_t nsubs = 0, capsubs = 0;
  (void)sub0;
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      struct dirent64* d = (struct dirent64*)(buf + i);
      i += d->d_reclen;
      if (d->d_name[0] == '.') continue;
      size_t len = strlen(d->d_name);
      if (d->d_type == DT_DIR) {
        if (nsubs + len + 1 > capsubs) {
          capsubs = capsubs ? capsubs * 2 : 4096;
          while (capsubs < nsubs + len + 1) capsubs *= 2;
          subs = realloc(subs, capsubs);
        }
        memcpy(subs + nsubs, d->d_name, len + 1);
        nsubs += len + 1;
      } else if (d->d_type == DT_REG && len >= 4 && memcmp(d->d_name + len - 4, ".png", 4) == 0) {
        struct stat st;
        if (fstatat(fd, d->d_name, &st, 0) != 0) continue;
        if (nrec == caprec) {
          caprec = caprec ? caprec * 2 : 1 << 16;
          recs = realloc(recs, caprec * sizeof *recs);
        }
        recs[nrec].t = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
        recs[nrec].dir = dir;
        recs[nrec].name = keep(d->d_name, len);
        ++nrec;
      }
    }
  }
  for (size_t i = 0; i < nsubs;) {
    int c = openat(fd, subs + i, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    i += strlen(subs + i) + 1;
    if (c < 0) continue;
    walk(c);
    close(c);
  }
  free(subs);
}

static int cmp(const void* a, const void* b) {
  double x = ((const struct rec*)a)->t, y = ((const struct rec*)b)->t;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int fd = open(argc > 1 ? argv[1] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  walk(fd);
  close(fd);
  qsort(recs, nrec, sizeof *recs, cmp);
  size_t groups = 0, files = 0, group = 0;
  for (size_t i = 1; i < nrec; ++i) {
    if (recs[i].t - recs[i - 1].t <= 5.0) {
      if (group == 0) ++groups, ++files;
      ++files;
      ++group;
    } else {
      group = 0;
    }
  }
  printf("%zu %zu\n", groups, files);
  return 0;
}
