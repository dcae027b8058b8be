#include "runtime/shell_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/sentinel_watch.hpp"
#include "runtime/shell_frame.hpp"
#include "runtime/shell_reader.hpp"
#include "util/id/uuid.hpp"
#include "util/process/async_pipe.hpp"
#include "util/process/child_process.hpp"
#include "util/text/shell_quote.hpp"

namespace kavo::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One read of a command's output, run as a task of its own: when the first
// time limit passes, the same read goes on (nothing it took is lost) while the
// command's children are signalled. What was captured stays readable after the
// read ends or is cancelled.
struct ReadTask {
  asio::cancellation_signal cancel;
  std::shared_ptr<SentinelWatch> watch;
  CapturedOutput captured;
  std::optional<std::expected<std::int32_t, ShellError>> status;
  util::OneShot done;
};

// A command's result, and whether its shell ended on its own while it ran.
struct CommandEnd {
  std::expected<ShellOutput, ShellError> result = std::unexpected(ShellError::died());
  bool shell_ended = false;
  // The frame could not be written: the shell read none of it.
  bool not_written = false;
};

namespace {

constexpr const char* kSource = "shell_pool";
// The recorded end of a shell that its run's stop ended.
constexpr const char* kStoppedReason = "workflow_stopped";
// How long a command may take before its call also watches the shell itself:
// most commands answer sooner and cost no more than their read.
constexpr Clock::duration kQuickAnswer = std::chrono::milliseconds(50);
// The closing lines of standard error kept when a shell ends mid-command: as
// much as a failure text shows of a stream.
constexpr std::size_t kEndedShellStderrBytes = 2000;
// How long a cancelled read may take to hand over what it captured: it only
// has to see its cancellation on the runtime.
constexpr Clock::duration kReadAfterCancel = std::chrono::milliseconds(100);

// The shell's input and its two output readers; shared with a read in
// progress, which may outlive the command that started it for a moment and
// writes the follow-up of a command's group once the shell starts it.
struct ShellStreams {
  util::AsyncPipe in;
  ShellLineReader out;
  ShellLineReader err;
};

asio::awaitable<void> run_read(std::shared_ptr<ReadTask> task,
                               std::shared_ptr<ShellStreams> streams, ShellKind kind) {
  // The follow-up, with the read's next stem; a write that fails leaves the
  // read to end as its shell does.
  auto follow_up = [streams, kind](std::string stem) -> asio::awaitable<void> {
    auto written = co_await streams->in.write_all(group_follow_up(stem, kind));
    (void)written;
  };
  try {
    task->status = co_await read_until_sentinel(streams->out, streams->err, *task->watch,
                                                task->captured, follow_up);
  } catch (...) {
    task->status = std::unexpected(ShellError::died());
  }
  task->done.set();
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct ShellSession {
  std::shared_ptr<ShellStreams> streams;
  // Stems of earlier commands whose sentinel lines may still come.
  std::vector<std::string> stale_stems;
  std::string stream_id;
  std::string working_dir;
  Clock::time_point last_used;
  // Set (under the pool's running mutex) when close_session ended the session
  // while its command ran: its end is recorded already, and it is not reused.
  bool closed = false;
  // Set with `closed` when the run's stop ended it instead: the call running
  // it records the end and gives up.
  bool stopped = false;
  // Dropping the session drops `child`, which kills the shell's process
  // group: the shell and whatever command is still running in it, and what
  // its commands started in sessions of their own below it. Declared last, so
  // dropped first: a shell whose input closed first would exit on its own,
  // and what it started in sessions of its own would then be out of reach.
  util::ChildProcess child;
};

std::vector<std::string> shell_arguments(const std::string& shell_path, bool interactive) {
  const std::string name = last_component(shell_path);
  // A shell records a line, and a hook may write it to the user's history
  // file (bash's DEBUG trap runs before the line's first command), before
  // anything on that line runs: only an option given before it reads a line
  // keeps the session's first one out. bash starts with no history at all;
  // zsh ignores lines that begin with a space and function definitions, and
  // the frames' first line is both: a start-up file would have to turn off
  // both options for zsh to record it.
  if (interactive) {
    if (name == "bash") return {"-i", "+o", "history"};
    if (name == "zsh") return {"-i", "-o", "hist_ignore_space", "-o", "hist_no_functions"};
    return {"-i"};
  }
  if (name == "bash") return {"--norc", "--noprofile"};
  // zsh refuses bash's spellings and would end at once; -f is its own for
  // reading no start-up file.
  if (name == "zsh") return {"-f"};
  return {};
}

namespace {

std::expected<std::unique_ptr<ShellSession>, ShellError> spawn_shell_session(
    asio::any_io_executor executor, const std::string& shell_path, bool interactive,
    const std::string& stream_id, const std::string& working_dir) {
  util::SpawnOptions options;
  options.program = shell_path;
  options.args = shell_arguments(shell_path, interactive);
  options.working_dir = working_dir;
  // Commands reach the shell on its standard input, and so would anything that
  // opened that pipe again by its path (/proc/<shell>/fd/0), a job a command
  // left behind included: it would take the session's later commands and run
  // them itself, judged or not. A socket cannot be opened by path.
  options.stdin_mode = util::StdioMode::Socket;
  // The shell and every command it runs share one process group, so ending
  // the session ends the command too (a killed shell alone would leave its
  // command running, reparented).
  options.own_session = true;
  // Nor may they outlive this process, however it ends.
  options.die_with_parent = true;
  // What its commands leave orphaned stays below the shell, so ending the
  // session looks only there, whatever else runs on the machine.
  options.adopts_orphans = true;
  auto child = util::ChildProcess::spawn(options);
  if (!child) return std::unexpected(ShellError::spawn(child.error()));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto streams = std::make_shared<ShellStreams>(ShellStreams{
      util::AsyncPipe(executor, std::move(in)), ShellLineReader(executor, std::move(out)),
      ShellLineReader(executor, std::move(err))});
  return std::make_unique<ShellSession>(ShellSession{.streams = std::move(streams),
                                                     .stale_stems = {},
                                                     .stream_id = stream_id,
                                                     .working_dir = working_dir,
                                                     .last_used = Clock::now(),
                                                     .child = std::move(*child)});
}

bool still_running(ShellSession& session) {
  auto ended = session.child.try_wait();
  return ended && !*ended;
}

bool is_stopped(const std::shared_ptr<const util::OneShot>& stop) {
  return stop && stop->token().stop_requested();
}

[[noreturn]] void give_up() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// What is left of `deadline`; nothing once it has passed.
Clock::duration left_until(Clock::time_point deadline) {
  return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// The result of a command whose shell ended with `status`: the command failed
// with that status, and the closing lines of standard error say why (bash's
// message for a fatal error is the last thing it writes). A shell killed
// outright leaves nothing to report but its death.
CommandEnd ended_shell(const CapturedOutput& captured, const util::ExitStatus& status) {
  if (!status.code && status.signal == SIGKILL) {
    return {std::unexpected(ShellError::died()), true};
  }
  ShellOutput output = captured_output(captured, status.shell_status());
  output.stderr_text = captured.err.last_lines(kEndedShellStderrBytes);
  return {std::move(output), true};
}

// The shell's exit status once it has ended, waiting at most `limit`.
asio::awaitable<std::optional<util::ExitStatus>> exit_status_within(util::ChildProcess& child,
                                                                    Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  const auto& waited = std::get<0>(first);
  if (!waited) co_return std::nullopt;
  co_return *waited;
}

// Waits until the read ends or `timeout` passes; false on the timeout. A shell
// that ends meanwhile ends the wait too, though a job it left may hold its
// pipes: reaping it ends every process left in its session, so the pipes
// reach their end once drained. Only a process that made a session of its
// own can hold them longer; what was read by `drain` is then all there is.
asio::awaitable<bool> read_ends_within(util::ChildProcess& child, ReadTask& task,
                                       std::chrono::nanoseconds timeout, Clock::duration drain) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = Clock::now() + timeout;
  if (co_await task.done.wait_for(std::min<Clock::duration>(timeout, kQuickAnswer))) co_return true;
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto first = co_await (task.done.wait_for(left) || child.wait());
  if (first.index() == 0) co_return std::get<0>(first);
  if (!std::get<1>(first))
    co_return co_await task.done.wait_for(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
  if (co_await task.done.wait_for(drain)) co_return true;
  task.cancel.emit(asio::cancellation_type::terminal);
  co_await task.done.wait();
  co_return true;
}

// A command caught between two programs (its shell still on a builtin, or
// about to fork the next one) has no child for the TERM to reach: the program
// it starts next belongs to the timed-out command too, so the shell's children
// are looked for again until one is signalled or the command ends. One pass
// is enough for a command that had started its program.
asio::awaitable<bool> term_children_within(util::ChildProcess& shell, ReadTask& task,
                                           Clock::time_point deadline) {
  constexpr auto kLookAgain = std::chrono::milliseconds(100);
  while (shell.signal_children(SIGTERM) == 0) {
    const auto left = left_until(deadline);
    if (left <= Clock::duration::zero()) co_return task.done.is_set();
    if (co_await task.done.wait_for(std::min<Clock::duration>(left, kLookAgain))) co_return true;
  }
  co_return co_await task.done.wait_for(left_until(deadline));
}

// The result of a read that finished: the command's output, or, when a stream
// ended, how the shell ended.
asio::awaitable<CommandEnd> finished_read(util::ChildProcess& child, const ReadTask& task,
                                          Clock::duration grace) {
  const auto& status = *task.status;
  if (status) co_return CommandEnd{captured_output(task.captured, *status)};
  if (status.error().kind() != ShellError::Kind::Died)
    co_return CommandEnd{std::unexpected(status.error())};
  // A stream ended: the shell has ended or is about to, and its session is
  // over. What its commands left running in its group ends with it (the group
  // can be reached only until the shell is reaped); a status already set stays.
  (void)child.kill_group();
  auto ended = co_await exit_status_within(child, grace);
  if (!ended) co_return CommandEnd{std::unexpected(status.error())};
  co_return ended_shell(task.captured, *ended);
}

// The parse check ran and its shell read the command whole.
bool parses_whole(const CommandEnd& checked) {
  return checked.result && !checked.shell_ended && !checked.result->timed_out &&
         checked.result->exit_code == 0;
}

// A command the session's shell could not parse, or whose check did not
// finish: it is not run. A check that ran gives the shell's message, which
// it printed on its standard output after `begin`, and status; what came
// before (a start-up file's output, when the check is the session's first)
// is no message of the command's.
CommandEnd refused_unparsed(CommandEnd checked, const std::string& begin) {
  if (!checked.result || checked.shell_ended) return checked;
  ShellOutput& output = *checked.result;
  output.stderr_text = std::move(output.stdout_text);
  output.stdout_text.clear();
  if (auto at = output.stderr_text.rfind(begin); at != std::string::npos) {
    const auto message = output.stderr_text.find_first_not_of('\n', at + begin.size());
    output.stderr_text.erase(0, std::min(message, output.stderr_text.size()));
  }
  if (output.timed_out) {
    // The check itself ran past the time limit: the command did not run.
    output.timed_out = false;
    output.exit_code = 124;
  }
  return checked;
}

}  // namespace

// Lists a session as running a command for as long as it lives, so that
// close_session can end it; the child is not touched by close_session once the
// guard is gone. With a stop, the run's stop kills the session's shell while
// it is listed, on the thread that sets the stop (at once when it is set
// already).
class ShellSessionPool::RunningGuard {
 public:
  // Who ended the session while it was listed, if anyone did.
  enum class EndedBy { Nobody, Close, Stop };

  RunningGuard(ShellSessionPool& pool, ShellSession& session,
               const std::shared_ptr<const util::OneShot>& stop)
      : pool_(pool), session_(session) {
    {
      std::lock_guard lock(pool_.running_mutex_);
      entry_ = pool_.running_.emplace(session_.stream_id, &session_);
    }
    if (stop) on_stop_.emplace(stop->token(), KillOnStop{this});
  }
  ~RunningGuard() { release(); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

  // Stops listing the session and tells who ended it meanwhile. The answer is
  // taken while listed, so the session may be gone by a later call.
  EndedBy release() {
    // First, and outside the running mutex: this waits for a kill that the
    // stop is making on another thread, which takes that mutex.
    on_stop_.reset();
    std::lock_guard lock(pool_.running_mutex_);
    if (listed_) {
      pool_.running_.erase(entry_);
      listed_ = false;
      ended_by_ = session_.stopped  ? EndedBy::Stop
                  : session_.closed ? EndedBy::Close
                                    : EndedBy::Nobody;
    }
    return ended_by_;
  }

 private:
  void kill_for_stop() {
    std::lock_guard lock(pool_.running_mutex_);
    if (!listed_ || session_.closed) return;
    session_.closed = true;
    session_.stopped = true;
    (void)session_.child.kill_group();
  }

  struct KillOnStop {
    RunningGuard* guard;
    void operator()() const { guard->kill_for_stop(); }
  };

  ShellSessionPool& pool_;
  ShellSession& session_;
  std::multimap<std::string, ShellSession*>::iterator entry_;
  bool listed_ = true;
  EndedBy ended_by_ = EndedBy::Nobody;
  std::optional<std::stop_callback<KillOnStop>> on_stop_;
};

ShellSessionPool::ShellSessionPool(const config::ShellConfig& config, events::EventBusPtr bus,
                                   asio::any_io_executor executor, ShellPoolTiming timing)
    : shell_path_(config.shell_path),
      idle_timeout_(std::chrono::seconds(config.idle_timeout_seconds)),
      max_sessions_(config.max_sessions),
      interactive_(config.interactive),
      kind_(shell_kind(config.shell_path)),
      bus_(std::move(bus)),
      timing_(timing),
      reaper_stop_(std::make_shared<util::OneShot>()) {}

std::shared_ptr<ShellSessionPool> ShellSessionPool::create(const config::ShellConfig& config,
                                                           events::EventBusPtr bus,
                                                           asio::any_io_executor executor,
                                                           ShellPoolTiming timing) {
  std::shared_ptr<ShellSessionPool> pool(
      new ShellSessionPool(config, std::move(bus), executor, timing));
  asio::co_spawn(executor, reap_idle_sessions(pool, pool->reaper_stop_, timing.sweep_interval),
                 asio::detached);
  return pool;
}

ShellSessionPool::~ShellSessionPool() {
  reaper_stop_->set();
}

asio::awaitable<void> ShellSessionPool::publish(events::Event event) {
  if (!bus_) co_return;
  // A run's session events are among its writes: tried again while the log
  // is locked, and said when lost, which fails the run.
  if (auto writes = run_writes_->find(event.stream_id); writes && !writes->stopped()) {
    (void)co_await writes->publish(bus_, std::move(event));
    co_return;
  }
  // Outside any run (a reaped shell), or once the run is stopped, whose stop
  // records how it ended, they are a record, not a condition of anything: a
  // failed append changes nothing.
  auto ignored = co_await bus_->publish(std::move(event));
  (void)ignored;
}

StreamWrites::Attachment ShellSessionPool::record_through(std::string stream_id,
                                                          events::RunWritesPtr writes) {
  return StreamWrites::attach(run_writes_, std::move(stream_id), std::move(writes));
}

asio::awaitable<void> ShellSessionPool::publish_session_closed(const std::string& stream_id,
                                                               const std::string& reason) {
  co_await publish(
      events::Event::create(stream_id, events::ShellSessionClosed{stream_id, reason}, kSource));
}

asio::awaitable<util::AsyncMutex::Guard> ShellSessionPool::lock_sessions(
    const std::shared_ptr<const util::OneShot>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop) co_return co_await sessions_mutex_.lock();
  if (auto free = sessions_mutex_.try_lock(); free.owns_lock()) co_return free;
  auto first = co_await (sessions_mutex_.lock() || stop->wait());
  if (first.index() != 0) give_up();
  co_return std::move(std::get<0>(first));
}

asio::awaitable<std::unique_ptr<ShellSession>> ShellSessionPool::take_session(
    const std::string& stream_id, const std::shared_ptr<const util::OneShot>& stop) {
  auto guard = co_await lock_sessions(stop);
  auto node = sessions_.extract(stream_id);
  if (node.empty()) co_return nullptr;
  co_return std::move(node.mapped());
}

asio::awaitable<void> ShellSessionPool::put_back(std::unique_ptr<ShellSession> session) {
  if (!still_running(*session)) co_return;
  session->last_used = Clock::now();
  const std::string stream_id = session->stream_id;
  std::unique_ptr<ShellSession> replaced;
  {
    auto guard = co_await sessions_mutex_.lock();
    // A concurrent command of the same stream may have put its own shell
    // back; it is replaced, which kills it.
    auto& slot = sessions_[stream_id];
    replaced = std::exchange(slot, std::move(session));
  }
  if (!replaced) co_return;
  replaced.reset();
  co_await publish_session_closed(stream_id, "replaced");
}

asio::awaitable<std::expected<ShellOutput, ShellError>> ShellSessionPool::execute(
    std::string stream_id, std::string command, std::string working_dir,
    std::chrono::nanoseconds timeout, std::shared_ptr<const util::OneShot> stop) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;

  if (is_stopped(stop)) give_up();
  std::unique_ptr<ShellSession> session = co_await take_session(stream_id, stop);
  if (session && !still_running(*session)) session.reset();
  if (!session) {
    // A stopped run starts no shell. One stopped from here on is dropped
    // (killed) before its start is recorded, or ended below.
    if (is_stopped(stop)) give_up();
    auto spawned = spawn_shell_session(executor, shell_path_, interactive_, stream_id, working_dir);
    if (!spawned) co_return std::unexpected(spawned.error());
    session = std::move(*spawned);
    std::optional<std::string> evicted;
    {
      auto guard = co_await lock_sessions(stop);
      if (!sessions_.empty() && sessions_.size() >= max_sessions_) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second->last_used < oldest->second->last_used) oldest = it;
        }
        evicted = oldest->first;
        sessions_.erase(oldest);
      }
    }
    if (evicted) co_await publish_session_closed(*evicted, "lru_evict");
    const pid_t pid = session->child.pid();
    co_await publish(events::Event::create(
        stream_id,
        events::ShellSessionStarted{stream_id, static_cast<std::uint32_t>(pid > 0 ? pid : 0),
                                    shell_path_},
        kSource));
  }
  // A run that lost a write for good (this shell's start, say) acts no more:
  // the command is not written, and the shell waits in the pool for the
  // run's end to close it.
  if (auto refused = events::refused_call(run_writes_->find(stream_id))) {
    co_await put_back(std::move(session));
    co_return std::unexpected(ShellError::unrecorded(std::move(*refused)));
  }
  RunningGuard running(*this, *session, stop);
  // Stopped before the command was written: it never runs. The stop killed
  // the shell (or close_session did, and recorded it).
  if (is_stopped(stop)) {
    (void)co_await ended_from_outside(running, session, stream_id);
    give_up();
  }

  const std::string stem = "__KAVO_END_" + util::Uuid::new_v4().to_string();
  if (!interactive_) {
    CommandEnd end = co_await run_frame(*session, running, shell_frame(command, stem), stem, {},
                                        timeout, stream_id);
    co_return co_await settle(session, running, std::move(end), stream_id);
  }
  const std::string check_stem = "__KAVO_END_" + util::Uuid::new_v4().to_string();
  CommandEnd checked = co_await run_frame(*session, running,
                                          parse_check_frame(command, check_stem, stem, shell_path_),
                                          check_stem, {}, timeout, stream_id);
  if (checked.result && !checked.shell_ended) {
    // A session whose frame cannot work runs nothing, and stays as it is.
    if (auto names = read_only_names(checked.result->stdout_text, check_stem); !names.empty())
      checked = CommandEnd{std::unexpected(ShellError::read_only_frame(shell_path_, names))};
  }
  if (!parses_whole(checked))
    co_return co_await settle(session, running,
                              refused_unparsed(std::move(checked), check_begin_line(check_stem)),
                              stream_id);
  // The shell prints this line when it starts the command's group; without a
  // process id there is none to look for.
  const pid_t pid = session->child.pid();
  CommandEnd end =
      co_await run_frame(*session, running, interactive_frame(command, stem, kind_), stem,
                         pid > 0 ? started_line(pid) : std::string(), timeout, stream_id);
  co_return co_await settle(session, running, std::move(end), stream_id);
}

