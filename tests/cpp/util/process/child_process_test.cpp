#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../async/test_support.hpp"
#include "util/async/runtime.hpp"
#include "util/process/async_pipe.hpp"
#include "util/process/child_process.hpp"
#include "util/process/child_reaper.hpp"
#include "util/process/unique_fd.hpp"
#include "util/thread/thread_start.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using testing::within;
namespace fs = std::filesystem;

struct Ran {
  std::string out;
  ExitStatus status;
};

asio::awaitable<std::string> read_all(AsyncPipe& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto got = co_await pipe.read_some(buffer);
    if (!got || *got == 0) co_return text;
    text.append(buffer, *got);
  }
}

// Runs the child to its end and collects its standard output.
Ran run(const SpawnOptions& options) {
  CurrentThreadRuntime runtime;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  return runtime.block_on(within(10s, [&]() -> asio::awaitable<Ran> {
    AsyncPipe out(co_await asio::this_coro::executor, child->take_stdout());
    std::string text = co_await read_all(out);
    auto status = co_await child->wait();
    EXPECT_TRUE(status);
    co_return Ran{text, status.value_or(ExitStatus{})};
  }()));
}

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  options.stdin_mode = StdioMode::Null;
  return options;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kavo-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void script(const fs::path& relative, const std::string& body, fs::perms perms) {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path_ / relative, perms);
  }

 private:
  fs::path path_;
};

// Waits until no process with `pid` exists (a zombie still does).
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, ExitStatusesAndTheChildsStartingState) {
  struct Case {
    std::string script;
    std::string out;
    ExitStatus status;
  };
  const Case cases[] = {
      {"echo hi; exit 3", "hi\n", {3, 0}},
      {"kill -9 $$", "", {std::nullopt, 9}},
      // Only the three standard descriptors reach the child. No pipeline here: the shell
      // holds a pipe's read end until it has forked the pipeline's last command.
      {"ls /proc/$$/fd", "0\n1\n2\n", {0, 0}},
      {"cat; echo done", "done\n", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = run(shell(c.script));
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.status, c.status);
  }
  EXPECT_EQ((ExitStatus{std::nullopt, 9}).shell_status(), 137);
}

TEST(ChildProcess, SignalsIgnoredHereAreDefaultInTheChild) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  SpawnOptions options;
  options.program = "bash";
  options.args = {"-c", "yes | head -c1 >/dev/null; echo ${PIPESTATUS[0]}"};
  auto ran = run(options);
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(ran.out, "141\n");
}

TEST(ChildProcess, ExplicitEnvironmentAndLookupOnTheChildsPath) {
  TempDir dir;
  dir.script("plain/tool", "echo plain", fs::perms::owner_read | fs::perms::owner_write);
  dir.script("exec/tool", "echo exec", fs::perms::owner_all);
  const std::string path =
      (dir.path() / "plain").string() + ":" + (dir.path() / "exec").string() + ":/usr/bin:/bin";

  SpawnOptions tool;
  tool.program = "tool";
  tool.environment = std::map<std::string, std::string>{{"PATH", path}};
  EXPECT_EQ(run(tool).out, "exec\n");

  SpawnOptions dump;
  dump.program = "env";
  dump.environment = std::map<std::string, std::string>{{"PATH", path}, {"ONLY", "this"}};
  EXPECT_EQ(run(dump).out, "ONLY=this\nPATH=" + path + "\n");

  SpawnOptions relative;
  relative.program = "tool";
  relative.working_dir = dir.path().string();
  relative.environment = std::map<std::string, std::string>{{"PATH", "exec"}};
  EXPECT_EQ(run(relative).out, "exec\n");

  struct Refused {
    std::string program;
    std::string path;
    int error;
  };
  const Refused refused[] = {
      {"tool", (dir.path() / "plain").string(), EACCES},
      {"no-such-program-here", path, ENOENT},
      {"", path, ENOENT},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.program);
    SpawnOptions options;
    options.program = r.program;
    options.environment = std::map<std::string, std::string>{{"PATH", r.path}};
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), r.error);
  }
}

TEST(ChildProcess, WorkingDirectoryAndItsAbsence) {
  auto options = shell("pwd");
  options.working_dir = "/tmp";
  EXPECT_EQ(run(options).out, "/tmp\n");
  options.working_dir = "/no/such/dir";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().value(), ENOENT);
}

