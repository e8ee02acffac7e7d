// Windows host: the wide file API, verbatim ("\\?\") paths and the
// console API, and the host's record (the folders asked for, the answers
// given, the tables and buffers it keeps from call to call).
//
// A listing carries each entry's kind, last-write time and file ID, so a
// regular file costs no call beyond the listing, nor does a folder's
// identity; only reparse points (symbolic links, junctions) and names the
// pattern spells out are opened to be resolved.
// Every path handed to the API is the lexical absolute path in its verbatim
// form, so lengths past MAX_PATH work and no name is reinterpreted.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "paths.h"
#include "utf8.h"

const bool host_nocase = true;
const bool host_winpath = true;
const char host_sep = '\\';
const char* const host_eol = "\r\n";

namespace {

constexpr int64_t epoch = 11644473600LL;  // seconds from 1601 to 1970
constexpr uint64_t tick = 10000000ULL;    // 100 ns ticks per second

// WTF-8 to UTF-16, appended to `w`: surrogate code points come back as the
// code units they were; a byte that starts no sequence becomes U+FFFD.
void to_wide(std::string_view s, std::wstring& w) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = utf8_next(p, s.size(), i, true);
    if (c >= utf8_bad) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      w += wchar_t(0xD800 + (c >> 10));
      w += wchar_t(0xDC00 + (c & 0x3FF));
    } else {
      w += wchar_t(c);
    }
  }
}

std::wstring wide(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  to_wide(s, w);
  return w;
}

void put_utf8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

// UTF-16 to WTF-8: an unpaired surrogate is kept as its own code point.
void narrow(const wchar_t* w, size_t n, std::string& s) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = uint16_t(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && uint16_t(w[i + 1]) >= 0xDC00 && uint16_t(w[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(w[i + 1]) - 0xDC00);
      ++i;
    }
    put_utf8(s, c);
  }
}

