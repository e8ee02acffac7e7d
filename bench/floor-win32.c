// The Windows floor: what one thread can reach for "/r /t5 **\*.png" with
// the wide file API and nothing else. Walks the current folder (or DIR)
// depth first, each folder opened, listed whole in 1 MiB calls of
// GetFileInformationByHandleEx (FileFullDirectoryInfo: names, attributes
// and times, no file numbers) and closed; skips names beginning with '.',
// and reparse points (no link is followed, so no identity is needed);
// matches "*.png" without regard to case; keeps each match's time from the
// listing and its folder and name, sorts by time and counts the groups.
// Prints "groups files".
//
//   floor-win32.exe [DIR]
#define _WIN32_WINNT 0x0602
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

struct rec {
  int64_t t;  // FILETIME ticks
  uint32_t dir;
  uint32_t name;
};

static struct rec* recs;
static size_t nrec, caprec;
static wchar_t* arena;
static size_t narena, caparena;
static uint32_t ndirs;
static uint64_t* buf;
enum { ROOM = 1 << 20 };

static uint32_t keep(const wchar_t* s, size_t n) {
  if (narena + n + 1 > caparena) {
    caparena = (caparena + n + 1) * 2;
    arena = realloc(arena, caparena * sizeof *arena);
    if (!arena) exit(1);
  }
  const uint32_t at = (uint32_t)narena;
  memcpy(arena + narena, s, n * sizeof *s);
  arena[narena + n] = 0;
  narena += n + 1;
  return at;
}

static int png(const wchar_t* s, size_t n) {
  return n >= 4 && s[n - 4] == L'.' && (s[n - 3] | 0x20) == L'p' && (s[n - 2] | 0x20) == L'n' &&
         (s[n - 1] | 0x20) == L'g';
}

static void walk(const wchar_t* path) {
  HANDLE h = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (h == INVALID_HANDLE_VALUE) return;
  const size_t plen = wcslen(path);
  const uint32_t dir = keep(path, plen);
  ++ndirs;
  // Subfolders, walked once the listing is closed.
  wchar_t** subs = NULL;
  size_t nsubs = 0, capsubs = 0;
  for (int first = 1;; first = 0) {
    if (!GetFileInformationByHandleEx(h, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo, buf, ROOM))
      break;
    for (const char* p = (const char*)buf;;) {
      const FILE_FULL_DIR_INFO* r = (const FILE_FULL_DIR_INFO*)p;
      const size_t n = r->FileNameLength / sizeof(wchar_t);
      if (r->FileName[0] != L'.' && !(r->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (r->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (nsubs == capsubs) {
            capsubs = capsubs * 2 + 8;
            subs = realloc(subs, capsubs * sizeof *subs);
            if (!subs) exit(1);
          }
          wchar_t* s = malloc((plen + n + 2) * sizeof *s);
          if (!s) exit(1);
          memcpy(s, path, plen * sizeof *s);
          s[plen] = L'\\';
          memcpy(s + plen + 1, r->FileName, n * sizeof *s);
          s[plen + n + 1] = 0;
          subs[nsubs++] = s;
        } else if (png(r->FileName, n)) {
          if (nrec == caprec) {
            caprec = caprec * 2 + 1024;
            recs = realloc(recs, caprec * sizeof *recs);
            if (!recs) exit(1);
          }
          recs[nrec].t = r->LastWriteTime.QuadPart;
          recs[nrec].dir = dir;
          recs[nrec].name = keep(r->FileName, n);
          ++nrec;
        }
      }
      if (!r->NextEntryOffset) break;
      p += r->NextEntryOffset;
    }
  }
  CloseHandle(h);
  for (size_t i = 0; i < nsubs; ++i) {
    walk(subs[i]);
    free(subs[i]);
  }
  free(subs);
}

static int by_time(const void* a, const void* b) {
  const int64_t x = ((const struct rec*)a)->t, y = ((const struct rec*)b)->t;
  return x < y ? -1 : x > y;
}

int wmain(int argc, wchar_t** argv) {
  buf = malloc(ROOM);
  if (!buf) return 1;
  wchar_t full[32768] = L"\\\\?\\";
  if (!GetFullPathNameW(argc > 1 ? argv[1] : L".", 32000, full + 4, NULL)) return 1;
  size_t n = wcslen(full);
  while (n > 7 && full[n - 1] == L'\\') full[--n] = 0;
  walk(full);
  qsort(recs, nrec, sizeof *recs, by_time);
  // Groups of files whose successive times are at most five seconds apart,
  // of two files or more.
  size_t groups = 0, files = 0, run = 1;
  for (size_t i = 1; i <= nrec; ++i) {
    if (i < nrec && recs[i].t - recs[i - 1].t <= 5 * 10000000LL) {
      ++run;
      continue;
    }
    if (run > 1) {
      ++groups;
      files += run;
    }
    run = 1;
  }
  printf("%zu %zu\n", groups, files);
  return 0;
}
