// A Windows in memory for the Windows host's tests: src/system-win32.h
// served from volumes in memory, so that the real Windows host
// (src/host-win32.cpp) runs in process on any host. It is as strict as
// Windows where the host can tell:
// - volumes with 64-bit file numbers (NTFS: the 128-bit number is the
//   64-bit one) or 128-bit ones (ReFS: the 64-bit number a listing gives is
//   another, not unique), numbers a listing gives as all ones, and volumes
//   of their own behind servers ("\\server\share\");
// - reparse points with their tags: links (to folders or files, absolute
//   targets), junctions, WSL links and special files, app execution
//   aliases, cloud placeholders; a file system that lists no tag (Wine);
// - case-sensitive folders, where a name is looked up as it is spelled;
// - listing classes a file system refuses (with the error it gives), a
//   largest listing buffer, and records of the sizes Windows gives them;
// - any call failing with any error, once or from then on, or only for
//   paths that hold a given text; a server that goes away after a call;
// - every call counted, and each open of a file for its data.
// It knows nothing of the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system-win32.h"

namespace memwin {

// A volume: a drive ("C:\") or a share ("\\srv\sh\").
struct volume_setup {
  std::string root;
  uint64_t serial = 0x1234;
  bool big_ids = false;           // 128-bit file numbers, and 64-bit ones that differ
  bool numbers_all_ones = false;  // listings give every number as all ones
  bool no_tags = false;           // listings give no reparse tag (Wine)
  bool no_id_info = false;        // FileIdInfo refused (error 87)
  uint32_t refuse_err = 0;        // the error a refused class fails with
  std::vector<uint8_t> refused;   // listing classes refused
  uint32_t max_room = 0;          // the largest listing buffer taken (0: any)
};

// Makes Windows anew: no volume, no fault, the counts at 0, the current
// directory "C:\", the zone `zone_min` minutes east of UTC.
void reset(int zone_min = 0);
void add_volume(const volume_setup& v);
// Adds a folder, a file with its last-write time (FILETIME ticks), a link
// (a symbolic link, or with `tag` another reparse point leading to
// `target`), a reparse point that leads nowhere (`tag`, a file or a
// folder), at absolute path `p`, whose folders must be there.
void add_dir(const std::string& p, bool cased = false, uint32_t tag = 0);
void add_file(const std::string& p, int64_t write);
void add_link(const std::string& p, const std::string& target, bool dir, uint32_t tag = 0xA000000C);
void add_special(const std::string& p, uint32_t tag, bool dir = false, int64_t write = 0);
// Gives the entry at `p` the 128-bit number {lo, hi} (its 64-bit one, on
// a volume of big numbers, stays its own).
void set_id(const std::string& p, uint64_t lo, uint64_t hi);
void set_cwd(const std::string& p);
void set_args(const std::vector<std::string>& a, uint32_t err = 0);

// Calls to fail: of call `call` ("open", "stat", "list", "attributes",
// "cwd", "full"; empty: any), those concerning a
// path that holds `where` (empty: any), the `at`-th of them counted from
// here on and the `times` - 1 after it fail with `err`.
struct fault {
  std::string call;
  std::string where;
  long at = 1;
  uint32_t err = 0;
  long times = 1;
};
void fail(const fault& f);
// From the call after `after` (counted from here on), every call on volume
// `root` fails with `err`: its server has gone.
void vanish(const std::string& root, long after, uint32_t err);

// The calls made since reset(), by door call, and the names the walk
// opened for their data that are files.
struct counts {
  long opens = 0, stats = 0, lists = 0, shuts = 0, attributes = 0, refused = 0, data_opens = 0, all = 0;
  long failed = 0;        // calls failed on purpose
  long first_answer = 0;  // the first call to open or look up a name that succeeded
};
const counts& calls();
// Handles open now.
long open_handles();

}  // namespace memwin
