// File collection: pattern expansion, the regular-file test and the records
// of the collected files.
#pragma once

#include <string_view>

#include "paths.h"

// Expands `path` (with "**" reaching any depth when `rec`), keeps the
// regular files and records each with its time and absolute path.
list collect(std::string_view path, bool rec);
