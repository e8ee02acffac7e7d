/* The least a Windows program can do that a test sees: write one line to
 * standard output and end with status 0; or, given any argument, end with
 * status 1 and write nothing, as no run of Tamblix.exe ends; or, given
 * "ldso", end as Wine's process does when its dynamic loader stops it on an
 * assertion: status 127, and the loader's line on standard error.
 * tests/wine_starts.cpp runs it beside Tamblix.exe, to tell Wine's failures
 * from the program's, and the end-to-end tests hold their harness's rule
 * for telling them apart against it. */
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "ldso") == 0) {
    static const char said[] =
        "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: "
        "Assertion `ns != LM_ID_BASE || i == nloaded' failed!\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &done, NULL);
    return 127;
  }
  if (argc > 1) return 1;
  static const char line[] = "hello\r\n";
  DWORD done = 0;
  const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &done, NULL);
  return ok && done == sizeof line - 1 ? 0 : 1;
}
