// The Windows host's standard streams: what standard output is at the
// start, the report written to it (a console in UTF-16, anything else in
// UTF-8), why a write failed, and the one line on standard error. Its
// record holds the last write's text, kept from call to call, and why
// output cannot be written.
#include <windows.h>

#include <algorithm>
#include <string>

#include "host.h"
#include "rules-win32.h"
#include "text-win32.h"

namespace {

struct output {
  // Why standard output cannot be written: the last write's failure, or
  // no handle at the start.
  DWORD write_error = 0;
  // The text of the last write, as UTF-16 and as UTF-8: kept from call to
  // call, so that a report's writes allocate nothing once under way.
  std::u16string wide_out;
  std::string narrow_out;
};

output streams;

// Records why a write failed; false.
bool write_failed(DWORD e) {
  streams.write_error = e;
  return false;
}

// Writes the `n` bytes at `p` to file or pipe `h`: false on failure, the
// reason kept. Pipes refuse very large single writes on some systems:
// 64 KiB at a time. A call that reports success but takes nothing is tried
// again a few times before the output counts as unwritable.
bool write_bytes(HANDLE h, const char* p, size_t n) {
  int idle = 0;
  for (size_t i = 0; i < n;) {
    const DWORD k = DWORD(std::min<size_t>(n - i, 1 << 16));
    DWORD done = 0;
    if (!WriteFile(h, p + i, k, &done, nullptr)) {
      const DWORD e = GetLastError();
      // The reader of the pipe has gone (a pager closed): the run ends in
      // silence, as a Unix tool's does.
      if (win_reader_gone(e, GetFileType(h) == FILE_TYPE_PIPE)) ExitProcess(1);
      return write_failed(e);
    }
    if (done == 0 && ++idle > 8) return write_failed(ERROR_WRITE_FAULT);
    i += done;
  }
  return true;
}

// The handle of standard output or error, or null where there is none.
HANDLE stdhandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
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
    streams.write_error = ERROR_INVALID_HANDLE;
  else if (type == FILE_TYPE_DISK && !WriteFile(h, "", 0, &done, nullptr))
    streams.write_error = GetLastError();
}

bool host_output() { return streams.write_error == 0; }

bool host_write(const char* p, size_t n) {
  // Asked for at each call: cheap, and never a handle from before a change.
  const HANDLE h = stdhandle(STD_OUTPUT_HANDLE);
  if (!h) return write_failed(ERROR_INVALID_HANDLE);
  DWORD mode;
  const bool console = GetConsoleMode(h, &mode) != 0;
  // Text in ASCII alone is the same bytes in UTF-8: written as it is.
  if (!console && std::all_of(p, p + n, [](char c) { return (c & 0x80) == 0; })) return write_bytes(h, p, n);
  // An unpaired surrogate cannot be shown or written as UTF-8: U+FFFD.
  std::u16string& w = streams.wide_out;
  w.clear();
  to_wide(std::string_view(p, n), w);
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t c = uint16_t(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && uint16_t(w[i + 1]) >= 0xDC00 && uint16_t(w[i + 1]) <= 0xDFFF)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      w[i] = char16_t(0xFFFD);
  }
  if (console) {
    // A call that reports success but takes nothing is tried again a few
    // times before the output counts as unwritable.
    int idle = 0;
    // The console takes UTF-16 whatever its code page, in pieces that never
    // part a surrogate pair.
    for (size_t i = 0; i < w.size();) {
      size_t k = std::min<size_t>(w.size() - i, 8192);
      if (k > 1 && i + k < w.size() && uint16_t(w[i + k - 1]) >= 0xD800 && uint16_t(w[i + k - 1]) <= 0xDBFF) --k;
      DWORD done = 0;
      if (!WriteConsoleW(h, reinterpret_cast<const wchar_t*>(w.data()) + i, DWORD(k), &done, nullptr))
        return write_failed(GetLastError());
      if (done == 0 && ++idle > 8) return write_failed(ERROR_WRITE_FAULT);
      i += done;
    }
    return true;
  }
  std::string& s = streams.narrow_out;
  s.clear();
  narrow(w.data(), w.size(), s);
  return write_bytes(h, s.data(), s.size());
}

std::string host_write_error() { return reason(streams.write_error); }

void host_complain(std::string_view line) {
  const HANDLE h = stdhandle(STD_ERROR_HANDLE);
  if (!h) return;
  std::string l(line);
  l += "\r\n";
  DWORD mode, done;
  if (GetConsoleMode(h, &mode)) {
    const std::u16string w = wide(l);
    WriteConsoleW(h, reinterpret_cast<const wchar_t*>(w.data()), DWORD(w.size()), &done, nullptr);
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
