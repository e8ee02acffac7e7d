// The floor: what one thread can reach for "/r /t5 **\*.png". Walks with
// directory descriptors and getdents64, skips names beginning with '.', takes
// the kind from the listing, matches "*.png", queries each match relative to
// its directory, keeps a 16-byte record per match with the names in one
// arena, sorts by time and counts the groups. Prints "groups files".
//
//   floor [DIR]      one fstatat at a time: the synchronous floor
//   floor -u [DIR]   statx through an io_uring, up to DEPTH in flight, each
//                    directory descriptor kept open until its answers are in:
//                    the asynchronous floor
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct rec {
  double t;
  uint32_t dir;
  uint32_t name;
};

static struct rec* recs;
static size_t nrec, caprec;
static char* arena;
static size_t narena;
static uint32_t ndirs;

// The ring: slot s holds the answer buffer of record recs[slot_rec[s]].
enum { DEPTH = 256, BATCH = 32 };
static int async;
static struct io_uring ring;
static struct statx slot_sx[DEPTH];
static size_t slot_rec[DEPTH];
static int slot_fd[DEPTH];
static uint32_t idle[DEPTH], nidle;
static unsigned inflight, unsent;
static uint32_t* pend;  // answers awaited, by descriptor
static char* orphan;    // closed by the walk, open for its answers
static size_t npend;
static uint64_t answered;  // since the last look at the workers

static void answer(struct io_uring_cqe* cqe) {
  uint32_t s = (uint32_t)cqe->user_data;
  struct rec* r = &recs[slot_rec[s]];
  if (cqe->res == 0)
    r->t = (double)slot_sx[s].stx_mtime.tv_sec + slot_sx[s].stx_mtime.tv_nsec * 1e-9;
  else
    r->t = -1;  // gone: dropped before the sort
  int fd = slot_fd[s];
  if (--pend[fd] == 0 && orphan[fd]) {
    close(fd);
    orphan[fd] = 0;
  }
  idle[nidle++] = s;
  --inflight;
  ++answered;
}

// Kernel workers answering the queries: one at first, which keeps cached
// answers cheap and leaves the other processors to the walk. Twice as many
// when, over the last 10 ms or more, the walk spent over a quarter of its
// time waiting for answers and each worker took over 20 us per answer:
// answers that wait on a server or a disk, not on a processor.
static unsigned workers = 1;
static uint64_t window, blocked;

static uint64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

static unsigned reap(int wait);

static void wait_full(void) {
  const uint64_t t = now_us();
  reap(1);
  const uint64_t end = now_us();
  blocked += end - t;
  if (!window) window = t;
  const uint64_t span = end - window;
  if (span < 10000) return;
  if (blocked * 4 > span && answered * 20 < span * workers && workers < 64) {
    workers *= 2;
    unsigned w[2] = {workers, workers};
    io_uring_register_iowq_max_workers(&ring, w);
  }
  window = end;
  blocked = answered = 0;
}

static unsigned reap(int wait) {
  if (unsent) {
    io_uring_submit_and_get_events(&ring);
    unsent = 0;
  }
  struct io_uring_cqe* cqe;
  if (wait && inflight > 0) io_uring_wait_cqe(&ring, &cqe);
  unsigned head, k = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    answer(cqe);
    ++k;
  }
  io_uring_cq_advance(&ring, k);
  return k;
}

static void release(int fd) {
  if (async && (size_t)fd < npend && pend[fd] > 0)
    orphan[fd] = 1;
  else
    close(fd);
}

// The names' arena is reserved whole and never moves: a name stays where a
// query in flight points.
static uint32_t keep(const char* s, size_t n) {
  if (!arena) {
    arena = mmap(NULL, (size_t)1 << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena == MAP_FAILED) exit(1);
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
        if (nrec == caprec) {
          caprec = caprec ? caprec * 2 : 1 << 16;
          recs = realloc(recs, caprec * sizeof *recs);
        }
        recs[nrec].dir = dir;
        recs[nrec].name = keep(d->d_name, len);
        if (async) {
          if (inflight == DEPTH) wait_full();
          uint32_t s = idle[--nidle];
          slot_rec[s] = nrec;
          slot_fd[s] = fd;
          if ((size_t)fd >= npend) {
            npend = (size_t)fd + 256;
            pend = realloc(pend, npend * sizeof *pend);
            orphan = realloc(orphan, npend);
            memset(pend + fd, 0, (npend - (size_t)fd) * sizeof *pend);
            memset(orphan + fd, 0, npend - (size_t)fd);
          }
          ++pend[fd];
          struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
          io_uring_prep_statx(sqe, fd, arena + recs[nrec].name, AT_NO_AUTOMOUNT, STATX_MTIME, &slot_sx[s]);
          sqe->user_data = s;
          ++inflight;
          if (++unsent == BATCH) reap(0);
        } else {
          struct stat st;
          if (fstatat(fd, d->d_name, &st, 0) != 0) continue;
          recs[nrec].t = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
        }
        ++nrec;
      }
    }
  }
  if (async) reap(0);
  for (size_t i = 0; i < nsubs;) {
    int c = openat(fd, subs + i, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    i += strlen(subs + i) + 1;
    if (c < 0) continue;
    walk(c);
    release(c);
  }
  free(subs);
}

static int cmp(const void* a, const void* b) {
  double x = ((const struct rec*)a)->t, y = ((const struct rec*)b)->t;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int a = 1;
  if (a < argc && strcmp(argv[a], "-u") == 0) {
    ++a;
    async = 1;
    // Completions are taken when the walk asks for them, not by
    // interrupting it.
    if (io_uring_queue_init(DEPTH, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0) return 1;
    unsigned w[2] = {workers, workers};
    io_uring_register_iowq_max_workers(&ring, w);
    for (uint32_t s = 0; s < DEPTH; ++s) idle[nidle++] = s;
  }
  int fd = open(a < argc ? argv[a] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  walk(fd);
  while (async && inflight > 0) reap(1);
  release(fd);
  if (async) {
    // Answers that found no file are dropped.
    size_t k = 0;
    for (size_t i = 0; i < nrec; ++i)
      if (recs[i].t >= 0) recs[k++] = recs[i];
    nrec = k;
  }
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