asio::awaitable<CommandEnd> ShellSessionPool::run_frame(
    ShellSession& session, RunningGuard& running, const std::string& frame, const std::string& stem,
    const std::string& started, std::chrono::nanoseconds timeout, const std::string& stream_id) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  if (auto written = co_await session.streams->in.write_all(frame); !written) {
    CommandEnd end{std::unexpected(ShellError::write_stdin(written.error()))};
    end.not_written = true;
    co_return end;
  }

  auto task = std::make_shared<ReadTask>();
  task->watch = std::make_shared<SentinelWatch>(stem, session.stale_stems, started);
  asio::co_spawn(executor, run_read(task, session.streams, kind_),
                 asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));

  try {
    CommandEnd end = co_await read_ends_within(session.child, *task, timeout, timing_.kill_grace)
                         ? co_await finished_read(session.child, *task, timing_.kill_grace)
                         : co_await escalate_timeout(session, *task, timeout);
    // The next command's read drops what this one's stems may still print.
    if (task->done.is_set()) session.stale_stems = task->watch->stale_after();
    co_return end;
  } catch (...) {
    // The call was cancelled mid-command: the read stops and the shell, which
    // is dropped with the session, is killed. Its end is recorded by a task
    // of its own, since nothing can be awaited here.
    if (!task->done.is_set()) task->cancel.emit(asio::cancellation_type::terminal);
    switch (running.release()) {
      case RunningGuard::EndedBy::Nobody:
        asio::co_spawn(executor, record_closed(self, stream_id, "cancelled"), asio::detached);
        break;
      case RunningGuard::EndedBy::Stop:
        asio::co_spawn(executor, record_closed(self, stream_id, kStoppedReason), asio::detached);
        break;
      case RunningGuard::EndedBy::Close:
        break;
    }
    throw;
  }
}

