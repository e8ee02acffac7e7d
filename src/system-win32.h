// The Windows host's one door to the file system: every Win32 call of the
// walk passes here and nowhere else. system-win32.cpp hands each straight
// on; the tests put a door in its place (tests/winfail.cpp) that hands
// them on as well but can fail any call on purpose. Each fails as its
// Win32 call does, with the reason in GetLastError.
#pragma once

#include <windows.h>

// CreateFileW of an existing entry, through links, for `access`, sharing
// everything, a folder as well as a file: its handle, or
// INVALID_HANDLE_VALUE.
HANDLE sys_open(const wchar_t* path, DWORD access);
// GetFileInformationByHandle.
bool sys_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& bi);
// GetFileInformationByHandleEx of a folder's listing into `buf`, from its
// start where `first`.
bool sys_list(HANDLE h, bool first, void* buf, DWORD n);
// CloseHandle.
void sys_shut(HANDLE h);
// GetFileAttributesW: INVALID_FILE_ATTRIBUTES when it fails.
DWORD sys_attributes(const wchar_t* path);
// GetCurrentDirectoryW, and GetFullPathNameW of `path`: the length, or 0.
DWORD sys_cwd(DWORD n, wchar_t* buf);
DWORD sys_full(const wchar_t* path, DWORD n, wchar_t* buf);
