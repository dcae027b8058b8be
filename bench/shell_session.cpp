// The shell session pool against its natural limits, all in one run:
// - a pooled `true` round trip against a bare write/read round trip through
//   pipes to a resident bash (the minimal "true; echo done", and the pool's own
//   frame, which bash reads a byte at a time from a pipe), and against
//   spawning `bash -c true` per command;
// - the pool's frame, with its markers on a line of their own, against the
//   earlier frame that had them on the line of the closing brace;
// - 100 MB of 11-byte lines read through the session's bounded reader, against
//   the same generator piped to `cat > /dev/null` inside the resident bash;
// - the same 100 MB on standard error;
// - ending a session (close_session of a shell that ran a command), with 200
//   and then 2 000 idle processes on the machine (counters "ms_200",
//   "ms_2000" and "ratio", the second over the first).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/captured_stream.hpp"
#include "runtime/shell_session.hpp"
#include "util/async/runtime.hpp"
#include "util/process/child_process.hpp"

namespace {

using namespace kavo;
using namespace std::chrono_literals;

constexpr std::size_t kHundredMegabytes = 100'000'000;
const char* kHundredMegabyteCommand = "yes 0123456789 | head -c 100000000";

// The frame as it was before its markers moved to a line of their own.
std::string frame_with_markers_after_the_brace(const std::string& command,
                                               const std::string& stem) {
  return "{\n" + command + "\n}; printf '\\n" + stem + "__%d\\n' \"$?\"; printf '\\n" + stem +
         "__\\n' >&2\n";
}

// A bash reached through plain blocking pipes: write a line, read until a marker.
class ResidentBash {
 public:
  ResidentBash() {
    util::SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {"--norc", "--noprofile"};
    auto child = util::ChildProcess::spawn(options);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
  }

  // Writes the pool's own frame for `command` and reads each stream up to its
  // sentinel line: the same bytes through the same pipes, without the pool.
  void framed_round_trip(const std::string& command,
                         std::string (*make_frame)(const std::string&,
                                                   const std::string&) = runtime::shell_frame) {
    static const std::string stem = "__KAVO_END_00000000-0000-4000-8000-000000000000";
    const std::string frame = make_frame(command, stem);
    if (::write(in_.get(), frame.data(), frame.size()) < 0) std::abort();
    read_until_line_with(out_.get(), stem);
    read_until_line_with(err_.get(), stem);
  }

  // Sends the command and reads until the line "done".
  void round_trip(const std::string& command) {
    const std::string text = command + "; echo done\n";
    if (::write(in_.get(), text.data(), text.size()) < 0) std::abort();
    std::string seen;
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
      if (got <= 0) std::abort();
      seen.append(buffer, static_cast<std::size_t>(got));
      if (seen.size() >= 5 && seen.compare(seen.size() - 5, 5, "done\n") == 0) return;
    }
  }

  static void read_until_line_with(int fd, const std::string& marker) {
    std::string seen;
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) std::abort();
      seen.append(buffer, static_cast<std::size_t>(got));
      if (seen.back() == '\n' && seen.find(marker) != std::string::npos) return;
    }
  }

 private:
  std::optional<util::ChildProcess> child_;
  util::UniqueFd in_;
  util::UniqueFd out_;
  util::UniqueFd err_;
};

void run_pooled(benchmark::State& state, const std::string& command, std::size_t expect_bytes,
                bool on_stderr) {
  util::CurrentThreadRuntime runtime;
  auto pool = runtime::ShellSessionPool::create({}, nullptr, runtime.executor());
  auto warm = runtime.block_on(pool->execute("bench", "true", "/tmp", 60s));
  if (!warm) state.SkipWithError(warm.error().message().c_str());
  for (auto _ : state) {
    auto result = runtime.block_on(pool->execute("bench", command, "/tmp", 60s));
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    // Only the head of a long output is kept.
    const auto& text = on_stderr ? result->stderr_text : result->stdout_text;
    if (text.size() + 1 < std::min(expect_bytes, runtime::kCapturedHeadBytes)) {
      state.SkipWithError("short output");
    }
  }
}

