// The folders of the Linux host's walk (folders-posix.cpp): one record per
// folder, from host_enter to host_drop, with its descriptor, its pins and
// its identity; the cache of open descriptors; and the rule for a failed
// call, with what is given back when the process runs short. Which folder
// to open when is host-posix.cpp's.
//
// A folder's descriptor is used only pinned: by a plain call or a listing
// for as long as it and its tries again last (folder_use), by a request in
// the ring until the kernel has answered it (ioq_uses). The cache closes,
// when it needs room or the process runs short, the folder used least
// recently that nothing uses, whatever it is (listed and kept for the
// folders inside it, opened ahead, or the start), and opens it again by its
// path when it is used.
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

// Makes `call` (a result >= 0, or -errno) by the rule (host.h): again while
// it is interrupted (at most tries_again times, `again` of them already
// spent), and after a limit once more for each thing given back. The result,
// or -errno: the entry's own failure, or, with nothing left to give back, a
// limit that cuts the walk short (with `wait`, returned instead, for the
// caller to wait for requests in flight). A descriptor that `call` uses must
// be pinned.
template <class F>
long by_rule(const char* what, F call, bool wait = false, int again = 0) {
  for (;;) {
    const long r = call();
    if (r >= 0) return r;
    const int err = int(-r);
    const uint8_t f = failure(err);
    if (f == fail_entry) return r;
    if (f == fail_again && ++again <= tries_again) continue;
    if (!walk_cut() && give_back(err)) continue;
    if (!wait) cut_short(err, what);
    return r;
  }
}
// Makes `r` by plain calls by the rule, for `what` (`again`: tries again
// already spent): its result in it.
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
// -errno, nothing changed, where
// the process is short of descriptors and nothing is left to give back
// (the caller waits for requests in flight, or cuts the walk short).
int folder_open(uint32_t t);
// Sends folder `t`'s open to the ring: false where it is to be opened with
// a plain call (a path too long for one call, a name that may be a link,
// no room), which it is then marked for.
bool folder_issue(uint32_t t);
// Folder `t`'s open `r` came back: true when it is ready to be listed (open,
// or no folder); false when it is to be opened again with a plain call.
bool folder_receive(uint32_t t, const req& r);
// Folder opens sent and not yet come back; and one whose open came back
// and was received while giving back (`ready` as folder_receive says):
// false when none is left.
unsigned folders_opening();
bool folders_received(uint32_t& t, bool& ready);
// Whether folder `t` could be opened as a folder; whether it lies (as far
// as is known: where its device is not yet, as its parent when it was asked
// for) on a file system that answers slowly; whether it is to be opened
// with a plain call.
bool folder_ok(uint32_t t);
bool folder_slow(uint32_t t);
bool folder_plain(uint32_t t);

// Folder `t`'s descriptor, pinned, opened again where it was given back
// (AT_FDCWD for a start in the current directory); or -1 where it cannot
// be had. Each use that had a descriptor ends with folder_unuse.
int folder_use(uint32_t t);
void folder_unuse(uint32_t t);
// Whether folder `t` has a descriptor now.
bool folder_at_hand(uint32_t t);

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
