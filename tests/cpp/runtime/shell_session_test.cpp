#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "marked_process.hpp"
#include "runtime/shell_reader.hpp"
#include "runtime/shell_session.hpp"
#include "runtime_fixture.hpp"
#include "spawn_count.hpp"
#include "util/async/oneshot.hpp"
#include "util/process/child_process.hpp"
#include "util/thread/thread_start.hpp"

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

using Result = std::expected<ShellOutput, ShellError>;

// The zombie children of this process; polled, since reaping is asynchronous.
bool no_zombie_children() {
  const std::string me = std::to_string(::getpid());
  for (int attempt = 0; attempt < 300; ++attempt) {
    bool zombie = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string line = testing::read_proc_file(entry.path() / "stat");
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me && state == "Z") {
        zombie = true;
        if (attempt == 299) ADD_FAILURE() << "zombie: " << line;
      }
    }
    if (!zombie) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool process_gone(std::uint32_t pid) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ShellPoolTest : public testing::StoreBusFixture {
 public:
  ShellSessionPoolPtr make_pool(config::ShellConfig config = {}, ShellPoolTiming timing = {},
                                bool with_bus = true) {
    return ShellSessionPool::create(config, with_bus ? bus_ : nullptr, runtime_.executor(), timing);
  }

  Result exec(ShellSessionPool& pool, const std::string& stream, const std::string& command,
              std::chrono::seconds timeout = 10s) {
    return run(pool.execute(stream, command, dir_.string(), timeout));
  }

  // "started <pid>" / "closed <reason>" for each session event of the stream.
  std::vector<std::string> session_events(const std::string& stream) {
    std::vector<std::string> seen;
    for (const auto& event : read(stream)) {
      if (event.kind.get_if<events::ShellSessionStarted>()) {
        EXPECT_EQ(event.source, "shell_pool");
        seen.push_back("started");
      } else if (auto* closed = event.kind.get_if<events::ShellSessionClosed>()) {
        seen.push_back("closed " + closed->reason);
      }
    }
    return seen;
  }

  std::vector<std::uint32_t> started_pids(const std::string& stream) {
    std::vector<std::uint32_t> pids;
    for (const auto& event : read(stream)) {
      if (auto* started = event.kind.get_if<events::ShellSessionStarted>()) {
        pids.push_back(started->pid);
      }
    }
    return pids;
  }
};

TEST_F(ShellPoolTest, CommandsOfOneStreamShareTheirShell) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto pool = make_pool();
  struct Case {
    std::string stream;
    std::string command;
    std::string out;
    std::string err;
    int exit_code;
  };
  const std::string here = dir_.string();
  const Case cases[] = {
      {"a", "cd /tmp", "", "", 0},
      {"a", "pwd", "/tmp", "", 0},
      {"b", "pwd", here, "", 0},
      {"a", "printf abc", "abc", "", 0},
      {"a", "printf '  lead  \\n\\n \\n'", "  lead", "", 0},
      {"a", "echo bad >&2; (exit 2)", "", "bad", 2},
      {"a", "echo hi # a trailing comment", "hi", "", 0},
      {"a", "cat <<EOF\nfirst\n  second\nEOF", "first\n  second", "", 0},
      {"a", "X=kept", "", "", 0},
      {"a", "echo $X", "kept", "", 0},
      // Bytes that are not UTF-8 are replaced, and the shell stays in step.
      {"a", "printf 'a\\377b\\n'",
       "a\xEF\xBF\xBD"
       "b",
       "", 0},
      {"a", "echo clean", "clean", "", 0},
      // Only 0, 1 and 2 are open in the shell (listed without a pipeline, whose read end
      // the shell holds until it has forked the last command), and 10, where it keeps its
      // own input while the command's group reads /dev/null.
      {"a", "ls /proc/$$/fd", "0\n1\n10\n2", "", 0},
      // SIGPIPE is default in the shell though this process ignores it.
      {"a", "yes | head -c1 >/dev/null; echo ${PIPESTATUS[0]}", "141", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = exec(*pool, c.stream, c.command);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->stdout_text, c.out);
    EXPECT_EQ(result->stderr_text, c.err);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_FALSE(result->timed_out);
  }
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(session_events("a"), (std::vector<std::string>{"started"}));
}

