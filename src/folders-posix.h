// The folders of the Linux host's walk, as folders-posix.cpp keeps them,
// for the status questions about the names in them (questions-posix.cpp).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "ring-posix.h"

// Where a folder is, from being asked for to being listed.
enum : uint8_t { f_free, f_queued, f_opening, f_ready, f_listing, f_done };
// A folder the walk asked for, by its tag.
struct fol {
  int fd = -1;  // AT_FDCWD for a start in the current directory
  uint32_t parent = no_tag;
  uint32_t waiting = 0;  // folders inside it asked for and not yet opened
  uint32_t hprev = no_tag, hnext = no_tag;
  std::string_view name;
  uint64_t dev = 0;  // its device, as far as known
  uint8_t state = f_free;
  bool held = false;   // listed, and kept open for the folders inside it
  bool slow = false;   // folders inside it are opened ahead
  bool check = false;  // on another device than its parent: look at its file system
  bool plain = false;  // to be opened with a plain call
};

// The walk's folders, by tag, and what waits to be opened or listed.
struct folders {
  std::vector<fol> fols;
  uint32_t start = no_tag;
  std::vector<uint32_t> queue;  // folders asked for, the latest on top
  std::deque<uint32_t> readyq;  // folders opened ahead, in the order they came back
  unsigned cap = window;        // smaller once the ring's opens ran short of descriptors
  uint32_t hhead = no_tag, htail = no_tag;  // held folders, the oldest first
  size_t nheld = 0;
  std::string path;  // scratch: the path an open is asked with
};

// The one walk of the process.
extern folders fo;

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }
