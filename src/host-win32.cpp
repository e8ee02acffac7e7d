// Windows host: the wide file API, verbatim ("\\?\") paths, and the host's
// record (the folders asked for, why the walk was cut short, the tables and
// buffers it keeps from call to call). Text conversions are in
// text-win32.cpp, the standard streams in output-win32.cpp.
//
// A listing carries each entry's kind, last-write time and file ID, so a
// regular file costs no call beyond the listing, nor does a folder's
// identity; only reparse points (symbolic links, junctions) and names the
// pattern spells out are opened to be resolved.
// Every path handed to the API is the lexical absolute path in its verbatim
// form, so lengths past MAX_PATH work and no name is reinterpreted.
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "paths.h"
#include "rules-win32.h"
#include "system-win32.h"
#include "text-win32.h"

const bool host_nocase = true;
const bool host_winpath = true;
const char host_sep = '\\';
const char* const host_eol = "\r\n";

namespace {

// The verbatim form of a lexical absolute path, for the wide API.
std::wstring verbatim(std::string_view abs) { return wide(win_verbatim(abs)); }

std::wstring child_path(std::string_view abs, std::string_view name) {
  std::wstring w = verbatim(abs);
  if (w.empty() || w.back() != L'\\') w += L'\\';
  return w + wide(name);
}

void filetime(const FILETIME& ft, int64_t& sec, uint32_t& nsec) {
  win_time((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, sec, nsec);
}

// The host's record.
struct winhost {
  // Folders asked for, the latest on top: nothing is held open, and the
  // walk takes them depth first.
  std::vector<uint32_t> queue;
  // Each folder asked for, by tag, for its identity without a call of its
  // own: a status query's, once the walk has one; else, once its parent's
  // is known, its file ID from its parent's listing with its parent's
  // volume (a folder that is no reparse point lies on its parent's).
  struct known {
    hstat id;  // kind k_none where not known
    uint32_t parent = no_tag;
    uint64_t listed = 0;  // its file ID in its parent's listing, or 0
  };
  std::vector<known> folders;
  // The upper-case form of each UTF-16 code unit, made at the first use.
  std::vector<wchar_t> upper;
  // A listing's records, 64 KiB, aligned for them.
  std::vector<uint64_t> listing = std::vector<uint64_t>(1 << 13);
  // The time zone's rules for `tzyear`, when `tzok`.
  USHORT tzyear = 0;
  TIME_ZONE_INFORMATION tz{};
  bool tzok = false;
  // Why the walk was cut short, or 0, and what the call was for.
  DWORD cut = 0;
  const char* cut_what = "";
};

winhost host;

// Whether a call for `what` that failed with `e` failed for the entry's own
// state, to be passed over (host.h, "A call that fails"). Anything else
// cuts the walk short: the host holds nothing between calls that it could
// give back, and Windows has no call that is merely interrupted.
bool passed_over(DWORD e, const char* what) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_INVALID_REPARSE_DATA:
    case ERROR_SHARING_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_NOT_READY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_UNRECOGNIZED_VOLUME:
      return true;
    default:
      if (host.cut == 0) {
        host.cut = e;
        host.cut_what = what;
      }
      return false;
  }
}

constexpr const char* looked_up = "a name could not be looked up";

// Opens `path` through links and reads its kind, time and identity; false
// when it cannot be had, by the rule for failed calls.
bool status_of(const std::wstring& path, hstat& r) {
  const HANDLE h = sys_open(path.c_str(), FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    passed_over(GetLastError(), looked_up);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  const bool ok = sys_info(h, bi);
  const DWORD e = GetLastError();
  sys_shut(h);
  if (!ok) {
    passed_over(e, looked_up);
    return false;
  }
  r.kind = bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? k_dir : k_file;
  filetime(bi.ftLastWriteTime, r.sec, r.nsec);
  r.dev = bi.dwVolumeSerialNumber;
  r.ino = (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return true;
}

}  // namespace

std::vector<std::string> host_args(int, char**) {
  std::vector<std::string> a;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; w && i < n; ++i) {
    a.emplace_back();
    narrow(w[i], wcslen(w[i]), a.back());
  }
  if (w) LocalFree(w);
  if (a.empty()) a.emplace_back();
  return a;
}

bool host_issep(char c) { return slash(c); }

size_t host_root(std::string_view p) { return win_root(p); }