TEST_F(ShellPoolTest, BothStreamsAreReadAtOnce) {
  auto pool = make_pool();
  // More than a pipe holds on standard error before standard output ends.
  auto result = exec(*pool, "s", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo done");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->stdout_text, "done");
  // What a failure text could show of it, and more.
  EXPECT_EQ(result->stderr_text, std::string(kCapturedHeadBytes, 'x'));
}

TEST_F(ShellPoolTest, ExpansionErrorsEndTheCommandAtOnceWithBashsMessage) {
  auto pool = make_pool();
  struct Case {
    std::string command;
    std::string out;
    std::string message;
  };
  const Case cases[] = {
      {"echo ${a.b}", "", "${a.b}: bad substitution"},
      {"echo before; echo $((1/0)); echo not", "before", "division by 0"},
      // A declarative tool's placeholder left unfilled.
      {"cat ${args.file}", "", "${args.file}: bad substitution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A frame that loses its markers would run into this timeout instead.
    auto result = exec(*pool, "s", c.command, 30s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->stdout_text, c.out);
    EXPECT_THAT(result->stderr_text, ::testing::HasSubstr(c.message));
  }
  auto after = exec(*pool, "s", "echo still here");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->stdout_text, "still here");
  EXPECT_EQ(session_events("s"), (std::vector<std::string>{"started"}));
}

TEST_F(ShellPoolTest, ACommandThatEndsTheShellFailsWithItsStatusAndTheNextGetsANewShell) {
  auto pool = make_pool();
  struct Case {
    std::string command;
    std::expected<int, std::string> exit_code;  // or the error message
    std::string out;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"echo oops >&2; exit 3", 3, "", "oops"},
      {"echo partial; exit", 0, "partial", ""},
      {"echo )", 2, "", "syntax error near unexpected token `)'"},
      {"echo ${x:?is unset}", 1, "", "x: is unset"},
      {"echo going; kill $$", 128 + SIGTERM, "going", ""},
      // Bash's last words come after a flood that the cuts would show instead.
      {"head -c 100000 /dev/zero | tr '\\0' x >&2; echo >&2; echo last words >&2; exit 4", 4, "",
       "last words"},
      // Killed outright: no status to report.
      {"kill -KILL $$", std::unexpected("shell session died unexpectedly"), "", ""},
  };
  std::vector<std::string> expected_events{"started"};
  ASSERT_TRUE(exec(*pool, "s", "true"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = exec(*pool, "s", c.command, 30s);
    expected_events.insert(expected_events.end(), {"closed exited", "started"});
    auto again = exec(*pool, "s", "echo back");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stdout_text, "back");
    if (!c.exit_code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.exit_code.error());
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exit_code, *c.exit_code);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->stdout_text, c.out);
    EXPECT_THAT(result->stderr_text, ::testing::HasSubstr(c.err));
    EXPECT_LE(result->stderr_text.size(), 2000u);
  }
  EXPECT_EQ(session_events("s"), expected_events);
  EXPECT_TRUE(no_zombie_children());
}

TEST_F(ShellPoolTest, HugeOutputCostsBoundedMemory) {
  auto pool = make_pool();
  struct Case {
    std::string command;
    std::size_t out_size;
    std::string out_start;
  };
  const Case cases[] = {
      {"yes 0123456789 | head -c 200000000", kCapturedHeadBytes, "0123456789\n0123456789"},
      // One line with no end in sight.
      {"head -c 100000000 /dev/zero", kCapturedHeadBytes, std::string(16, '\0')},
      // Trailing blanks past the head are trimmed as the whole text's would be ...
      {"printf abc; head -c 100000 /dev/zero | tr '\\0' ' '", 3, "abc"},
      // ... but blanks followed by output are output.
      {"head -c 100000 /dev/zero | tr '\\0' ' '; echo x", kCapturedHeadBytes, "      "},
  };
  ASSERT_TRUE(exec(*pool, "s", "true"));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = exec(*pool, "s", c.command, 120s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text.size(), c.out_size);
    EXPECT_TRUE(result->stdout_text.starts_with(c.out_start));
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB. Holding the largest output whole would add 200 MB at
  // least; the bound leaves room for what a sanitizer keeps of freed memory.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024);
}

TEST_F(ShellPoolTest, TimeoutsSignalTheCommandFirstAndKillTheShellLast) {
  auto pool = make_pool({}, ShellPoolTiming{60s, 300ms});
  auto slept = exec(*pool, "s", "echo before; sleep 100", 1s);
  ASSERT_TRUE(slept) << slept.error().message();
  EXPECT_EQ(slept->stdout_text, "before");
  EXPECT_EQ(slept->exit_code, 124);
  EXPECT_TRUE(slept->timed_out);
  auto after = exec(*pool, "s", "echo after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->stdout_text, "after");

  // The TERM finds the shell on built-ins; the program it starts next is the
  // timed-out command's too, and is signalled well within the grace.
  auto late = make_pool({}, ShellPoolTiming{60s, 20s});
  auto started_late = exec(
      *late, "l", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; echo late; sleep 100", 0s);
  ASSERT_TRUE(started_late) << started_late.error().message();
  EXPECT_EQ(started_late->stdout_text, "late");
  EXPECT_EQ(started_late->exit_code, 124);
  EXPECT_TRUE(started_late->timed_out);

  // Built-ins only: no child to signal, so the shell itself is killed.
  auto looped = exec(*pool, "s", "while :; do :; done", 1s);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "command timed out after 1s");
  EXPECT_TRUE(exec(*pool, "s", "true"));
  EXPECT_EQ(session_events("s"),
            (std::vector<std::string>{"started", "closed timeout", "started"}));
  EXPECT_TRUE(no_zombie_children());
}

using kavo::testing::SpawnCount;

// Runs one command per stream at once and yields their results in order.
asio::awaitable<std::vector<Result>> execute_all(ShellSessionPool& pool, std::string dir,
                                                 std::vector<std::string> commands,
                                                 std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<Result>> results(commands.size());
  std::size_t left = commands.size();
  util::OneShot all_done;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    asio::co_spawn(executor, pool.execute("s" + std::to_string(i), commands[i], dir, timeout),
                   [&, i](std::exception_ptr error, Result result) {
                     if (!error) results[i] = std::move(result);
                     if (--left == 0) all_done.set();
                   });
  }
  co_await all_done.wait();
  std::vector<Result> ended;
  for (auto& result : results) {
    EXPECT_TRUE(result) << "a command's call failed";
    ended.push_back(result ? std::move(*result) : Result(std::unexpected(ShellError::died())));
  }
  co_return ended;
}

