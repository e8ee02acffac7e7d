// The door to the system (see system-win32.h): each call handed on to
// Win32, its records read into the door's plain ones.
// The records and classes of Windows 8 (FileIdInfo, FileIdExtdDirectoryInfo)
// are declared for it; on Windows 7, which refuses them, the host lists and
// asks another way.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602

#include "system-win32.h"

#include <windows.h>

#include <cstring>

namespace {

const wchar_t* wpath(const std::u16string& p) { return reinterpret_cast<const wchar_t*>(p.c_str()); }

uint32_t failed() {
  const DWORD e = GetLastError();
  return e == 0 ? ERROR_GEN_FAILURE : e;
}

// The class to ask for each listing class, from its start and after.
FILE_INFO_BY_HANDLE_CLASS class_of(uint8_t cls, bool first) {
  switch (cls) {
    case l_id128:
      return first ? FileIdExtdDirectoryRestartInfo : FileIdExtdDirectoryInfo;
    case l_id64:
      return first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    default:
      return first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
  }
}

// One record of class `cls` into `out`.
template <class R>
void add(const R* r, int64_t write, sys_id id, uint32_t tag, sys_listing& out) {
  const uint32_t off = uint32_t(out.names.size());
  const uint32_t len = r->FileNameLength / sizeof(wchar_t);
  out.names.append(reinterpret_cast<const char16_t*>(r->FileName), len);
  out.ents.push_back({write, id, r->FileAttributes, tag, off, len});
}

// The listing's records, aligned for them: room for the largest listing
// the host asks for.
std::vector<uint64_t> records;

}  // namespace

uint32_t sys_open(const std::u16string& path, uint8_t how, sys_file& h) {
  const DWORD access = how == o_list ? FILE_LIST_DIRECTORY : FILE_READ_ATTRIBUTES;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (how == o_list ? 0 : FILE_FLAG_OPEN_NO_RECALL);
  const HANDLE r = CreateFileW(wpath(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
  if (r == INVALID_HANDLE_VALUE) return failed();
  h = r;
  return 0;
}

uint32_t sys_stat(sys_file h, bool id, sys_status& st) {
  FILE_BASIC_INFO b;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b)) return failed();
  st.attrs = b.FileAttributes;
  st.write = b.LastWriteTime.QuadPart;
  if (!id || !(b.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  FILE_ID_INFO fi;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &fi, sizeof fi)) {
    st.vol = fi.VolumeSerialNumber;
    memcpy(&st.id.lo, fi.FileId.Identifier, 8);
    memcpy(&st.id.hi, fi.FileId.Identifier + 8, 8);
    return 0;
  }
  const DWORD e = GetLastError();
  if (e != ERROR_INVALID_PARAMETER && e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED) return e;
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) return failed();
  st.vol = bi.dwVolumeSerialNumber;
  st.id = {(uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow, 0};
  return 0;
}

uint32_t sys_list(sys_file h, uint8_t cls, bool first, uint32_t room, sys_listing& out) {
  out.names.clear();
  out.ents.clear();
  if (records.size() * sizeof records[0] < room) records.resize(room / sizeof records[0] + 1);
  if (!GetFileInformationByHandleEx(h, class_of(cls, first), records.data(), room)) return failed();
  for (const char* p = reinterpret_cast<const char*>(records.data());;) {
    DWORD next;
    if (cls == l_id128) {
      const auto* r = reinterpret_cast<const FILE_ID_EXTD_DIR_INFO*>(p);
      sys_id id;
      memcpy(&id.lo, r->FileId.Identifier, 8);
      memcpy(&id.hi, r->FileId.Identifier + 8, 8);
      add(r, r->LastWriteTime.QuadPart, id, r->ReparsePointTag, out);
      next = r->NextEntryOffset;
    } else if (cls == l_id64) {
      const auto* r = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      const uint32_t tag = r->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? r->EaSize : 0;
      add(r, r->LastWriteTime.QuadPart, {uint64_t(r->FileId.QuadPart), 0}, tag, out);
      next = r->NextEntryOffset;
    } else {
      const auto* r = reinterpret_cast<const FILE_FULL_DIR_INFO*>(p);
      const uint32_t tag = r->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? r->EaSize : 0;
      add(r, r->LastWriteTime.QuadPart, {}, tag, out);
      next = r->NextEntryOffset;
    }
    if (next == 0) break;
    p += next;
  }
  return 0;
}

