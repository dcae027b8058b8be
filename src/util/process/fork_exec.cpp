#include "util/process/fork_exec.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/process/unique_fd.hpp"

namespace kavo::util::detail {
namespace {

[[noreturn]] void fail_in_child(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

bool place(int fd, int target) {
  if (fd == kInheritFd) return true;
  if (fd == kNullFd) {
    fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0) return false;
    bool placed = ::dup2(fd, target) >= 0;
    if (fd != target) ::close(fd);
    return placed;
  }
  // dup2 clears close-on-exec on the copy, which is the one the program keeps.
  return ::dup2(fd, target) >= 0;
}

[[noreturn]] void run_child(const ForkExecPlan& plan, pid_t parent, int report_fd) {
  if (plan.new_session && ::setsid() < 0) fail_in_child(report_fd, errno);
  if (plan.adopts_orphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fail_in_child(report_fd, errno);
  }
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd, errno);
    // The parent may have died between the fork and the request: nothing
    // would then send the signal.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    if (!place(plan.stdio[target], target)) fail_in_child(report_fd, errno);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    fail_in_child(report_fd, errno);
  }
  // As posix_spawn is asked to: SIGPIPE and SIGXFSZ at their defaults (a host
  // interpreter ignores SIGPIPE), nothing blocked.
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGPIPE, &defaults, nullptr);
  ::sigaction(SIGXFSZ, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every other descriptor closes at exec; the report pipe is close-on-exec
  // already. Kernels before 5.11 lack the flag: close them now instead.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const auto report = static_cast<unsigned>(report_fd);
    if (report > 3) ::syscall(SYS_close_range, 3U, report - 1, 0U);
    ::syscall(SYS_close_range, report + 1, ~0U, 0U);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(report_fd, errno);
}

}  // namespace

std::expected<pid_t, std::error_code> fork_exec(const ForkExecPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);
  const pid_t parent = ::getpid();
  // _Fork runs no fork handlers: the child only makes system calls.
  const pid_t pid = ::_Fork();
  if (pid < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (pid == 0) run_child(plan, parent, write_end.get());
  write_end.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return pid;
}

}  // namespace kavo::util::detail