// Many commands timing out at once: each result is the one the timeout
// gives, and no process is started to end them. A command that obeys the
// TERM leaves its shell to the stream; one that ignores it loses its shell.
TEST_F(ShellPoolTest, CommandsTimingOutTogetherStartNoProcess) {
  auto pool = make_pool({}, ShellPoolTiming{60s, 2s});
  struct Case {
    std::string command;
    std::optional<std::string> stdout_text;  // absent: the final timeout
  };
  std::vector<Case> cases;
  std::vector<std::string> sleeps;
  for (int copy = 0; copy < 3; ++copy) {
    for (int shape = 0; shape < 3; ++shape) sleeps.push_back(testing::marked_sleep_seconds());
    const std::string* seconds = &sleeps[sleeps.size() - 3];
    cases.push_back({"sleep " + seconds[0], ""});
    cases.push_back({"echo before; sleep " + seconds[1] + "; echo after", "before\nafter"});
    // Ignored by the shell before it starts them, TERM is ignored by the
    // command's processes however soon the timeout comes; they fork all along.
    cases.push_back(
        {"trap '' TERM; sh -c \"sleep " + seconds[2] + " & while :; do sleep 0.01; done\"",
         std::nullopt});
  }
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(exec(*pool, "s" + std::to_string(i), "true"));
    commands.push_back(cases[i].command);
  }

  SpawnCount spawns;
  auto results = run(execute_all(*pool, dir_.string(), commands, 1s));
  EXPECT_EQ(spawns.count(), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    const std::string stream = "s" + std::to_string(i);
    if (cases[i].stdout_text) {
      ASSERT_TRUE(results[i]) << results[i].error().message();
      EXPECT_EQ(results[i]->exit_code, 124);
      EXPECT_TRUE(results[i]->timed_out);
      EXPECT_EQ(results[i]->stdout_text, *cases[i].stdout_text);
      EXPECT_EQ(session_events(stream), std::vector<std::string>{"started"});
    } else {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().message(), "command timed out after 1s");
      EXPECT_EQ(session_events(stream), (std::vector<std::string>{"started", "closed timeout"}));
    }
  }
  for (const auto& seconds : sleeps) EXPECT_TRUE(testing::sleep_gone(seconds)) << seconds;
  EXPECT_TRUE(no_zombie_children());
}

// Refuses every thread start while it lives, as the limit on processes would.
class ThreadStartsRefused {
 public:
  ThreadStartsRefused()
      : before_(util::start_threads_with(
            [](util::ThreadBody&) -> std::expected<std::thread, std::error_code> {
              return std::unexpected(
                  std::make_error_code(std::errc::resource_unavailable_try_again));
            })) {}
  ~ThreadStartsRefused() { util::start_threads_with(before_); }
  ThreadStartsRefused(const ThreadStartsRefused&) = delete;
  ThreadStartsRefused& operator=(const ThreadStartsRefused&) = delete;

 private:
  util::ThreadStarter before_;
};

// At the limit on processes, where neither a process nor a thread can be
// started, a timed-out command still ends within its timeout and the grace:
// its children get the TERM, and a command that ignores it, forking all
// along, is killed with its shell.
TEST_F(ShellPoolTest, ATimeoutAtTheLimitOnProcessesEndsTheCommandWithinItsBound) {
  constexpr auto kTimeout = 1s;
  constexpr auto kGrace = 1s;
  auto pool = make_pool({}, ShellPoolTiming{60s, kGrace});
  struct Case {
    std::string stream;
    std::string command;
    bool obeys;
  };
  const std::string obeying = testing::marked_sleep_seconds();
  const std::string ignoring = testing::marked_sleep_seconds();
  const Case cases[] = {
      {"obeys", "echo before; sleep " + obeying, true},
      {"ignores", "trap '' TERM; sh -c \"sleep " + ignoring + " & while :; do sleep 0.01; done\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(exec(*pool, c.stream, "true"));
    SpawnCount spawns(/*refuse=*/true);
    ThreadStartsRefused threads;
    const auto started = std::chrono::steady_clock::now();
    auto result = run(pool->execute(c.stream, c.command, dir_.string(), kTimeout));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kTimeout + kGrace + 1s);
    EXPECT_EQ(spawns.count(), 0);
    if (c.obeys) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->exit_code, 124);
      EXPECT_TRUE(result->timed_out);
      EXPECT_EQ(result->stdout_text, "before");
      EXPECT_EQ(session_events(c.stream), std::vector<std::string>{"started"});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ShellError::Kind::Timeout);
      EXPECT_EQ(session_events(c.stream), (std::vector<std::string>{"started", "closed timeout"}));
    }
  }
  EXPECT_TRUE(testing::sleep_gone(obeying));
  EXPECT_TRUE(testing::sleep_gone(ignoring));
  EXPECT_TRUE(no_zombie_children());
}

