// The walk's side of the Linux host (host.h, host_begin to host_await) and
// its record: folders waiting, opened ahead, answers not yet handed over,
// the pace. Questions go to the ring's workers while the walk lists (or in
// its thread where cheaper: pace-posix.h). On a slow file system the opens
// of a listed folder's subfolders go in flight too (up to `window`, the
// latest found first), and the walk lists whichever came back first.
#include <linux/limits.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "calls-posix.h"
#include "folders-posix.h"
#include "fs-posix.h"
#include "host.h"
#include "ioq-posix.h"
#include "kernel-posix.h"
#include "pace-posix.h"

namespace {
// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

struct queue {
  std::vector<uint32_t> waiting;  // asked for and not opened, the latest on top
  std::deque<uint32_t> opened;    // opened ahead, in the order they came back
  std::vector<answer> answers;    // come back, not yet handed over
  unsigned cap = window;          // smaller once the ring's opens ran short
  int how = q_auto;               // host_queue's choice
  pace asking;                    // a local disk's questions: in the thread or the ring
};

queue walk;

// Takes back what came back: an open, ready to be listed or to be made
// again plainly (fewer ahead where the ring's ran short); an answer, kept
// until handed over. Each lets go of the folder whose descriptor it used.
void take() {
  while (const req* r = ioq_take()) {
    if (r->owner != no_tag) folder_unpin(r->owner);
    if (r->op == op_stat) {
      walk.answers.push_back({r->q, r->st});
    } else if (folder_opened(uint32_t(r->q), r->res)) {
      walk.opened.push_back(uint32_t(r->q));
    } else {
      walk.waiting.push_back(uint32_t(r->q));
      if (r->res != -EACCES)
        walk.cap = std::max(1u, std::min(walk.cap, ioq_out(op_open) + unsigned(walk.opened.size())));
    }
  }
}

// Gives back the folder opened ahead most recently, to be opened again.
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

// Gives back one descriptor that nothing uses, when a call runs short: a
// folder held open, one opened ahead, the ring's own where the kernel holds
// nothing of it (then one call at a time), and last the start's.
bool shed() { return folders_shed(false) || give_back_opened() || ioq_quit() || folders_shed(true); }

// Whether folder t is to be opened ahead, through the ring.
bool opens_ahead(uint32_t t) {
  return ioq_ring() && !folder_plain(t) && (walk.how == q_ring || (walk.how == q_auto && folder_slow(t)));
}

// Hands on the opens that the window has room for.
void open_ahead() {
  const unsigned before = ioq_out(op_open);
  while (!walk.waiting.empty() && opens_ahead(walk.waiting.back()) &&
         ioq_out(op_open) + walk.opened.size() < walk.cap && folder_issue(walk.waiting.back()))
    walk.waiting.pop_back();
  // Handed on now, so that they are answered while the walk lists.
  if (ioq_out(op_open) > before) ioq_flush();
}

// Opens folder t with a plain call; short of descriptors, after the answers
// of requests in flight, or with none in flight, the walk is cut short.
void open_now(uint32_t t) {
  for (int err; (err = folder_open(t)) < 0;) {
    if (ioq_out(op_open) + ioq_out(op_stat) == 0) return cut_short(-err, c_open);
    ioq_stall();
    take();
  }
}

// The next folder to list, `t`, if one is ready without waiting: opened
// ahead, or waiting and opened now with a plain call.
bool next_ready(uint32_t& t, bool& ok) {
  if (!walk.opened.empty()) {
    t = walk.opened.front();
    walk.opened.pop_front();
  } else if (!walk.waiting.empty() && (!opens_ahead(walk.waiting.back()) || ioq_out(op_open) == 0)) {
    t = walk.waiting.back();
    walk.waiting.pop_back();
    open_now(t);
  } else {
    return false;
  }
  ok = folder_listing(t);
  return true;
}

// Asks question `q` (`name` in folder `tag`, as `want` says) through the
// ring; or at once where there is none, where this disk answers the thread
// for less (`paced`), and for a local folder's identity.
bool ask(uint32_t tag, const char* name, uint64_t q, uint8_t want, bool paced) {
  int at;
  bool slow;
  const uint32_t owner = folder_of(tag, at, slow);
  if (!valid(at)) return false;
  if (ioq_ring() && (paced || slow)) {
    if (paced && walk.how == q_auto && !slow && pace_count(walk.asking, ioq_spent())) {
      const uint64_t t0 = now_us();
      walk.answers.push_back({q, status_at(at, name, want)});
      pace_took(walk.asking, now_us() - t0);
      return true;
    }
    folder_pin(owner);
    if (ioq_ask(at, owner, q, name, want)) return true;
    folder_unpin(owner);
  }
  walk.answers.push_back({q, status_at(at, name, want)});
  return true;
}
}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host_end();
  calls_begin(shed);
  fs_setup();
  ioq_begin();
  walk.asking = pace{};
  if (sys_cpus() < 2) pace_alone(walk.asking);
  if (!folder_start(root, abs, tag)) {
    host_end();
    return false;
  }
  walk.opened.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  folder_add(tag, parent, name, d);
  walk.waiting.push_back(tag);
}