// The "SigXxx:" mask of /proc/<pid>/status text `status`, as a number.
unsigned long long signal_mask(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

unsigned long long bit(int signal) {
  return 1ULL << (signal - 1);
}

void ignore_handled_signal(int) {}

// Children started with posix_spawn and those started by a clone sharing this
// process's memory (children that die with this process or adopt orphans)
// start alike: nothing blocked, no handler of this process left, ignored
// signals ignored but SIGPIPE and SIGXFSZ, only descriptors 0, 1 and 2, and a
// start that fails in the child is an error here.
TEST(ChildProcess, BothWaysOfStartingGiveTheSameStart) {
  struct sigaction handled{};
  handled.sa_handler = ignore_handled_signal;
  sigemptyset(&handled.sa_mask);
  struct sigaction previous_usr1{};
  ::sigaction(SIGUSR1, &handled, &previous_usr1);
  auto previous_hup = std::signal(SIGHUP, SIG_IGN);
  auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t usr2, previous_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &previous_mask);

  for (bool cloned : {false, true}) {
    SCOPED_TRACE(cloned ? "cloned" : "posix_spawn");
    auto with_way = [cloned](SpawnOptions options) {
      options.own_session = cloned;
      options.die_with_parent = cloned;
      options.adopts_orphans = cloned;
      return options;
    };
    SpawnOptions status;
    status.program = "cat";
    status.args = {"/proc/self/status"};
    status.stdin_mode = StdioMode::Null;
    const std::string text = run(with_way(status)).out;
    EXPECT_EQ(signal_mask(text, "SigBlk"), 0u);
    EXPECT_EQ(signal_mask(text, "SigCgt"), 0u);
    EXPECT_EQ(signal_mask(text, "SigIgn") & (bit(SIGHUP) | bit(SIGPIPE) | bit(SIGUSR1)),
              bit(SIGHUP));
    EXPECT_EQ(run(with_way(shell("ls /proc/$$/fd"))).out, "0\n1\n2\n");
    auto nowhere = with_way(shell("pwd"));
    nowhere.working_dir = "/no/such/dir";
    auto child = ChildProcess::spawn(nowhere);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), ENOENT);
  }

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  std::signal(SIGPIPE, previous_pipe);
  std::signal(SIGHUP, previous_hup);
  ::sigaction(SIGUSR1, &previous_usr1, nullptr);
}

TEST(ChildProcess, DroppedSignalledAndAwaitedChildrenAreAllReaped) {
  CurrentThreadRuntime runtime;
  auto sleeper = [] {
    auto options = shell("exec sleep 100");
    options.stdout_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child);
    return std::move(*child);
  };

  pid_t dropped_pid;
  {
    auto child = sleeper();
    dropped_pid = child.pid();
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
  }
  EXPECT_TRUE(gone(dropped_pid));

  auto child = sleeper();
  ASSERT_TRUE(child.kill(SIGTERM));
  auto status = runtime.block_on(within(10s, child.wait()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(gone(child.pid()));
  EXPECT_EQ(child.kill().error().value(), ESRCH);
  // A second wait repeats the status.
  EXPECT_EQ(runtime.block_on(child.wait()).value(), *status);
}

// Reads until `text` holds `count` lines among `wanted`, or the stream ends.
asio::awaitable<std::string> read_until_lines(AsyncPipe& pipe, std::string text,
                                              const std::vector<std::string>& wanted,
                                              std::size_t count) {
  auto seen = [&] {
    std::size_t lines = 0;
    for (const auto& line : wanted) {
      for (auto at = text.find(line + "\n"); at != std::string::npos;
           at = text.find(line + "\n", at + 1)) {
        ++lines;
      }
    }
    return lines;
  };
  char buffer[4096];
  while (seen() < count) {
    auto got = co_await pipe.read_some(buffer);
    if (!got || *got == 0) break;
    text.append(buffer, *got);
  }
  co_return text;
}

// TERM reaches the processes whose parent the child is, as `pkill -P` finds
// them: its own children, also in a session of their own, and the orphans it
// adopted; not their children. Each says it was signalled.
TEST(ChildProcess, SignalsToChildrenReachTheChildsOwnChildrenOnly) {
  CurrentThreadRuntime runtime;
  TempDir dir;
  dir.script("signalled", "trap 'echo $1; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
             fs::perms::owner_all);
  auto options = shell(
      "sh signalled in-group &\n"
      "setsid sh signalled own-session &\n"
      "( sh signalled orphan & )\n"
      "sh -c 'sh signalled grandchild & trap \"echo parent; exit 0\" TERM; echo ready; wait' &\n"
      "wait");
  options.working_dir = dir.path().string();
  options.own_session = true;
  options.adopts_orphans = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  AsyncPipe out(runtime.executor(), child->take_stdout());
  const std::string ready = runtime.block_on(within(10s, read_until_lines(out, "", {"ready"}, 5)));
  ASSERT_EQ(ready, "ready\nready\nready\nready\nready\n");

  EXPECT_EQ(child->signal_children(SIGTERM), 4u);
  const std::vector<std::string> children = {"in-group", "own-session", "orphan", "parent"};
  std::string said = runtime.block_on(within(10s, read_until_lines(out, "", children, 4)));
  for (const auto& name : children) EXPECT_NE(said.find(name + "\n"), std::string::npos) << said;
  (void)child->kill_group();
  said = runtime.block_on(within(10s, read_until_lines(out, said, {}, 1)));
  EXPECT_EQ(said.find("grandchild"), std::string::npos) << said;

  ASSERT_TRUE(runtime.block_on(within(10s, child->wait())));
  EXPECT_EQ(child->signal_children(SIGTERM), 0u);
}

// Runs `check` in a fresh copy of this test binary, where nothing has started
// the reaper or touched memory yet: the check prints what it found and exits
// with 0 when that is right.
#define EXPECT_IN_A_FRESH_PROCESS(check, says)                  \
  do {                                                          \
    const std::string style = GTEST_FLAG_GET(death_test_style); \
    GTEST_FLAG_SET(death_test_style, "threadsafe");             \
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), says);   \
    GTEST_FLAG_SET(death_test_style, style);                    \
  } while (false)

