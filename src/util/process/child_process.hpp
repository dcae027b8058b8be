// Child processes, started with posix_spawn and watched through a pidfd.
//
// Every child is reaped by whoever owns it: the owner waits for it, or drops
// it, which sends SIGKILL and hands the pidfd to the process-wide ChildReaper.
// Nothing here calls waitpid(-1) or installs a SIGCHLD handler, so children
// that other parts of the process (or an embedding interpreter) started are
// never reaped behind their owners' backs.
//
// A spawned child gets exactly the descriptors 0, 1 and 2 (every other one is
// closed in the child), an empty signal mask, and SIGPIPE and SIGXFSZ back at
// their defaults: a host interpreter ignores SIGPIPE, and ignored signals
// survive exec, so `yes | head -c1` would otherwise never end by its signal.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/process/unique_fd.hpp"

namespace kavo {
namespace asio = boost::asio;
}

namespace kavo::util {

// Socket, for standard input only: the child reads from one end of a
// connected pair of Unix stream sockets, in place of a pipe. Any process of
// the same user can open a pipe again through /proc/<pid>/fd/N, a socket not
// at all: only a process that inherits or is handed the descriptor reaches it.
enum class StdioMode { Pipe, Inherit, Null, Socket };

struct SpawnOptions {
  // A name without a slash is looked up on the PATH of the child's
  // environment, skipping entries that are not executable files; a name with
  // a slash is taken as it stands (relative to `working_dir` when set).
  std::string program;
  // The arguments after argv[0], which is `program` as given.
  std::vector<std::string> args;
  // Where the child starts; absent means this process's directory.
  std::optional<std::string> working_dir;
  // Absent: the child inherits this process's environment. Present: the
  // child's whole environment, nothing inherited.
  std::optional<std::map<std::string, std::string>> environment;
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // Starts the child in a session (and process group) of its own, without a
  // controlling terminal, so that everything it starts can be ended with it:
  // kill_group and the drop reach the whole group.
  bool own_session = false;
  // The child dies with this process, also when this process is killed: the
  // kernel sends it SIGKILL when its parent thread ends. With `own_session`,
  // a small guard process (a `sh` waiting on a pipe only this process holds)
  // kills the whole group when the pipe closes, so the commands the child
  // started go too. Spawn such children from threads that live as long as
  // the child is wanted.
  bool die_with_parent = false;
  // The child adopts whatever its descendants leave orphaned, so that, while
  // it lives, everything it started is still below it. With `own_session`,
  // kill_group's SIGKILL then finds the processes that left the group, also
  // those that started a session of their own, by looking below the child,
  // not through every process of the machine.
  bool adopts_orphans = false;
};

struct ExitStatus {
  // The exit code when the child exited on its own; absent when a signal ended it.
  std::optional<int> code;
  // The signal that ended the child; 0 when it exited on its own.
  int signal = 0;

  // The status as a shell reports it: the code, or 128 plus the signal.
  int shell_status() const { return code ? *code : 128 + signal; }
  bool operator==(const ExitStatus&) const = default;
};

// The absolute (or slash-holding) path `program` would run as, looked up on
// `path_value` (a PATH text) with relative entries taken against
// `working_dir`. ENOENT when no entry holds it, EACCES when entries hold it
// but none is an executable file.
[[nodiscard]] std::expected<std::string, std::error_code> find_program(
    const std::string& program, const std::optional<std::string>& path_value,
    const std::optional<std::string>& working_dir);

// Whether a spawn may go ahead (null: every one may); yields the check before.
// Tests count spawns with it and refuse them as a limit on processes would:
// a refused spawn fails with the check's error and starts nothing.
using SpawnCheck = std::expected<void, std::error_code> (*)(const SpawnOptions& options);
SpawnCheck check_spawns_with(SpawnCheck check) noexcept;

// One owner waits for the child and drops it; kill, kill_group, try_wait,
// wait and reaped may meanwhile be called from other threads too (a stop
// ending a shell while its command's call reads): they take turns on the
// child's state. Moves and the drop are the owner's alone.
class ChildProcess {
 public:
  [[nodiscard]] static std::expected<ChildProcess, std::error_code> spawn(
      const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that has not been reaped is sent SIGKILL (its whole group, when it
  // leads one) and handed to the reaper.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes asked for (empty for the other modes, and
  // after the first take).
  [[nodiscard]] UniqueFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

  // Never blocks: the exit status once the child has ended (it is then
  // reaped; later calls repeat the status), nothing while it runs. A child
  // that leads its group takes the group with it: what it left running there
  // is killed before it is reaped.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Waits for the child's end without blocking the thread and reaps it. The
  // child must outlive the wait. A cancelled wait throws operation_aborted
  // and leaves the child as it was.
  [[nodiscard]] asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // Sends `signal` through the pidfd; ESRCH once the child has been reaped.
  [[nodiscard]] std::expected<void, std::error_code> kill(int signal = SIGKILL);

  // Sends `signal` to the child's whole process group and session: the child
  // and every process it started that is still in its session, also in a
  // group of its own; SIGKILL to a live child that adopts orphans also ends
  // what left for a session of its own below it. Only for a child spawned
  // with `own_session`, and only until it is reaped (while it is not, its id
  // cannot name another group or session); ESRCH otherwise.
  [[nodiscard]] std::expected<void, std::error_code> kill_group(int signal = SIGKILL);

  bool reaped() const;

  // Sends `signal` once to the child's own children (not theirs), while the
  // child is not reaped; starts no process. Yields how many were signalled.
  std::size_t signal_children(int signal);

 private:
  ChildProcess() = default;
  // How far the child's session was ended before the child was reaped.
  enum class SessionEnd {
    None,
    // Every member below the live child was killed, then the child and its
    // group: complete when the child died of that kill (one that was already
    // ending may have let members go elsewhere).
    SweptBelow,
    // Every process of the machine was looked at after the child and its
    // group were sent SIGKILL.
    Scanned,
  };

  void abandon();
  void release_guard();
  bool has_ended() const;
  // try_wait and kill_group with `mutex_` held.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait_locked();
  [[nodiscard]] std::expected<void, std::error_code> kill_group_locked(int signal);
  [[nodiscard]] std::expected<void, std::error_code> start_guard();

  // Guards the pidfd, the status, the session's end and the guard once the
  // child is shared; never held across a suspension.
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool leads_group_ = false;
  bool adopts_orphans_ = false;
  SessionEnd session_end_ = SessionEnd::None;
  // The process that ends the group should this process die; see SpawnOptions.
  std::unique_ptr<ChildProcess> guard_;
};

}  // namespace kavo::util
