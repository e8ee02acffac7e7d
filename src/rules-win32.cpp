// The Windows host's rules that need no Windows (see rules-win32.h).
#include "rules-win32.h"

namespace {

bool sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Unsigned all the way: a FILETIME before 1970 is still a count from 1601,
// so the division rounds down and the nanoseconds are never negative.
void win_time(uint64_t ticks, int64_t& sec, uint32_t& nsec) {
  sec = int64_t(ticks / win_tick) - win_epoch;
  nsec = uint32_t(ticks % win_tick) * 100;
}

bool win_ticks(int64_t sec, uint64_t& ticks) {
  if (sec < -win_epoch || sec > 910692730000LL) return false;
  ticks = uint64_t(sec + win_epoch) * win_tick;
  return true;
}

size_t win_root(std::string_view p) {
  auto at = [&](size_t i) { return i < p.size() && sep(p[i]); };
  if (at(0) && at(1)) {
    // \\server\share\ : both names belong to the root.
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !sep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return at(2) ? 3 : 2;
  return at(0) ? 1 : 0;
}

std::string win_verbatim(std::string_view abs) {
  if (abs.substr(0, 4) == "\\\\?\\") return std::string(abs);
  if (abs.substr(0, 4) == "\\\\.\\") return "\\\\?\\" + std::string(abs.substr(4));
  if (abs.size() >= 2 && sep(abs[0]) && sep(abs[1])) return "\\\\?\\UNC\\" + std::string(abs.substr(2));
  return "\\\\?\\" + std::string(abs);
}
