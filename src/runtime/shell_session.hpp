// The shell session pool: one long-lived shell per stream id, so that what a
// command leaves behind (directory, variables, functions) is there for the
// next command of the same stream.
//
// Each command is written to the shell wrapped in a frame that prints a
// sentinel line with the exit status on standard output and a sentinel line
// on standard error; both streams are read at once, each to its sentinel.
// Idle shells are bounded (least recently used evicted), reaped after their
// idle timeout, and every start and pool-made end is recorded on the
// session's stream. A shell is killed whenever its session is dropped, and
// with it every command still running in it (they share a process group).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "events/bus.hpp"
#include "runtime/shell_frame.hpp"
#include "runtime/shell_output.hpp"
#include "runtime/stream_writes.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::runtime {

struct ShellSession;
struct CommandEnd;
struct ReadTask;

// The pool's fixed waits; tests shorten them.
struct ShellPoolTiming {
  // Between two sweeps of the idle reaper (the first one comes this long after creation).
  std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(60);
  // How long a timed-out command may still finish after its children were signalled.
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(5);
};

class ShellSessionPool : public std::enable_shared_from_this<ShellSessionPool> {
 public:
  // Copies the settings and starts the idle reaper on `executor`; the reaper
  // holds only a weak reference and ends with the pool. Without a bus no
  // events are published.
  [[nodiscard]] static std::shared_ptr<ShellSessionPool> create(
      const config::ShellConfig& config, events::EventBusPtr bus,
      boost::asio::any_io_executor executor, ShellPoolTiming timing = {});
  ~ShellSessionPool();
  ShellSessionPool(const ShellSessionPool&) = delete;
  ShellSessionPool& operator=(const ShellSessionPool&) = delete;

  // Runs one command in the stream's shell; `working_dir` only matters when a
  // new shell is spawned. Abandoning the call mid-command (a cancelled step)
  // kills that shell and the command's processes.
  //
  // With `stop` (the run's), the call gives up (operation_aborted) when the
  // stop is set before its command was written: waiting for the pool or about
  // to start a shell, no command runs. Once written, setting the stop kills
  // the shell and its command on the setter's thread, before set() returns,
  // and the call gives up; the shell's end is recorded "workflow_stopped".
  // A run that acts no more (its writes attached through record_through,
  // RunWrites::halted) writes no command: ShellError::unrecorded.
  [[nodiscard]] boost::asio::awaitable<std::expected<ShellOutput, ShellError>> execute(
      std::string stream_id, std::string command, std::string working_dir,
      std::chrono::nanoseconds timeout, std::shared_ptr<const util::OneShot> stop = nullptr);

  // Ends the stream's shells, the idle one (waited for) and those running a
  // command (their calls then fail as with a dead shell), recording the reason
  // for each; does nothing when the stream has none. A command abandoned
  // mid-way records "cancelled", one killed after its final timeout "timeout".
  boost::asio::awaitable<void> close_session(std::string stream_id, std::string reason);

  // While the attachment is kept, the stream's session events are written
  // through `writes`, its run's.
  [[nodiscard]] StreamWrites::Attachment record_through(std::string stream_id,
                                                        events::RunWritesPtr writes);

  // The streams that have an idle shell, in key order.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::string>> idle_streams();

  const std::string& shell_path() const { return shell_path_; }

 private:
  ShellSessionPool(const config::ShellConfig& config, events::EventBusPtr bus,
                   boost::asio::any_io_executor executor, ShellPoolTiming timing);

  // The sessions lock, or operation_aborted once `stop` is set.
  boost::asio::awaitable<util::AsyncMutex::Guard> lock_sessions(
      const std::shared_ptr<const util::OneShot>& stop);
  boost::asio::awaitable<std::unique_ptr<ShellSession>> take_session(
      const std::string& stream_id, const std::shared_ptr<const util::OneShot>& stop);
  boost::asio::awaitable<void> put_back(std::unique_ptr<ShellSession> session);
  class RunningGuard;
  // Writes one frame and reads its output to the sentinels of `stem`.
  // `started` is the line the shell prints when it starts the frame's
  // group (empty: the frame has none).
  boost::asio::awaitable<CommandEnd> run_frame(ShellSession& session, RunningGuard& running,
                                               const std::string& frame, const std::string& stem,
                                               const std::string& started,
                                               std::chrono::nanoseconds timeout,
                                               const std::string& stream_id);
  // The call's result from how its frame ended; the session goes back to the
  // pool, or ends, accordingly. The caller keeps owning `session` until then:
  // a call cancelled before this starts drops it only after `running`, which
  // still reads it.
  boost::asio::awaitable<std::expected<ShellOutput, ShellError>> settle(
      std::unique_ptr<ShellSession>& session, RunningGuard& running, CommandEnd end,
      const std::string& stream_id);
  // Stops listing the session as running. True when close_session ended it
  // meanwhile (and recorded its end); one the run's stop ended is dropped,
  // recorded "workflow_stopped", and the call gives up (operation_aborted).
  boost::asio::awaitable<bool> ended_from_outside(RunningGuard& running,
                                                  std::unique_ptr<ShellSession>& session,
                                                  const std::string& stream_id);
  // A command past its timeout: its children are signalled, then the shell killed.
  boost::asio::awaitable<CommandEnd> escalate_timeout(ShellSession& session, ReadTask& task,
                                                      std::chrono::nanoseconds timeout);
  boost::asio::awaitable<void> publish(events::Event event);
  boost::asio::awaitable<void> publish_session_closed(const std::string& stream_id,
                                                      const std::string& reason);
  boost::asio::awaitable<void> sweep_idle();
  static boost::asio::awaitable<void> record_closed(std::shared_ptr<ShellSessionPool> pool,
                                                    std::string stream_id, std::string reason);
  static boost::asio::awaitable<void> reap_idle_sessions(std::weak_ptr<ShellSessionPool> pool,
                                                         std::shared_ptr<util::OneShot> stop,
                                                         std::chrono::steady_clock::duration every);

  const std::string shell_path_;
  const std::chrono::seconds idle_timeout_;
  const std::size_t max_sessions_;
  const bool interactive_;
  const ShellKind kind_;
  const events::EventBusPtr bus_;
  const ShellPoolTiming timing_;
  util::AsyncMutex sessions_mutex_;
  std::map<std::string, std::unique_ptr<ShellSession>> sessions_;
  // The sessions running a command, by stream; a plain mutex, as its holders
  // never suspend.
  std::mutex running_mutex_;
  std::multimap<std::string, ShellSession*> running_;
  std::shared_ptr<util::OneShot> reaper_stop_;
  const std::shared_ptr<StreamWrites> run_writes_ = std::make_shared<StreamWrites>();
};

using ShellSessionPoolPtr = std::shared_ptr<ShellSessionPool>;

// The arguments a shell is started with: "-i" when interactive (a bash also
// "+o history", a zsh "-o hist_ignore_space -o hist_no_functions"), else "--norc" and
// "--noprofile" for a bash, "-f" for a zsh (by the last path component), else none.
[[nodiscard]] std::vector<std::string> shell_arguments(const std::string& shell_path,
                                                       bool interactive);

}  // namespace kavo::runtime