// On a share the opens are the walk's chain: what came back is read before
// more are handed on, so that the window stays full (through sshfs 0.95 of
// the event-loop floor, where reading only once out of folders gave 1.05);
// elsewhere only when the walk needs a folder that is opening.
bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (walk_cut()) return false;
    const bool chain = !walk.waiting.empty() && folder_slow(walk.waiting.back());
    if (ioq_out(op_open) > 0 && (walk.opened.empty() || chain)) ioq_reap(false);
    take();
    open_ahead();
    // A ring given up meanwhile gave its opens back.
    take();
    if (next_ready(tag, ok)) return true;
    if (ioq_out(op_open) == 0) return false;
    ioq_stall();
  }
}

void host_done(uint32_t tag) { folder_listed(tag); }

// The walk is over with its start: what is still queued is handed on.
void host_drop(uint32_t tag) {
  if (folder_drop(tag)) ioq_flush();
}

void host_end() {
  ioq_end();
  take();
  folders_end();
  walk.waiting.clear();
  walk.opened.clear();
  walk.answers.clear();
  walk.cap = window;
}

bool host_queue(int how) {
  walk.how = how;
  ioq_use(how != q_sync);
  return how != q_sync && ioq_probe();
}
hstat host_stat(uint32_t tag, std::string_view name, std::string_view) {
  return valid(folder_fd(tag)) ? status_at(folder_fd(tag), std::string(name).c_str(), w_through) : hstat{};
}
uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view) {
  return valid(folder_fd(tag)) ? status_at(folder_fd(tag), std::string(name).c_str(), w_own).kind : uint8_t(k_none);
}

// By the folder's descriptor while it has one, else by its path, or one
// too long for a call, by a descriptor of its own opened in steps.
bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  hstat st;
  if (tag != no_tag && valid(folder_fd(tag))) {
    st = status_at(folder_fd(tag), "", w_self);
  } else if (tag == no_tag || abs.size() < PATH_MAX) {
    st = status_at(AT_FDCWD, std::string(abs).c_str(), w_through);
  } else if (const int fd = folder_reopen(tag); fd >= 0) {
    st = status_at(fd, "", w_self);
    sys_close(fd);
  }
  dev = st.dev;
  ino = st.ino;
  return st.kind == k_dir;
}

// `name` ends with a NUL: asked as it lies.
bool host_ask(uint32_t tag, std::string_view name, std::string_view, uint64_t q) {
  return ask(tag, name.data(), q, w_through, true);
}
bool host_askkind(uint32_t tag, std::string_view name, std::string_view, uint64_t q, bool time) {
  return ask(tag, name.data(), q, time ? w_own : w_kind, true);
}

// A folder's identity is its open inode's: on a local disk asked at once,
// for less than handing it on costs; on a slow one through the ring, in
// case it asks its server all the same.
bool host_askid(uint32_t tag, std::string_view, uint64_t q) { return ask(tag, "", q, w_self, false); }

void host_answers(std::vector<answer>& out, bool all) {
  do {
    ioq_reap(all);
    take();
  } while (all && ioq_out(op_stat) > 0);
  out.insert(out.end(), walk.answers.begin(), walk.answers.end());
  walk.answers.clear();
  // The last answers let go of folders whose closes then wait to be handed
  // on: with the walk over, nothing else would.
  if (all) ioq_flush();
}

void host_await() {
  if (ioq_out(op_stat) > 0 && walk.answers.empty()) ioq_stall();
}
