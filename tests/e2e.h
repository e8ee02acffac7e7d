// Helpers of the end-to-end tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace e2e {

inline const char* exe() {
  const char* e = getenv("TAMBLIX_EXE");
  return e && *e ? e : TAMBLIX_BIN;
}
// A launcher that the program runs under (tests/noring: no io_uring).
inline const char* launcher() {
  const char* l = getenv("TAMBLIX_LAUNCHER");
  return l && *l ? l : nullptr;
}
// An emulator that runs the program (qemu-aarch64-static for an ARM build),
// given its argument zero with "-0".
inline const char* emu() {
  const char* e = getenv("TAMBLIX_EMU");
  return e && *e ? e : nullptr;
}
inline bool wine() {
  const char* w = getenv("TAMBLIX_WINE");
  return w && *w == '1';
}
inline const char* eol() { return wine() ? "\r\n" : "\n"; }

// The path as the program shows it on its host.
inline std::string host(const std::string& p) {
  if (!wine()) return p;
  std::string s = "Z:" + p;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

struct result {
  std::string out;
  std::string err;    // standard error: the program writes none, Wine may
  int status = -1;    // exit status, or -1 if it did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  bool late = false;  // killed for running past the time limit
};

// How to run the program: TZ, argument zero (the program's path when
// empty), a time limit, a limit on open descriptors, and whether to run as
// the unprivileged user "nobody".
struct how {
  std::string exe;       // the program, when not exe()
  std::string launcher;  // the launcher, when not launcher()
  std::string tz = "UTC0";
  std::string arg0;
  int seconds = 120;
  int nofile = 0;
  int taken = 0;            // descriptors left open in the program, as a parent may leave them
  long memory = 0;          // a limit on the address space, in bytes
  std::vector<int> closed;  // standard streams closed, as a shell's ">&-" closes them
  bool nobody = false;
  std::string out;        // a file for standard output in place of the pipe
  bool pty = false;       // standard output a terminal (a console under Wine)
  bool nonblock = false;  // the pipe set non-blocking, as some readers leave it
  int wait_ms = 0;        // the reader starts reading only after this long
  bool hangup = false;    // the reader goes away without reading
  bool onwine = false;    // run under Wine whatever TAMBLIX_WINE says
};

// Runs the program in `cwd` with `args`, once.
inline result run_once(const std::string& cwd, const std::vector<std::string>& args, const how& h = {}) {
  std::vector<std::string> argv;
  std::string path = h.exe.empty() ? exe() : h.exe;
  const bool onwine = wine() || h.onwine;
  if (onwine) {
    argv = {"wine", path};
    path = "wine";
  } else if (emu()) {
    argv = {emu(), "-0", h.arg0.empty() ? path : h.arg0, path};
    path = emu();
  } else if (!h.launcher.empty() || launcher()) {
    const std::string l = h.launcher.empty() ? launcher() : h.launcher;
    argv = {l, path, h.arg0.empty() ? path : h.arg0};
    path = l;
  } else {
    argv = {h.arg0.empty() ? path : h.arg0};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  int fd[2], efd[2];
  if (pipe(fd) != 0) return {};
  if (pipe(efd) != 0) return {};
  if (h.nonblock) fcntl(fd[1], F_SETFL, O_NONBLOCK);
  int master = -1;
  winsize ws{50, 4000, 0, 0};  // wide enough that no line wraps
  // Everything the child needs is made before fork: a test may have a
  // thread of its own running (changing a tree), and one that held a lock
  // of the allocator at the fork would leave the child waiting on it for
  // ever. Between fork and exec only plain system calls are made.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  env.push_back("TZ=" + h.tz);
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const bool nobody = h.nobody && geteuid() == 0;
  const bool bypath = onwine || emu();  // looked for on the PATH
  // Once a run of this process ran past its limit, the later ones get a
  // short one: a fault that makes one run away likely makes many, and the
  // suite should fail in minutes, not hours.
  static bool ran_late = false;
  const int seconds = ran_late ? std::min(h.seconds, 10) : h.seconds;
  pid_t pid = h.pty ? forkpty(&master, nullptr, nullptr, &ws) : fork();
  if (pid == 0) {
    if (!h.pty) dup2(fd[1], 1);
    if (!h.out.empty()) {
      int o = open(h.out.c_str(), O_WRONLY);
      dup2(o, 1);
      if (o > 2) close(o);
    }
    dup2(efd[1], 2);
    close(fd[0]);
    close(fd[1]);
    close(efd[0]);
    close(efd[1]);
    if (!h.pty) {
      int nul = open("/dev/null", O_RDWR);
      dup2(nul, 0);
      if (nul > 2) close(nul);
    }
    // Only standard input, output and error pass to the program, and the
    // descriptors a parent took.
    close_range(3, ~0U, 0);
    for (int k = 0; k < h.taken; ++k) open("/dev/null", O_RDONLY);
    for (int c : h.closed) close(c);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (h.nofile > 0) {
      rlimit rl{rlim_t(h.nofile), rlim_t(h.nofile)};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (h.memory > 0) {
      rlimit rl{rlim_t(h.memory), rlim_t(h.memory)};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    if (bypath)
      execvpe(path.c_str(), av.data(), ev.data());
    else
      execve(path.c_str(), av.data(), ev.data());
    _exit(127);
  }
  close(fd[1]);
  close(efd[1]);
  const int in = h.pty ? master : fd[0];
  if (h.pty) close(fd[0]);
  if (h.hangup) close(in);
  if (h.wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(h.wait_ms));
  result r;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Until standard output ends (or standard error, when no one reads the
  // output): a process that Wine starts may hold a copy of standard error.
  bool out_open = !h.hangup, err_open = true;
  while (h.hangup ? err_open : out_open) {
    pollfd p[2] = {{out_open ? in : -1, POLLIN, 0}, {err_open ? efd[0] : -1, POLLIN, 0}};
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(p, 2, left) <= 0) {
      r.late = ran_late = true;
      r.err += "(killed after " + std::to_string(seconds) + " s)\n";
      kill(pid, SIGKILL);
      break;
    }
    if (p[0].revents) {
      // A terminal's master reports the end as an error (EIO).
      ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0)
        out_open = false;
      else
        r.out.append(buf, size_t(n));
    }
    if (p[1].revents) {
      ssize_t n = read(efd[0], buf, sizeof buf);
      if (n <= 0)
        err_open = false;
      else
        r.err.append(buf, size_t(n));
    }
  }
  if (!h.hangup) close(in);
  int st = 0;
  waitpid(pid, &st, 0);
  fcntl(efd[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; err_open && (n = read(efd[0], buf, sizeof buf)) > 0;) r.err.append(buf, size_t(n));
  close(efd[0]);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

// Whether a run under Wine ended as the program itself never ends: with
// status 1, nothing written, and no line of its own on standard error (the
// program says why whenever it ends with status 1). Wine's own lines, kept
// by WINEDEBUG=err+all, begin with a class ("err:", "warn:", "fixme:"),
// after a thread number once the process has threads ("0024:err:..."), as
// "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user
// data: c0000018" does when Wine cannot lay out the new process's memory.
// Then Wine failed to run it. So it did when the dynamic loader of Wine's
// own process stopped it on an assertion, which ends with status 127 and
// "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion
// ..." (seen once in a run of the test command on a new prefix, among
// tens of thousands of runs): Tamblix.exe, a static Windows program, has no
// such loader and never writes that line.
inline bool wine_failed(const result& r) {
  if (r.status == 127 && r.err.find("Inconsistency detected by ld.so:") != std::string::npos) return true;
  if (r.status != 1 || !r.out.empty()) return false;
  for (size_t i = 0; i < r.err.size();) {
    size_t j = r.err.find('\n', i);
    if (j == std::string::npos) j = r.err.size();
    std::string line = r.err.substr(i, j - i);
    if (line.size() > 5 && line[4] == ':' && line.find_first_not_of("0123456789abcdef") == 4) line.erase(0, 5);
    if (line.rfind("err:", 0) != 0 && line.rfind("warn:", 0) != 0 && line.rfind("fixme:", 0) != 0) return false;
    i = j + 1;
  }
  return true;
}

// Runs the program in `cwd` with `args`. A run that Wine failed to start or
// to end (wine_failed) is run again, twice at most, and said so on standard error
// and in the file TAMBLIX_RETRY_LOG names; a run that the program itself
// ended, however it ended, is never run again.
// Runs under Wine that were run again.
inline int wine_retries = 0;

inline result run(const std::string& cwd, const std::vector<std::string>& args, const how& h = {}) {
  result r = run_once(cwd, args, h);
  if (!wine() && !h.onwine) return r;
  for (int again = 0; again < 2 && wine_failed(r); ++again, ++wine_retries) {
    std::string what = "Wine ended " + (h.exe.empty() ? std::string(exe()) : h.exe) + " in " + cwd;
    for (const std::string& a : args) what += " '" + a + "'";
    what +=
        " with status " + std::to_string(r.status) +
        (r.out.empty() ? " before the program wrote anything" : " after " + std::to_string(r.out.size()) + " bytes");
    // One line a run, so that the log counts its lines.
    std::string said = r.err;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    for (char& c : said)
      if (c == '\n') c = ' ';
    what += said.empty() ? "; Wine said nothing" : "; Wine said: " + said;
    fprintf(stderr, "%s; run again\n", what.c_str());
    if (const char* log = getenv("TAMBLIX_RETRY_LOG"); log && *log)
      if (FILE* f = fopen(log, "a")) {
        fprintf(f, "%s\n", what.c_str());
        fclose(f);
      }
    r = run_once(cwd, args, h);
  }
  return r;
}

// Runs `walk` (an in-process walk, whose result it returns as text) in a
// child process with at most `seconds` of time and `bytes` of address
// space (no limit under AddressSanitizer, which reserves far more): a walk
// that runs away fails the test it ran in, in seconds, and says so, rather
// than growing until the machine gives out. After one has run away, the
// process's later walks are not run: a fault that makes one run away
// likely makes many.
inline std::string bounded(const std::function<std::string()>& walk, int seconds = 30, long bytes = 2L << 30) {
  static std::string ran_away;
  if (!ran_away.empty()) {
    ADD_FAILURE() << "not run: a walk of " << ran_away << " ran away before";
    return "";
  }
  int fd[2];
  if (pipe(fd) != 0) return "";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    alarm(unsigned(seconds));
#if !defined(__SANITIZE_ADDRESS__)
    rlimit rl{rlim_t(bytes), rlim_t(bytes)};
    setrlimit(RLIMIT_AS, &rl);
#endif
    const std::string out = walk();
    for (size_t i = 0; i < out.size();) {
      const ssize_t n = write(fd[1], out.data() + i, out.size() - i);
      if (n <= 0) _exit(2);
      i += size_t(n);
    }
    _exit(0);
  }
  close(fd[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  close(fd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return out;
  const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
  ran_away = t ? std::string(t->test_suite_name()) + "." + t->name() : "a test";
  if (WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM)
    ADD_FAILURE() << "the walk ran away: still going after " << seconds << " s";
  else if (WIFSIGNALED(st))
    ADD_FAILURE() << "the walk ended by signal " << WTERMSIG(st) << " (over " << (bytes >> 20) << " MB?)";
  else
    ADD_FAILURE() << "the walk ended with status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return "";
}

// The names in directory `fd`, without "." and "..".
inline std::vector<std::string> names_in(int fd) {
  std::vector<std::string> out;
  int d = dup(fd);
  DIR* dir = d >= 0 ? fdopendir(d) : nullptr;
  if (!dir) return out;
  // The copy shares the descriptor's offset, which an earlier listing left
  // at the end.
  rewinddir(dir);
  while (dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(dir);
  return out;
}

// The folder for temporary files: TMPDIR, else /tmp.
inline std::string tmpbase() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A temporary folder, removed with everything in it: in tmpbase(), or where
// TAMBLIX_TMP says (a share that tests/on_share.sh mounted).
struct tmpdir {
  std::string path;
  tmpdir() {
    const char* base = getenv("TAMBLIX_TMP");
    std::string t = (base && *base ? std::string(base) : tmpbase()) + "/tamblix-e2e-XXXXXX";
    path = mkdtemp(t.data());
    chmod(path.c_str(), 0755);
    // The real path, so that the expected absolute paths match getcwd.
    path = fs::canonical(path).string();
  }
  ~tmpdir() {
    // Folders of any depth: each one's subfolders are moved up to the top
    // before it is emptied, so no path ever grows long.
    int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unsigned long k = 0;
    for (bool again = top >= 0; again;) {
      again = false;
      for (const std::string& n : names_in(top)) {
        struct stat st;
        if (fstatat(top, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          unlinkat(top, n.c_str(), 0);
          continue;
        }
        fchmodat(top, n.c_str(), 0755, 0);
        int d = openat(top, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d < 0) continue;
        for (const std::string& c : names_in(d)) {
          if (fstatat(d, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            renameat(d, c.c_str(), top, ("~" + std::to_string(k++)).c_str());
            again = true;
          } else {
            unlinkat(d, c.c_str(), 0);
          }
        }
        close(d);
        unlinkat(top, n.c_str(), AT_REMOVEDIR);
      }
    }
    if (top >= 0) close(top);
    rmdir(path.c_str());
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
  // Where `rel` lies on the disk behind the share, for fixtures too big to
  // make through it quickly; the same as operator/ without a share.
  std::string back(const std::string& rel) const {
    const char* top = getenv("TAMBLIX_TMP");
    const char* b = getenv("TAMBLIX_TMP_BACK");
    if (!top || !*top || !b || !*b) return *this / rel;
    return std::string(b) + path.substr(fs::canonical(top).string().size()) + "/" + rel;
  }
};

// Whether the fixture trees lie on a share (tests/on_share.sh), whose server
// takes whole paths and so holds none longer than PATH_MAX.
inline bool share() {
  const char* t = getenv("TAMBLIX_TMP");
  return t && *t;
}

constexpr int64_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// Creates file `rel` (and its folders) under `d` modified at t0 + dt seconds
// and `ns` nanoseconds.
inline void mk(const tmpdir& d, const std::string& rel, int64_t dt, long ns = 0, bool abs_time = false) {
  const std::string p = d / rel;
  fs::create_directories(fs::path(p).parent_path());
  int f = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(f, 0) << p;
  close(f);
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = time_t(abs_time ? dt : t0 + dt);
  ts[0].tv_nsec = ts[1].tv_nsec = ns;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p << ": " << strerror(errno);
}

inline void mkdir_p(const tmpdir& d, const std::string& rel) { fs::create_directories(d / rel); }

inline void link(const tmpdir& d, const std::string& target, const std::string& rel) {
  ASSERT_EQ(symlink(target.c_str(), (d / rel).c_str()), 0) << rel;
}

// One report line: a UTC time (as text) and an absolute path.
inline std::string ln(const std::string& when, const std::string& abs) {
  return when + " - \"" + host(abs) + "\"" + eol();
}
// One report line for a file made by mk at t0 + dt, with TZ=UTC0.
inline std::string at(int64_t dt, const std::string& abs) {
  const time_t t = time_t(t0 + dt);
  tm tm;
  gmtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return ln(b, abs);
}

}  // namespace e2e