uint32_t host_fold(uint32_t c) {
  if (host.upper.empty()) {
    host.upper.resize(0x10000);
    for (uint32_t i = 0; i < 0x10000; ++i) host.upper[i] = wchar_t(i);
    // Upper-case everything but the surrogates, which would pair up.
    CharUpperBuffW(host.upper.data(), 0xD800);
    CharUpperBuffW(host.upper.data() + 0xE000, 0x10000 - 0xE000);
  }
  return c < 0x10000 ? uint32_t(uint16_t(host.upper[c])) : c;
}

namespace {

// The walk's start: the current directory, or the folder that `root` names
// lexically ("C:" is that drive's current directory, "\" the root of the
// current drive), by the rule for failed calls; empty when it cannot be
// had. The buffer grows until the path fits (the current directory may
// change between the calls).
std::wstring start_of(std::string_view root) {
  const std::wstring r = wide(root);
  std::wstring w(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = root.empty() ? sys_cwd(DWORD(w.size()), w.data()) : sys_full(r.c_str(), DWORD(w.size()), w.data());
    if (n == 0) {
      passed_over(GetLastError(), "a folder could not be opened");
      return {};
    }
    if (n < w.size()) {
      w.resize(n);
      return w;
    }
    w.assign(n, L'\0');
  }
}

}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host.queue.clear();
  host.cut = 0;
  const std::wstring w = start_of(root);
  if (w.empty()) return false;
  abs.clear();
  narrow(w.data(), w.size(), abs);
  for (char& c : abs)
    if (c == '/') c = '\\';
  // Only a root ends with a separator.
  const size_t r = host_root(abs);
  while (abs.size() > r && abs.back() == '\\') abs.pop_back();
  if (r > 0 && abs.size() == r && abs.back() != '\\') abs += '\\';
  if (host.folders.size() <= tag) host.folders.resize(tag + 1);
  host.folders[tag] = {};
  host.queue.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  if (host.folders.size() <= tag) host.folders.resize(std::max(size_t(tag) + 1, host.folders.size() * 2));
  winhost::known& f = host.folders[tag];
  f = {};
  f.parent = parent;
  if (d.dev != 0)
    f.id = {0, 0, k_dir, d.dev, d.ino};
  else if (d.kind == k_dir && host_root(name) == 0)
    f.listed = d.ino;
  host.queue.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  if (host.queue.empty() || host.cut != 0) return false;
  tag = host.queue.back();
  host.queue.pop_back();
  // Whether it is a folder shows when it is listed.
  ok = true;
  return true;
}

void host_drop(uint32_t) {}

void host_end() { host.queue.clear(); }

namespace {

// Whether handle `h` is a folder's, by the rule for failed calls: one whose
// kind cannot be had is none.
bool is_folder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (sys_info(h, bi)) return (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  passed_over(GetLastError(), "a folder could not be listed");
  return false;
}

// Appends the entry of one listing record to `out` (but for "." and "..").
void add_entry(const FILE_ID_BOTH_DIR_INFO* fi, hlist& out) {
  const wchar_t* nm = fi->FileName;
  const size_t len = fi->FileNameLength / sizeof(wchar_t);
  if (nm[0] == L'.' && (len == 1 || (len == 2 && nm[1] == L'.'))) return;
  const size_t off = out.names.size();
  narrow(nm, len, out.names);
  hent e{0, 0, 0, uint32_t(off), uint32_t(out.names.size() - off), k_file, false};
  const DWORD a = fi->FileAttributes;
  // A folder that is a reparse point of any tag may lead elsewhere (links
  // of other subsystems, tags unknown here, or none at all, as Wine lists a
  // link): it is resolved, and checked for cycles, as a link is. For a
  // reparse point, EaSize holds its tag.
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && ((a & FILE_ATTRIBUTE_DIRECTORY) || fi->EaSize == IO_REPARSE_TAG_SYMLINK ||
                                             fi->EaSize == IO_REPARSE_TAG_MOUNT_POINT)) {
    e.kind = k_link;
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = k_dir;
    e.ino = uint64_t(fi->FileId.QuadPart);
  } else {
    FILETIME ft{DWORD(uint64_t(fi->LastWriteTime.QuadPart)), DWORD(uint64_t(fi->LastWriteTime.QuadPart) >> 32)};
    filetime(ft, e.sec, e.nsec);
    e.timed = true;
  }
  out.ents.push_back(e);
}

}  // namespace