void BM_PooledTrue(benchmark::State& state) {
  run_pooled(state, "true", 0, false);
}

void BM_ResidentBashTrue(benchmark::State& state) {
  ResidentBash bash;
  bash.round_trip("true");
  for (auto _ : state) bash.round_trip("true");
}

void BM_ResidentBashFramedTrue(benchmark::State& state) {
  ResidentBash bash;
  bash.framed_round_trip("true");
  for (auto _ : state) bash.framed_round_trip("true");
}

void BM_ResidentBashOldFrameTrue(benchmark::State& state) {
  ResidentBash bash;
  bash.framed_round_trip("true", frame_with_markers_after_the_brace);
  for (auto _ : state) bash.framed_round_trip("true", frame_with_markers_after_the_brace);
}

void BM_SpawnBashPerCommand(benchmark::State& state) {
  util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    util::SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {"-c", "true"};
    options.stdin_mode = util::StdioMode::Null;
    options.stdout_mode = util::StdioMode::Null;
    auto child = util::ChildProcess::spawn(options);
    if (!child) std::abort();
    auto status = runtime.block_on(child->wait());
    benchmark::DoNotOptimize(status);
  }
}

void BM_PooledHundredMegabytesStdout(benchmark::State& state) {
  run_pooled(state, kHundredMegabyteCommand, kHundredMegabytes, false);
  state.SetBytesProcessed(state.iterations() * kHundredMegabytes);
}

void BM_ResidentBashHundredMegabytesToCat(benchmark::State& state) {
  ResidentBash bash;
  for (auto _ : state) bash.round_trip(std::string(kHundredMegabyteCommand) + " | cat > /dev/null");
  state.SetBytesProcessed(state.iterations() * kHundredMegabytes);
}

void BM_PooledHundredMegabytesStderr(benchmark::State& state) {
  run_pooled(state, std::string(kHundredMegabyteCommand) + " >&2", kHundredMegabytes, true);
  state.SetBytesProcessed(state.iterations() * kHundredMegabytes);
}

// Idle processes of the machine's own, kept while the benchmark runs.
class IdleProcesses {
 public:
  void grow_to(std::size_t count) {
    while (children_.size() < count) {
      util::SpawnOptions options;
      options.program = "/bin/sleep";
      options.args = {"100000"};
      options.stdin_mode = util::StdioMode::Null;
      options.stdout_mode = util::StdioMode::Null;
      options.stderr_mode = util::StdioMode::Null;
      auto child = util::ChildProcess::spawn(options);
      if (!child) std::abort();
      children_.push_back(std::move(*child));
    }
  }

 private:
  std::vector<util::ChildProcess> children_;
};

// Mean seconds of `rounds` session ends, each of a shell that has just run a
// command.
double session_end_seconds(util::CurrentThreadRuntime& runtime, runtime::ShellSessionPool& pool,
                           int rounds) {
  double total = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!runtime.block_on(pool.execute("bench", "true", "/tmp", 60s))) std::abort();
    const auto start = std::chrono::steady_clock::now();
    runtime.block_on(pool.close_session("bench", "bench"));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return total / rounds;
}

void BM_SessionEndAmong200Against2000IdleProcesses(benchmark::State& state) {
  util::CurrentThreadRuntime runtime;
  auto pool = runtime::ShellSessionPool::create({}, nullptr, runtime.executor());
  IdleProcesses idle;
  double few = 0, many = 0;
  for (auto _ : state) {
    idle.grow_to(200);
    few += session_end_seconds(runtime, *pool, 20);
    idle.grow_to(2000);
    many += session_end_seconds(runtime, *pool, 20);
  }
  const auto per = static_cast<double>(state.iterations());
  state.counters["ms_200"] = few / per * 1e3;
  state.counters["ms_2000"] = many / per * 1e3;
  state.counters["ratio"] = many / few;
}

BENCHMARK(BM_PooledTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidentBashTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidentBashFramedTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidentBashOldFrameTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnBashPerCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PooledHundredMegabytesStdout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentBashHundredMegabytesToCat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PooledHundredMegabytesStderr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionEndAmong200Against2000IdleProcesses)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
