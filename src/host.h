// The thin layer over the operating system: one implementation per host
// (host-posix.cpp, host-win32.cpp). Text is UTF-8 everywhere above this
// layer; on Windows it is WTF-8, so that names with unpaired surrogates
// survive the round trip to the wide API unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What an entry is, as far as a listing or a status query can tell.
enum : uint8_t {
  k_none,     // missing or unreadable
  k_file,     // regular file
  k_dir,      // directory
  k_link,     // symbolic link or reparse point: ask host_stat
  k_other,    // anything else (pipe, socket, device)
  k_unknown,  // the listing cannot tell: ask host_stat, and host_kind
};

// One name of a directory listing. `off` and `len` locate the name in
// hlist::names, which may hold more than the names. `sec` and `nsec` hold
// the modification time when `timed` (hosts whose listing carries times, so
// a regular file needs no status call). `ino`, when not 0, is the file
// number the listing gives for a folder, which the walk hands back to
// host_enter; it is no identity of the walk's own.
struct hent {
  int64_t sec;
  uint64_t ino;
  uint32_t nsec;
  uint32_t off;
  uint32_t len;
  uint8_t kind;
  bool timed;
};

// Status of an entry, through symbolic links. `dev` and `ino` identify a
// directory for cycle checks.
struct hstat {
  int64_t sec = 0;
  uint32_t nsec = 0;
  uint8_t kind = k_none;
  uint64_t dev = 0, ino = 0;
};

// A whole listing; reused from directory to directory to keep its capacity.
// `self` is the listed folder's own identity (kind k_dir, `dev` and `ino`)
// where the host could tell it without a call of its own, exactly as a
// status query of the folder would give it; else its kind is k_none.
struct hlist {
  std::string names;
  std::vector<hent> ents;
  hstat self;
};

// What the walk knows of a folder it asks to be opened: whether its name
// is a link (k_link), is known to be none (k_dir: a folder as its parent
// listed it or its own status said, or ".." named by its path), or may be
// either (k_unknown); its device and number where a status query through
// the name told them (`dev` not 0); else the number its parent's listing
// gave it (hent::ino), or 0. Either says where the name led when it was
// asked, which a host may take as a hint of where the folder lies, never
// as what the folder opened is.
struct hdir {
  uint8_t kind = k_unknown;
  uint64_t dev = 0, ino = 0;
};

// The command-line arguments, argument zero included, as UTF-8.
std::vector<std::string> host_args(int argc, char** argv);

// Whether names compare without regard to letter case.
extern const bool host_nocase;
// Whether paths follow the Windows rules beyond letter case: names are
// WTF-8, so an encoded surrogate is a character of its own; and a path is
// trimmed before the file system sees it (a name before a separator loses
// one final ".", the last name every final "." and space), but for one that
// begins with "\\?\".
extern const bool host_winpath;
// The separator written in output paths.
extern const char host_sep;
// The line ending of standard output.
extern const char* const host_eol;
// Whether `c` separates components of a path given to the host (argument zero).
bool host_issep(char c);
// Length of the root prefix of `p` ("/" on POSIX; "C:\", "C:", "\" or
// "\\server\share\" on Windows); 0 for a relative path. Separators may be
// either slash.
size_t host_root(std::string_view p);
// The upper-case form of code point `c` by the file system's rule; only
// called where host_nocase.
uint32_t host_fold(uint32_t c);

