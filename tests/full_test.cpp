// The walk in process on a tree in memory, built with room for two MiB of
// collected paths: a walk that collects more is marked as full, so that
// the run says so rather than print a report with files missing.
#include <gtest/gtest.h>

#include <string>

#include "collect.h"
#include "memfs.h"

namespace {

constexpr int64_t t0 = 1700000000;

// `n` files of 200-letter names in one folder, "/w/t": some 200 bytes of
// the list's text each.
mem::fs tree(int n) {
  mem::fs f;
  for (int i = 0; i < n; ++i) mem::file(f, "/w/t/" + std::string(190, 'x') + std::to_string(100000 + i), t0 + i);
  f.cwd = "/w";
  return f;
}

TEST(full_list, a_walk_past_the_room_for_paths_is_marked_full) {
  struct kase {
    int files;
    bool full;
  };
  // 2,000 files fit in one block; 20,000 need four.
  for (const kase c : {kase{2000, false}, kase{20000, true}}) {
    mem::fs f = tree(c.files);
    mem::current = &f;
    const list l = collect("t\\*", false);
    EXPECT_EQ(l.full, c.full) << c.files << " files";
    if (!c.full) {
      EXPECT_EQ(l.ents.size(), size_t(c.files));
    }
  }
}

}  // namespace
