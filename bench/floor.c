// The floors: what one thread can reach for "/r /t5 **\*.png". Walks with
// directory descriptors and getdents64, skips names beginning with '.', takes
// the kind from the listing, matches "*.png", queries each match relative to
// its directory, keeps a 16-byte record per match with the names in one
// arena, sorts by time and counts the groups. Prints "groups files".
//
//   floor [DIR]         one fstatat at a time, depth first: the synchronous
//                       floor
//   floor -u [DIR]      statx through an io_uring, up to DEPTH in flight, each
//                       directory descriptor kept open until its answers are
//                       in, with the kernel's own count of workers
//   floor -U [DIR]      the same with the workers grown from one as Tamblix
//                       grows them (bench/run keeps the faster of -u and -U
//                       as the asynchronous floor)
//   floor -w [DIR]      the listing walk: open, list, close, no status at
//                       all; prints the number of matching names
//   floor -e ...        with -w, -u or -U: the walk as an event loop over the
//                       ring. Opens of subfolders go in flight as soon as
//                       their parent is listed (up to WINDOW opened or
//                       opening, the most recently found first), the folder
//                       whose open has come back is listed next, and closes
//                       go through the ring too. A folder's descriptor stays
//                       open while its subfolders' opens or its files'
//                       queries use it.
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
static size_t names;  // matching names, for -w

// The ring: slot s holds the answer buffer of record recs[slot_rec[s]].
enum { DEPTH = 256, BATCH = 32, WINDOW = 64 };
static int async, listing, loop, grow;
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

// Kinds of request in the ring, in the top bits of user_data.
#define Q_STATX 0ull
#define Q_OPEN (1ull << 62)
#define Q_CLOSE (2ull << 62)
#define Q_KIND (3ull << 62)

static void open_back(uint32_t d, int res);

static void answer(struct io_uring_cqe* cqe) {
  const uint64_t kind = cqe->user_data & Q_KIND;
  if (kind == Q_CLOSE) return;
  if (kind == Q_OPEN) {
    open_back((uint32_t)cqe->user_data, cqe->res);
    return;
  }
  uint32_t s = (uint32_t)cqe->user_data;
  struct rec* r = &recs[slot_rec[s]];
  if (cqe->res == 0)
    r->t = (double)slot_sx[s].stx_mtime.tv_sec + slot_sx[s].stx_mtime.tv_nsec * 1e-9;
  else
    r->t = -1;  // gone: dropped before the sort
  int fd = slot_fd[s];
  if (--pend[fd] == 0 && orphan[fd]) {
    orphan[fd] = 0;
    if (loop) {
      struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (sqe) {
        io_uring_prep_close(sqe, fd);
        sqe->user_data = Q_CLOSE;
        ++unsent;
      } else {
        close(fd);
      }
    } else {
      close(fd);
    }
  }
  idle[nidle++] = s;
  --inflight;
  ++answered;
}

// Kernel workers answering the queries, with -U: one at first, twice as many
// when, over the last 10 ms or more, the walk spent over a quarter of its
// time waiting for answers and each worker took over 20 us per answer.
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
  if (grow && blocked * 4 > span && answered * 20 < span * workers && workers < 64) {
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
  if (wait) io_uring_wait_cqe(&ring, &cqe);
  unsigned head, k = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    answer(cqe);
    ++k;
  }
  io_uring_cq_advance(&ring, k);
  return k;
}