// Ends this process with what `problem` says, or with 0 and `fine`.
[[noreturn]] void exit_with(const std::string& problem, const std::string& fine) {
  std::fprintf(stderr, "%s\n", problem.empty() ? fine.c_str() : problem.c_str());
  std::fflush(stderr);
  std::_Exit(problem.empty() ? 0 : 1);
}

// Whether this process has any child left, running or a zombie.
bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The smallest descriptor limit that leaves exactly `free` descriptors to open.
rlim_t limit_leaving(int free) {
  for (int fd = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && --free == 0) return static_cast<rlim_t>(fd) + 1;
  }
}

std::atomic<int> refused_thread_starts{0};

// The shell's start meets a descriptor limit between its clone and its
// guard's start, and the reaper cannot start its thread either: the start
// fails with the limit's error and leaves no child, and the process goes on.
void start_at_the_limit() {
  start_threads_with([](ThreadBody&) -> std::expected<std::thread, std::error_code> {
    ++refused_thread_starts;
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  SpawnOptions options;
  options.program = "sh";
  options.own_session = true;
  options.die_with_parent = true;
  options.adopts_orphans = true;
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  // The dropped child is often gone before the reaper would be asked to wait
  // for it; tried until the reaper was asked a few times.
  for (int attempt = 0; attempt < 200 && refused_thread_starts < 3; ++attempt) {
    // Three pipes and a pidfd for the shell; none for its guard's pipe.
    rlimit tight = original;
    tight.rlim_cur = limit_leaving(7);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    auto child = ChildProcess::spawn(options);
    ::setrlimit(RLIMIT_NOFILE, &original);
    if (child) exit_with("started although the guard's pipe could not be made", "");
    if (child.error().value() != EMFILE) exit_with("failed with " + child.error().message(), "");
    if (has_children()) exit_with("a child was left", "");
  }
  // On a busy machine every dropped child may be gone first: the reaper is
  // then handed a child that is certainly still running (it ends by itself).
  if (refused_thread_starts == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid < 0 || pidfd < 0) exit_with("no running child to hand over", "");
    ChildReaper::instance().adopt(UniqueFd(pidfd));
    if (has_children()) exit_with("a handed-over child was left", "");
  }
  if (refused_thread_starts == 0) exit_with("the reaper was never asked to wait", "");
  auto after = ChildProcess::spawn(options);
  if (!after) exit_with("no start after the limit: " + after.error().message(), "");
  exit_with("", "failed cleanly; the reaper's thread was refused " +
                    std::to_string(refused_thread_starts.load()) + " times");
}

TEST(ChildProcess, AStartThatMeetsALimitFailsCleanlyAlsoWhenTheReaperCannotStart) {
  EXPECT_IN_A_FRESH_PROCESS(start_at_the_limit, "failed cleanly");
}

// What the clone sharing this process's memory is for: starting children
// copies none of it, so writing it again afterwards costs no page faults. A
// fork would have made every page copy-on-write, and each first write after
// it faults.
void write_memory_around_starts() {
  constexpr std::size_t kBytes = 96u << 20;
  constexpr int kShells = 20;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory =
      ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) exit_with("no memory", "");
  // Pages of their own: one fault per page written.
  ::madvise(memory, kBytes, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(memory);
  auto write_all = [&](char value) {
    for (std::size_t at = 0; at < kBytes; at += page) bytes[at] = value;
  };
  write_all(1);
  {
    CurrentThreadRuntime runtime;
    for (int i = 0; i < kShells; ++i) {
      auto options = shell("exit 0");
      options.stdout_mode = StdioMode::Null;
      options.own_session = true;
      options.die_with_parent = true;
      options.adopts_orphans = true;
      auto child = ChildProcess::spawn(options);
      if (!child) exit_with("no start: " + child.error().message(), "");
      if (!runtime.block_on(child->wait())) exit_with("no end", "");
    }
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  write_all(2);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double ratio =
      static_cast<double>(after.ru_minflt - before.ru_minflt) / static_cast<double>(kBytes / page);
  char said[128];
  std::snprintf(said, sizeof said, "faults per page written again: %.3f", ratio);
  // Nearly 1 after a fork; nearly 0 here.
  exit_with(ratio < 0.2 ? "" : said, said);
}

// Input from a socket reads as from a pipe, but a pipe can be opened again by
// its path, by any process of the user, and a socket cannot.
TEST(ChildProcess, InputFromASocketIsReachedByNoPath) {
  const std::pair<StdioMode, std::string> cases[] = {{StdioMode::Pipe, "opened"},
                                                     {StdioMode::Socket, "refused"}};
  for (const auto& [mode, reopened] : cases) {
    for (bool cloned : {false, true}) {
      SCOPED_TRACE(std::string(mode == StdioMode::Pipe ? "pipe" : "socket") +
                   (cloned ? " cloned" : " posix_spawn"));
      SpawnOptions options = shell(
          "read -r line; echo \"$line\"; "
          "if true </proc/$$/fd/0 2>/dev/null; then echo opened; else echo refused; fi; "
          "(echo back >&0) 2>/dev/null || echo read-only");
      options.stdin_mode = mode;
      options.own_session = cloned;
      options.die_with_parent = cloned;
      options.adopts_orphans = cloned;
      CurrentThreadRuntime runtime;
      auto child = ChildProcess::spawn(options);
      ASSERT_TRUE(child) << child.error().message();
      auto out = runtime.block_on(within(10s, [&]() -> asio::awaitable<std::string> {
        AsyncPipe in(co_await asio::this_coro::executor, child->take_stdin());
        AsyncPipe out(co_await asio::this_coro::executor, child->take_stdout());
        EXPECT_TRUE(co_await in.write_all("given\n"));
        std::string text = co_await read_all(out);
        EXPECT_TRUE(co_await child->wait());
        co_return text;
      }()));
      EXPECT_EQ(out, "given\n" + reopened + "\nread-only\n");
    }
  }
}

TEST(ChildProcess, StartingChildrenCopiesNoneOfThisProcesssMemory) {
  EXPECT_IN_A_FRESH_PROCESS(write_memory_around_starts, "faults per page written again: 0\\.");
}

TEST(AsyncPipe, WritingToAGoneReaderIsAnErrorNotASignal) {
  CurrentThreadRuntime runtime;
  SpawnOptions options;
  options.program = "true";
  options.stdout_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  runtime.block_on([&]() -> asio::awaitable<void> {
    AsyncPipe in(co_await asio::this_coro::executor, child->take_stdin());
    EXPECT_TRUE(co_await child->wait());
    auto written = co_await in.write_all(std::string(100000, 'x'));
    EXPECT_FALSE(written);
    if (!written) EXPECT_EQ(written.error().value(), EPIPE);
  }());
}

}  // namespace
}  // namespace kavo::util