asio::awaitable<std::expected<ShellOutput, ShellError>> ShellSessionPool::settle(
    std::unique_ptr<ShellSession>& session, RunningGuard& running, CommandEnd end,
    const std::string& stream_id) {
  if (end.not_written) {
    if (co_await ended_from_outside(running, session, stream_id))
      co_return std::unexpected(ShellError::died());
    co_await put_back(std::move(session));
    co_return std::move(end.result);
  }
  // A session that close_session ended has had its end recorded.
  if (co_await ended_from_outside(running, session, stream_id)) co_return std::move(end.result);
  if (end.shell_ended) {
    // The next command of the stream starts a new shell; the log says this one is gone.
    session.reset();
    co_await publish_session_closed(stream_id, "exited");
    co_return std::move(end.result);
  }
  if (!end.result && end.result.error().kind() == ShellError::Kind::Timeout) {
    // The shell was killed to end the command.
    session.reset();
    co_await publish_session_closed(stream_id, "timeout");
    co_return std::move(end.result);
  }
  // A read that reached the end of a stream leaves a shell that can take no
  // further command, even if it has not quite exited yet.
  if (!end.result && end.result.error().kind() == ShellError::Kind::Died) {
    co_return std::move(end.result);
  }
  co_await put_back(std::move(session));
  co_return std::move(end.result);
}

