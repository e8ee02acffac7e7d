// The command line: settings, option recognition and the help screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// The run's settings, at their defaults.
struct settings {
  bool rec = false;     // "**" reaches any depth
  uint64_t sec = 5;     // largest gap within a group; UINT64_MAX: any gap
  std::string path = ".\\*";
};

// The program's name for the help screen: argument zero, normalised by the
// host's path rules and cut to its final component.
std::string script_of(std::string_view arg0);

// Applies `args` (without argument zero) to `s` in order. A help option
// shows the help screen through `o` and ends the process.
void parse(const std::vector<std::string>& args, settings& s, std::string_view script, outbuf& o);

// Appends the help screen to `o`.
void help(std::string_view script, outbuf& o);

// Writes the help screen and ends the process.
[[noreturn]] void usage(std::string_view script, outbuf& o);

// Writes out what `o` holds and returns the exit status: 0, or 1 after one
// line on standard error when `what` ("the report") could not be written.
int finish(std::string_view script, std::string_view what, outbuf& o);