// The folders of a walk. The walk names each folder by a tag of its own (a
// small number it may use again once it has dropped the folder) and asks
// the host to open it inside another: a host that can keep requests in
// flight opens folders ahead of the walk, and hands them back in whatever
// order they come. Calls that take `abs` are given the lexical absolute path
// of the folder concerned, which a host may use in place of its own handles.
//
// The contract between the walk and the host:
// - Names. A name handed to the host (host_enter's, host_ask's) is the
//   walk's, and stays in place, unchanged, until the host is done with it:
//   host_enter's until the tag is dropped, host_ask's until its answer has
//   been handed over. Names the host hands out (a listing's) are the
//   host's, valid until the next host_list.
// - Lives. A folder's record in the host lives from host_enter (host_begin
//   for the start) to host_drop, which the walk calls once it has listed
//   the folder (or could not), nothing inside it waits, and no question
//   about it or a name in it waits for its answer.
// - Opened. A folder handed over by host_next is ready to be listed. On
//   Linux it has been opened: its record owns its descriptor, which every
//   use holds (a plain call that may give back pins it for as long as it
//   and its tries again last, a request in the ring keeps it until the
//   kernel has answered), and closes it at host_drop. On Windows nothing is open: a folder is opened by listing
//   it, and ok says nothing of it.
// - Given back. A host short of descriptors or handles gives back one thing
//   at a time: the descriptor used least recently that nothing pins (a
//   folder kept for those inside it, one opened ahead, or the start), a
//   close in flight once it has come back, and last its ring where the
//   kernel holds nothing of it. What it gave back it opens again by path
//   when it is used; the walk never sees it. Only an open with nothing left
//   to give waits, in host_next, for requests in flight to come back, and
//   with none in flight the walk is cut short.
// - Identity. A folder's identity is, on every path, what a status query
//   of the folder itself gives: through links, and across mounts to what is
//   mounted there, whenever the mount was made. On Linux that is a query of
//   the descriptor that was listed; what a listing or a status query of the
//   name said may tell where to look, never what a folder is. On Windows,
//   which keeps no handle, it is a status query of the folder opened by its
//   path, or its parent's listing where that volume's numbers are checked
//   against its status. The host hands one out without a call
//   (hlist::self) only where it knows it to be that.
// - Refused. host_ask, host_askkind and host_askid may refuse a question
//   (no ring, the folder not open): the caller then asks host_stat,
//   host_kind or host_id itself. A refused question has cost nothing. A
//   question the host finds cheaper to answer at once is answered at once,
//   and handed over by host_answers with the others.
//
// A call that fails is, on every host, one of three things:
// - the entry's own state (gone, no folder, not for this user, a loop of
//   links, a name too long, unreadable): passed over as if it were not
//   there, with no word;
// - interrupted: asked again, up to tries_again times, and then taken as a
//   limit;
// - a limit of the process or the system (memory, descriptors, handles),
//   or anything not known to be one of the others: what the host holds is
//   given back, one thing at a time, and the call asked again after each;
//   with nothing left to give, the walk is cut short (host_cut_short).
// A listing that fails part-way is such a call: the folder is listed whole
// or not at all.
enum : uint8_t { fail_entry, fail_again, fail_limit };
constexpr int tries_again = 16;

constexpr uint32_t no_tag = UINT32_MAX;

// Starts a walk at `root` (a prefix as host_root measures it, or empty for
// the current directory): the start becomes folder `tag`, ready to be
// listed, and `abs` its absolute path, ending with a separator only when it
// is a root. False if there is nothing to walk; the host then holds
// nothing, and the walk may have been cut short (host_cut_short).
bool host_begin(std::string_view root, std::string& abs, uint32_t tag);
// Asks for folder `name` of folder `parent` (through a link, if it is one)
// to be opened as folder `tag`; a `name` with a root prefix (host_root) is
// the absolute path of the folder itself, wherever it lies. `name` stays in
// place until `tag` is dropped. `d` says what the walk knows of it.
void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d);
// The next folder asked for that is ready: `ok` tells whether it could be
// opened as a folder. False when no folder asked for is left, or the walk
// has been cut short.
bool host_next(uint32_t& tag, bool& ok);
// Lists folder `tag` (without "." and "..") into `out`, whole, with the
// folder's own identity where the host can tell it. False if it cannot be
// listed: `out` then holds no entry.
bool host_list(uint32_t tag, std::string_view abs, hlist& out);
// Status of `name` in folder `tag`, following links; k_none when the name
// cannot be had for what it is.
hstat host_stat(uint32_t tag, std::string_view name, std::string_view abs);
// Kind of `name` itself in folder `tag`, not following a link: k_link for
// a link (or a reparse point), else as host_stat would say.
uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view abs);
// Identity of folder `tag`, whose path is `abs`; with no_tag, of the folder
// that `abs` names. False if it is no folder, or cannot be reached.
bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino);
// The walk has forgotten folder `tag` (see "Lives", above).
void host_drop(uint32_t tag);
// The walk is over, whole or cut short: the host lets go of everything it
// holds for it (descriptors, its ring, folders still asked for), so that a
// later walk in the process starts from nothing.
void host_end();