// The command's result, or nothing when it has not answered within `limit`
// (a bound far below its own timeout, so only a wait for that timeout fails).
asio::awaitable<std::optional<Result>> answer_within(ShellSessionPool& pool, std::string stream,
                                                     std::string dir, std::string command,
                                                     std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first =
      co_await (pool.execute(std::move(stream), std::move(command), std::move(dir), 3600s) ||
                timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

TEST_F(ShellPoolTest, AShellThatEndsWhileAJobHoldsItsPipesAnswersAtOnceWithItsOwnStatus) {
  // The job in the shell's group, or in a group of its own.
  auto pool = make_pool();
  for (const std::string job : {"sleep {}", "timeout 1000 sleep {}"}) {
    SCOPED_TRACE(job);
    const std::string stream = "s" + std::to_string(job.size());
    const std::string seconds = testing::marked_sleep_seconds();
    std::string command = job + " & echo out; echo bye >&2; exit 3";
    command.replace(command.find("{}"), 2, seconds);
    auto ended = run(answer_within(*pool, stream, dir_.string(), command, 60s));
    ASSERT_TRUE(ended) << "still waiting";
    ASSERT_TRUE(*ended) << ended->error().message();
    EXPECT_EQ((*ended)->exit_code, 3);
    EXPECT_FALSE((*ended)->timed_out);
    EXPECT_EQ((*ended)->stdout_text, "out");
    EXPECT_EQ((*ended)->stderr_text, "bye");
    EXPECT_TRUE(testing::sleep_gone(seconds));
    EXPECT_EQ(session_events(stream), (std::vector<std::string>{"started", "closed exited"}));
  }
  EXPECT_TRUE(no_zombie_children());
}

// The result of a command given `timeout`, or nothing when it has not
// answered within `limit`.
asio::awaitable<std::optional<Result>> answer_within(ShellSessionPool& pool, std::string dir,
                                                     std::string command,
                                                     std::chrono::seconds timeout,
                                                     std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (pool.execute("s", std::move(command), std::move(dir), timeout) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// A command that outlives its timeout and its grace after leaving a job in a
// session of its own, which holds the shell's output: the call ends when the
// grace does, with the timeout, and the job ends with the killed session.
// Neither the shell nor the job heeds the TERM.
TEST_F(ShellPoolTest, ATimeoutEndsWithItsGraceWhileAJobHoldsTheOutput) {
  ShellPoolTiming timing;
  timing.kill_grace = 500ms;
  auto pool = make_pool({}, timing);
  const std::string seconds = testing::marked_sleep_seconds();
  const std::string command =
      "trap '' TERM; setsid sleep " + seconds + " & while :; do sleep 1; done";
  auto ended = run(answer_within(*pool, dir_.string(), command, 1s, 30s));
  ASSERT_TRUE(ended) << "still waiting";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind(), ShellError::Kind::Timeout);
  EXPECT_EQ(session_events("s"), (std::vector<std::string>{"started", "closed timeout"}));
  EXPECT_TRUE(testing::sleep_gone(seconds));
  // Left running by a fault, the job would hold the output for an hour.
  (void)std::system(("pkill -KILL -xf 'sleep " + seconds + "'").c_str());
}

// Processes that moved to a group of their own in the shell's session end
// with the shell, however it ends.
TEST_F(ShellPoolTest, ProcessesThatLeaveTheGroupEndWithTheSession) {
  // The last two leave the group from a subshell that ends at once: what
  // they started is orphaned, in a group of its own.
  const std::string shapes[] = {
      "timeout 1000 sleep {} >/dev/null 2>&1 &", "set -m; sleep {} >/dev/null 2>&1 &",
      "(timeout 1000 sleep {} >/dev/null 2>&1 &)", "set -m; (sleep {} >/dev/null 2>&1 &)"};
  enum class End { Closed, PoolDropped, ShellExits };
  for (const auto& shape : shapes) {
    for (End end : {End::Closed, End::PoolDropped, End::ShellExits}) {
      SCOPED_TRACE(shape + " / " + std::to_string(static_cast<int>(end)));
      const std::string seconds = testing::marked_sleep_seconds();
      std::string command = shape;
      command.replace(command.find("{}"), 2, seconds);
      if (end == End::ShellExits) command += shape.ends_with(")") ? "; exit 3" : " exit 3";
      auto pool = make_pool();
      auto result = exec(*pool, "s", command, 60s);
      ASSERT_TRUE(result) << result.error().message();
      if (end != End::ShellExits) {
        run(testing::until_sleep_runs(seconds));
        if (end == End::Closed) run(pool->close_session("s", "workflow_end"));
        if (end == End::PoolDropped) pool.reset();
      }
      EXPECT_TRUE(testing::sleep_gone(seconds));
    }
  }
  EXPECT_TRUE(no_zombie_children());
}

TEST_F(ShellPoolTest, TheLeastRecentlyUsedIdleShellMakesRoom) {
  config::ShellConfig two;
  two.max_sessions = 2;
  auto pool = make_pool(two);
  for (const char* stream : {"a", "b", "a", "c"}) ASSERT_TRUE(exec(*pool, stream, "true"));
  EXPECT_EQ(session_events("a"), (std::vector<std::string>{"started"}));
  EXPECT_EQ(session_events("b"), (std::vector<std::string>{"started", "closed lru_evict"}));
  EXPECT_EQ(run(pool->idle_streams()), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(process_gone(started_pids("b").at(0)));
  EXPECT_TRUE(no_zombie_children());

  config::ShellConfig none;
  none.max_sessions = 0;
  auto unbounded = make_pool(none);
  for (const char* stream : {"x", "y"}) ASSERT_TRUE(exec(*unbounded, stream, "true"));
  EXPECT_EQ(run(unbounded->idle_streams()), (std::vector<std::string>{"y"}));
}

asio::awaitable<void> two_at_once(ShellSessionPool& pool, std::string dir) {
  using namespace asio::experimental::awaitable_operators;
  // The first waits for the second, so both run at once in shells of their own.
  co_await (pool.execute("s", "until [ -e go ]; do sleep 0.01; done", dir, 60s) &&
            pool.execute("s", "touch go", dir, 60s));
}

TEST_F(ShellPoolTest, AShellReplacedByAConcurrentOneIsRecordedClosed) {
  auto pool = make_pool();
  run(two_at_once(*pool, dir_.string()));
  EXPECT_EQ(session_events("s"),
            (std::vector<std::string>{"started", "started", "closed replaced"}));
  const auto pids = started_pids("s");
  ASSERT_EQ(pids.size(), 2u);
  // The shell that finished last stays; the other made way for it.
  auto after = exec(*pool, "s", "echo $$");
  ASSERT_TRUE(after);
  const bool first_kept = after->stdout_text == std::to_string(pids[0]);
  EXPECT_TRUE(first_kept || after->stdout_text == std::to_string(pids[1]));
  EXPECT_TRUE(process_gone(first_kept ? pids[1] : pids[0]));
  EXPECT_EQ(run(pool->idle_streams()), (std::vector<std::string>{"s"}));
}

TEST_F(ShellPoolTest, IdleShellsAreReapedAndClosedOnRequest) {
  config::ShellConfig quick;
  quick.idle_timeout_seconds = 0;
  auto pool = make_pool(quick, ShellPoolTiming{20ms, 5s});
  ASSERT_TRUE(exec(*pool, "idle", "true"));
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500 && !(co_await pool->idle_streams()).empty(); ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(session_events("idle"), (std::vector<std::string>{"started", "closed idle"}));

  auto keeping = make_pool({}, ShellPoolTiming{20ms, 5s});
  ASSERT_TRUE(exec(*keeping, "kept", "true"));
  run(keeping->close_session("other", "workflow_end"));
  run(keeping->close_session("kept", "workflow_end"));
  run(keeping->close_session("kept", "workflow_end"));
  EXPECT_EQ(session_events("kept"), (std::vector<std::string>{"started", "closed workflow_end"}));
  EXPECT_TRUE(read("other").empty());
  EXPECT_TRUE(process_gone(started_pids("kept").at(0)));
}

TEST_F(ShellPoolTest, SpawnFailuresLeaveNothingBehind) {
  config::ShellConfig missing;
  missing.shell_path = "/no/such/shell";
  auto pool = make_pool(missing);
  auto failed = exec(*pool, "s", "true");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to spawn shell: No such file or directory");

  auto good = make_pool();
  auto no_dir = run(good->execute("t", "true", "/no/such/dir", 5s));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), ShellError::Kind::Spawn);
  EXPECT_TRUE(read("s").empty());
  EXPECT_TRUE(read("t").empty());
}

TEST_F(ShellPoolTest, ShellsStartWithTheArgumentsTheirKindTakes) {
  struct Case {
    std::string shell;
    bool interactive;
    std::string cmdline;
  };
  const Case cases[] = {
      {"/bin/sh", false, "/bin/sh "},
      {"/bin/dash", false, "/bin/dash "},
      {"/bin/bash", false, "/bin/bash --norc --noprofile "},
      // zsh takes none of bash's spellings: it would end before reading a command.
      {"/usr/bin/zsh", false, "/usr/bin/zsh -f "},
      // Interactive bash would read the machine's start-up files; dash shows the
      // same rule without them.
      {"/bin/dash", true, "/bin/dash -i "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    config::ShellConfig shell;
    shell.shell_path = c.shell;
    shell.interactive = c.interactive;
    auto pool = make_pool(shell, {}, false);
    auto result = exec(*pool, "s", "tr '\\0' ' ' < /proc/$$/cmdline");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->stdout_text + " ", c.cmdline);
  }
}

// An interactive shell drops a line it cannot parse and reads on: bash runs
// the next lines as commands, dash drops what it had read with it, the frame's
// markers included. The session runs nothing of such a command and stays in
// step. dash shows it without the machine's start-up files.
TEST_F(ShellPoolTest, AnInteractiveSessionRunsNoCommandItsShellCannotParseWhole) {
  config::ShellConfig shell;
  shell.shell_path = "/bin/dash";
  shell.interactive = true;
  auto pool = make_pool(shell, {}, false);
  const auto marker = dir_ / "ran";
  auto refused = exec(*pool, "s", "echo x; fi\ntouch '" + marker.string() + "'");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->exit_code, 2);
  EXPECT_EQ(refused->stdout_text, "");
  EXPECT_THAT(refused->stderr_text, ::testing::HasSubstr("Syntax error"));
  EXPECT_FALSE(fs::exists(marker));
  const auto pid = exec(*pool, "s", "echo $$");
  ASSERT_TRUE(pid);
  auto parsed = exec(*pool, "s", "echo x\ntouch '" + marker.string() + "'; echo $$");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->stdout_text, "x\n" + pid->stdout_text);
  EXPECT_TRUE(fs::exists(marker));
}

