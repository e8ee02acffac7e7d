/* The least a Windows program can do that a test sees: write one line to
 * standard output and end with status 0. tests/wine_starts.cpp runs it
 * beside Tamblix.exe, to tell Wine's failures from the program's. */
#include <windows.h>

int main(void) {
  static const char line[] = "hello\r\n";
  DWORD done = 0;
  const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &done, NULL);
  return ok && done == sizeof line - 1 ? 0 : 1;
}
