// Option parsing: arguments separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "Tamblix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One empty string to start with, so args[0] exists even for empty input; it goes to script_of,
  // and the options begin at args[1].
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += char(data[i]);
  }
  bool help = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    help = help || (a.size() == 2 && a[0] == '/' && (a[1] == '?' || a[1] == 'h' || a[1] == 'H'));
  }
  settings s;
  script_of(args[0]);
  // A help switch anywhere after args[0] must make parse return true, and nothing else may.
  if (parse(std::vector<std::string>(args.begin() + 1, args.end()), s) != help) __builtin_trap();
  if (help) return 0;
  // The last argument that is not an option is the pattern.
  for (size_t i = args.size(); i-- > 1;) {
    const std::string& a = args[i];
    std::string low = a;
    for (char& c : low) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // "/T5" is lowered to "/t5" and is an option; "/t" alone or "/t5x" counts as a pattern.
    const bool opt = low == "/r" || (low.size() > 2 && low.compare(0, 2, "/t") == 0 &&
                                     low.find_first_not_of("0123456789", 2) == std::string::npos);
    if (!opt) {
      // With options alone the loop runs out and s.path goes unchecked.
      if (s.path != a) __builtin_trap();
      break;
    }
  }
  return 0;
}
