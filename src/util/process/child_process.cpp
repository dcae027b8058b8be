#include "util/process/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/process/child_reaper.hpp"
#include "util/process/clone_exec.hpp"
#include "util/process/session_kill.hpp"

extern char** environ;

namespace kavo::util {
namespace {

std::error_code errno_code(int error) {
  return {error, std::system_category()};
}

// What execvp searches when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (joined.empty()) joined = ".";
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Two connected ends (a pipe's: read end first) that both lie above 2, so
// that placing the child's end on 0, 1 or 2 can never overwrite another end
// that is still to be placed.
std::expected<std::array<UniqueFd, 2>, std::error_code> make_channel(StdioMode mode) {
  int fds[2];
  const int made = mode == StdioMode::Socket
                       ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                       : ::pipe2(fds, O_CLOEXEC);
  if (made != 0) return std::unexpected(errno_code(errno));
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // A socket carries both ways: the child's end only reads, as a pipe's would.
  if (mode == StdioMode::Socket && ::shutdown(ends[0].get(), SHUT_WR) != 0)
    return std::unexpected(errno_code(errno));
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno_code(errno));
    end.reset(moved);
  }
  return ends;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Sets up one of the child's standard descriptors; `parent_end` receives the
// parent's end of a pipe or socket.
std::expected<void, std::error_code> plan_stdio(FileActions& actions, StdioMode mode, int target,
                                                UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case StdioMode::Inherit:
      return {};
    case StdioMode::Null: {
      int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0);
      if (rc != 0) return std::unexpected(errno_code(rc));
      return {};
    }
    case StdioMode::Socket:
      if (target != STDIN_FILENO) return std::unexpected(errno_code(EINVAL));
      [[fallthrough]];
    case StdioMode::Pipe: {
      auto channel = make_channel(mode);
      if (!channel) return std::unexpected(channel.error());
      bool child_reads = target == STDIN_FILENO;
      child_end = std::move((*channel)[child_reads ? 0 : 1]);
      parent_end = std::move((*channel)[child_reads ? 1 : 0]);
      int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
      if (rc != 0) return std::unexpected(errno_code(rc));
      return {};
    }
  }
  return {};
}

std::optional<std::string> inherited_path() {
  const char* value = ::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::atomic<SpawnCheck> spawn_check{nullptr};

ExitStatus decode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{std::nullopt, info.si_status};
}

}  // namespace

std::expected<std::string, std::error_code> find_program(
    const std::string& program, const std::optional<std::string>& path_value,
    const std::optional<std::string>& working_dir) {
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = path_value ? std::string_view(*path_value) : kDefaultPath;
  bool seen_unusable = false;
  for (;;) {
    std::size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir(entry);
    if (dir.empty()) dir = ".";
    if (dir.front() != '/' && working_dir) dir = join_path(*working_dir, dir);
    std::string candidate = join_path(dir, program);
    if (is_executable_file(candidate)) return candidate;
    if (exists(candidate)) seen_unusable = true;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_code(seen_unusable ? EACCES : ENOENT));
}

