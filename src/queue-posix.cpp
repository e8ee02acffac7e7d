// The queue of the Linux host's walk: which folder to open when, and how
// (host_begin ... host_end, host_queue), and what to give back first when
// the process runs short (give_back). Its record holds the folders
// waiting to be opened, those opened ahead and not yet listed, and how many
// may be in flight. The folders themselves, and the calls that open and
// close them, are folders-posix.cpp's; the ring is ring-posix.cpp's.
//
// The thread waits only for what the walk cannot go on without: getdents64
// (io_uring has no listing operation), and an answer or an open when
// nothing else is left to do. Queries go into the ring and are answered by
// the kernel's workers while the walk goes on listing; one io_uring_enter
// per folder hands them on and takes what has come back. Closes go through
// the ring too. Where a file system answers slowly (a network share, FUSE,
// a cold disk), folders are opened ahead of the walk as well: as soon as a
// folder is listed, the opens of its subfolders go in flight (up to
// `window` folders opening or opened and not yet listed, the most recently
// found first), and the walk lists whichever folder has come back. On a
// warm local disk an open costs less than handing it on, and folders are
// opened when the walk takes them, depth first.
#include <algorithm>
#include <deque>
#include <vector>

#include "answers-posix.h"
#include "calls-posix.h"
#include "folders-posix.h"
#include "fs-posix.h"
#include "host.h"
#include "kernel-posix.h"
#include "ring-posix.h"

namespace {

// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

struct queue {
  std::vector<uint32_t> waiting;  // asked for and not opened, the latest on top
  std::deque<uint32_t> opened;    // opened ahead, in the order they came back
  std::vector<open_answer> back;  // scratch: opens come back from the ring
  unsigned cap = window;          // smaller once the ring's opens ran short
  int how = q_auto;               // host_queue's choice
};

queue walk;

// Takes the opens that have come back from the ring: ready to be listed,
// or asked again with a plain call, and fewer opened ahead where the ring's
// open ran short.
void take_opens() {
  walk.back.clear();
  if (!answers_opened(walk.back)) return;
  for (const open_answer& o : walk.back) {
    if (folder_came_back(o.tag, o.res)) {
      walk.opened.push_back(o.tag);
      continue;
    }
    walk.waiting.push_back(o.tag);
    if (o.res != -EACCES) walk.cap = std::max(1u, std::min(walk.cap, ring_opening() + unsigned(walk.opened.size())));
  }
}

// Gives back the folder opened ahead most recently: closed, and asked for
// again later. False if no folder is open ahead.
bool give_back_opened() {
  for (size_t i = walk.opened.size(); i-- > 0;) {
    const uint32_t t = walk.opened[i];
    if (!folder_unopen(t)) continue;
    walk.opened.erase(walk.opened.begin() + std::ptrdiff_t(i));
    walk.waiting.push_back(t);
    walk.cap = std::max(1u, std::min(walk.cap, unsigned(walk.opened.size())));
    return true;
  }
  return false;
}

// Opens folder t with a plain call. On a local disk whose opens keep the
// walk waiting (a cold cache: fs_note_open), folders are opened ahead from
// then on.
void plain_open(uint32_t t) {
  const uint64_t t0 = now_us();
  folder_open(t);
  const uint64_t t1 = now_us();
  if (fs_note_open(t0, t1, ring_on() && walk.how == q_auto)) ring_more_workers();
}

// Whether folder t is to be opened ahead, through the ring.
bool opens_ahead(uint32_t t) {
  return ring_on() && !folder_plain(t) &&
         (walk.how == q_ring || (walk.how == q_auto && (folder_slow(folder_parent(t)) || fs_cold())));
}

// Hands on the opens that the window has room for, through the ring.
void open_ahead() {
  const unsigned before = ring_opening();
  while (!walk.waiting.empty() && opens_ahead(walk.waiting.back()) &&
         ring_opening() + walk.opened.size() < walk.cap && ring_can_open()) {
    const uint32_t t = walk.waiting.back();
    walk.waiting.pop_back();
    if (folder_issue(t)) continue;
    walk.waiting.push_back(t);
    break;
  }
  // Handed on now, so that they are answered while the walk lists.
  if (ring_opening() > before) ring_submit();
}

// The next folder to list, if one is ready without waiting: opened ahead,
// or waiting and opened now with a plain call.
bool ready(uint32_t& tag, bool& ok) {
  if (!walk.opened.empty()) {
    tag = walk.opened.front();
    walk.opened.pop_front();
  } else if (!walk.waiting.empty() && (!opens_ahead(walk.waiting.back()) || ring_opening() == 0)) {
    tag = walk.waiting.back();
    walk.waiting.pop_back();
    plain_open(tag);
  } else {
    return false;
  }
  ok = folder_take(tag);
  return true;
}

// The closes waiting in the ring take effect first, then the held folders
// go (the one held longest first), the folders that requests in flight
// still use, the folders opened ahead (asked for again later), the ring's
// own (the walk goes on one call at a time), and last the start's.
bool give_back() {
  if (ring_unsent()) {
    ring_submit();
    return true;
  }
  if (folder_give_back_held()) return true;
  if (ring_queries() + ring_opening() > 0) {
    ring_reap(true);
    take_opens();
    return true;
  }
  if (give_back_opened()) return true;
  if (ring_on()) {
    ring_quit();
    take_opens();
    return true;
  }
  return folder_give_back_start();
}

}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host_end();
  calls_begin(give_back);
  fs_setup();
  ring_setup(window);
  fs_begin(sys_cpus() < 2);
  if (!folder_start(root, abs, tag, walk.how == q_auto)) {
    host_end();
    return false;
  }
  walk.opened.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  folder_asked(tag, parent, name, d);
  walk.waiting.push_back(tag);
}

bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (walk_cut()) return false;
    // On a share the opens are the walk's chain: what has come back is
    // taken before more are handed on, so that the window stays full
    // (through sshfs 0.95 of the event-loop floor, where taking them only
    // once the walk ran out of folders gave 1.05). Elsewhere that is a call
    // a folder more than needed: answers are taken when the walk needs a
    // folder that is opening, and the closes queued meanwhile go with the
    // next folder's questions.
    const bool chain = !walk.waiting.empty() && folder_slow(folder_parent(walk.waiting.back()));
    if (ring_opening() > 0 && (walk.opened.empty() || chain)) ring_reap(false);
    take_opens();
    open_ahead();
    // A ring given up meanwhile handed its opens back.
    take_opens();
    if (ready(tag, ok)) return true;
    if (ring_opening() == 0) return false;
    ring_stall();
  }
}

void host_done(uint32_t tag) { folder_listed(tag); }

void host_drop(uint32_t tag) {
  const bool last = folder_parent(tag) == no_tag;
  folder_forget(tag);
  // The walk is over: what is still queued is handed on.
  if (last) ring_submit();
}

void host_end() {
  ring_end();
  // Whatever is still open: the start's, the folders held, opened ahead or
  // come back from the ring when the walk was cut short.
  take_opens();
  folders_end();
  walk.waiting.clear();
  walk.opened.clear();
  walk.cap = window;
}

bool host_queue(int h) {
  walk.how = h;
  ring_use(h != q_sync);
  return h != q_sync && ring_possible();
}

