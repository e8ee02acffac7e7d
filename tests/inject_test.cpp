// The built program with one system call failed from outside, by strace's
// injector: each call the walk makes, with the errors a kernel gives under
// load, at five points spread over the walk, with io_uring refused and
// allowed. Every run is the whole report with status 0, or status 1 with
// one line on standard error and nothing on standard output; every run
// whose call was interrupted is whole.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e.h"

namespace {

using namespace e2e;

// Thirty folders, each with a file and a chain of two folders below it
// with a file in each, and one folder of three thousand files: 3,090 files
// a second apart, one group.
std::string tree(const tmpdir& d) {
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i)
    for (const std::string f : {"/f", "/b/g", "/b/c/h"}) paths.push_back("t/a" + std::to_string(i) + f);
  mkdir_p(d, "t/big");
  for (int i = 0; i < 3000; ++i) paths.push_back("t/big/f" + std::to_string(i));
  std::string want;
  for (size_t i = 0; i < paths.size(); ++i) {
    mk(d, paths[i], int64_t(i));
    want += at(int64_t(i), d / paths[i]);
  }
  return want;
}

const char* strace() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// The program's arguments under strace, tracing `calls` (and getcwd, which
// the walk makes first), writing its log to `log`, with io_uring refused
// where `noring`, and with `inject` when it is not empty.
std::vector<std::string> traced(const std::string& calls, const std::string& log, bool noring,
                                const std::string& inject) {
  std::vector<std::string> a = {"-f", "--seccomp-bpf", "-qq", "-o", log, "-e", "trace=getcwd," + calls};
  if (!inject.empty()) a.insert(a.end(), {"-e", "inject=" + inject});
  a.push_back("--");
  if (noring) a.insert(a.end(), {TAMBLIX_NORING, exe()});
  a.insert(a.end(), {exe(), "/r", "/t5", "**"});
  return a;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many calls of `call` the log shows before the walk began (getcwd)
// and after.
std::pair<int, int> counted(const std::string& log, const std::string& call) {
  std::istringstream in(log);
  int before = 0, after = 0;
  bool walking = false;
  for (std::string l; std::getline(in, l);) {
    if (l.find(" getcwd(") != std::string::npos) walking = true;
    if (l.find(" " + call + "(") != std::string::npos) ++(walking ? after : before);
  }
  return {before, after};
}

TEST(inject, every_call_of_the_walk_failed_from_outside) {
  if (wine() || emu() || share() || launcher()) GTEST_SKIP() << "the Linux program, on a local disk, as built";
  if (!strace()) GTEST_SKIP() << "strace is not installed (Debian: strace)";
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer cannot look at a process that strace traces.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  tmpdir d;
  const std::string want = tree(d);
  const std::string log = d / "strace.log";
  struct kase {
    const char* call;
    int err;
    const char* name;
  };
  const kase table[] = {
      {"openat", ENOMEM, "ENOMEM"},       {"openat", ENFILE, "ENFILE"},      {"openat", EMFILE, "EMFILE"},
      {"openat", EINTR, "EINTR"},         {"getdents64", ENOMEM, "ENOMEM"},  {"getdents64", EINTR, "EINTR"},
      {"statx", ENOMEM, "ENOMEM"},        {"statx", EINTR, "EINTR"},         {"io_uring_enter", ENOMEM, "ENOMEM"},
      {"io_uring_enter", EINTR, "EINTR"}, {"io_uring_enter", EBUSY, "EBUSY"}};
  const std::regex said("^Tamblix: [^\n]*: [^\n]*\n$");
  int injected = 0, tried = 0;
  for (const bool noring : {true, false})
    for (const kase& c : table) {
      const std::string way = std::string(noring ? "io_uring refused" : "io_uring allowed") + ", " + c.call;
      result r = run(d / "t", traced(c.call, log, noring, ""), {.exe = strace(), .seconds = 60});
      ASSERT_EQ(r.status, 0) << way << ": the run without a failure\n" << r.err;
      ASSERT_TRUE(r.out == want) << way << ": the run without a failure";
      const auto [before, walk] = counted(slurp(log), c.call);
      // Five points spread over the walk's calls of this kind: the first,
      // the last, and three between.
      std::set<int> points;
      for (int i = 0; i < 5 && walk > 0; ++i) points.insert(before + 1 + (walk - 1) * i / 4);
      for (const int k : points) {
        const std::string what =
            way + " call " + std::to_string(k - before) + " of " + std::to_string(walk) + " failed with " + c.name;
        const std::string inject = std::string(c.call) + ":error=" + c.name + ":when=" + std::to_string(k);
        r = run(d / "t", traced(c.call, log, noring, inject), {.exe = strace(), .seconds = 60});
        ++tried;
        // A walk may make fewer calls of a kind than the run without a
        // failure did (the pace asks through the ring what it asked in the
        // thread): then nothing was injected, and the report is whole.
        const bool hit = slurp(log).find("(INJECTED)") != std::string::npos;
        injected += hit;
        if (r.status == 0 && r.out == want) continue;
        EXPECT_TRUE(hit) << what << ": nothing injected, and the report is not whole";
        EXPECT_NE(c.err, EINTR) << what << ": an interrupted call cost the run, status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_TRUE(std::regex_match(r.err, said)) << what << ": " << r.err;
      }
    }
  EXPECT_GE(2 * injected, tried) << injected << " calls failed of the " << tried << " asked for";
}

}  // namespace