// A shell's input holds the session's later commands: whatever read it would
// run them, in its own grammar, and leave the session waiting for markers it
// never sees. Each first command tries to read it; the second records which
// process ran it, the session's shell or another.
TEST_F(ShellPoolTest, NoCommandReadsTheSessionsInput) {
  struct Shell {
    std::string path;
    bool interactive;
  };
  // dash shows the interactive frame without the machine's start-up files.
  const Shell shells[] = {{"/bin/bash", false}, {"/bin/dash", true}};
  const std::string readers[] = {
      "sh",
      "env -u X sh",
      "sh /dev/stdin",
      "timeout -s KILL 60 sh",
      "read -r line; echo \"[$line]\"",
      // The copy of the shell's input that the command's group keeps, by its
      // path: what opens it here would open it as well in a job left behind.
      "cat /proc/$$/fd/10 2>/dev/null",
      "cat </dev/fd/10 2>/dev/null",
  };
  for (const auto& shell : shells) {
    config::ShellConfig config;
    config.shell_path = shell.path;
    config.interactive = shell.interactive;
    auto pool = make_pool(config, {}, false);
    for (const auto& reader : readers) {
      SCOPED_TRACE(shell.path + " / " + reader);
      const std::string stream =
          std::to_string(&shell - shells) + "-" + std::to_string(&reader - readers);
      const auto ran_by = dir_ / ("ran-by-" + stream);
      auto pid = exec(*pool, stream, "echo $$");
      ASSERT_TRUE(pid) << pid.error().message();
      auto read = exec(*pool, stream, reader, 10s);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_FALSE(read->timed_out);
      EXPECT_EQ(read->stdout_text, reader.starts_with("read") ? "[]" : "");
      auto next = exec(*pool, stream, "echo $$ >>'" + ran_by.string() + "'; echo next", 30s);
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_FALSE(next->timed_out);
      EXPECT_EQ(next->stdout_text, "next");
      EXPECT_EQ(testing::read_proc_file(ran_by), pid->stdout_text + "\n");
    }
  }
}

