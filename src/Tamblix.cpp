// Tamblix: finds files whose modification times lie close together.
//
// The files of src/, each with the record it owns (each record lives in
// its own .cpp, and the others ask with the verbs of its header):
//
//   Tamblix.cpp          entry point, run sequence, options, the help screen
//   collect.cpp          the walk: folders listed, names matched, files
//                        collected; its record is made of the three below
//     pattern.cpp        the pattern's components and sets of positions
//     tree.cpp           the folders the walk knows: paths, identities
//     rounds.cpp         links put aside for later rounds under "**", and
//                        what each round listed
//   match.cpp            one component compiled and matched against a name
//   utf8.h               the one UTF-8 decoder
//   paths.cpp            lexical paths; the compact store of collected paths
//   report.cpp           sorting, grouping and the report's lines
//   host.h               the operating system, one implementation per host:
//     host-win32.cpp     Windows: the wide API, console output; its record
//     host-posix.cpp     Linux: arguments, local time, output
//     folders-posix.cpp  Linux: the walk's folders from open to close, which
//                        to open ahead, the descriptor budget, host_queue
//     listing-posix.cpp  Linux: one folder's listing (getdents64)
//     questions-posix.cpp  Linux: status questions about names in folders,
//                        and the answers given at once
//     ring-posix.cpp     Linux: the request ring (io_uring, or plain calls)
//     fs-posix.cpp       Linux: which file systems answer slowly
//     clock-posix.cpp    Linux: the monotonic clock, the rule for slow answers
#include "Tamblix.h"

#include <cstdlib>

#include "collect.h"
#include "host.h"
#include "paths.h"

std::string script_of(std::string_view arg0) {
  const std::string n = normal(arg0, host_issep);
  const size_t r = host_root(n);
  size_t i = n.size();
  while (i > r && n[i - 1] != host_sep) --i;
  std::string s = n.substr(std::max(i, r));
  return s.empty() || s == "." ? std::string("Tamblix") : s;
}

void help(std::string_view script, outbuf& o) {
  const std::string nl = host_eol;
  o.buf += nl;
  o.buf += "  Search for files that were created within a short amount of time of each other" + nl;
  o.buf += nl;
  o.buf += "  Usage: > ";
  o.buf += script;
  o.buf += "  [/?] | [/r] [/tSEC] [path]" + nl;
  o.buf += nl;
  o.buf += "    /?    - help - this screen" + nl;
  o.buf += "    /r    - recursive search               (default: non-recursive)" + nl;
  o.buf += "    /tSEC - time between file timestamps   (default: 5 seconds)" + nl;
  o.buf += "    path  - path to search                 (default: current directory)" + nl;
  o.buf += "            use ** to include subdirectories" + nl;
  o.buf += nl;
  o.buf += "  e.g.: > ";
  o.buf += script;
  o.buf += " /r /t60 ..\\Pictures\\**\\*.png" + nl;
  o.buf += "    -> search in \"..\\Pictures\" and all of its subdirectories for" + nl;
  o.buf += "       PNG files that were created within a minute of each other" + nl;
}

void usage(std::string_view script, outbuf& o) {
  help(script, o);
  std::exit(finish(script, "the help screen", o));
}

int finish(std::string_view script, std::string_view what, outbuf& o) {
  if (flush(o)) return 0;
  // The one message of the program: a report that did not reach its reader
  // must not pass for an empty one.
  host_failed(std::string(script) + ": " + std::string(what) + " could not be written");
  return 1;
}

void parse(const std::vector<std::string>& args, settings& s, std::string_view script, outbuf& o) {
  for (const std::string& a : args) {
    std::string low = a;
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (low == "/?" || low == "/h") usage(script, o);
    if (low == "/r") {
      s.rec = true;
      continue;
    }
    if (low.size() > 2 && low[0] == '/' && low[1] == 't' &&
        low.find_first_not_of("0123456789", 2) == std::string::npos) {
      // Any number of digits: a value past what 64 bits hold saturates,
      // and the saturated value is larger than every gap.
      uint64_t v = 0;
      for (size_t i = 2; i < low.size(); ++i) {
        const uint64_t d = uint64_t(low[i] - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
      }
      s.sec = v;
      continue;
    }
    s.path = a;
  }
}

int main(int argc, char** argv) {
  const std::vector<std::string> all = host_args(argc, argv);
  const std::string script = script_of(all[0]);
  settings s;
  outbuf o;
  o.write = host_write;
  parse(std::vector<std::string>(all.begin() + 1, all.end()), s, script, o);
  list l = collect(s.path, s.rec);
  report(l, s.sec, o);
  return finish(script, "the report", o);
}