bool issep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The verbatim form of a lexical absolute path. A device path ("\\.\"),
// already normalised, differs from it only in the prefix.
std::wstring verbatim(std::string_view abs) {
  std::wstring w = wide(abs);
  if (w.size() >= 4 && w.compare(0, 4, L"\\\\?\\") == 0) return w;
  if (w.size() >= 4 && w.compare(0, 4, L"\\\\.\\") == 0) return L"\\\\?\\" + w.substr(4);
  if (w.size() >= 2 && issep(w[0]) && issep(w[1])) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

std::wstring child_path(std::string_view abs, std::string_view name) {
  std::wstring w = verbatim(abs);
  if (w.empty() || w.back() != L'\\') w += L'\\';
  return w + wide(name);
}

void filetime(const FILETIME& ft, int64_t& sec, uint32_t& nsec) {
  const uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  sec = int64_t(t / tick) - epoch;
  nsec = uint32_t(t % tick) * 100;
}

// Opens `path` through links and reads its kind, time and identity.
bool status_of(const std::wstring& path, hstat& r) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION bi;
  const bool ok = GetFileInformationByHandle(h, &bi) != 0;
  CloseHandle(h);
  if (!ok) return false;
  r.kind = bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? k_dir : k_file;
  filetime(bi.ftLastWriteTime, r.sec, r.nsec);
  r.dev = bi.dwVolumeSerialNumber;
  r.ino = (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return true;
}

// The host's record.
struct winhost {
  // Folders asked for, the latest on top: nothing is held open, and the
  // walk takes them depth first.
  std::vector<uint32_t> queue;
  // The upper-case form of each UTF-16 code unit, made at the first use.
  std::vector<wchar_t> upper;
  // A listing's records, 64 KiB, aligned for them.
  std::vector<uint64_t> listing = std::vector<uint64_t>(1 << 13);
  // The time zone's rules for `tzyear`, when `tzok`.
  USHORT tzyear = 0;
  TIME_ZONE_INFORMATION tz{};
  bool tzok = false;
  // Why standard output cannot be written: the last write's failure, or
  // no handle at the start.
  DWORD write_error = 0;
  // Why the walk was cut short, or 0.
  DWORD cut = 0;
  // The text of the last write, as UTF-16 and as UTF-8: kept from call to
  // call, so that a report's writes allocate nothing once under way.
  std::wstring wide_out;
  std::string narrow_out;
};

winhost host;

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

size_t host_root(std::string_view p) {
  auto sep = [&](size_t i) { return i < p.size() && slash(p[i]); };
  if (sep(0) && sep(1)) {
    // \\server\share\ : both names belong to the root.
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !sep(i)) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return sep(2) ? 3 : 2;
  return sep(0) ? 1 : 0;
}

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

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host.queue.clear();
  host.cut = 0;
  std::wstring w;
  if (root.empty()) {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return false;
    w.resize(n);
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
  } else {
    // Lexical: "C:" becomes that drive's current directory, "\" the root of
    // the current drive.
    const std::wstring r = wide(root);
    DWORD n = GetFullPathNameW(r.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    w.resize(n);
    n = GetFullPathNameW(r.c_str(), n, w.data(), nullptr);
    w.resize(n);
  }
  if (w.empty()) return false;
  abs.clear();
  narrow(w.data(), w.size(), abs);
  for (char& c : abs)
    if (c == '/') c = '\\';
  // Only a root ends with a separator.
  const size_t r = host_root(abs);
  while (abs.size() > r && abs.back() == '\\') abs.pop_back();
  if (r > 0 && abs.size() == r && abs.back() != '\\') abs += '\\';
  host.queue.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t, std::string_view, uint64_t) { host.queue.push_back(tag); }

bool host_next(uint32_t& tag, bool& ok) {
  if (host.queue.empty() || host.cut != 0) return false;
  tag = host.queue.back();
  host.queue.pop_back();
  // Whether it is a folder shows when it is listed.
  ok = true;
  return true;
}

void host_done(uint32_t) {}

void host_drop(uint32_t) {}

void host_end() { host.queue.clear(); }

namespace {

// Appends the entry of one listing record to `out` (but for "." and "..").
void add_entry(const FILE_ID_BOTH_DIR_INFO* fi, hlist& out) {
  const wchar_t* nm = fi->FileName;
  const size_t len = fi->FileNameLength / sizeof(wchar_t);
  if ((nm[0] == L'.' && (len == 1 || (len == 2 && nm[1] == L'.'))) || out.names.size() > UINT32_MAX - 1024) return;
  const size_t off = out.names.size();
  narrow(nm, len, out.names);
  hent e{0, 0, 0, uint32_t(off), uint32_t(out.names.size() - off), k_file, false};
  const DWORD a = fi->FileAttributes;
  // A folder that is a reparse point of any tag may lead elsewhere (links
  // of other subsystems, tags unknown here, or none at all, as Wine lists a
  // link): it is resolved, and checked for cycles, as a link is. For a
  // reparse point, EaSize holds its tag.
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) &&
      ((a & FILE_ATTRIBUTE_DIRECTORY) || fi->EaSize == IO_REPARSE_TAG_SYMLINK ||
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

bool host_list(uint32_t, std::string_view abs, hlist& out) {
  out.names.clear();
  out.ents.clear();
  // Read through the folder's own handle, so that each entry comes with its
  // file ID: a plain folder's identity costs no call of its own.
  const HANDLE h = CreateFileW(verbatim(abs).c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Out of handles or memory is no folder that cannot be read: the walk
    // is cut short (host_cut_short).
    const DWORD e = GetLastError();
    if (e == ERROR_TOO_MANY_OPEN_FILES || e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_OUTOFMEMORY ||
        e == ERROR_NO_SYSTEM_RESOURCES)
      host.cut = e;
    return false;
  }
  std::vector<uint64_t>& buf = host.listing;
  bool ok = true, first = true;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buf.data(), DWORD(buf.size() * sizeof buf[0]))) {
      ok = GetLastError() == ERROR_NO_MORE_FILES || !out.ents.empty();
      break;
    }
    first = false;
    for (const char* p = reinterpret_cast<const char*>(buf.data());;) {
      const auto* fi = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      add_entry(fi, out);
      if (fi->NextEntryOffset == 0) break;
      p += fi->NextEntryOffset;
    }
  }
  CloseHandle(h);
  return ok;
}

hstat host_stat(uint32_t, std::string_view name, std::string_view abs) {
  hstat r;
  if (!status_of(child_path(abs, name), r)) r = hstat{};
  return r;
}

uint8_t host_kind(uint32_t, std::string_view name, std::string_view abs) {
  const DWORD a = GetFileAttributesW(child_path(abs, name).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return k_none;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return k_link;
  return a & FILE_ATTRIBUTE_DIRECTORY ? k_dir : k_file;
}

bool host_id(uint32_t, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  hstat r;
  if (!status_of(verbatim(abs), r) || r.kind != k_dir) return false;
  dev = r.dev;
  ino = r.ino;
  return true;
}

// The listing carries the times, so questions are few: asked at once.
bool host_ask(uint32_t, std::string_view, std::string_view, uint64_t) { return false; }

bool host_askid(uint32_t, std::string_view, uint64_t) { return false; }

void host_answers(std::vector<answer>&, bool) {}

bool host_queue(int) { return false; }

bool host_offset(int64_t t, int64_t& off) {
  // FILETIME reaches from 1601 to about 30828; SYSTEMTIME no further.
  if (t < -epoch || t > 910692730000LL) return false;
  const uint64_t ticks = uint64_t(t + epoch) * tick;
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)}, lft;
  SYSTEMTIME utc, loc;
  if (!FileTimeToSystemTime(&ft, &utc)) return false;
  // The zone's rules for that very year, daylight saving time included.
  if (utc.wYear != host.tzyear) {
    host.tzyear = utc.wYear;
    host.tzok = GetTimeZoneInformationForYear(host.tzyear, nullptr, &host.tz) != 0;
  }
  if (!host.tzok || !SystemTimeToTzSpecificLocalTime(&host.tz, &utc, &loc) || !SystemTimeToFileTime(&loc, &lft)) return false;
  const int64_t l = int64_t((uint64_t(lft.dwHighDateTime) << 32) | lft.dwLowDateTime);
  off = (l - int64_t(ticks)) / int64_t(tick);
  return true;
}

