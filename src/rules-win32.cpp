// The Windows host's rules that need no Windows (see rules-win32.h).
#include "rules-win32.h"

#include "host.h"

namespace {

bool sep(char c) { return c == '\\' || c == '/'; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar, any year.
int64_t days_of(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t seconds_of(const win_clock& c) {
  return days_of(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

}  // namespace

// A time before 1601 comes as negative ticks: the division rounds down, so
// the nanoseconds are never negative.
void win_time(int64_t ticks, int64_t& sec, uint32_t& nsec) {
  const int64_t t = int64_t(win_tick);
  int64_t q = ticks / t, r = ticks % t;
  if (r < 0) {
    --q;
    r += t;
  }
  sec = q - win_epoch;
  nsec = uint32_t(r) * 100;
}

bool win_ticks(int64_t sec, uint64_t& ticks) {
  if (sec < -win_epoch || sec > 910692730000LL) return false;
  ticks = uint64_t(sec + win_epoch) * win_tick;
  return true;
}

// From the readings' fields: local time before 1601 (a FILETIME of 0 west
// of UTC) has no FILETIME to subtract.
int64_t win_offset(const win_clock& utc, const win_clock& loc) { return seconds_of(loc) - seconds_of(utc); }

size_t win_root(std::string_view p) {
  auto at = [&](size_t i) { return i < p.size() && sep(p[i]); };
  if (at(0) && at(1)) {
    // \\server\share\ : both names belong to the root; in the verbatim
    // or device form \\?\UNC\server\share\, after "UNC".
    size_t i = 2;
    if (p.size() >= 8 && (p[2] == '?' || p[2] == '.') && at(3) && (p[4] | 0x20) == 'u' && (p[5] | 0x20) == 'n' &&
        (p[6] | 0x20) == 'c' && at(7))
      i = 8;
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

namespace {

constexpr uint32_t tag_surrogate = 0x20000000;
constexpr uint32_t tag_af_unix = 0x80000023, tag_lx_fifo = 0x80000024, tag_lx_chr = 0x80000025, tag_lx_blk = 0x80000026,
                   tag_appexeclink = 0x8000001B;

}  // namespace

uint8_t win_kind(uint32_t attrs, uint32_t tag) {
  if (attrs & a_reparse_point) {
    if (tag == 0 || (tag & tag_surrogate)) return k_link;
    if (tag == tag_af_unix || tag == tag_lx_fifo || tag == tag_lx_chr || tag == tag_lx_blk || tag == tag_appexeclink)
      return k_other;
  }
  return attrs & a_directory ? k_dir : k_file;
}

// The one table of the rule. Errors of the entry's own state: not found,
// access denied (by the file's rights, a policy, a failed logon), a name
// the system refuses, no folder, a name too long, a link that cannot be
// resolved or that the link policy forbids, a sharing violation, a file
// being deleted, offline, held by an antivirus, or whose cloud provider
// cannot give it, and a damaged disk or file.
uint8_t win_rule(uint8_t call, uint32_t err) {
  switch (err) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
    case 5:     // ERROR_ACCESS_DENIED
    case 23:    // ERROR_CRC
    case 32:    // ERROR_SHARING_VIOLATION
    case 123:   // ERROR_INVALID_NAME
    case 161:   // ERROR_BAD_PATHNAME
    case 206:   // ERROR_FILENAME_EXCED_RANGE
    case 225:   // ERROR_VIRUS_INFECTED
    case 226:   // ERROR_VIRUS_DELETED
    case 267:   // ERROR_DIRECTORY
    case 303:   // ERROR_DELETE_PENDING
    case 1005:  // ERROR_UNRECOGNIZED_VOLUME
    case 1117:  // ERROR_IO_DEVICE
    case 1260:  // ERROR_ACCESS_DISABLED_BY_POLICY
    case 1326:  // ERROR_LOGON_FAILURE
    case 1392:  // ERROR_FILE_CORRUPT
    case 1393:  // ERROR_DISK_CORRUPT
    case 1463:  // ERROR_SYMLINK_CLASS_DISABLED
    case 1464:  // ERROR_SYMLINK_NOT_SUPPORTED
    case 1920:  // ERROR_CANT_ACCESS_FILE
    case 1921:  // ERROR_CANT_RESOLVE_FILENAME
    case 4350:  // ERROR_FILE_OFFLINE
    case 4390:  // ERROR_NOT_A_REPARSE_POINT
    case 4392:  // ERROR_INVALID_REPARSE_DATA
      return r_passed;
    case 15:  // ERROR_INVALID_DRIVE
    case 21:  // ERROR_NOT_READY
    case 53:  // ERROR_BAD_NETPATH
    case 64:  // ERROR_NETNAME_DELETED
    case 67:  // ERROR_BAD_NET_NAME
      return call == w_start ? r_passed : r_server;
    case 1:     // ERROR_INVALID_FUNCTION
    case 31:    // ERROR_GEN_FAILURE
    case 50:    // ERROR_NOT_SUPPORTED
    case 87:    // ERROR_INVALID_PARAMETER
    case 124:   // ERROR_INVALID_LEVEL
    case 1359:  // ERROR_INTERNAL_ERROR
      return call == w_list ? r_other_way : r_said;
    default:
      // The cloud files' errors (a provider not running, a placeholder
      // that cannot be had).
      if (err >= 358 && err <= 404) return r_passed;
      return r_said;
  }
}

bool win_split(std::u16string_view line, std::vector<std::u16string>& out) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // Argument zero: in quotes, everything up to the next one, then a blank
  // (as the system and Wine start programs); else up to the first blank,
  // empty where the line begins with one.
  size_t i = 0, end = 0;
  if (!line.empty() && line[0] == u'"') {
    end = line.find(u'"', 1);
    if (end == std::u16string_view::npos || (end + 1 < line.size() && !blank(line[end + 1]))) return false;
    i = end + 1;
  } else {
    while (i < line.size() && !blank(line[i])) ++i;
    end = i;
  }
  if (line.empty() || line.find(u'"', i) != std::u16string_view::npos) return false;
  out.emplace_back(line[0] == u'"' ? line.substr(1, end - 1) : line.substr(0, end));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return true;
    const size_t b = i;
    while (i < line.size() && !blank(line[i])) ++i;
    out.emplace_back(line.substr(b, i - b));
  }
}

// ERROR_BROKEN_PIPE and ERROR_NO_DATA on Windows; Wine says
// ERROR_PIPE_NOT_CONNECTED.
bool win_reader_gone(uint32_t err, bool pipe) {
  return pipe && (err == e_broken_pipe || err == e_no_data || err == e_pipe_not_connected);
}