SpawnCheck check_spawns_with(SpawnCheck check) noexcept {
  return spawn_check.exchange(check);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnOptions& options) {
  if (const SpawnCheck check = spawn_check.load()) {
    if (auto allowed = check(options); !allowed) return std::unexpected(allowed.error());
  }
  std::optional<std::string> path_value;
  if (options.environment) {
    auto found = options.environment->find("PATH");
    if (found != options.environment->end()) path_value = found->second;
  } else {
    path_value = inherited_path();
  }
  auto resolved = find_program(options.program, path_value, options.working_dir);
  if (!resolved) return std::unexpected(resolved.error());

  ChildProcess child;
  FileActions actions;
  std::array<UniqueFd, 3> child_ends;
  if (auto planned =
          plan_stdio(actions, options.stdin_mode, STDIN_FILENO, child.stdin_, child_ends[0]);
      !planned) {
    return std::unexpected(planned.error());
  }
  if (auto planned =
          plan_stdio(actions, options.stdout_mode, STDOUT_FILENO, child.stdout_, child_ends[1]);
      !planned) {
    return std::unexpected(planned.error());
  }
  if (auto planned =
          plan_stdio(actions, options.stderr_mode, STDERR_FILENO, child.stderr_, child_ends[2]);
      !planned) {
    return std::unexpected(planned.error());
  }
  if (options.working_dir) {
    int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());
    if (rc != 0) return std::unexpected(errno_code(rc));
  }
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    return std::unexpected(errno_code(rc));
  }

  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(attributes.get(), flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_texts.reserve(options.environment->size());
    for (const auto& [name, value] : *options.environment) env_texts.push_back(name + "=" + value);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (options.die_with_parent || options.adopts_orphans) {
    detail::ExecPlan plan;
    plan.path = resolved->c_str();
    plan.argv = argv.data();
    plan.envp = env;
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int target = 0; target < 3; ++target) {
      plan.stdio[target] = modes[target] == StdioMode::Inherit ? detail::kInheritFd
                           : modes[target] == StdioMode::Null  ? detail::kNullFd
                                                               : child_ends[target].get();
    }
    if (options.working_dir) plan.working_dir = options.working_dir->c_str();
    plan.new_session = options.own_session;
    plan.die_with_parent = options.die_with_parent;
    plan.adopts_orphans = options.adopts_orphans;
    auto started = detail::clone_exec(plan);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    int rc =
        ::posix_spawn(&pid, resolved->c_str(), actions.get(), attributes.get(), argv.data(), env);
    if (rc != 0) return std::unexpected(errno_code(rc));
  }
  child.pid_ = pid;

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    child.pid_ = -1;
    return std::unexpected(errno_code(error));
  }
  child.pidfd_.reset(pidfd);
  child.leads_group_ = options.own_session;
  child.adopts_orphans_ = options.adopts_orphans;
  if (options.die_with_parent && options.own_session) {
    if (auto guarded = child.start_guard(); !guarded) return std::unexpected(guarded.error());
  }
  return child;
}

// The guard reads its standard input, whose other end only this process
// holds (close-on-exec, never inherited): end of input means this process is
// gone, and the guard kills the group. It ignores the signals that end a
// process politely, so only a deliberate KILL of the guard itself disarms it.
std::expected<void, std::error_code> ChildProcess::start_guard() {
  SpawnOptions options;
  options.program = "/bin/sh";
  // The group first, at once; then the processes that left it but kept the
  // session (pkill looks again while it finds some).
  options.args = {"-c",
                  "trap '' HUP INT TERM QUIT; read -r _; kill -KILL -\"$1\" 2>/dev/null; "
                  "for _ in 1 2 3 4 5 6 7 8; do pkill -KILL -s \"$1\" || break; done",
                  "kavo-group-guard", std::to_string(pid_)};
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  // In a session of its own, so that a KILL sent to this process's group does
  // not take the guard along.
  options.own_session = true;
  auto guard = spawn(options);
  if (!guard) return std::unexpected(guard.error());
  guard_ = std::make_unique<ChildProcess>(std::move(*guard));
  return {};
}