namespace {

// Records why a write failed; false.
bool write_failed(DWORD e) {
  host.write_error = e;
  return false;
}

// The handle of standard output or error, or null where there is none.
HANDLE stdhandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The system's sentence for error `e`, without its line ending and full stop.
std::string reason(DWORD e) {
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, e, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string r;
  if (n > 0 && msg) {
    narrow(msg, n, r);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.')) r.pop_back();
  } else {
    r = "error " + std::to_string(e);
  }
  if (msg) LocalFree(msg);
  return r;
}

}  // namespace

void host_start() {
  // A handle that is missing, or names nothing, takes no output. Wine
  // hands a closed descriptor over as a handle of a disk file that no
  // write takes, not even an empty one: on a file an empty write changes
  // nothing (on a pipe it could pass for the end, and is not tried).
  const HANDLE h = stdhandle(STD_OUTPUT_HANDLE);
  DWORD done = 0;
  SetLastError(NO_ERROR);
  const DWORD type = h ? GetFileType(h) : FILE_TYPE_UNKNOWN;
  if (!h || (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR))
    host.write_error = ERROR_INVALID_HANDLE;
  else if (type == FILE_TYPE_DISK && !WriteFile(h, "", 0, &done, nullptr))
    host.write_error = GetLastError();
}

bool host_output() { return host.write_error == 0; }

bool host_write(const char* p, size_t n) {
  // Asked for at each call: cheap, and never a handle from before a change.
  const HANDLE h = stdhandle(STD_OUTPUT_HANDLE);
  if (!h) return write_failed(ERROR_INVALID_HANDLE);
  DWORD mode;
  const bool console = GetConsoleMode(h, &mode) != 0;
  // An unpaired surrogate cannot be shown or written as UTF-8: U+FFFD.
  std::wstring& w = host.wide_out;
  w.clear();
  to_wide(std::string_view(p, n), w);
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t c = uint16_t(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && uint16_t(w[i + 1]) >= 0xDC00 && uint16_t(w[i + 1]) <= 0xDFFF)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      w[i] = wchar_t(0xFFFD);
  }
  // A call that reports success but takes nothing is tried again a few
  // times before the output counts as unwritable.
  int idle = 0;
  if (console) {
    // The console takes UTF-16 whatever its code page, in pieces that never
    // part a surrogate pair.
    for (size_t i = 0; i < w.size();) {
      size_t k = std::min<size_t>(w.size() - i, 8192);
      if (k > 1 && i + k < w.size() && uint16_t(w[i + k - 1]) >= 0xD800 && uint16_t(w[i + k - 1]) <= 0xDBFF) --k;
      DWORD done = 0;
      if (!WriteConsoleW(h, w.data() + i, DWORD(k), &done, nullptr)) return write_failed(GetLastError());
      if (done == 0 && ++idle > 8) return write_failed(ERROR_WRITE_FAULT);
      i += done;
    }
    return true;
  }
  std::string& s = host.narrow_out;
  s.clear();
  narrow(w.data(), w.size(), s);
  // Pipes and consoles refuse very large single writes on some systems:
  // 64 KiB at a time.
  for (size_t i = 0; i < s.size();) {
    const DWORD k = DWORD(std::min<size_t>(s.size() - i, 1 << 16));
    DWORD done = 0;
    if (!WriteFile(h, s.data() + i, k, &done, nullptr)) return write_failed(GetLastError());
    if (done == 0 && ++idle > 8) return write_failed(ERROR_WRITE_FAULT);
    i += done;
  }
  return true;
}

std::string host_write_error() { return reason(host.write_error); }

bool host_cut_short(std::string& what, std::string& why) {
  if (host.cut == 0) return false;
  what = "a folder could not be opened";
  why = reason(host.cut);
  return true;
}

void host_complain(std::string_view line) {
  const HANDLE h = stdhandle(STD_ERROR_HANDLE);
  if (!h) return;
  std::string l(line);
  l += "\r\n";
  DWORD mode, done;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring w = wide(l);
    WriteConsoleW(h, w.data(), DWORD(w.size()), &done, nullptr);
  } else {
    WriteFile(h, l.data(), DWORD(l.size()), &done, nullptr);
  }
}

void host_quit(std::string_view line) {
  // Bytes as they are, console or not: converting would allocate.
  const HANDLE h = stdhandle(STD_ERROR_HANDLE);
  DWORD done;
  if (h) {
    WriteFile(h, line.data(), DWORD(line.size()), &done, nullptr);
    WriteFile(h, "\r\n", 2, &done, nullptr);
  }
  ExitProcess(1);
}
