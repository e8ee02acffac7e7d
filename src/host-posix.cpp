// The walk's side of the Linux host (host.h, host_begin to host_await) and
// its record: the folders not yet opened, those not yet listed, the
// answers not yet handed over, the pace. On a slow file system subfolders
// are opened ahead through the ring (up to `window`, the latest found
// first). What comes back is received here alone: the queue never calls.
#include <deque>
#include <vector>

#include "calls-posix.h"
#include "folders-posix.h"
#include "host.h"
#include "ioq-posix.h"
#include "kernel-posix.h"
#include "pace-posix.h"

namespace {
// Opens in flight, or opened ahead and not yet listed, at most.
constexpr unsigned window = 64;

struct plan {
  std::vector<uint32_t> unopened;  // asked for and not opened, the latest on top
  std::deque<uint32_t> ready;      // opened (or found no folder), in the order they came back
  std::vector<answer> answers;     // come back, not yet handed over
  std::vector<req> failed;         // questions come back failed, to be made again
  int how = q_auto;                // host_queue's choice
  pace asking;                     // a local disk's questions: in the thread or the ring
};

plan walk;

// Takes in what came back: a close is done with; an open is ready to be
// listed, or to be made again with a plain call; an answer is kept until
// handed over, one that failed until it is made again (receive). Whether
// anything came back. It makes no call that waits.
bool absorb() {
  bool any = false;
  for (req r; ioq_pop(r); any = true) {
    if (r.op == op_close) continue;
    if (r.op == op_open) {
      const uint32_t t = uint32_t(r.q);
      if (folder_receive(t, r))
        walk.ready.push_back(t);
      else
        walk.unopened.push_back(t);
      continue;
    }
    if (r.res < 0) {
      walk.failed.push_back(r);
      continue;
    }
    if (r.want == w_self) folder_note(r.owner, r.st);
    walk.answers.push_back({r.q, r.owner, r.st});
  }
  return any;
}

// Opens folder t with plain calls; short of descriptors, again once what
// came back is taken in or requests in flight come back; else cut short.
void open_now(uint32_t t) {
  for (int err; (err = folder_open(t)) < 0;) {
    if (absorb()) continue;
    if (ioq_out(op_open) + ioq_out(op_stat) + ioq_out(op_close) == 0) return cut_short(-err, c_open);
    ioq_stall();
    absorb();
  }
}

// Folder t's descriptor for a call about it or a name in it, pinned (see
// folder_use): one given back since is opened again as open_now opens.
int use(uint32_t t, bool pin = true) {
  if (const int fd = folder_use(t, pin); fd != -1) return fd;
  open_now(t);
  return folder_use(t, pin);
}

// Takes in what came back, and makes the questions that came back failed
// again as the rule says (one that failed in the ring at once: the failure
// may be the ring's own), opening their folder again as open_now does.
bool receive() {
  bool any = absorb();
  while (!walk.failed.empty()) {
    any = true;
    req r = walk.failed.back();
    walk.failed.pop_back();
    const int err = -r.res;
    const uint8_t f = r.ring ? uint8_t(fail_again) : failure(err);
    const bool limit = f == fail_limit && (walk_cut() || !give_back(err));
    if (limit) cut_short(err, c_stat);
    if (f != fail_entry && !limit && valid(r.at = use(r.owner))) {
      make(r, c_stat, !r.ring && f == fail_again);
      folder_unuse(r.owner);
    }
    if (r.res < 0) r.st = hstat{};
    if (r.want == w_self) folder_note(r.owner, r.st);
    walk.answers.push_back({r.q, r.owner, r.st});
  }
  return any;
}

// Whether folder t is to be opened ahead, through the ring.
bool opens_ahead(uint32_t t) {
  return ioq_ring() && !folder_plain(t) && (walk.how == q_ring || (walk.how == q_auto && folder_slow(t)));
}

// Sends the opens that the window has room for.
void open_ahead() {
  const unsigned before = folders_opening();
  while (!walk.unopened.empty() && opens_ahead(walk.unopened.back()) &&
         folders_opening() + walk.ready.size() < window && folder_issue(walk.unopened.back()))
    walk.unopened.pop_back();
  // Handed on now, so that they are answered while the walk lists.
  if (folders_opening() > before) ioq_flush();
}

// The next folder to list, `t`, if one is ready without waiting: opened
// ahead (and opened again now where its descriptor was given back since),
// or asked for and opened now with a plain call.
bool pop_ready(uint32_t& t, bool& ok) {
  if (!walk.ready.empty()) {
    t = walk.ready.front();
    walk.ready.pop_front();
  } else if (!walk.unopened.empty() && (!opens_ahead(walk.unopened.back()) || folders_opening() == 0)) {
    t = walk.unopened.back();
    walk.unopened.pop_back();
  } else {
    return false;
  }
  open_now(t);
  ok = folder_ok(t);
  return true;
}

// Asks question `q` (`name` in folder `tag`, as `want` says) through the
// ring; or at once where there is none, and where this disk answers the
// thread for less (`paced`).
void ask(uint32_t tag, const char* name, uint64_t q, uint8_t want, bool paced) {
  const bool ring =
      ioq_ring() && !(paced && walk.how == q_auto && !folder_slow(tag) && pace_count(walk.asking, ioq_spent()));
  // In the ring, the queue keeps its descriptor in use; in the thread, a pin.
  const int at = use(tag, !ring);
  if (!valid(at)) {
    walk.answers.push_back({q, tag, hstat{}});
    return;
  }
  req r{.want = want, .at = at, .owner = tag, .q = q, .name = name, .st = {}};
  if (ring) {
    ioq_push(r);
    return;
  }
  // Timed for the pace, where there is a ring to weigh it against.
  const uint64_t t0 = ioq_ring() ? now_us() : 0;
  make(r, c_stat);
  if (t0) pace_took(walk.asking, now_us() - t0);
  if (want == w_self) folder_note(tag, r.st);
  folder_unuse(tag);
  walk.answers.push_back({q, tag, r.st});
}
}  // namespace

