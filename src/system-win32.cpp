// The door to the file system (see system-win32.h): each call handed
// straight on.
#include "system-win32.h"

// Fixes the arguments the walk does not choose and leaves failures to the caller, who reads
// GetLastError; a handle from here is given back with sys_shut.
HANDLE sys_open(const wchar_t* path, DWORD access) {
  // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW would refuse to open a folder.
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool sys_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& bi) { return GetFileInformationByHandle(h, &bi) != 0; }

bool sys_list(HANDLE h, bool first, void* buf, DWORD n) {
  // The position in the listing lives in the handle: the restart class rewinds it, the other goes
  // on from there.
  return GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buf, n) != 0;
}

void sys_shut(HANDLE h) { CloseHandle(h); }

DWORD sys_attributes(const wchar_t* path) { return GetFileAttributesW(path); }

DWORD sys_cwd(DWORD n, wchar_t* buf) { return GetCurrentDirectoryW(n, buf); }

DWORD sys_full(const wchar_t* path, DWORD n, wchar_t* buf) { return GetFullPathNameW(path, n, buf, nullptr); }