// Status questions that may be answered later, out of order: a host that
// can keep many in flight (io_uring on Linux) queues them; `q`, the
// question's number, comes back with the answer, and `tag`, the folder the
// question was about (or whose name it was about). A host that cannot
// answers no question later, and the caller asks host_stat or host_id.
struct answer {
  uint64_t q;
  uint32_t tag;
  hstat st;
};
// Asks for the status of `name` in folder `tag`, following links, as
// host_stat would answer it. `name` ends with a NUL and stays in place
// until it is answered. False if it is not asked: the caller asks
// host_stat.
bool host_ask(uint32_t tag, std::string_view name, std::string_view abs, uint64_t q);
// Asks, as host_ask does, for the status of `name` itself, not following a
// link: kind k_link for a link (its time and identity are none of the
// walk's), else as host_stat would answer it. One answer then tells what a
// name is that the listing gave no kind for. Without `time`, its kind and
// identity alone are wanted, which never change for one file: a file
// system may answer them from what it holds, without asking its server
// again. False if it is not asked: the caller asks host_kind and
// host_stat.
bool host_askkind(uint32_t tag, std::string_view name, std::string_view abs, uint64_t q, bool time);
// Asks for the identity of folder `tag`, just listed, as host_id would
// give it, answered as a status query is: `dev` and `ino`, and kind k_dir,
// or k_none if it cannot be had. False if it is not asked (it would cost a
// call in the caller's thread): the caller asks host_id where it needs it.
bool host_askid(uint32_t tag, std::string_view abs, uint64_t q);
// Appends to `out` the answers that have come back; with `all`, hands on
// every question still waiting and waits for every answer.
void host_answers(std::vector<answer>& out, bool all);
// Waits until at least one question asked is answered, so that the next
// host_answers has something to hand over; at once when none is out.
void host_await();

// How questions and opens are made: one call at a time; with questions in
// flight and folders opened ahead where the file system answers slowly (the
// default); or with folders opened ahead on every file system.
enum : int { q_sync, q_auto, q_ring };
// Sets how questions and opens are made for the rest of the process, and
// returns whether questions go to a ring. Only tests change it.
bool host_queue(int how);

// Offset of local time from UTC, in seconds, at instant `t` (seconds since
// 1970 UTC), by the host's rules for that date. False if the host cannot say.
bool host_offset(int64_t t, int64_t& off);

// Readies the process, before anything else: a standard stream that is
// closed gets a placeholder, so that no handle the program opens later
// takes its place and output meant for it goes nowhere else; and what the
// local time needs is read while memory is plentiful.
void host_start();
// Whether standard output can be written at all: false when the process
// started without it (closed, or no handle), and host_write_error says why.
bool host_output();
// Writes to standard output; false on failure. Every call ends on a whole
// line, so a host may convert encodings per call.
bool host_write(const char* p, size_t n);
// The system's own words for why standard output cannot be written: the
// last host_write's failure, or its being closed.
std::string host_write_error();

// Whether the last walk was cut short by a limit of the process or the
// system (see "A call that fails", above): what was collected is then
// incomplete. `what` says what the failed call was for ("a folder could not
// be opened"), and `why` holds the system's words for the limit. A folder
// that cannot be read for what it is (permissions, an I/O error) is passed
// over and cuts nothing short.
bool host_cut_short(std::string& what, std::string& why);

// Writes `line` and a line ending to standard error, in one piece.
void host_complain(std::string_view line);
// Writes `line` and a line ending to standard error without allocating
// memory, and ends the process at once with status 1.
[[noreturn]] void host_quit(std::string_view line);