void sys_shut(sys_file h) { CloseHandle(h); }

uint32_t sys_attributes(const std::u16string& path, uint32_t& attrs) {
  const DWORD a = GetFileAttributesW(wpath(path));
  if (a == INVALID_FILE_ATTRIBUTES) return failed();
  attrs = a;
  return 0;
}

namespace {

// A call that fills a buffer of `n` code units and gives back the length,
// or the length it needs, or 0: the buffer grows until the path fits (the
// current directory may change between the calls).
template <class F>
uint32_t path_call(std::u16string& out, F call) {
  out.assign(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = call(DWORD(out.size()), reinterpret_cast<wchar_t*>(out.data()));
    if (n == 0) return failed();
    if (n < out.size()) {
      out.resize(n);
      return 0;
    }
    out.assign(n, u'\0');
  }
}

}  // namespace

uint32_t sys_cwd(std::u16string& out) {
  return path_call(out, [](DWORD n, wchar_t* b) { return GetCurrentDirectoryW(n, b); });
}

uint32_t sys_full(const std::u16string& path, std::u16string& out) {
  return path_call(out, [&](DWORD n, wchar_t* b) { return GetFullPathNameW(wpath(path), n, b, nullptr); });
}

// A line without quotes splits by a rule of its own: the shell's DLL, which
// holds the system's rules for quotes, is loaded only for a line that needs
// them (under Wine, loading it costs a fifth of a start).
uint32_t sys_args(std::vector<std::u16string>& out) {
  const wchar_t* line = GetCommandLineW();
  if (win_split(reinterpret_cast<const char16_t*>(line), out)) return 0;
  const HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (!shell) return failed();
  using split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const auto to_argv = reinterpret_cast<split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  if (!to_argv) return failed();
  int n = 0;
  LPWSTR* w = to_argv(line, &n);
  if (!w) return failed();
  for (int i = 0; i < n; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(w[i]), wcslen(w[i]));
  LocalFree(w);
  return 0;
}

// ntdll's own, which every process has loaded: the window system's
// CharUpperBuffW would load user32 (under Wine a third of a start).
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c);

void sys_upper(char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = char16_t(RtlUpcaseUnicodeChar(wchar_t(s[i])));
}

namespace {

// The time zone's rules for `tzyear`, when `tzok`.
USHORT tzyear = 0;
TIME_ZONE_INFORMATION tz{};
bool tzok = false;

win_clock clock_of(const SYSTEMTIME& s) { return {s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond}; }

}  // namespace

bool sys_clocks(uint64_t ticks, win_clock& utc, win_clock& loc) {
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
  SYSTEMTIME u, l;
  if (!FileTimeToSystemTime(&ft, &u)) return false;
  // The zone's rules for that very year, daylight saving time included.
  if (u.wYear != tzyear) {
    tzyear = u.wYear;
    tzok = GetTimeZoneInformationForYear(tzyear, nullptr, &tz) != 0;
  }
  if (!tzok || !SystemTimeToTzSpecificLocalTime(&tz, &u, &l)) return false;
  utc = clock_of(u);
  loc = clock_of(l);
  return true;
}

std::u16string sys_message(uint32_t e) {
  wchar_t* msg = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, e, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::u16string r;
  if (n > 0 && msg) r.assign(reinterpret_cast<const char16_t*>(msg), n);
  if (msg) LocalFree(msg);
  return r;
}