// A command ending in «cat» reads nothing and ends at once, and one that reads
// a file or pipe of its own reads it as before.
TEST_F(ShellPoolTest, CommandsReadOnlyWhatTheyAreGiven) {
  auto pool = make_pool();
  std::ofstream(dir_ / "in.txt") << "from file\n";
  struct Case {
    std::string command;
    std::string out;
  };
  const Case cases[] = {
      {"cat", ""},
      {"cat < in.txt", "from file"},
      {"grep from in.txt | head -n1", "from file"},
      {"bash -c 'cat' < in.txt", "from file"},
      {"cat <<'EOF'\nhere\nEOF", "here"},
      {"echo piped | { read -r x; echo \"$x\"; }", "piped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = exec(*pool, "s", c.command, 30s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, c.out);
  }
}

asio::awaitable<void> abandon_after(ShellSessionPool& pool, std::string dir,
                                    std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await (pool.execute("s", "sleep 100", dir, 60s) || timer.async_wait(asio::use_awaitable));
}

TEST_F(ShellPoolTest, AnAbandonedCommandTakesItsShellWithIt) {
  auto pool = make_pool();
  run(abandon_after(*pool, dir_.string(), 300ms));
  auto pids = started_pids("s");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(run(pool->idle_streams()).empty());
  auto next = exec(*pool, "s", "echo fresh");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stdout_text, "fresh");
  EXPECT_TRUE(no_zombie_children());
}

// Abandons the command once its marked sleep runs, so the cancellation always
// meets a running command.
asio::awaitable<void> abandon_when_running(ShellSessionPool& pool, std::string dir,
                                           std::string command, std::string seconds) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pool.execute("s", std::move(command), std::move(dir), 3600s) ||
            testing::until_sleep_runs(std::move(seconds)));
}

TEST_F(ShellPoolTest, AnAbandonedCommandEndsEveryProcessItStarted) {
  auto pool = make_pool();
  // How the command holds its sleep: the shell's own child, a grandchild, in
  // a pipeline, in a subshell, as a background job the command waits for.
  const std::string shapes[] = {"sleep {}", "sh -c 'sleep {}; true'", "sleep {} | cat",
                                "(sleep {})", "sleep {} & wait"};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape);
    const std::string seconds = testing::marked_sleep_seconds();
    std::string command = shape;
    command.replace(command.find("{}"), 2, seconds);
    run(abandon_when_running(*pool, dir_.string(), command, seconds));
    EXPECT_TRUE(testing::sleep_gone(seconds));
    EXPECT_TRUE(run(pool->idle_streams()).empty());
  }
  for (auto pid : started_pids("s")) EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_zombie_children());
}

TEST_F(ShellPoolTest, EndingASessionEndsWhatItsCommandsLeftRunning) {
  const std::string closed = testing::marked_sleep_seconds();
  const std::string dropped = testing::marked_sleep_seconds();
  auto pool = make_pool();
  ASSERT_TRUE(exec(*pool, "closed", "sleep " + closed + " >/dev/null 2>&1 &"));
  ASSERT_TRUE(exec(*pool, "dropped", "sleep " + dropped + " >/dev/null 2>&1 &"));
  run(testing::until_sleep_runs(closed));
  run(testing::until_sleep_runs(dropped));
  run(pool->close_session("closed", "workflow_end"));
  EXPECT_TRUE(testing::sleep_gone(closed));
  EXPECT_TRUE(testing::sleep_running(dropped));
  pool.reset();
  EXPECT_TRUE(testing::sleep_gone(dropped));

  // A shell that a command ends takes what it left running along too.
  const std::string exited = testing::marked_sleep_seconds();
  auto other = make_pool();
  auto ended = exec(*other, "s", "sleep " + exited + " >/dev/null 2>&1 & exit 3");
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_TRUE(testing::sleep_gone(exited));
  EXPECT_TRUE(no_zombie_children());
}

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> close_when_running(ShellSessionPool& pool, std::string stream,
                                         std::string seconds, std::string reason) {
  co_await testing::until_sleep_runs(std::move(seconds));
  co_await pool.close_session(std::move(stream), std::move(reason));
}

asio::awaitable<Result> execute_and_close(ShellSessionPool& pool, std::string dir,
                                          std::string seconds) {
  using namespace asio::experimental::awaitable_operators;
  // The call's result; the close yields nothing.
  co_return co_await (pool.execute("t", "sleep " + seconds, std::move(dir), 3600s) &&
                      close_when_running(pool, "t", seconds, "workflow_aborted"));
}

