// A door to the file system for the Windows host's tests, in place of
// src/system-win32.cpp: each call handed on to Win32 as that door hands it
// on, counted, and call number `at` and the `times` - 1 after it failed
// on purpose with an error of the test's choosing.
#include <windows.h>

#include "system-win32.h"

namespace {

struct door {
  long calls = 0, at = 0, times = 0;
  DWORD err = 0;
  const char* hit = nullptr;  // the first call failed, if any
};

door d;

// Counts call `name`: whether it is to fail, its error set.
bool fails(const char* name) {
  ++d.calls;
  if (d.calls < d.at || d.calls >= d.at + d.times) return false;
  if (!d.hit) d.hit = name;
  SetLastError(d.err);
  return true;
}

}  // namespace

namespace winfail {

// Fails call `at` (counted from here on) and the `times` - 1 after it
// with `err`; `at` 0 fails none.
void fail(long at, DWORD err, long times) { d = {0, at, times, err, nullptr}; }
// The calls made since fail(), and the first that failed (null if none).
long calls() { return d.calls; }
const char* hit() { return d.hit; }

}  // namespace winfail

HANDLE sys_open(const wchar_t* path, DWORD access) {
  if (fails("CreateFileW")) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool sys_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& bi) {
  return !fails("GetFileInformationByHandle") && GetFileInformationByHandle(h, &bi) != 0;
}

bool sys_list(HANDLE h, bool first, void* buf, DWORD n) {
  if (fails("GetFileInformationByHandleEx")) return false;
  return GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buf, n) != 0;
}

void sys_shut(HANDLE h) { CloseHandle(h); }

DWORD sys_attributes(const wchar_t* path) {
  return fails("GetFileAttributesW") ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
}

DWORD sys_cwd(DWORD n, wchar_t* buf) { return fails("GetCurrentDirectoryW") ? 0 : GetCurrentDirectoryW(n, buf); }

DWORD sys_full(const wchar_t* path, DWORD n, wchar_t* buf) {
  return fails("GetFullPathNameW") ? 0 : GetFullPathNameW(path, n, buf, nullptr);
}