bool host_begin(std::string_view root, std::string& abs, uint32_t tag) {
  host_end();
  calls_begin();
  ioq_begin();
  folders_begin();
  walk.asking = pace{};
  if (sys_cpus() < 2) pace_alone(walk.asking);
  if (!folder_start(root, abs, tag)) {
    host_end();
    return false;
  }
  walk.ready.push_back(tag);
  return true;
}

void host_enter(uint32_t tag, uint32_t parent, std::string_view name, const hdir& d) {
  folder_add(tag, parent, name, d);
  walk.unopened.push_back(tag);
}

// On a share the opens are the walk's chain: what came back is read before
// more are handed on, so that the window stays full (through sshfs 0.95 of
// the event-loop floor, where reading only once out of folders gave 1.05);
// elsewhere only when the walk needs a folder that is opening.
bool host_next(uint32_t& tag, bool& ok) {
  for (;;) {
    if (const int lost = ioq_lost()) cut_short(lost, c_ring);
    if (walk_cut()) return false;
    const bool chain = !walk.unopened.empty() && folder_slow(walk.unopened.back());
    if (folders_opening() > 0 && (walk.ready.empty() || chain)) ioq_reap(false);
    receive();
    open_ahead();
    // A ring given up meanwhile gave its opens back.
    receive();
    if (pop_ready(tag, ok)) return true;
    if (folders_opening() == 0) return false;
    ioq_stall();
  }
}

void host_drop(uint32_t tag) { folder_drop(tag); }

// What the ring opened and no one took is closed.
void host_end() {
  ioq_end();
  for (req r; ioq_pop(r);)
    if (r.op == op_open && r.res >= 0) sys_close(r.res);
  folders_end();
  walk.unopened.clear();
  walk.ready.clear();
  walk.answers.clear();
  walk.failed.clear();
}

bool host_queue(int how) {
  walk.how = how;
  ioq_use(how != q_sync);
  return how != q_sync && ioq_probe();
}

bool host_list(uint32_t tag, std::string_view, hlist& out) { return folder_list(tag, out); }

namespace {
// The status of `name` in folder `tag` as `want` says, by a plain call.
hstat status(uint32_t tag, std::string_view name, uint8_t want) {
  const int at = use(tag);
  if (!valid(at)) return hstat{};
  const std::string n(name);
  req r{.want = want, .at = at, .owner = tag, .name = n.c_str(), .st = {}};
  make(r, c_stat);
  folder_unuse(tag);
  return r.st;
}
}  // namespace

hstat host_stat(uint32_t tag, std::string_view name, std::string_view) { return status(tag, name, w_through); }
uint8_t host_kind(uint32_t tag, std::string_view name, std::string_view) { return status(tag, name, w_own).kind; }

bool host_id(uint32_t tag, std::string_view abs, uint64_t& dev, uint64_t& ino) {
  if (tag == no_tag) return path_id(abs, dev, ino);
  // An answer come back may tell it, before its folder is opened again.
  if (!folder_id(tag, dev, ino, false)) absorb();
  if (!folder_id(tag, dev, ino, false)) open_now(tag);
  return folder_id(tag, dev, ino, true);
}

// `name` ends with a NUL: asked as it lies.
bool host_ask(uint32_t tag, std::string_view name, std::string_view, uint64_t q) {
  ask(tag, name.data(), q, w_through, true);
  return true;
}
bool host_askkind(uint32_t tag, std::string_view name, std::string_view, uint64_t q, bool time) {
  ask(tag, name.data(), q, time ? w_own : w_kind, true);
  return true;
}

// A folder's identity is its open inode's, asked through the ring with the
// questions about its names: where there is no ring, a call of its own in
// the walk's thread is the caller's to make, where it needs one.
bool host_askid(uint32_t tag, std::string_view, uint64_t q) {
  if (!ioq_ring()) return false;
  ask(tag, "", q, w_self, false);
  return true;
}

void host_answers(std::vector<answer>& out, bool all) {
  do {
    ioq_reap(all);
    receive();
  } while (all && ioq_out(op_stat) > 0);
  // Handed over whole where the caller holds none: no copy.
  if (out.empty())
    out.swap(walk.answers);
  else
    out.insert(out.end(), walk.answers.begin(), walk.answers.end());
  walk.answers.clear();
  // The last answers let go of folders whose closes then wait to be handed
  // on: with the walk over, nothing else would.
  if (all) ioq_flush();
}

void host_await() {
  if (ioq_out(op_stat) > 0 && walk.answers.empty()) ioq_stall();
}
