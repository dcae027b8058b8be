#include "util/process/clone_exec.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kavo::util::detail {
namespace {

// Room for the child's few frames; it calls nothing that needs more.
constexpr std::size_t kChildStackBytes = 64 * 1024;

// The signal mask and actions as the kernel takes them (rt_sigprocmask,
// rt_sigaction), not the C library's larger sigset_t and struct sigaction:
// the child must not go through the library's wrappers, and the parent must
// block the library's own internal signals too, which its wrappers refuse to.
using KernelSigset = unsigned long;
constexpr int kSignalCount = 8 * sizeof(KernelSigset);

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  KernelSigset mask;
};

struct ChildArgs {
  const ExecPlan* plan;
  pid_t parent;
  // Written by the child when it cannot run the program; read by the parent
  // once the clone returned, when the child has ended or exec'd.
  volatile int error;
};

// Everything below runs in the child while it shares this process's memory,
// on a stack the sanitizers know nothing of: left uninstrumented, and making
// system calls only (syscall() touches nothing but errno, which is the
// suspended parent thread's and is not read there). No allocation, no lock,
// no handler of this process may run here.
#define KAVO_CHILD_CODE [[clang::no_sanitize("address", "undefined")]]

KAVO_CHILD_CODE [[noreturn]] void fail_in_child(ChildArgs* args, int error) {
  args->error = error;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

KAVO_CHILD_CODE bool place(int fd, int target) {
  if (fd == kInheritFd) return true;
  if (fd == kNullFd) {
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    const long opened = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0);
    if (opened < 0) return false;
    if (opened == target) return true;
    const bool placed = ::syscall(SYS_dup3, opened, target, 0) >= 0;
    ::syscall(SYS_close, opened);
    return placed;
  }
  // The copy has close-on-exec cleared: it is the one the program keeps.
  return ::syscall(SYS_dup3, fd, target, 0) >= 0;
}

// Every signal this process handles goes back to its default before anything
// is unblocked, as the handlers live in memory the child shares. Ignored ones
// stay ignored, as across exec, but SIGPIPE and SIGXFSZ go back to their
// defaults in any case: a host interpreter ignores SIGPIPE, and `yes | head`
// must still end by its signal.
KAVO_CHILD_CODE void reset_signal_actions() {
  for (int sig = 1; sig <= kSignalCount; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(KernelSigset)) != 0) continue;
    const bool forced = sig == SIGPIPE || sig == SIGXFSZ;
    if (current.handler == SIG_DFL) continue;
    if (current.handler == SIG_IGN && !forced) continue;
    KernelSigaction defaults{};
    defaults.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof(KernelSigset));
  }
}

KAVO_CHILD_CODE int run_child(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  const ExecPlan& plan = *args->plan;
  reset_signal_actions();
  if (plan.new_session && ::syscall(SYS_setsid) < 0) fail_in_child(args, errno);
  if (plan.adopts_orphans && ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    fail_in_child(args, errno);
  }
  if (plan.die_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_in_child(args, errno);
    // The parent may have died between the clone and the request: nothing
    // would then send the signal.
    if (::syscall(SYS_getppid) != args->parent) ::syscall(SYS_exit_group, 127);
  }
  for (int target = 0; target < 3; ++target) {
    if (!place(plan.stdio[target], target)) fail_in_child(args, errno);
  }
  if (plan.working_dir != nullptr && ::syscall(SYS_chdir, plan.working_dir) != 0) {
    fail_in_child(args, errno);
  }
  // Every other descriptor closes at exec. Kernels before 5.11 lack the flag:
  // close them now instead (the table is the child's own copy).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
  }
  // Nothing blocked in the program, as posix_spawn is asked for elsewhere.
  const KernelSigset none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(KernelSigset));
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  fail_in_child(args, errno);
}

#undef KAVO_CHILD_CODE

// A stack for the child, unmapped when the clone has returned (the child has
// then exec'd or ended).
class ChildStack {
 public:
  ChildStack()
      : base_(::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ChildStack() {
    if (valid()) ::munmap(base_, kChildStackBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != MAP_FAILED; }
  // Stacks grow down on the platforms this runs on.
  void* top() const { return static_cast<char*>(base_) + kChildStackBytes; }

 private:
  void* base_;
};

// Every signal blocked for the calling thread while it lives, the library's
// internal ones included: a handler of this process must not run in the child
// before the child has put the signal back to its default.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const KernelSigset all = ~KernelSigset{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, sizeof(KernelSigset));
  }
  ~AllSignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof(KernelSigset));
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  KernelSigset previous_ = 0;
};

std::error_code errno_code(int error) {
  return {error, std::system_category()};
}

}  // namespace

std::expected<pid_t, std::error_code> clone_exec(const ExecPlan& plan) {
  ChildStack stack;
  if (!stack.valid()) return std::unexpected(errno_code(errno));
  ChildArgs args{&plan, ::getpid(), 0};
  pid_t pid = -1;
  int clone_error = 0;
  {
    AllSignalsBlocked blocked;
    // The calling thread waits here until the child has exec'd or ended.
    pid = ::clone(run_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) clone_error = errno;
  }
  if (pid < 0) return std::unexpected(errno_code(clone_error));
  if (args.error != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(args.error));
  }
  return pid;
}

}  // namespace kavo::util::detail
