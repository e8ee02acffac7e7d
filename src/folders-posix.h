// The folders of the Linux host's walk (folders-posix.cpp): one record per
// folder, from host_enter to host_drop, with its descriptor and identity;
// the cache of descriptors, which closes the least recently used one that
// nothing uses (pinned by a call or a listing, folder_use, or named by a
// request in the ring, ioq_uses); and the rule for a failed call.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "calls-posix.h"
#include "host.h"
#include "ioq-posix.h"

// Whether `fd` is a folder's descriptor, the current directory's included.
inline bool valid(int fd) { return fd >= 0 || fd == AT_FDCWD; }

// Gives back one thing the walk holds, when a call failed with limit `err`:
// the descriptor used least recently that nothing pins, else a close in
// flight once it has come back, else the ring's own. False when nothing
// is left. EMFILE and ENFILE make the cache hold no more than it holds.
bool give_back(int err);

// Makes `r` by plain calls by the rule for failed calls (host.h), for
// `what`: again while interrupted (`again` tries spent already), once more
// after each thing given back for a limit; with nothing left, the walk is
// cut short. Its result in it.
void make(req& r, const char* what, int again = 0);

// A new walk, and the walk over: every descriptor closed, every record gone.
void folders_begin();
void folders_end();
// Opens the walk's start (`root`, or the current directory when empty) as
// folder `t`, its absolute path in `abs`: false if it cannot be.
bool folder_start(std::string_view root, std::string& abs, uint32_t t);
// Folder `name` of folder `parent` is asked for as `t` (host_enter).
void folder_add(uint32_t t, uint32_t parent, std::string_view name, const hdir& d);
// The walk has forgotten folder `t` (host_drop), which nothing pins.
void folder_drop(uint32_t t);

// Opens folder `t`, where it has no descriptor, with plain calls: 0; or
// -errno, nothing changed, where the process is short of descriptors and
// nothing is left to give back (the caller waits, or cuts the walk short).
int folder_open(uint32_t t);
// Sends folder `t`'s open to the ring: false where it is to be opened with
// a plain call (a path too long for one call, a name that may be a link,
// no room), which it is then marked for.
bool folder_issue(uint32_t t);
// Folder `t`'s open `r` came back: true when it is ready to be listed (open,
// or no folder); false when it is to be opened again with a plain call.
bool folder_receive(uint32_t t, const req& r);
// Folder opens sent and not yet come back.
unsigned folders_opening();
// Whether folder `t` could be opened as a folder; whether it lies (as far
// as is known: where its device is not yet, as its parent) on a file
// system that answers slowly; whether it is to be opened with a plain call.
bool folder_ok(uint32_t t);
bool folder_slow(uint32_t t);
bool folder_plain(uint32_t t);

// Folder `t`'s descriptor, pinned (AT_FDCWD for a start in the current
// directory); or -1 where it has none (folder_open opens it again). Each
// use that had a descriptor ends with folder_unuse; one handed to the ring
// at once (the queue keeps it in use) goes without `pin`.
int folder_use(uint32_t t, bool pin = true);
void folder_unuse(uint32_t t);

// Lists folder `t` (without "." and "..") into `out`, whole, with its
// identity where it is known: false if it cannot be listed.
bool folder_list(uint32_t t, hlist& out);
// Folder `t`'s identity, as a status query of its own descriptor gave it
// (`st`); and, with `ask` asked now where not yet known: false where none
// is known.
void folder_note(uint32_t t, const hstat& st);
bool folder_id(uint32_t t, uint64_t& dev, uint64_t& ino, bool ask);
// The identity of the folder that absolute path `abs` names, through links.
bool path_id(std::string_view abs, uint64_t& dev, uint64_t& ino);