asio::awaitable<bool> ShellSessionPool::ended_from_outside(RunningGuard& running,
                                                           std::unique_ptr<ShellSession>& session,
                                                           const std::string& stream_id) {
  switch (running.release()) {
    // close_session has recorded its end.
    case RunningGuard::EndedBy::Close:
      co_return true;
    // The run is stopped: what its command did is no result of the run's.
    case RunningGuard::EndedBy::Stop:
      session.reset();
      co_await publish_session_closed(stream_id, kStoppedReason);
      give_up();
    case RunningGuard::EndedBy::Nobody:
      break;
  }
  co_return false;
}

asio::awaitable<CommandEnd> ShellSessionPool::escalate_timeout(ShellSession& session,
                                                               ReadTask& task,
                                                               std::chrono::nanoseconds timeout) {
  // TERM to the shell's children, the command's own processes, found and
  // signalled here: a helper process would cost a start per timed-out
  // command, fail at the very limit on processes a runaway command meets, and
  // could be waited for without end. Everything from here on shares one
  // deadline, so the grace bounds the rest of the command's call.
  const auto deadline = Clock::now() + timing_.kill_grace;
  if (co_await term_children_within(session.child, task, deadline)) {
    CommandEnd end = co_await finished_read(session.child, task, left_until(deadline));
    if (end.result && !end.shell_ended) {
      end.result->exit_code = 124;
      end.result->timed_out = true;
    }
    co_return end;
  }
  // The read is given up (the captured output is left to it: it is shared) and
  // the shell is killed, not waited for: once dropped with its session, the
  // reaper reaps it, and the call ends now.
  task.cancel.emit(asio::cancellation_type::terminal);
  if (session.child.kill_group()) {
    // A shell that had already ended on its own (a job it left behind kept the
    // pipes open) still has its own status: that is the command's result.
    auto status = session.child.try_wait();
    // Its output is what the read captured, once the read has let go of it.
    if (status && *status && ((*status)->code || (*status)->signal != SIGKILL) &&
        co_await task.done.wait_for(kReadAfterCancel)) {
      co_return ended_shell(task.captured, **status);
    }
  }
  co_return CommandEnd{std::unexpected(ShellError::timeout(timeout))};
}

