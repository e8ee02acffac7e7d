// Random trees on disk for the tests that hold a walk against another (the
// reference, or the other host's build): shapes.h's shapes, made on disk.
// Their patterns are shapes.h's too.
#pragma once

#include <random>

#include "e2e.h"
#include "shapes.h"

namespace trees {

using namespace e2e;

// A tree of up to three levels below `top` (shapes.h's shape), on disk
// under `d`, with files at distinct whole seconds from `clock` on.
inline grown grow(const tmpdir& d, const std::string& top, std::mt19937& r, int& clock) {
  struct {
    const tmpdir& d;
    int& clock;
    std::string name(std::mt19937& r, bool folder) {
      return folder ? pick(r, folders, std::size(folders)) : pick(r, names, std::size(names));
    }
    bool taken(const std::string& dir, const std::string& n) {
      return fs::exists(fs::symlink_status(d / (dir + "/" + n)));
    }
    void folder(const std::string& p) { mkdir_p(d, p); }
    void file(const std::string& p, std::mt19937& r) { mk(d, p, clock += 1 + int(r() % 3)); }
    void link(const std::string& target, const std::string& at, bool within) {
      e2e::link(d, within ? d / target : target, at);
    }
  } m{d, clock};
  std::vector<std::string> dirs;
  return shape(r, top, 3, m, dirs);
}

}  // namespace trees
