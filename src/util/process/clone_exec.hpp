// Starting a child that must not outlive this process, or that adopts what
// its descendants leave behind. posix_spawn can ask the kernel for neither, so
// this path starts the child itself, the way posix_spawn does: a clone that
// shares this process's memory until exec (no copy of a large, threaded
// process, nor the page faults the copy costs afterwards), on a stack of its
// own, with every signal blocked around the clone. The child makes system
// calls on prepared data and nothing else, then execs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace kavo::util::detail {

inline constexpr int kInheritFd = -1;
inline constexpr int kNullFd = -2;

struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptor to place on 0, 1 and 2: kInheritFd, kNullFd or a
  // descriptor above 2.
  int stdio[3] = {kInheritFd, kInheritFd, kInheritFd};
  const char* working_dir = nullptr;
  bool new_session = false;
  // The child gets SIGKILL when this process ends. A child whose parent is
  // already gone by the time it asks for that ends at once instead.
  bool die_with_parent = true;
  // The child adopts what its descendants leave orphaned (a child subreaper;
  // the setting survives exec).
  bool adopts_orphans = false;
};

// The child's id once it has run the program; the error that kept it from
// doing so (it has then been reaped).
[[nodiscard]] std::expected<pid_t, std::error_code> clone_exec(const ExecPlan& plan);

}  // namespace kavo::util::detail