// Whoever ends a session while its command runs, the end is on record with why.
TEST_F(ShellPoolTest, ASessionEndedMidCommandIsRecordedWithWhy) {
  auto pool = make_pool();
  const std::string closed = testing::marked_sleep_seconds();
  auto result = run(execute_and_close(*pool, dir_.string(), closed));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShellError::Kind::Died);
  EXPECT_TRUE(testing::sleep_gone(closed));
  EXPECT_EQ(session_events("t"), (std::vector<std::string>{"started", "closed workflow_aborted"}));
  // Closing it again finds nothing more to record.
  run(pool->close_session("t", "workflow_end"));
  EXPECT_EQ(session_events("t").size(), 2u);

  const std::string abandoned = testing::marked_sleep_seconds();
  run(abandon_when_running(*pool, dir_.string(), "sleep " + abandoned, abandoned));
  EXPECT_TRUE(testing::sleep_gone(abandoned));
  // The abandoned call records its end from a task of its own.
  for (int attempt = 0; attempt < 500 && session_events("s").size() < 2; ++attempt) {
    run(pause_for(10ms));
  }
  EXPECT_EQ(session_events("s"), (std::vector<std::string>{"started", "closed cancelled"}));
  EXPECT_TRUE(no_zombie_children());
}

// Whether the call gave up as the call of a stopped run does (one that does
// not ends by its timeout, not by hanging the test).
asio::awaitable<bool> gives_up(ShellSessionPool& pool, std::string stream, std::string command,
                               std::string dir, std::shared_ptr<const util::OneShot> stop) {
  try {
    (void)co_await pool.execute(std::move(stream), std::move(command), std::move(dir), 30s,
                                std::move(stop));
  } catch (const boost::system::system_error& error) {
    co_return error.code() == asio::error::operation_aborted;
  }
  co_return false;
}

// Sets `stop` from a thread of its own, as a cancelled task's stop is, once
// the marked sleep runs.
std::thread stop_once_running(std::shared_ptr<util::OneShot> stop, std::string seconds) {
  return std::thread([stop = std::move(stop), seconds = std::move(seconds)] {
    for (int wait = 0; wait < 2000 && !testing::sleep_running(seconds); ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    stop->set();
  });
}

// A run's stop: a command not written yet never runs, whether a shell would
// have to start or one waits idle; a running one ends with its shell, killed
// on the thread that sets the stop, and the shell's end is recorded once.
TEST_F(ShellPoolTest, ARunsStopStartsNoCommandAndEndsTheRunningOne) {
  auto pool = make_pool();
  const fs::path marker = dir_ / "marker";
  auto stopped = std::make_shared<util::OneShot>();
  stopped->set();
  EXPECT_TRUE(run(gives_up(*pool, "s", "touch marker", dir_.string(), stopped)));
  EXPECT_TRUE(session_events("s").empty());
  ASSERT_TRUE(exec(*pool, "s", "true"));
  EXPECT_TRUE(run(gives_up(*pool, "s", "touch marker", dir_.string(), stopped)));
  // The idle shell is left as it was, for the run's own end to close.
  EXPECT_EQ(run(pool->idle_streams()), std::vector<std::string>{"s"});
  EXPECT_EQ(session_events("s"), std::vector<std::string>{"started"});

  // Set from a thread of its own, as a cancelled task's stop is. Were only
  // the sleep ended, the shell would go on to the touch.
  const std::string seconds = testing::marked_sleep_seconds();
  auto stop = std::make_shared<util::OneShot>();
  std::thread setter = stop_once_running(stop, seconds);
  EXPECT_TRUE(
      run(gives_up(*pool, "t", "sleep " + seconds + "; touch marker", dir_.string(), stop)));
  setter.join();
  EXPECT_TRUE(testing::sleep_gone(seconds));
  EXPECT_EQ(session_events("t"), (std::vector<std::string>{"started", "closed workflow_stopped"}));
  // The run's own close finds nothing more to record.
  run(pool->close_session("t", "workflow_stopped"));
  EXPECT_EQ(session_events("t").size(), 2u);
  run(pause_for(200ms));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_zombie_children());
}

std::string with_seconds(std::string shape, const std::string& seconds) {
  shape.replace(shape.find("{}"), 2, seconds);
  return shape;
}

// What a command started in a session of its own stays below the shell, which
// adopts orphans: it ends with the session however the session is ended, and
// another stream's stays.
TEST_F(ShellPoolTest, ProcessesInSessionsOfTheirOwnEndWithTheSession) {
  // The shell's own child, forked off by setsid, orphaned by a subshell.
  const std::string shapes[] = {"setsid sleep {} >/dev/null 2>&1 &",
                                "setsid -f sleep {} >/dev/null 2>&1",
                                "(setsid sleep {} >/dev/null 2>&1 &)"};
  enum class End { Closed, PoolDropped, Stopped };
  for (const auto& shape : shapes) {
    for (End end : {End::Closed, End::PoolDropped, End::Stopped}) {
      SCOPED_TRACE(shape + " / " + std::to_string(static_cast<int>(end)));
      const std::string seconds = testing::marked_sleep_seconds();
      const std::string others = testing::marked_sleep_seconds();
      auto pool = make_pool();
      ASSERT_TRUE(exec(*pool, "other", with_seconds(shape, others)));
      run(testing::until_sleep_runs(others));
      if (end == End::Stopped) {
        const std::string holding = testing::marked_sleep_seconds();
        auto stop = std::make_shared<util::OneShot>();
        std::thread setter = stop_once_running(stop, holding);
        EXPECT_TRUE(run(gives_up(*pool, "s", with_seconds(shape, seconds) + "\nsleep " + holding,
                                 dir_.string(), stop)));
        setter.join();
        EXPECT_TRUE(testing::sleep_gone(holding));
      } else {
        ASSERT_TRUE(exec(*pool, "s", with_seconds(shape, seconds)));
        run(testing::until_sleep_runs(seconds));
        if (end == End::Closed) run(pool->close_session("s", "workflow_end"));
        if (end == End::PoolDropped) pool.reset();
      }
      EXPECT_TRUE(testing::sleep_gone(seconds));
      if (pool) {
        EXPECT_TRUE(testing::sleep_running(others));
        pool.reset();
      }
      EXPECT_TRUE(testing::sleep_gone(others));
    }
  }
  EXPECT_TRUE(no_zombie_children());
}

