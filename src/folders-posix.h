// The folders of the Linux host's walk (folders-posix.cpp), each from
// being asked for to its close: its descriptor, which its record alone
// owns and closes once nothing refers to it (it is listed, no folder
// inside it waits to be opened from it, no request in flight uses it);
// where it lies (its device and file system); and the calls that open and
// list it. Which folder to open when is queue-posix.cpp's; the requests
// themselves are ioq-posix.cpp's.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host.h"

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }

// Folder `t`'s descriptor (AT_FDCWD for a start in the current directory),
// or -1 when it is not open.
int folder_fd(uint32_t t);
// Whether folder `t` lies on a file system that answers slowly (over a
// network, or through a process of its own); one not yet opened, on its
// parent's.
bool folder_slow(uint32_t t);
// Whether folder `t` is to be opened with a plain call.
bool folder_plain(uint32_t t);
// Folder `t`'s record, for folder_pin and folder_unpin, its descriptor
// `fd`, and whether it lies on a file system that answers slowly.
uint32_t folder_of(uint32_t t, int& fd, bool& slow);
// One request more, or one fewer, uses the descriptor of folder record
// `r`, which stays open while any does (and the record with it, whether
// the walk has forgotten the folder or not).
void folder_pin(uint32_t r);
void folder_unpin(uint32_t r);

// Opens the walk's start (`root`, or the current directory when empty) as
// folder `t`, with its absolute path in `abs`: false if it cannot be.
bool folder_start(std::string_view root, std::string& abs, uint32_t t);
// Folder `name` of folder `parent` is asked for as `t` (host_enter).
void folder_add(uint32_t t, uint32_t parent, std::string_view name, const hdir& d);
// Opens folder `t` now, with plain calls: 0; or -errno, with nothing
// changed, where the process is short of descriptors and nothing idle is
// left to give back (requests in flight may hold them: the caller waits
// for them and tries again, or else cuts the walk short).
int folder_open(uint32_t t);
// Hands folder `t`'s open to the ring: false when it is to be opened with
// a plain call, which it is then marked for.
bool folder_issue(uint32_t t);
// Folder `t`'s open came back from the ring with `res`: true when it is
// ready to be listed (open, or no folder to be had); false when it is to
// be opened again with a plain call.
bool folder_opened(uint32_t t, int res);
// Folder `t`, opened ahead and not listed, is closed, to be opened again
// later: false for the start, and for a folder not open.
bool folder_unopen(uint32_t t);
// Folder `t` is listed from here on: whether it is open.
bool folder_listing(uint32_t t);
// The walk is through with listing folder `t` (host_done).
void folder_listed(uint32_t t);
// The walk has forgotten folder `t` (host_drop): whether it was the walk's
// start, the last folder of a walk.
bool folder_drop(uint32_t t);
// Gives back the descriptor of the listed folder held open longest that
// no request uses; with `start`, else the start's, where it is the root
// and not being listed. False when there is none.
bool folders_shed(bool start);
// Closes every folder's descriptor and forgets them all.
void folders_end();
// Opens folder `t` once more, from the nearest folder still open, as a
// descriptor of the caller's own to close: a descriptor, or -errno.
int folder_reopen(uint32_t t);