// A submission entry, handing on the queue first when it is full.
static struct io_uring_sqe* sqe_get(void) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  while (!sqe) {
    io_uring_submit(&ring);
    unsent = 0;
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

static void fd_done(int fd) {
  if (async && (size_t)fd < npend && pend[fd] > 0) {
    orphan[fd] = 1;
  } else if (loop) {
    struct io_uring_sqe* sqe = sqe_get();
    io_uring_prep_close(sqe, fd);
    sqe->user_data = Q_CLOSE;
    ++unsent;
  } else {
    close(fd);
  }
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

// A matching name of the folder open on `fd`.
static void match(int fd, uint32_t dir, const char* name, size_t len) {
  ++names;
  if (listing) return;
  if (nrec == caprec) {
    caprec = caprec ? caprec * 2 : 1 << 16;
    recs = realloc(recs, caprec * sizeof *recs);
  }
  recs[nrec].dir = dir;
  recs[nrec].name = keep(name, len);
  if (async) {
    while (inflight == DEPTH) wait_full();
    uint32_t s = idle[--nidle];
    slot_rec[s] = nrec;
    slot_fd[s] = fd;
    if ((size_t)fd >= npend) {
      size_t old = npend;
      npend = (size_t)fd + 256;
      pend = realloc(pend, npend * sizeof *pend);
      orphan = realloc(orphan, npend);
      memset(pend + old, 0, (npend - old) * sizeof *pend);
      memset(orphan + old, 0, npend - old);
    }
    ++pend[fd];
    struct io_uring_sqe* sqe = sqe_get();
    io_uring_prep_statx(sqe, fd, arena + recs[nrec].name, AT_NO_AUTOMOUNT, STATX_MTIME, &slot_sx[s]);
    sqe->user_data = Q_STATX | s;
    ++inflight;
    if (++unsent == BATCH) reap(0);
  } else {
    struct stat st;
    if (fstatat(fd, name, &st, 0) != 0) return;
    recs[nrec].t = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
  }
  ++nrec;
}

// Lists the folder open on `fd`: its matches are taken, and its subfolders'
// names handed to `sub`.
static void list(int fd, uint32_t dir, void (*sub)(void*, const char*, size_t), void* arg) {
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      struct dirent64* d = (struct dirent64*)(buf + i);
      i += d->d_reclen;
      if (d->d_name[0] == '.') continue;
      size_t len = strlen(d->d_name);
      if (d->d_type == DT_DIR)
        sub(arg, d->d_name, len);
      else if (d->d_type == DT_REG && len >= 4 && memcmp(d->d_name + len - 4, ".png", 4) == 0)
        match(fd, dir, d->d_name, len);
    }
  }
}

// Depth first: each folder listed to the end, then its subfolders in turn.
struct subs {
  char* s;
  size_t n, cap;
};

static void add_sub(void* arg, const char* name, size_t len) {
  struct subs* v = arg;
  if (v->n + len + 1 > v->cap) {
    v->cap = v->cap ? v->cap * 2 : 4096;
    while (v->cap < v->n + len + 1) v->cap *= 2;
    v->s = realloc(v->s, v->cap);
  }
  memcpy(v->s + v->n, name, len + 1);
  v->n += len + 1;
}

