// The folders of the Linux host's walk, each from being asked for to its
// close (folders-posix.cpp): its descriptor, the folder it lies in, what
// waits inside it, and the calls that open, list and close it. Which
// folder to open when, and what to give back first, is queue-posix.cpp's
// policy; status-posix.cpp asks about the names in them by tag.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host.h"

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }

// The descriptor of folder `tag` (AT_FDCWD for a start in the current
// directory), or -1 when it is not open.
int folder_fd(uint32_t tag);
// Whether folder `tag` lies on a file system that answers slowly (over a
// network, or through a process of its own).
bool folder_slow(uint32_t tag);
// Whether the status of names in folder `tag` may be asked either way, in
// the walk's thread or through the ring, as the walk finds cheaper
// (fs_in_thread): on a local disk, when the walk chooses for itself.
bool folder_paced(uint32_t tag);
// Opens folder `tag` once more, from the nearest folder still open, as a
// descriptor of the caller's own to close: a descriptor, or -errno.
int folder_open_alone(uint32_t tag);

// The verbs of the queue's policy. Only queue-posix.cpp calls them.
//
// Opens the walk's start (`root`, or the current directory when empty) as
// folder `tag`, with its absolute path in `abs`: false if it cannot be.
// With `paced`, the walk chooses for itself how names are asked about.
bool folder_start(std::string_view root, std::string& abs, uint32_t tag, bool paced);
// Folder `name` of folder `parent` is asked for as `tag` (host_enter).
void folder_asked(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d);
// The folder that folder `t` lies in.
uint32_t folder_parent(uint32_t t);
// Whether folder `t` is to be opened with a plain call, not through the ring.
bool folder_plain(uint32_t t);
// Opens folder `t` now, with plain calls.
void folder_open(uint32_t t);
// Hands folder `t`'s open to the ring; false when it must be opened with a
// plain call, which it is then marked for.
bool folder_issue(uint32_t t);
// Folder `t`'s open came back from the ring with `res`: true when it is
// ready to be listed (open, or no folder); false when it is to be opened
// with a plain call (refused for what it is not: not to be read,
// interrupted, short of descriptors).
bool folder_came_back(uint32_t t, int res);
// Folder `t`, opened ahead, is given back: closed, to be opened again.
// False for the start, and for a folder not open.
bool folder_unopen(uint32_t t);
// Folder `t` is the walk's to list now: whether it is open.
bool folder_take(uint32_t t);
// The walk is through with listing folder `t` (host_done).
void folder_listed(uint32_t t);
// The walk has forgotten folder `t` (host_drop).
void folder_forget(uint32_t t);
// Gives back the folder held open longest, or the start's descriptor:
// false when there is none to give.
bool folder_give_back_held();
bool folder_give_back_start();
// Closes every folder's descriptor and forgets them all.
void folders_end();