// Killed before its pipe closes, so it kills nothing: the group is this
// object's to end. Having started nothing, the guard is ended alone, without
// a look for the rest of its session.
void ChildProcess::release_guard() {
  if (!guard_) return;
  (void)guard_->kill(SIGKILL);
  guard_->leads_group_ = false;
  guard_.reset();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)),
      leads_group_(std::exchange(other.leads_group_, false)),
      adopts_orphans_(std::exchange(other.adopts_orphans_, false)),
      session_end_(std::exchange(other.session_end_, SessionEnd::None)),
      guard_(std::move(other.guard_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
    leads_group_ = std::exchange(other.leads_group_, false);
    adopts_orphans_ = std::exchange(other.adopts_orphans_, false);
    session_end_ = std::exchange(other.session_end_, SessionEnd::None);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  abandon();
}

void ChildProcess::abandon() {
  std::lock_guard lock(mutex_);
  if (!pidfd_.valid() || status_) {
    release_guard();
    return;
  }
  // Before the child can be reaped: the group goes too, even when the child
  // itself has already ended.
  (void)kill_group_locked(SIGKILL);
  release_guard();
  if (auto ended = try_wait_locked(); ended && *ended) return;
  ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  ChildReaper::instance().adopt(std::move(pidfd_));
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  return try_wait_locked();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait_locked() {
  if (status_) return status_;
  if (!pidfd_.valid()) return std::unexpected(errno_code(ECHILD));
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
               WEXITED | WNOHANG | (leads_group_ ? WNOWAIT : 0)) != 0) {
    return std::unexpected(errno_code(errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  if (leads_group_) {
    // Still unreaped, the child's id cannot name another group or session yet.
    ::kill(-pid_, SIGKILL);
    // A child that ended by the kill that followed the sweep below it left
    // nothing behind; one that ended otherwise let its orphans go elsewhere.
    const bool died_of_the_sweep = session_end_ == SessionEnd::SweptBelow &&
                                   info.si_code == CLD_KILLED && info.si_status == SIGKILL;
    if (!died_of_the_sweep && session_end_ != SessionEnd::Scanned) kill_session(pid_, SIGKILL);
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
      return std::unexpected(errno_code(errno));
    }
  }
  release_guard();
  status_ = decode(info);
  pidfd_.reset();
  return status_;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> ChildProcess::wait() {
  for (;;) {
    int copy = -1;
    {
      std::lock_guard lock(mutex_);
      auto ended = try_wait_locked();
      if (!ended) co_return std::unexpected(ended.error());
      if (*ended) co_return **ended;
      // A copy of the pidfd, so that the descriptor object may close its own.
      copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) co_return std::unexpected(errno_code(errno));
    }
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, copy);
    auto [error] = co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      throw boost::system::system_error(error);
    }
    if (error) co_return std::unexpected(std::error_code(error.value(), std::system_category()));
  }
}

std::expected<void, std::error_code> ChildProcess::kill(int signal) {
  std::lock_guard lock(mutex_);
  if (status_ || !pidfd_.valid()) return std::unexpected(errno_code(ESRCH));
  if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) != 0) {
    return std::unexpected(errno_code(errno));
  }
  return {};
}

std::size_t ChildProcess::signal_children(int signal) {
  std::lock_guard lock(mutex_);
  // Unreaped, the child's id names it alone, and its children are its own.
  if (status_ || !pidfd_.valid() || pid_ <= 0) return 0;
  return util::signal_children(pid_, signal);
}

// The child leads a session as well as a group (`own_session`): the signal
// reaches the processes that moved to a group of their own in it too (GNU
// `timeout`, jobs under `set -m`). A new session escapes it, but not the look
// below a child that adopts orphans.
std::expected<void, std::error_code> ChildProcess::kill_group(int signal) {
  std::lock_guard lock(mutex_);
  return kill_group_locked(signal);
}

std::expected<void, std::error_code> ChildProcess::kill_group_locked(int signal) {
  if (!leads_group_ || status_ || !pidfd_.valid() || pid_ <= 0) {
    return std::unexpected(errno_code(ESRCH));
  }
  if (signal == SIGKILL && adopts_orphans_ && !has_ended()) {
    // Stopped, the child cannot go on with what it was doing while the rest
    // of what it started is ended; alive, it keeps what its descendants
    // orphan below it, so the look below it finds all of that, also what
    // started a session of its own, at a cost that grows with the session,
    // not with the machine.
    ::pidfd_send_signal(pidfd_.get(), SIGSTOP, nullptr, 0);
    if (kill_descendants(pid_) && !has_ended()) {
      if (::kill(-pid_, SIGKILL) != 0) return std::unexpected(errno_code(errno));
      session_end_ = SessionEnd::SweptBelow;
      return {};
    }
  }
  if (::kill(-pid_, signal) != 0) return std::unexpected(errno_code(errno));
  kill_session(pid_, signal);
  if (signal == SIGKILL) session_end_ = SessionEnd::Scanned;
  return {};
}

// Whether the child has ended (it may not have been reaped yet).
bool ChildProcess::has_ended() const {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid != 0;
}

}  // namespace kavo::util
