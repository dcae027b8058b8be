// Shared pieces of the MCP client tests: real peers run by Node.js (the scripted
// test server and the SDK's example server), a store and bus in a temporary
// folder, and a clock that records the waits asked for instead of sleeping and
// times a request out when the test says so.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "mcp/clock.hpp"
#include "mcp/connection.hpp"
#include "util/async/runtime.hpp"
#include "util/async/test_support.hpp"
#include "util/process/child_process.hpp"

namespace kavo::mcp::testing {

using namespace std::chrono_literals;

// The start and answer limits of the servers the tests start: a busy machine
// may take many seconds to start Node.js or to let it answer, and no test
// should fail for that; only a hang waits this out.
inline constexpr std::chrono::seconds kHangLimit{300};

class RecordingClock final : public McpClock {
 public:
  asio::awaitable<void> sleep(std::chrono::seconds duration) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration.count());
    co_return;
  }
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // The next request made times out once the returned signal is set.
  std::shared_ptr<util::OneShot> expire_next_request() {
    std::lock_guard lock(mutex_);
    next_expiry_ = std::make_shared<util::OneShot>();
    return next_expiry_;
  }
  std::shared_ptr<const util::OneShot> request_expiry() override {
    std::lock_guard lock(mutex_);
    return std::exchange(next_expiry_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> waits_;
  std::shared_ptr<util::OneShot> next_expiry_;
};

inline std::string node_program() {
  const char* path = std::getenv("PATH");
  auto found = util::find_program("node", path ? std::optional<std::string>(path) : std::nullopt,
                                  std::nullopt);
  return found.value_or("node");
}

inline std::filesystem::path mcp_peers_dir() {
  return std::filesystem::path(KAVO_SOURCE_DIR) / "tests" / "mcp";
}

// The scripted test server with extra flags.
inline std::vector<std::string> test_server(std::vector<std::string> flags = {}) {
  std::vector<std::string> command = {node_program(),
                                      (mcp_peers_dir() / "test_server.mjs").string()};
  command.insert(command.end(), flags.begin(), flags.end());
  return command;
}

inline std::vector<std::string> everything_server() {
  return {node_program(),
          (mcp_peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
              .string(),
          "stdio"};
}

// True once the process is gone and reaped (a zombie still counts as there).
inline bool process_gone(pid_t pid, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once the child has ended as a whole (its last thread gone, so its
// pipes are closed): waitable, or already reaped by its owner. Nothing is
// reaped here.
inline bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Returns once the child has ended; the test's limit ends a wait that never ends.
inline asio::awaitable<void> until_process_ended(pid_t pid) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!child_ended(pid)) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

class McpFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavo-mcp-").string() + "XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    bus_ = std::make_shared<events::EventBus>(store_);
  }
  void TearDown() override {
    bus_.reset();
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs a body on the test's runtime, failing instead of hanging.
  template <typename T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = kHangLimit) {
    return runtime_.block_on(util::testing::within(limit, std::move(body)));
  }

  McpConnectionParams params(std::vector<std::string> command) {
    McpConnectionParams p;
    p.name = "t";
    p.command = std::move(command);
    p.init_timeout = kHangLimit;
    p.call_timeout = kHangLimit;
    return p;
  }

  // The reasons of the McpServerDisconnected events recorded so far, prefixed by
  // the server's name; McpServerConnected as "<server> connected <count>".
  std::vector<std::string> lifecycle() {
    auto events = runtime_.block_on(store_->read_stream("system", 0));
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    for (const auto& event : events.value_or(std::vector<events::Event>{})) {
      EXPECT_EQ(event.source, "mcp");
      EXPECT_FALSE(event.correlation_id);
      if (const auto* lost = event.kind.get_if<events::McpServerDisconnected>())
        out.push_back(lost->server + " " + lost->reason);
      if (const auto* up = event.kind.get_if<events::McpServerConnected>())
        out.push_back(up->server + " connected " + std::to_string(up->tool_count));
    }
    return out;
  }

  std::filesystem::path dir_;
  util::CurrentThreadRuntime runtime_;
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
};

}  // namespace kavo::mcp::testing
