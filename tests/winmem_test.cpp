// The Windows host itself (src/host-win32.cpp) in process, over a Windows
// in memory behind its door (tests/memwin.cpp in place of
// src/system-win32.cpp), on every host: what real Windows does that Wine
// does not (two kinds of file numbers, file systems that refuse a listing
// class, case-sensitive folders, cloud placeholders, WSL's special files,
// servers that go away, errors of every kind), one row a case; and every
// call failed in turn, once and from then on, with an error of each sort.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collect.h"
#include "host.h"
#include "memwin.h"
#include "rules-win32.h"

// The host's one line before it ends the run (output-win32.cpp's, on
// Windows).
[[noreturn]] void host_quit(std::string_view line) {
  fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  _exit(1);
}

namespace {

using memwin::fault;
using memwin::volume_setup;

// A time as FILETIME ticks, from seconds since 1970.
int64_t at(int64_t sec) { return (sec + win_epoch) * int64_t(win_tick); }

struct outcome {
  std::multiset<std::string> got;  // "path @ seconds"
  std::string cut;                 // what was said, or ""
};

outcome walk(const std::string& pat, bool rec) {
  const list l = collect(pat, rec);
  outcome o;
  for (const entry& e : l.ents) {
    const pathparts p = parts_of(l, e);
    o.got.insert(std::string(p.dir) + std::string(p.sep) + std::string(p.name) + " @ " + std::to_string(e.sec));
  }
  std::string what, why;
  if (host_cut_short(what, why)) o.cut = what + ": " + why;
  return o;
}

std::string show(const outcome& o) {
  std::string s;
  for (const std::string& f : o.got) s += "  " + f + "\n";
  if (!o.cut.empty()) s += "  said: " + o.cut + "\n";
  return s.empty() ? "  nothing\n" : s;
}

// A local NTFS drive C: with a folder t.
void ntfs(const volume_setup& v = {"C:\\"}) {
  memwin::add_volume(v);
  memwin::add_dir("C:\\t");
}

struct kase {
  const char* name;
  std::function<void()> make;
  std::string pat;
  bool rec;
  std::multiset<std::string> want;
  std::string cut;  // the start of what is said, or ""
};

void run(const kase& k) {
  memwin::reset();
  k.make();
  const outcome o = walk(k.pat, k.rec);
  // What a walk cut short collected is never printed.
  if (k.cut.empty()) {
    EXPECT_EQ(o.got, k.want) << k.name << ": " << k.pat << "\n" << show(o);
  }
  if (k.cut.empty())
    EXPECT_EQ(o.cut, "") << k.name;
  else
    EXPECT_EQ(o.cut.substr(0, k.cut.size()), k.cut) << k.name << ": " << o.cut;
  EXPECT_EQ(memwin::open_handles(), 0) << k.name;
  EXPECT_EQ(memwin::calls().data_opens, 0) << k.name << ": a file opened for its data";
}

// A tree whose folders each hold one file, with a link back up, on the
// volume `v` gives: the same files, each once, whatever its numbers.
void linked(const volume_setup& v) {
  ntfs(v);
  memwin::add_dir("C:\\t\\a");
  memwin::add_dir("C:\\t\\b");
  memwin::add_file("C:\\t\\a\\f.png", at(100));
  memwin::add_file("C:\\t\\b\\g.png", at(200));
  memwin::add_link("C:\\t\\l", "C:\\t\\a", true);
  memwin::add_link("C:\\t\\b\\up", "C:\\t", true);
  memwin::add_dir("C:\\u");
  memwin::add_file("C:\\u\\h.png", at(300));
  memwin::add_link("C:\\t\\m", "C:\\u", true);
}
const std::multiset<std::string> linked_files{"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200",
                                              "C:\\t\\m\\h.png @ 300"};

// One file system's refusal of the listing classes with file numbers.
volume_setup refusing(uint32_t err) {
  volume_setup v{"C:\\"};
  v.refused = {l_id128, l_id64};
  v.refuse_err = err;
  return v;
}

// Case-sensitive folder e1, with img.png and IMG.PNG (listed first) and
// a subfolder.
void cased() {
  ntfs();
  memwin::add_dir("C:\\t\\e1", true);
  memwin::add_file("C:\\t\\e1\\IMG.PNG", at(10));
  memwin::add_file("C:\\t\\e1\\img.png", at(20));
  memwin::add_file("C:\\t\\e1\\x.png", at(30));
  memwin::add_dir("C:\\t\\e1\\sub");
}

// A OneDrive folder: a tree of placeholders, folders and files alike.
constexpr uint32_t tag_cloud = 0x9000701A;
void onedrive() {
  ntfs();
  memwin::add_dir("C:\\t\\od", false, tag_cloud);
  for (int i = 0; i < 3; ++i) {
    const std::string d = "C:\\t\\od\\d" + std::to_string(i);
    memwin::add_dir(d, false, tag_cloud);
    memwin::add_special(d + "\\p.png", tag_cloud, false, at(3));
  }
}

// A share that answers, with two folders.
void share() {
  ntfs();
  memwin::add_volume({"\\\\srv\\sh\\", 0x5555});
  memwin::add_dir("\\\\srv\\sh\\a");
  memwin::add_dir("\\\\srv\\sh\\b");
  memwin::add_file("\\\\srv\\sh\\a\\f.png", at(1));
  memwin::add_file("\\\\srv\\sh\\b\\g.png", at(2));
}

const kase table[] = {
    // 1. One identity, from one source.
    {"listings give every folder's number as all ones",
     [] {
       volume_setup v{"C:\\"};
       v.numbers_all_ones = true;
       linked(v);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    {"ReFS: the 64-bit listing numbers are not the status's",
     [] {
       volume_setup v{"C:\\"};
       v.big_ids = true;
       v.refused = {l_id128};
       linked(v);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    {"ReFS: 128-bit numbers alike in their low 64 bits",
     [] {
       volume_setup v{"C:\\"};
       v.big_ids = true;
       linked(v);
       memwin::set_id("C:\\t\\a", 9, 1);
       memwin::set_id("C:\\t\\b", 9, 2);
       memwin::set_id("C:\\u", 9, 3);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    {"ReFS: folders alike in their low 64 bits below a folder whose number fits them",
     [] {
       volume_setup v{"C:\\"};
       v.big_ids = true;
       ntfs(v);
       memwin::add_dir("C:\\t\\top");
       memwin::set_id("C:\\t\\top", 5, 0);
       memwin::add_dir("C:\\t\\top\\a");
       memwin::add_dir("C:\\t\\top\\b");
       memwin::set_id("C:\\t\\top\\a", 9, 1);
       memwin::set_id("C:\\t\\top\\b", 9, 2);
       memwin::add_file("C:\\t\\top\\a\\f.png", at(1));
       memwin::add_file("C:\\t\\top\\b\\g.png", at(2));
       memwin::add_link("C:\\t\\top\\l", "C:\\t\\top\\b", true);
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\top\\a\\f.png @ 1", "C:\\t\\top\\b\\g.png @ 2"}},
    {"FileIdInfo refused: the 32-bit serial and the 64-bit index",
     [] {
       volume_setup v{"C:\\"};
       v.no_id_info = true;
       linked(v);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    // 2. Listings on every file system.
    {"no numbers listed: ERROR_INVALID_FUNCTION", [] { linked(refusing(1)); }, "C:\\t\\**\\*.png", true, linked_files},
    {"no numbers listed: ERROR_GEN_FAILURE", [] { linked(refusing(31)); }, "C:\\t\\**\\*.png", true, linked_files},
    {"no numbers listed: ERROR_NOT_SUPPORTED", [] { linked(refusing(50)); }, "C:\\t\\**\\*.png", true, linked_files},
    {"no numbers listed: ERROR_INVALID_PARAMETER", [] { linked(refusing(87)); }, "C:\\t\\**\\*.png", true,
     linked_files},
    {"no numbers listed: ERROR_INTERNAL_ERROR", [] { linked(refusing(1359)); }, "C:\\t\\**\\*.png", true, linked_files},
    {"listing buffers past 64 KiB refused",
     [] {
       volume_setup v{"C:\\"};
       v.max_room = 1 << 16;
       linked(v);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    // 3. Errors of the entry's own, on a link's status.
    {"a link the symlink policy forbids (1463)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 1463, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a link the file system cannot take (1464)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 1464, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a cloud provider not running (362)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 362, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a file offline (4350)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 4350, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a file held by an antivirus (225)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 225, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a file deleted by an antivirus (226)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 226, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a logon refused (1326)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 1326, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    {"a policy's refusal (1260)",
     [] {
       linked({"C:\\"});
       memwin::fail({"open", "\\m", 1, 1260, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\a\\f.png @ 100", "C:\\t\\b\\g.png @ 200"}},
    // 4. A limit is never lost.
    {"a listing short of memory, and the check after it refused",
     [] {
       linked({"C:\\"});
       memwin::fail({"list", "\\t\\b", 1, 1450, 1});
       memwin::fail({"stat", "\\t\\b", 1, 5, LONG_MAX});
     },
     "C:\\t\\**\\*.png",
     true,
     {},
     "a folder could not be listed: error 1450"},
    {"a listing short of memory part-way",
     [] {
       ntfs();
       for (int i = 0; i < 3000; ++i) memwin::add_file("C:\\t\\a-long-name-for-a-file-" + std::to_string(i), at(i));
       memwin::fail({"list", "", 2, 8, 1});
     },
     "C:\\t\\*.png",
     false,
     {},
     "a folder could not be listed: error 8"},
    {"a start whose full path cannot be had for a limit",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\f.png", at(1));
       memwin::fail({"full", "", 1, 8, 1});
     },
     "C:\\t\\*.png",
     false,
     {},
     "a folder could not be opened: error 8"},
    {"a current directory that cannot be had for a limit",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\f.png", at(1));
       memwin::set_cwd("C:\\t");
       memwin::fail({"cwd", "", 1, 1450, 1});
     },
     "*.png",
     false,
     {},
     "a folder could not be opened: error 1450"},
    {"a start whose name the system refuses",
     [] {
       ntfs();
       memwin::fail({"full", "", 1, 123, 1});
     },
     "C:\\t\\*.png",
     false,
     {}},
    // 5. Servers and volumes that go away.
    {"a share that goes away part-way (53)",
     [] {
       share();
       memwin::vanish("\\\\srv\\sh\\", 4, 53);
     },
     "\\\\srv\\sh\\**\\*.png",
     true,
     {},
     "a "},
    {"a share that goes away part-way (67)",
     [] {
       share();
       memwin::vanish("\\\\srv\\sh\\", 4, 67);
     },
     "\\\\srv\\sh\\**\\*.png",
     true,
     {},
     "a "},
    {"a share that goes away part-way (64)",
     [] {
       share();
       memwin::vanish("\\\\srv\\sh\\", 4, 64);
     },
     "\\\\srv\\sh\\**\\*.png",
     true,
     {},
     "a "},
    {"a drive that goes away part-way (21)",
     [] {
       share();
       memwin::add_volume({"E:\\", 0x66});
       memwin::add_dir("E:\\a");
       memwin::add_dir("E:\\b");
       memwin::add_file("E:\\b\\f.png", at(1));
       memwin::vanish("E:\\", 4, 21);
     },
     "E:\\**\\*.png",
     true,
     {},
     "a "},
    {"a share that is not there at all",
     [] {
       share();
       memwin::vanish("\\\\srv\\sh\\", 0, 53);
     },
     "\\\\srv\\sh\\**\\*.png",
     true,
     {}},
    {"a drive that is not ready",
     [] {
       share();
       memwin::add_volume({"E:\\", 0x66});
       memwin::vanish("E:\\", 0, 21);
     },
     "E:\\*.png",
     false,
     {}},
    {"a link to a share that is not there",
     [] {
       share();
       memwin::add_link("C:\\t\\s", "\\\\srv\\sh", true);
       memwin::add_file("C:\\t\\k.png", at(5));
       memwin::vanish("\\\\srv\\sh\\", 0, 53);
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\k.png @ 5"}},
    {"a share reached by a link that goes away part-way",
     [] {
       share();
       memwin::add_link("C:\\t\\s", "\\\\srv\\sh", true);
       memwin::add_file("C:\\t\\k.png", at(5));
       memwin::vanish("\\\\srv\\sh\\", 12, 64);
     },
     "C:\\t\\s\\*\\*.png",
     false,
     {},
     "a "},
    // 6. Case-sensitive folders.
    {"a name spelled out in a case-sensitive folder takes its own time",
     cased,
     "C:\\t\\**\\img.png",
     true,
     {"C:\\t\\e1\\img.png @ 20"}},
    {"the other spelling, as typed", cased, "C:\\t\\**\\IMG.PNG", true, {"C:\\t\\e1\\IMG.PNG @ 10"}},
    {"a spelling the case-sensitive folder does not have opens nothing", cased, "C:\\t\\**\\Img.png", true, {}},
    {"names alike but for case are not repeats",
     cased,
     "C:\\t\\e1\\*\\..\\*.png",
     false,
     {"C:\\t\\e1\\IMG.PNG @ 10", "C:\\t\\e1\\img.png @ 20", "C:\\t\\e1\\x.png @ 30"}},
    {"folders alike but for case are not repeats, nor are files alike in them",
     [] {
       ntfs();
       memwin::add_dir("C:\\t\\e1", true);
       memwin::add_dir("C:\\t\\e1\\A");
       memwin::add_dir("C:\\t\\e1\\a");
       memwin::add_file("C:\\t\\e1\\A\\f.png", at(10));
       memwin::add_file("C:\\t\\e1\\a\\g.png", at(20));
       memwin::add_file("C:\\t\\e1\\A\\s.png", at(30));
       memwin::add_file("C:\\t\\e1\\a\\s.png", at(40));
     },
     "C:\\t\\e1\\*\\..\\*\\*.png",
     false,
     {"C:\\t\\e1\\A\\f.png @ 10", "C:\\t\\e1\\A\\s.png @ 30", "C:\\t\\e1\\a\\g.png @ 20", "C:\\t\\e1\\a\\s.png @ 40"}},
    {"a name in another case in a folder that ignores case",
     [] {
       ntfs();
       memwin::add_dir("C:\\t\\e2");
       memwin::add_file("C:\\t\\e2\\Img.png", at(7));
     },
     "C:\\t\\**\\IMG.png",
     true,
     {"C:\\t\\e2\\IMG.png @ 7"}},
    // 7. Reparse points by tag.
    {"a OneDrive folder's placeholders",
     onedrive,
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\od\\d0\\p.png @ 3", "C:\\t\\od\\d1\\p.png @ 3", "C:\\t\\od\\d2\\p.png @ 3"}},
    {"WSL's links and special files, and app execution aliases",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\f", at(1));
       memwin::add_special("C:\\t\\lx", 0xA000001D);
       memwin::add_special("C:\\t\\sock", 0x80000023);
       memwin::add_special("C:\\t\\fifo", 0x80000024);
       memwin::add_special("C:\\t\\chr", 0x80000025);
       memwin::add_special("C:\\t\\blk", 0x80000026);
       memwin::add_special("C:\\t\\app", 0x8000001B);
     },
     "C:\\t\\*",
     false,
     {"C:\\t\\f @ 1"}},
    {"a link listed with no tag (Wine)",
     [] {
       volume_setup v{"C:\\"};
       v.no_tags = true;
       v.refused = {l_id128};
       linked(v);
     },
     "C:\\t\\**\\*.png", true, linked_files},
    {"a junction",
     [] {
       ntfs();
       memwin::add_dir("C:\\u");
       memwin::add_file("C:\\u\\h.png", at(3));
       memwin::add_link("C:\\t\\j", "C:\\u", true, 0xA0000003);
       memwin::add_link("C:\\u\\back", "C:\\t", true, 0xA0000003);
     },
     "C:\\t\\**\\*.png",
     true,
     {"C:\\t\\j\\h.png @ 3"}},
    // 8. The smaller faults.
    {"a verbatim UNC root",
     share,
     "\\\\?\\UNC\\srv\\sh\\*\\*.png",
     false,
     {"\\\\?\\UNC\\srv\\sh\\a\\f.png @ 1", "\\\\?\\UNC\\srv\\sh\\b\\g.png @ 2"}},
    {"a verbatim UNC root, and a link below it under \"**\"",
     [] {
       share();
       memwin::add_link("\\\\srv\\sh\\a\\up", "\\\\srv\\sh", true);
     },
     "\\\\?\\UNC\\srv\\sh\\**\\*.png",
     true,
     {"\\\\?\\UNC\\srv\\sh\\a\\f.png @ 1", "\\\\?\\UNC\\srv\\sh\\b\\g.png @ 2"}},
    {"a time before 1601",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\old.png", -864000000000LL);
     },
     "C:\\t\\*.png",
     false,
     {"C:\\t\\old.png @ " + std::to_string(-win_epoch - 86400)}},
    {"a time of 0",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\zero.png", 0);
     },
     "C:\\t\\*.png",
     false,
     {"C:\\t\\zero.png @ " + std::to_string(-win_epoch)}},
    {"a name spelled out that is a file is not opened for a listing",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\f.txt", at(1));
     },
     "C:\\t\\f.txt\\*",
     false,
     {}},
    {"a link spelled out to a file",
     [] {
       ntfs();
       memwin::add_file("C:\\t\\f.txt", at(1));
       memwin::add_link("C:\\t\\l.txt", "C:\\t\\f.txt", false);
     },
     "C:\\t\\l.txt\\*",
     false,
     {}},
};

TEST(winmem, cases) {
  for (const kase& k : table) run(k);
}

// Each fault with a row of its own that needs more than the files.

// A listing class refused is asked once per volume: the folders after the
// first are listed at once in the class taken.
TEST(winmem, a_refused_class_is_remembered) {
  memwin::reset();
  linked(refusing(50));
  walk("C:\\t\\**\\*.png", true);
  const long refused = memwin::calls().refused;
  // Two classes, each in two sizes of buffer, refused by the first folder.
  EXPECT_LE(refused, 4);
  memwin::reset();
  linked(refusing(50));
  for (int i = 0; i < 20; ++i) memwin::add_dir("C:\\t\\more" + std::to_string(i));
  walk("C:\\t\\**\\*.png", true);
  EXPECT_EQ(memwin::calls().refused, refused);
}

// Under a OneDrive root each folder is opened once, to be listed, as a
// plain folder is: no status of its own.
TEST(winmem, placeholders_cost_what_folders_do) {
  memwin::reset();
  onedrive();
  walk("C:\\t\\**\\*.png", true);
  const memwin::counts c = memwin::calls();
  // t, od, d0, d1, d2: five listings; the start's identity and the check of
  // the volume's numbers, two statuses.
  EXPECT_EQ(c.opens, 5 + 2);
  EXPECT_EQ(c.stats, 2);
}

// The calls a folder costs: a listing of 3,000 files with long names fits
// one call of the large buffer (about 430 KB in 64 KiB buffers takes
// seven), and the call that says it is over.
TEST(winmem, calls_per_folder) {
  memwin::reset();
  ntfs();
  for (int i = 0; i < 3000; ++i) memwin::add_file("C:\\t\\a-long-name-for-a-file-" + std::to_string(i) + ".png", at(i));
  for (int i = 0; i < 10; ++i) memwin::add_dir("C:\\t\\d" + std::to_string(i));
  const outcome o = walk("C:\\t\\**\\*.png", true);
  EXPECT_EQ(o.got.size(), 3000u);
  const memwin::counts c = memwin::calls();
  printf("11 folders: %ld opens, %ld listing calls, %ld closes, %ld statuses\n", c.opens, c.lists, c.shuts, c.stats);
  EXPECT_EQ(c.lists, 2 * 11);
}

// Local time at a FILETIME of 0, west of UTC: the zone's offset, not none.
TEST(winmem, local_time_at_the_first_filetime) {
  for (const int zone : {-300, 0, 330}) {
    memwin::reset(zone);
    for (const int64_t t : {-win_epoch, -win_epoch - 86400, int64_t(0), int64_t(1700000000)}) {
      int64_t off = 1;
      ASSERT_TRUE(host_offset(t, off)) << zone << " " << t;
      EXPECT_EQ(off, zone * 60) << zone << " " << t;
    }
  }
}

// A command line that cannot be read ends the run, said: never the default
// search.
TEST(winmem, the_command_line_unread) {
  memwin::reset();
  memwin::set_args({"Tamblix.exe", "/r"});
  EXPECT_EQ(host_args(0, nullptr).size(), 2u);
  memwin::set_args({}, 8);
  EXPECT_EXIT(host_args(0, nullptr), testing::ExitedWithCode(1), "the command line could not be read: error 8");
}

// Every call of walks of a tree with links, case-sensitive folders, a
// share and a volume of 128-bit numbers failed in turn, once and from then
// on, with an error of each sort: the entry's own, and a server's that
// fails once or before its first answer, pass over what they could not
// have and invent nothing, never cut short; any other gives the whole
// output or is said; no handle is left open.
TEST(winmem, every_call_failed_in_turn) {
  const auto make = [] {
    volume_setup v{"C:\\"};
    v.big_ids = true;
    linked(v);
    memwin::add_dir("C:\\t\\a\\e1", true);
    memwin::add_file("C:\\t\\a\\e1\\IMG.PNG", at(10));
    memwin::add_file("C:\\t\\a\\e1\\img.png", at(20));
    memwin::add_dir("C:\\t\\a\\e1\\sub");
    memwin::add_volume({"\\\\srv\\sh\\", 0x5555});
    memwin::add_dir("\\\\srv\\sh\\a");
    memwin::add_file("\\\\srv\\sh\\a\\f.png", at(1));
    memwin::add_link("C:\\t\\s", "\\\\srv\\sh", true);
  };
  const uint32_t errors[] = {5, 2, 1463, 8, 1450, 64, 87, 50};
  std::string bad;
  for (const std::string pat :
       {"C:\\t\\**\\*.png", "C:\\t\\a\\e1\\*\\..\\*.png", "C:\\t\\**\\img.png", "C:\\t\\*\\*"}) {
    memwin::reset();
    make();
    const outcome whole = walk(pat, true);
    const long n = memwin::calls().all, first = memwin::calls().first_answer;
    if (!whole.cut.empty() || whole.got.empty()) bad += pat + ": not whole without a failure\n" + show(whole);
    for (long k = 1; k <= n; ++k)
      for (const uint32_t err : errors)
        for (const long times : {1L, LONG_MAX}) {
          memwin::reset();
          make();
          memwin::fail({"", "", k, err, times});
          const outcome o = walk(pat, true);
          const std::string what = pat + ": call " + std::to_string(k) + " failed with " + std::to_string(err) +
                                   (times > 1 ? " from then on: " : ": ");
          if (memwin::open_handles() != 0) bad += what + "handles left open\n";
          if (memwin::calls().failed == 0) {
            if (o.got != whole.got || !o.cut.empty()) bad += what + "not the whole output\n" + show(o);
            continue;
          }
          // A server or volume that fails once, or before it has answered
          // at all, is the entry's own.
          const uint8_t rule = win_rule(w_open, err);
          if (rule == r_passed || (rule == r_server && (times == 1 || k <= first))) {
            if (!o.cut.empty()) bad += what + "cut short: " + o.cut + "\n";
            for (const std::string& f : o.got)
              if (!whole.got.count(f)) bad += what + "collected what is no such file: " + f + "\n";
          } else if (o.cut.empty() && o.got != whole.got) {
            bad += what + "neither whole nor said\n" + show(o);
          }
        }
  }
  EXPECT_EQ(bad, "");
}

}  // namespace