// A folder is listed whole or not at all: a listing that fails part-way
// is a call that failed (passed_over).
bool host_list(uint32_t tag, std::string_view abs, hlist& out) {
  out.names.clear();
  out.ents.clear();
  winhost::known& f = host.folders[tag];
  if (f.id.kind != k_dir && f.listed != 0 && host.folders[f.parent].id.kind == k_dir)
    f.id = {0, 0, k_dir, host.folders[f.parent].id.dev, f.listed};
  out.self = f.id;
  // Read through the folder's own handle, so that each entry comes with its
  // file ID: a plain folder's identity costs no call of its own.
  const HANDLE h = sys_open(verbatim(abs).c_str(), FILE_LIST_DIRECTORY);
  if (h == INVALID_HANDLE_VALUE) {
    passed_over(GetLastError(), "a folder could not be opened");
    return false;
  }
  std::vector<uint64_t>& buf = host.listing;
  DWORD e = ERROR_NO_MORE_FILES;
  for (bool first = true;; first = false) {
    // More names than an entry can point at: no listing to pass over.
    if (out.names.size() > UINT32_MAX - (1u << 24)) {
      e = ERROR_ARITHMETIC_OVERFLOW;
      break;
    }
    if (!sys_list(h, first, buf.data(), DWORD(buf.size() * sizeof buf[0]))) {
      e = GetLastError();
      break;
    }
    for (const char* p = reinterpret_cast<const char*>(buf.data());;) {
      const auto* fi = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      add_entry(fi, out);
      if (fi->NextEntryOffset == 0) break;
      p += fi->NextEntryOffset;
    }
  }
  // A name that is no folder opens all the same, and cannot be listed.
  const bool folder = e == ERROR_NO_MORE_FILES || is_folder(h);
  sys_shut(h);
  if (e == ERROR_NO_MORE_FILES) return true;
  if (folder) passed_over(e, "a folder could not be listed");
  out.ents.clear();
  return false;
}

hstat host_stat(uint32_t, std::string_view name, std::string_view abs) {
  hstat r;
  if (!status_of(child_path(abs, name), r)) r = hstat{};
  return r;
}

uint8_t host_kind(uint32_t, std::string_view name, std::string_view abs) {
  const DWORD a = sys_attributes(child_path(abs, name).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    passed_over(GetLastError(), looked_up);
    return k_none;
  }
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return k_link;
  return a & FILE_ATTRIBUTE_DIRECTORY ? k_dir : k_file;
}

// What it says is kept, for the folders inside it.
bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  hstat r;
  if (!status_of(verbatim(abs), r) || r.kind != k_dir) return false;
  dev = r.dev;
  ino = r.ino;
  if (tag != no_tag) host.folders[tag].id = {0, 0, k_dir, dev, ino};
  return true;
}

// The listing carries the times, so questions are few: asked at once.
bool host_ask(uint32_t, std::string_view, std::string_view, uint64_t) { return false; }

bool host_askkind(uint32_t, std::string_view, std::string_view, uint64_t, bool) { return false; }

bool host_askid(uint32_t, std::string_view, uint64_t) { return false; }

void host_answers(std::vector<answer>&, bool) {}

void host_await() {}

bool host_queue(int) { return false; }

bool host_offset(int64_t t, int64_t& off) {
  uint64_t ticks;
  if (!win_ticks(t, ticks)) return false;
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)}, lft;
  SYSTEMTIME utc, loc;
  if (!FileTimeToSystemTime(&ft, &utc)) return false;
  // The zone's rules for that very year, daylight saving time included.
  if (utc.wYear != host.tzyear) {
    host.tzyear = utc.wYear;
    host.tzok = GetTimeZoneInformationForYear(host.tzyear, nullptr, &host.tz) != 0;
  }
  if (!host.tzok || !SystemTimeToTzSpecificLocalTime(&host.tz, &utc, &loc) || !SystemTimeToFileTime(&loc, &lft))
    return false;
  const int64_t l = int64_t((uint64_t(lft.dwHighDateTime) << 32) | lft.dwLowDateTime);
  off = (l - int64_t(ticks)) / int64_t(win_tick);
  return true;
}

bool host_cut_short(std::string& what, std::string& why) {
  if (host.cut == 0) return false;
  what = host.cut_what;
  why = reason(host.cut);
  return true;
}