asio::awaitable<void> ShellSessionPool::record_closed(std::shared_ptr<ShellSessionPool> pool,
                                                      std::string stream_id, std::string reason) {
  co_await pool->publish_session_closed(stream_id, reason);
}

asio::awaitable<void> ShellSessionPool::close_session(std::string stream_id, std::string reason) {
  auto self = shared_from_this();
  auto guard = co_await sessions_mutex_.lock();
  // Sessions running a command of the stream end with their command; the
  // calls running them see the shell die and leave them alone.
  std::size_t ended_running = 0;
  {
    std::lock_guard lock(running_mutex_);
    auto [first, last] = running_.equal_range(stream_id);
    for (auto it = first; it != last; ++it) {
      if (it->second->closed) continue;
      it->second->closed = true;
      (void)it->second->child.kill_group();
      ++ended_running;
    }
  }
  for (std::size_t i = 0; i < ended_running; ++i)
    co_await publish_session_closed(stream_id, reason);
  auto node = sessions_.extract(stream_id);
  if (node.empty()) co_return;
  if (node.mapped()->child.kill_group()) {
    auto ignored = co_await node.mapped()->child.wait();
    (void)ignored;
  }
  co_await publish_session_closed(stream_id, reason);
}

asio::awaitable<std::vector<std::string>> ShellSessionPool::idle_streams() {
  auto guard = co_await sessions_mutex_.lock();
  std::vector<std::string> streams;
  for (const auto& [stream_id, session] : sessions_) streams.push_back(stream_id);
  co_return streams;
}

asio::awaitable<void> ShellSessionPool::sweep_idle() {
  std::vector<std::string> reaped;
  {
    auto guard = co_await sessions_mutex_.lock();
    const auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto idle =
          it->second->last_used > now ? Clock::duration::zero() : now - it->second->last_used;
      if (idle > idle_timeout_) {
        reaped.push_back(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& stream_id : reaped) co_await publish_session_closed(stream_id, "idle");
}

asio::awaitable<void> ShellSessionPool::reap_idle_sessions(std::weak_ptr<ShellSessionPool> weak,
                                                           std::shared_ptr<util::OneShot> stop,
                                                           Clock::duration every) {
  for (;;) {
    if (co_await stop->wait_for(every)) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    co_await pool->sweep_idle();
  }
}

}  // namespace kavo::runtime
