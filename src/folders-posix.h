// The folders of the Linux host's walk (folders-posix.cpp), from being
// asked for to their close: each one's descriptor, which its record alone
// owns and closes once it is listed, no folder inside it waits to be opened
// from it and no request uses it; where it lies; the calls that open and
// list it. Which folder to open when is queue-posix.cpp's.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host.h"

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }

// Folder `t`'s descriptor (AT_FDCWD for a start in the current directory,
// -1 when not open); whether it lies (not yet opened: its parent) on a file
// system that answers slowly; whether it is to be opened with a plain call.
int folder_fd(uint32_t t);
bool folder_slow(uint32_t t);
bool folder_plain(uint32_t t);
// Folder `t`'s record (for folder_pin), its descriptor, and whether slow.
uint32_t folder_of(uint32_t t, int& fd, bool& slow);
// One request more, or fewer, uses folder record `r`'s descriptor, which
// stays open meanwhile (with the record, forgotten by the walk or not).
void folder_pin(uint32_t r);
void folder_unpin(uint32_t r);

// Opens the walk's start (`root`, or the current directory when empty) as
// folder `t`, its absolute path in `abs`: false if it cannot be.
bool folder_start(std::string_view root, std::string& abs, uint32_t t);
// Folder `name` of folder `parent` is asked for as `t` (host_enter).
void folder_add(uint32_t t, uint32_t parent, std::string_view name, const hdir& d);
// Opens folder `t` with plain calls: 0; or -errno, nothing changed, where
// the process is short of descriptors and nothing idle is left to give
// back (the caller waits for requests in flight, or cuts the walk short).
int folder_open(uint32_t t);
// Hands folder `t`'s open to the ring: false when it is to be opened with a
// plain call, which it is then marked for.
bool folder_issue(uint32_t t);
// Folder `t`'s open came back with `res`: true when it is ready to be
// listed (open, or no folder); false when it is to be opened again plainly.
bool folder_opened(uint32_t t, int res);
// Folder `t`, opened ahead and not listed, is closed, to be opened again:
// false for the start, and for a folder not open.
bool folder_unopen(uint32_t t);
// Folder `t` is being listed from here on: whether it is open.
bool folder_listing(uint32_t t);
// The walk is through with listing folder `t` (host_done).
void folder_listed(uint32_t t);
// The walk has forgotten folder `t` (host_drop): whether it was the start.
bool folder_drop(uint32_t t);
// Gives back the descriptor of the folder held open longest that no
// request uses; with `start`, else the start's, where it is the root and
// not being listed. False when there is none.
bool folders_shed(bool start);
// Closes every folder's descriptor and forgets them all.
void folders_end();
// Opens folder `t` once more, a descriptor for the caller to close, or -errno.
int folder_reopen(uint32_t t);
