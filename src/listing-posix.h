// A folder's listing on the Linux host, read from its descriptor.
#pragma once

#include "host.h"

// Reads the listing of folder `fd` to its end into `out` (without "." and
// ".."), each entry with the kind the listing gives. False if nothing could
// be read; a listing cut short by an error keeps what was read.
bool list_entries(int fd, hlist& out);
