// The shapes of mounts (tests/mounts.h) on real mounts: file systems of
// their own (tmpfs) and bind mounts, made in a mount namespace of the
// test's own (as unshare -m makes one), where the program's report is held
// against the reference's, which asks the system for every identity. The
// namespace ends with the process that made it, and its mounts with it:
// nothing is left mounted.
#include "mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <map>

#include "e2e.h"
#include "reference.h"

namespace {

using namespace e2e;

// Builds mounts::shape steps on disk, below `top`, with plain calls: the
// first that fails is said in `err`.
struct diskmaker {
  std::string top, err;
  std::string at(const std::string& p) { return top + "/" + p; }
  void failed(const std::string& what) {
    if (err.empty()) err = what + ": " + strerror(errno) + "\n";
  }
  void folder(const std::string& p) {
    std::error_code ec;
    fs::create_directories(at(p), ec);
    if (ec) failed("mkdir " + p);
  }
  void file(const std::string& p, int64_t dt) {
    folder(fs::path(p).parent_path().string());
    const int f = open(at(p).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return failed("create " + p);
    close(f);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(t0 + dt);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, at(p).c_str(), ts, 0) != 0) failed("utimensat " + p);
  }
  void link(const std::string& target, const std::string& p) {
    folder(fs::path(p).parent_path().string());
    if (symlink(target.c_str(), at(p).c_str()) != 0) failed("symlink " + p);
  }
  void tmpfs(const std::string& p) {
    folder(p);
    if (mount("tamblix-mounts", at(p).c_str(), "tmpfs", 0, "mode=0755") != 0) failed("mount tmpfs on " + p);
  }
  void bind(const std::string& from, const std::string& p) {
    folder(p);
    if (mount(at(from).c_str(), at(p).c_str(), nullptr, MS_BIND, nullptr) != 0) failed("bind " + from + " on " + p);
  }
};

// The paths of a report, each with its time as printed.
std::map<std::string, std::string> reported(const std::string& out) {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < out.size();) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    const std::string l = out.substr(i, j - i);
    i = j + 1;
    const size_t q = l.find(" - \"");
    if (q != std::string::npos && l.size() > q + 5) m[l.substr(q + 4, l.size() - q - 5)] = l.substr(0, q);
  }
  return m;
}

// Shape `s`, built below `top` in a mount namespace of this process's own,
// walked by the program and by the reference: what differs, or "".
std::string walked(const mounts::shape& s, const std::string& top) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno) + "\n";
  // Nothing mounted here reaches the namespace the test was started in.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + strerror(errno) + "\n";
  diskmaker m{top + "/w", ""};
  mounts::build(s, m);
  if (!m.err.empty()) return m.err;
  const std::string cwd = s.cwd == std::string(".") ? m.top : m.at(s.cwd);
  bool ok = false;
  const auto want = ref::collect(s.pattern, s.rec, cwd, false, 1000000, ok);
  if (!ok) return "the reference ran out of steps\n";
  std::vector<std::string> args = {"/t99999999999999999999", s.pattern};
  if (s.rec) args.insert(args.begin(), "/r");
  const result r = run(cwd, args);
  std::string bad;
  if (r.status != 0) bad += "status " + std::to_string(r.status) + ": " + r.err;
  const auto got = reported(r.out);
  for (const auto& [p, t] : want)
    if (!got.count(p)) bad += "  - " + p + "\n";
  for (const auto& [p, t] : got)
    if (!want.count(p)) bad += "  + " + p + "\n";
  if (want.size() < 2) bad += "the shape makes no report\n";
  return bad;
}

// A file system mounted below a link, whose folders have the numbers of
// folders of the one it is mounted on, and a link to such a folder of the
// lower one: its files are reported too.
std::string twins(const std::string& top) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("a mount namespace: ") + strerror(errno) + "\n";
  diskmaker m{top + "/w", ""};
  m.tmpfs("base");
  m.tmpfs("base/real/m");
  for (int i = 1; i <= 40; ++i) m.file("base/real/m/d" + std::to_string(i) + "/f", i);
  for (int i = 1; i <= 80; ++i) m.folder("base/other/x" + std::to_string(i));
  m.folder("base/top");
  m.link("../real", "base/top/L");
  std::string twin;
  struct stat a, b;
  for (int i = 1; i <= 80 && twin.empty(); ++i)
    for (int j = 1; j <= 40 && twin.empty(); ++j)
      if (stat(m.at("base/other/x" + std::to_string(i)).c_str(), &a) == 0 &&
          stat(m.at("base/real/m/d" + std::to_string(j)).c_str(), &b) == 0 && a.st_ino == b.st_ino)
        twin = "x" + std::to_string(i);
  // A kernel whose tmpfs numbers files across all its mounts makes none.
  if (twin.empty()) return "";
  m.file("base/other/" + twin + "/g", 100);
  m.link("../other/" + twin, "base/top/Z");
  if (!m.err.empty()) return m.err;
  const result r = run(m.at("base/top"), {"/r", "/t99999999999999999999", "**"});
  const auto got = reported(r.out);
  std::string bad;
  if (got.size() != 41) bad += std::to_string(got.size()) + " files reported, of 41\n";
  if (!got.count(m.at("base/top/Z/g"))) bad += "  - " + m.at("base/top/Z/g") + "\n";
  return bad;
}

TEST(mounts, numbers_alike_on_two_file_systems_name_two_folders) {
  if (wine() || share()) GTEST_SKIP() << "the Linux program, with its tree on a local disk";
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  tmpdir d;
  EXPECT_EQ(bounded([&] { return twins(d.path); }, 60), "");
}

TEST(mounts, real_mounts_against_the_reference) {
  if (wine() || share()) GTEST_SKIP() << "the Linux program, with its tree on a local disk";
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  for (const mounts::shape& s : mounts::table()) {
    tmpdir d;
    const std::string bad = bounded([&] { return walked(s, d.path); }, 60);
    EXPECT_EQ(bad, "") << s.name;
  }
}

}  // namespace
