// What came back from the request ring (see answers-posix.h), and its
// record: the answers not yet taken, and by descriptor how many requests
// use it and whether its close waits for them.
#include "answers-posix.h"

#include "kernel-posix.h"

namespace {

struct returns {
  std::vector<answer> answered;  // not yet taken
  std::vector<retry> again;      // to be asked again with a plain call
  std::vector<open_answer> back;  // opens come back, not yet taken
  std::vector<uint32_t> users;   // by descriptor: requests in flight or to be asked again that use it
  std::vector<uint8_t> later;    // by descriptor: closed by its owner, to be closed once it has no users
};

returns came;

}  // namespace

void answers_query(uint64_t q, const hstat& st) { came.answered.push_back({q, st}); }

void answers_again(const retry& r) { came.again.push_back(r); }

void answers_open(uint32_t tag, int res) { came.back.push_back({tag, res}); }

void answers_pin(int fd) {
  if (fd < 0) return;
  if (came.users.size() <= size_t(fd)) {
    came.users.resize(size_t(fd) + 64);
    came.later.resize(size_t(fd) + 64);
  }
  ++came.users[size_t(fd)];
}

bool answers_unpin(int fd) {
  if (fd < 0 || --came.users[size_t(fd)] > 0 || !came.later[size_t(fd)]) return false;
  came.later[size_t(fd)] = 0;
  return true;
}

bool answers_close_later(int fd) {
  if (size_t(fd) >= came.users.size() || came.users[size_t(fd)] == 0) return false;
  came.later[size_t(fd)] = 1;
  return true;
}

void answers_forget() {
  came.again.clear();
  came.answered.clear();
  // A close that waited on requests the kernel never answered is made now.
  for (size_t fd = 0; fd < came.later.size(); ++fd)
    if (came.later[fd]) sys_close(int(fd));
  came.users.clear();
  came.later.clear();
}

void answers_take(std::vector<answer>& out) {
  if (out.empty())
    out.swap(came.answered);
  else
    out.insert(out.end(), came.answered.begin(), came.answered.end());
  came.answered.clear();
}

bool answers_retry(retry& r) {
  if (came.again.empty()) return false;
  r = came.again.back();
  came.again.pop_back();
  return true;
}

bool answers_opened(std::vector<open_answer>& out) {
  if (came.back.empty()) return false;
  out.swap(came.back);
  came.back.clear();
  return true;
}
