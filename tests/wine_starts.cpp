// Starts programs under Wine again and again, as the end-to-end tests start
// them (a pipe for each of standard output and error, standard input from
// /dev/null), and counts how each run ended: Tamblix.exe with a report of
// three lines, Tamblix.exe with an empty report (the pattern of a run seen
// to fail once), and hello.exe, which only writes one line. A run that
// Wine fails to start fails the same way whichever program it starts; a
// fault of Tamblix.exe's fails only its own runs.
//
//   wine_starts TAMBLIX.EXE HELLO.EXE RUNS [FOLDER]
//
// The programs are given by absolute paths: each run starts in a folder of
// its own. Each run is started once, never again as the tests' harness
// starts again what Wine failed to start: the failures are what it counts.
// With FOLDER, each failed run's standard error is kept there: run with
// WINEDEBUG=+process,+file (or more) for Wine's own trace of it.
#include <cstdio>
#include <fstream>
#include <map>

#include "e2e.h"

using namespace e2e;

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: wine_starts TAMBLIX.EXE HELLO.EXE RUNS [FOLDER]\n");
    return 2;
  }
  const std::string tamblix = argv[1], hello = argv[2];
  const long runs = atol(argv[3]);
  const std::string keep = argc > 4 ? argv[4] : "";
  tmpdir d;
  mk(d, "a", 0);
  mk(d, "b", 1);
  mk(d, "c", 3);
  setenv("TAMBLIX_WINE", "1", 1);  // the expectations in the Windows form
  const std::string small = at(0, d / "a") + at(1, d / "b") + at(3, d / "c");
  struct kind {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string want;
  };
  const kind kinds[] = {
      {"Tamblix.exe, three lines", tamblix, {"/t2"}, small},
      {"Tamblix.exe, nothing", tamblix, {"/t0", "dir[[]1]\\end].x"}, ""},
      {"hello.exe", hello, {}, "hello\r\n"},
  };
  struct tally {
    long runs = 0, failed = 0;
    std::map<std::string, long> how;  // failures by how they ended
  };
  std::vector<tally> t(std::size(kinds));
  for (long i = 0; i < runs; ++i)
    for (size_t k = 0; k < std::size(kinds); ++k) {
      const kind& c = kinds[k];
      const auto t0 = std::chrono::steady_clock::now();
      // Once: the harness's run would start again what Wine failed to start.
      const result r = run_once(d.path, c.args, {.exe = c.exe, .seconds = 60, .onwine = true});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++t[k].runs;
      if (r.status == 0 && r.out == c.want) continue;
      ++t[k].failed;
      const std::string how = "status " + std::to_string(r.status) +
                              (r.signal ? ", signal " + std::to_string(r.signal) : "") + (r.late ? ", timed out" : "") +
                              (r.out.empty()     ? ", no output"
                               : r.out == c.want ? ""
                                                 : ", other output");
      ++t[k].how[how];
      printf("run %ld, %s: %s after %.0f ms; standard error: %zu bytes\n", i, c.name, how.c_str(), ms, r.err.size());
      fflush(stdout);
      if (!keep.empty()) {
        std::ofstream f(keep + "/failed-" + std::to_string(i) + "-" + std::to_string(k) + ".txt");
        f << c.name << ": " << how << " after " << ms << " ms\n--- standard output\n"
          << r.out << "--- standard error\n"
          << r.err;
      }
    }
  for (size_t k = 0; k < std::size(kinds); ++k) {
    printf("%-26s %6ld runs, %4ld failed", kinds[k].name, t[k].runs, t[k].failed);
    for (const auto& [how, n] : t[k].how) printf("; %ld with %s", n, how.c_str());
    printf("\n");
  }
  return 0;
}
