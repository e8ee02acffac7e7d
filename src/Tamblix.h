// The command line: settings, option recognition and the help screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// The run's settings, at their defaults.
struct settings {
  bool rec = false;  // "**" reaches any depth
  uint64_t sec = 5;  // largest gap within a group; UINT64_MAX: any gap
  std::string path = ".\\*";
};

// The program's name for the help screen: argument zero, normalised by the
// host's path rules and cut to its final component.
std::string script_of(std::string_view arg0);

// From here on, an allocation that fails ends the run at once: one line on
// standard error, "`script`: out of memory", and status 1.
void on_oom(std::string_view script);

// Applies `args` (without argument zero) to `s` in order. True when the
// help screen is asked for, wherever the option stands: nothing else is
// then done.
bool parse(const std::vector<std::string>& args, settings& s);

// Appends the help screen to `o`.
void help(std::string_view script, outbuf& o);

// Writes the help screen and returns the exit status (finish).
int usage(std::string_view script, outbuf& o);

// Writes out what `o` holds and returns the exit status: 0, or 1 after one
// line on standard error when `what` ("the report") could not be written.
int finish(std::string_view script, std::string_view what, outbuf& o);
