// Tamblix: finds files whose modification times lie close together.
//
// The files of src/, each with the record it owns; the others ask with the
// verbs of its header. The walk's parts (pattern, tree, rounds, queries)
// keep their records in their headers, since the walk holds them by value;
// the others keep them in their .cpp.
//
//   Tamblix.cpp          entry point, run sequence, options, the help screen
//   collect.cpp          the walk: folders listed, names matched, files
//                        collected; its record is made of the four below
//     pattern.cpp        the pattern's components and sets of positions
//     tree.cpp           the folders the walk knows: paths, identities
//     rounds.cpp         links put aside for later rounds under "**", and
//                        what each round listed
//     queries.cpp        status questions: their numbers, the answers of a
//                        host that answers at once, and the names held
//                        until their answers come
//   match.cpp            one component compiled and matched against a name
//   utf8.h               the one UTF-8 decoder
//   paths.cpp            lexical paths; the compact store of collected paths
//   report.cpp           sorting, grouping and the report's lines
//   host.h               the operating system, one implementation per host:
//     host-win32.cpp     Windows: the walk over the wide file API; its
//                        record (folders, file numbers, volumes); no
//                        Win32 type, so it runs over a Windows in memory
//     output-win32.cpp   Windows: standard output and error, the console
//     text-win32.cpp     Windows: UTF-16 and WTF-8, the system's words
//     rules-win32.cpp    Windows: the rules that need no Windows (FILETIME,
//                        local time's offset, roots, verbatim paths,
//                        reparse tags, the rule for failed calls), tested
//                        on every host
//     system-win32.cpp   Windows: the one door to the system's calls, in
//                        plain records
//     process-posix.cpp  Linux: arguments, local time, output
//     host-posix.cpp     Linux: the walk's side: which folder to open
//                        when, questions asked, what came back received
//     folders-posix.cpp  Linux: one record per folder from host_enter to
//                        host_drop (openat, getdents64), its descriptor,
//                        pins, identity and file system; the cache of
//                        descriptors; the rule for a call and giving back
//     ioq-posix.cpp      Linux: the queue of requests (open, status,
//                        close), made by a plain call or through io_uring,
//                        popped by value as they come back
//     pace-posix.cpp     Linux: a local disk's questions in the thread or
//                        through the ring, whichever costs less
//     calls-posix.cpp    Linux: which failure an errno is, a walk cut short
//     kernel-posix.cpp   Linux: the one door to the kernel's calls
#include "Tamblix.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "collect.h"
#include "host.h"
#include "paths.h"

namespace {

// The line that an allocation that fails ends the run with, made before it
// is needed: by then no memory may be left to make it.
char oom_line[256] = "Tamblix: out of memory";

void out_of_memory() { host_quit(oom_line); }

}  // namespace

void on_oom(std::string_view script) {
  const std::string line = std::string(script) + ": out of memory";
  memcpy(oom_line, line.c_str(), std::min(line.size() + 1, sizeof oom_line - 1));
  std::set_new_handler(out_of_memory);
}

namespace {

// The one message of the program, "`script`: `what`: `why`".
int fail(std::string_view script, std::string_view what, std::string_view why) {
  host_complain(std::string(script) + ": " + std::string(what) + ": " + std::string(why));
  return 1;
}

}  // namespace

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
  std::string h;
  h += nl;
  h += "  Search for files that were created within a short amount of time of each other" + nl;
  h += nl;
  h += "  Usage: > ";
  h += script;
  h += "  [/?] | [/r] [/tSEC] [path]" + nl;
  h += nl;
  h += "    /?    - help - this screen" + nl;
  h += "    /r    - recursive search               (default: non-recursive)" + nl;
  h += "    /tSEC - time between file timestamps   (default: 5 seconds)" + nl;
  h += "    path  - path to search                 (default: current directory)" + nl;
  h += "            use ** to include subdirectories" + nl;
  h += nl;
  h += "  e.g.: > ";
  h += script;
  h += " /r /t60 ..\\Pictures\\**\\*.png" + nl;
  h += "    -> search in \"..\\Pictures\" and all of its subdirectories for" + nl;
  h += "       PNG files that were created within a minute of each other" + nl;
  out_put(o, h);
}

int finish(std::string_view script, std::string_view what, outbuf& o) {
  if (flush(o)) return 0;
  // A report that did not reach its reader must not pass for an empty one.
  return fail(script, std::string(what) + " could not be written", host_write_error());
}

bool parse(const std::vector<std::string>& args, settings& s) {
  for (const std::string& a : args) {
    std::string low = a;
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (low == "/?" || low == "/h") return true;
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
  return false;
}

int usage(std::string_view script, outbuf& o) {
  help(script, o);
  return finish(script, "the help screen", o);
}

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  host_start();
  const std::vector<std::string> all = host_args(argc, argv);
  const std::string script = script_of(all[0]);
  on_oom(script);
  settings s;
  const bool asked_help = parse(std::vector<std::string>(all.begin() + 1, all.end()), s);
  // A closed output is known before anything is examined.
  if (!host_output())
    return fail(script, asked_help ? "the help screen could not be written" : "the report could not be written",
                host_write_error());
  outbuf o = out_to(host_write);
  if (asked_help) return usage(script, o);
  list l = collect(s.path, s.rec);
  std::string what, why;
  // Files lost to a limit of the system must not pass for a complete report.
  if (host_cut_short(what, why)) return fail(script, what, why);
  if (l.full) return fail(script, "a file could not be collected", "more paths than 16 GiB");
  report(l, s.sec, o);
  return finish(script, "the report", o);
}
