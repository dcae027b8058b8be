// Starting a child that must not outlive this process, or that adopts what
// its descendants leave behind. posix_spawn can ask the kernel for neither, so
// this path forks and does, in the child, only what is safe after a fork in a
// threaded process: system calls on prepared data, then exec.
#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace kavo::util::detail {

inline constexpr int kInheritFd = -1;
inline constexpr int kNullFd = -2;

struct ForkExecPlan {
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

[[nodiscard]] std::expected<pid_t, std::error_code> fork_exec(const ForkExecPlan& plan);

}  // namespace kavo::util::detail
