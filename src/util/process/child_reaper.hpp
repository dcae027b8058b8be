// The one place where dropped children are reaped. A ChildProcess dropped
// while its child lives sends SIGKILL and hands its pidfd here; a thread of
// the reaper waits on all such pidfds at once and reaps each child as soon as
// it has ended, so no zombie stays behind. Children are only ever reaped
// through their own pidfds.
#pragma once

#include <cstddef>

#include "util/process/unique_fd.hpp"

namespace kavo::util {

class ChildReaper {
 public:
  // The process-wide reaper; its thread starts with the first call and lives
  // as long as the process.
  static ChildReaper& instance();

  // Takes the pidfd of a child that nobody will wait for and reaps the child
  // once it has ended. The caller has already signalled it to end.
  void adopt(UniqueFd pidfd);

  // Children handed over and not reaped yet.
  std::size_t pending() const;

  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  ChildReaper();
  struct State;
  State* state_;
};

}  // namespace kavo::util