static void walk(int fd) {
  struct subs v = {0};
  list(fd, ndirs++, add_sub, &v);
  if (async) reap(0);
  for (size_t i = 0; i < v.n;) {
    int c = openat(fd, v.s + i, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    i += strlen(v.s + i) + 1;
    if (c < 0) continue;
    walk(c);
    fd_done(c);
  }
  free(v.s);
}

// The event loop's folders. A folder is pending (its open not yet asked),
// opening, ready (open, not yet listed) or listed; `kids` counts its
// subfolders whose opens have not come back, which need its descriptor.
struct folder {
  int fd;
  uint32_t parent;
  uint32_t kids;
  uint32_t listed;
  char* name;
};
static struct folder* fo;
static uint32_t nfo, capfo;
static uint32_t *pending, npending, cappending;  // a stack: the latest found first
static uint32_t *ready, rhead, rtail, capready;  // a ring buffer, in the order opens came back
static unsigned opening;

static void push_ready(uint32_t d) {
  if (rtail - rhead == capready) {
    uint32_t cap = capready ? capready * 2 : 256, *r = malloc(cap * sizeof *r);
    for (uint32_t i = 0; i < rtail - rhead; ++i) r[i] = ready[(rhead + i) % capready];
    free(ready);
    ready = r;
    rtail -= rhead;
    rhead = 0;
    capready = cap;
  }
  ready[rtail++ % capready] = d;
}

// Closes folder d once nothing needs its descriptor any more.
static void close_when_done(uint32_t d) {
  struct folder* f = &fo[d];
  if (!f->listed || f->kids > 0 || f->fd < 0) return;
  fd_done(f->fd);
  f->fd = -1;
}

static void open_back(uint32_t d, int res) {
  --opening;
  fo[d].fd = res;
  const uint32_t p = fo[d].parent;
  --fo[p].kids;
  close_when_done(p);
  if (res >= 0) push_ready(d);
}

static void add_pending(void* arg, const char* name, size_t len) {
  const uint32_t parent = *(uint32_t*)arg;
  if (nfo == capfo) {
    capfo = capfo ? capfo * 2 : 4096;
    fo = realloc(fo, capfo * sizeof *fo);
  }
  fo[nfo] = (struct folder){-1, parent, 0, 0, strndup(name, len)};
  ++fo[parent].kids;
  if (npending == cappending) {
    cappending = cappending ? cappending * 2 : 4096;
    pending = realloc(pending, cappending * sizeof *pending);
  }
  pending[npending++] = nfo++;
}

static void event_loop(int top) {
  fo = malloc(sizeof *fo);
  capfo = nfo = 1;
  fo[0] = (struct folder){top, 0, 0, 0, NULL};
  push_ready(0);
  for (;;) {
    while (npending > 0 && opening + (rtail - rhead) < WINDOW) {
      const uint32_t d = pending[--npending];
      struct io_uring_sqe* sqe = sqe_get();
      io_uring_prep_openat(sqe, fo[fo[d].parent].fd, fo[d].name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      sqe->user_data = Q_OPEN | d;
      ++opening;
      ++unsent;
    }
    if (rtail == rhead) {
      if (opening == 0) break;
      reap(1);
      continue;
    }
    const uint32_t d = ready[rhead++ % capready];
    list(fo[d].fd, ndirs++, add_pending, (void*)&d);
    free(fo[d].name);
    fo[d].name = NULL;
    fo[d].listed = 1;
    close_when_done(d);
    reap(0);
  }
  while (inflight > 0) reap(1);
  reap(0);
}

static int cmp(const void* a, const void* b) {
  double x = ((const struct rec*)a)->t, y = ((const struct rec*)b)->t;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (strcmp(argv[a], "-u") == 0) {
      async = 1;
    } else if (strcmp(argv[a], "-U") == 0) {
      async = grow = 1;
    } else if (strcmp(argv[a], "-w") == 0) {
      listing = 1;
    } else if (strcmp(argv[a], "-e") == 0) {
      loop = 1;
    } else {
      fprintf(stderr, "usage: floor [-u | -U | -w] [-e] [DIR]\n");
      return 2;
    }
  }
  if (listing) async = grow = 0;
  if (async || loop) {
    // Completions are taken when the walk asks for them, not by
    // interrupting it.
    if (io_uring_queue_init(2 * DEPTH, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) != 0) return 1;
    if (getenv("FLOOR_WORKERS")) workers = (unsigned)atoi(getenv("FLOOR_WORKERS")), grow = 1;
    if (grow) {
      unsigned w[2] = {workers, workers};
      io_uring_register_iowq_max_workers(&ring, w);
    }
    for (uint32_t s = 0; s < DEPTH; ++s) idle[nidle++] = s;
  }
  int fd = open(a < argc ? argv[a] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  if (loop) {
    event_loop(fd);
  } else {
    walk(fd);
    while (async && inflight > 0) reap(1);
    fd_done(fd);
  }
  if (listing) {
    printf("names %zu\n", names);
    return 0;
  }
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
