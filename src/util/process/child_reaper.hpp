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
  // The process-wide reaper; its thread starts with the first child it has
  // to wait for, and then lives as long as the process.
  static ChildReaper& instance();

  // Takes the pidfd of a child that nobody will wait for and reaps the child
  // once it has ended. The caller has already sent it SIGKILL: when no thread
  // can be started to wait for it, it is reaped here, waiting for its end.
  void adopt(UniqueFd pidfd) noexcept;

  // Children handed over and not reaped yet.
  std::size_t pending() const;

  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  struct State;
  ChildReaper();
  // Hands `pidfd` to the reaper's thread, started now if need be; false, with
  // `pidfd` kept, when it cannot be watched.
  bool watch_for(UniqueFd& pidfd) noexcept;
  // The reaper's thread: reaps each child handed over once it has ended.
  static void watch(State* state);

  State* state_;
};

}  // namespace kavo::util
