/* The least a Windows program can do that a test sees: write one line to
 * standard output and end with status 0; or, given any argument, end with
 * status 1 and write nothing, as no run of Tamblix.exe ends.
 * tests/wine_starts.cpp runs it beside Tamblix.exe, to tell Wine's failures
 * from the program's, and the end-to-end tests hold their harness's rule
 * for telling them apart against it. */
#include <windows.h>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) return 1;
  static const char line[] = "hello\r\n";
  DWORD done = 0;
  const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &done, NULL);
  return ok && done == sizeof line - 1 ? 0 : 1;
}
