// Deterministic benchmark tree: gen ROOT FILES
//
// FILES files in about FILES/20 folders of depth up to 6; half are "*.png",
// the rest "*.jpg"; one folder in 500 and one file in 1000 are hidden. A
// quarter of the files come in bursts of eight, 0.25 to 3 seconds apart;
// the rest are spread over ten years. Every time is a whole number of 1/256
// seconds, so that every peer reads and compares it exactly.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static uint64_t seed = 0x9E3779B97F4A7C15ull;
static uint64_t rnd(void) {
  uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gen ROOT FILES\n");
    return 2;
  }
  const char* root = argv[1];
  long files = atol(argv[2]);
  long nd = files / 20 > 1 ? files / 20 : 1;
  char** path = calloc((size_t)nd, sizeof *path);
  int* depth = calloc((size_t)nd, sizeof *depth);
  mkdir(root, 0755);
  path[0] = strdup(root);
  for (long i = 1; i < nd; ++i) {
    long p;
    do p = (long)(rnd() % (uint64_t)i); while (depth[p] >= 6);
    depth[i] = depth[p] + 1;
    char buf[4096];
    snprintf(buf, sizeof buf, "%s/%sd%ld", path[p], i % 500 == 0 ? "." : "", i);
    path[i] = strdup(buf);
    if (mkdir(buf, 0755) != 0) {
      perror(buf);
      return 1;
    }
  }
  const int64_t base = 1600000000;
  int64_t burst_t = 0;  // in 1/256 s
  int left = 0;
  for (long j = 0; j < files; ++j) {
    int64_t t;
    if (left > 0) {
      t = burst_t += 64 + (int64_t)(rnd() % (3 * 256 - 64));
      --left;
    } else if (rnd() % 4 == 0) {
      t = burst_t = (base + (int64_t)(rnd() % 315360000)) * 256 + (int64_t)(rnd() % 256);
      left = 7;
    } else {
      t = (base + (int64_t)(rnd() % 315360000)) * 256 + (int64_t)(rnd() % 256);
    }
    char buf[4096];
    snprintf(buf, sizeof buf, "%s/%sf%ld.%s", path[rnd() % (uint64_t)nd], j % 1000 == 999 ? "." : "", j,
             j % 2 ? "jpg" : "png");
    int fd = open(buf, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
      perror(buf);
      return 1;
    }
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t / 256;
    ts[0].tv_nsec = ts[1].tv_nsec = (long)(t % 256) * 3906250L;
    futimens(fd, ts);
    close(fd);
  }
  return 0;
}
