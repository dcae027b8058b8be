// tools/call of echo on one connection to the scripted test server: 1000 calls at
// once (all answered, replies matched by id) and 1000 calls one after the other,
// by our client and, in the same run against the same server program, by the
// SDK's own Client (bench/mcp_sdk_client.mjs). Times are per round of 1000 calls;
// the ratio of ours to the SDK's is the figure that matters.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mcp/connection.hpp"
#include "util/async/runtime.hpp"
#include "util/process/child_process.hpp"

namespace {

using namespace kavo;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

std::filesystem::path peers_dir() {
  return std::filesystem::path(KAVO_SOURCE_DIR) / "tests" / "mcp";
}

std::string node_program() {
  const char* path = std::getenv("PATH");
  auto found = util::find_program("node", path ? std::optional<std::string>(path) : std::nullopt,
                                  std::nullopt);
  return found.value_or("node");
}

asio::awaitable<void> check_echo(mcp::McpConnection& connection, int i, bool& ok) {
  const std::string text = "hi " + std::to_string(i);
  auto result = co_await connection.call_tool("echo", {{"text", text}});
  if (!result || result->content.empty() || result->content[0]["text"] != text) ok = false;
}

asio::awaitable<void> concurrent_round(mcp::McpConnection& connection, bool& ok) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<util::JoinHandle> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(util::spawn(executor, check_echo(connection, i, ok)));
  for (auto& call : calls) co_await call.join();
}

asio::awaitable<void> sequential_round(mcp::McpConnection& connection, bool& ok) {
  for (int i = 0; i < kCalls; ++i) co_await check_echo(connection, i, ok);
}

void run_ours(benchmark::State& state, bool concurrent) {
  util::CurrentThreadRuntime runtime;
  mcp::McpConnectionParams params;
  params.name = "bench";
  params.command = {node_program(), (peers_dir() / "test_server.mjs").string()};
  auto connected = runtime.block_on(mcp::McpConnection::connect(params));
  if (!connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  auto& connection = **connected;
  bool ok = true;
  for (auto _ : state) {
    runtime.block_on(concurrent ? concurrent_round(connection, ok)
                                : sequential_round(connection, ok));
  }
  if (!ok) state.SkipWithError("a reply did not match its call");
  runtime.block_on(connection.shutdown(std::chrono::seconds(2)));
}

// Runs the SDK client for as many rounds as the benchmark asks and reports the
// rounds' own times (the client's start and handshake are not counted).
void run_sdk(benchmark::State& state, bool concurrent) {
  const std::string command =
      "\"" + node_program() + "\" \"" +
      (std::filesystem::path(KAVO_SOURCE_DIR) / "bench" / "mcp_sdk_client.mjs").string() + "\" \"" +
      peers_dir().string() + "\" " + (concurrent ? "concurrent " : "sequential ") +
      std::to_string(kCalls) + " ";
  std::vector<double> rounds;
  for (auto _ : state) {
    if (rounds.empty()) {
      // One client run serves a batch of rounds; ask for a generous batch.
      state.PauseTiming();
      FILE* pipe = ::popen((command + "20").c_str(), "r");
      char line[64];
      while (pipe && std::fgets(line, sizeof line, pipe)) rounds.push_back(std::atof(line) / 1e9);
      const int status = pipe ? ::pclose(pipe) : -1;
      state.ResumeTiming();
      if (status != 0 || rounds.empty()) {
        state.SkipWithError("the SDK client failed");
        return;
      }
    }
    state.SetIterationTime(rounds.back());
    rounds.pop_back();
  }
}

void BM_OursConcurrent(benchmark::State& state) {
  run_ours(state, true);
}
void BM_SdkConcurrent(benchmark::State& state) {
  run_sdk(state, true);
}
void BM_OursSequential(benchmark::State& state) {
  run_ours(state, false);
}
void BM_SdkSequential(benchmark::State& state) {
  run_sdk(state, false);
}

BENCHMARK(BM_OursConcurrent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SdkConcurrent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_OursSequential)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SdkSequential)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