TEST(ShellFrame, CommandAndMarkersSitOnLinesOfTheirOwn) {
  // The markers on a line of their own: an expansion error abandons the
  // command's lines, never the markers.
  EXPECT_EQ(shell_frame("echo hi # note", "__KAVO_END_x"),
            "{\necho hi # note\n} </dev/null\nprintf '\\n__KAVO_END_x__%d\\n' \"$?\"; "
            "printf '\\n__KAVO_END_x__\\n' >&2\n");
}

TEST(SentinelWatch, TellsSentinelsStaleLinesAndTheStartedLineFromText) {
  using Stream = SentinelWatch::Stream;
  using Kind = SentinelWatch::Kind;
  SentinelWatch watch("__KAVO_END_a", {"__KAVO_END_old"}, "__KAVO_RUN_7__");
  struct Case {
    std::string line;
    Stream stream;
    Kind kind;
    std::string rest;
  };
  const Case cases[] = {
      {"plain", Stream::Out, Kind::Text, ""},
      {"__KAVO_END_a__0", Stream::Out, Kind::Sentinel, "0"},
      {"__KAVO_END_a__", Stream::Err, Kind::Sentinel, ""},
      {"__KAVO_END_ab__0", Stream::Out, Kind::Text, ""},
      {"__KAVO_END_old__3", Stream::Out, Kind::Stale, ""},
      {"__KAVO_END_old__", Stream::Err, Kind::Stale, ""},
      // A stderr sentinel after the last line of a prompt: the line goes with it.
      {"(venv) $ __KAVO_END_a__", Stream::Err, Kind::Sentinel, ""},
      {"x> __KAVO_END_old__", Stream::Err, Kind::Stale, ""},
      {"x> __KAVO_END_a__0", Stream::Out, Kind::Text, ""},
      {"__KAVO_END_a__ x", Stream::Err, Kind::Text, ""},
      {"x__KAVO_END_ab__", Stream::Err, Kind::Text, ""},
      // Printed on standard error, by this shell only.
      {"__KAVO_RUN_7__", Stream::Err, Kind::Started, ""},
      {"__KAVO_RUN_7__", Stream::Out, Kind::Text, ""},
      {"__KAVO_RUN_71__", Stream::Err, Kind::Text, ""},
      // After what the shell asked while it read the command (zsh's spelling
      // query), which stays the command's.
      {"zsh: correct 'ehco' to 'echo' [nyae]? __KAVO_RUN_7__", Stream::Err, Kind::Started, ""},
      {"__KAVO_RUN_7__ x", Stream::Err, Kind::Text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = watch.classify(c.line, c.stream);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.rest, c.rest);
  }
  // Stems drawn for follow-ups are accepted too, up to the limit.
  auto again = watch.draw_stem();
  ASSERT_TRUE(again);
  EXPECT_EQ(watch.classify(*again + "__2", Stream::Out).kind, Kind::Sentinel);
  EXPECT_EQ(watch.classify(*again + "__", Stream::Err).kind, Kind::Sentinel);
  EXPECT_TRUE(watch.draw_stem());
  EXPECT_FALSE(watch.draw_stem());
  // Every stem but the one both streams ended with may still print.
  auto stale = watch.stale_after();
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_EQ(stale[0], "__KAVO_END_old");
  EXPECT_EQ(stale[1], "__KAVO_END_a");

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("__KAVO_END_" + std::to_string(i));
  SentinelWatch bounded("__KAVO_END_new", many, "");
  stale = bounded.stale_after();
  ASSERT_EQ(stale.size(), kStaleStems);
  EXPECT_EQ(stale.back(), "__KAVO_END_new");
}

TEST(ShellExitStatus, ParsesSigned32BitDecimalsOnly) {
  struct Case {
    std::string text;
    std::expected<std::int32_t, std::string> parsed;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"-", std::unexpected("invalid digit found in string")},
      {"1 2", std::unexpected("invalid digit found in string")},
      {"2147483648", std::unexpected("number too large to fit in target type")},
      {"-2147483649", std::unexpected("number too small to fit in target type")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_exit_status(c.text), c.parsed);
  }
}

TEST(ShellError, MessagesAndShortDurations) {
  EXPECT_EQ(ShellError::timeout(30s).message(), "command timed out after 30s");
  EXPECT_EQ(ShellError::timeout(1500ms).message(), "command timed out after 1.5s");
  EXPECT_EQ(ShellError::timeout(250ms).message(), "command timed out after 250ms");
  EXPECT_EQ(ShellError::timeout(0s).message(), "command timed out after 0ns");
  EXPECT_EQ(ShellError::sentinel_parse("x").message(), "sentinel parse error: x");
  EXPECT_EQ(ShellError::write_stdin(std::make_error_code(std::errc::broken_pipe)).message(),
            "failed to write to shell stdin: Broken pipe");
  EXPECT_EQ(ShellError::read_only_frame("/bin/bash", {"PS1"}).message(),
            "`PS1` is read-only in the interactive shell /bin/bash \u2014 its start-up files must "
            "leave the prompts and prompt hooks writable, or set `interactive: false`");
  EXPECT_THAT(ShellError::read_only_frame("/usr/bin/zsh", {"PS1", "precmd_functions"}).message(),
              ::testing::StartsWith("`PS1`, `precmd_functions` are read-only in the interactive "
                                    "shell /usr/bin/zsh \u2014 "));
}

}  // namespace
}  // namespace kavo::runtime
