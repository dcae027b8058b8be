/*
 * Starts configured MCP servers through start_mcp_servers and checks the three outcomes: a
 * configuration error that stops everything, a server recorded as failed once its restarts are
 * used up, and a registry of running servers with their filtered tools. The servers are real child
 * processes, but the waits between attempts go to a recording clock, so backoff is checked without
 * sleeping. Lifecycle events are read back from the fixture's store, which keeps them for the
 * whole of one test.
 */
#include "mcp/startup.hpp"

#include <gtest/gtest.h>

#include "mcp/lifecycle.hpp"
#include "mcp_fixture.hpp"

namespace kavo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpFixture;
using testing::RecordingClock;

// The configuration holds whole seconds, so the fixture's limit is passed as its count, 300.
// Restart, filter and cwd settings stay at their defaults until a test sets them.
config::McpServerConfig server(std::string name, std::vector<std::string> command) {
  config::McpServerConfig config;
  config.name = std::move(name);
  config.command = std::move(command);
  config.init_timeout_secs = testing::kHangLimit.count();
  config.call_timeout_secs = testing::kHangLimit.count();
  return config;
}

// nullopt leaves a setting unset, which is not the same input as zero restarts or an empty backoff
// list; the tests below cover these separately.
config::McpRestartConfig restart(std::optional<std::uint32_t> max,
                                 std::optional<std::vector<std::uint64_t>> backoff) {
  config::McpRestartConfig config;
  config.max_restarts = max;
  config.backoff_secs = std::move(backoff);
  return config;
}

class StartupTest : public McpFixture {
 protected:
  // The fixture's folder serves as the project root. The clock is read at each call, so a test can
  // replace it between starts.
  std::expected<McpStartup, std::string> start(
      const std::vector<config::McpServerConfig>& servers) {
    return run(start_mcp_servers(servers, dir_, bus_, clock_));
  }

  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
};

TEST_F(StartupTest, ConfigurationErrorsComeFirstAndStartNothing) {
  // A valid first entry that would leave a mark if it were ever started.
  const auto mark = dir_ / "started";
  const auto marker = server("first", {"sh", "-c", "touch " + mark.string()});
  // Both lists are empty and still conflict: being set is what counts. The command is empty too,
  // yet the expected error is about the lists, so that check comes first.
  auto both = server("both", {});
  both.allow = std::vector<std::string>{};
  both.deny = std::vector<std::string>{};
  const struct {
    config::McpServerConfig entry;
    const char* error;
  } cases[] = {
      {both, "mcp server 'both': 'allow' and 'deny' are mutually exclusive"},
      {server("first", {"x"}), "duplicate mcp_servers entry 'first'"},
      {server("", {"x"}), "mcp server name '': empty segment"},
      {server("a__b", {"x"}),
       "mcp server name 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {server("empty", {}), "mcp server 'empty': command is empty"},
  };
  for (const auto& c : cases) {
    auto started = start({marker, c.entry});
    EXPECT_EQ(started ? "started" : started.error(), c.error);
  }
  // The marker entry was valid and came first in each case, so its missing file shows that the
  // whole list is checked before anything is spawned.
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(StartupTest, FailedStartsUseTheirBudgetAndWaits) {
  const auto missing = std::vector<std::string>{"/nonexistent/server"};
  auto plain = server("plain", missing);
  auto once = server("once", missing);
  once.restart = restart(0, std::nullopt);
  auto listed = server("listed", missing);
  listed.restart = restart(3, std::vector<std::uint64_t>{2, 5});
  auto empty_list = server("empty_list", missing);
  empty_list.restart = restart(2, std::vector<std::uint64_t>{});
  // Attempts are one more than the restarts. With three restarts and the list 2, 5 the waits are
  // 2, 5, 5: the last entry repeats once the list is used up. Without settings there is one
  // restart after 1 second, and an empty list also falls back to 1 second for each wait.
  const struct {
    config::McpServerConfig entry;
    std::vector<long> waits;
    std::size_t attempts;
  } cases[] = {
      {plain, {1}, 2},
      {once, {}, 1},
      {listed, {2, 5, 5}, 4},
      {empty_list, {1, 1}, 3},
  };
  for (const auto& c : cases) {
    // A fresh clock per case keeps the waits of earlier cases out of the comparison.
    clock_ = std::make_shared<RecordingClock>();
    auto started = start({c.entry});
    // A server that cannot be started does not fail the startup as a whole; it is reported in
    // failures, and the registry leaves it out.
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(clock_->waits(), c.waits) << c.entry.name;
    ASSERT_EQ(started->failures.size(), 1u);
    EXPECT_EQ(started->failures[0].server, c.entry.name);
    EXPECT_EQ(started->failures[0].reason, "spawn_failed: No such file or directory (os error 2)");
    EXPECT_EQ(started->failures[0].attempts, c.attempts) << c.entry.name;
    EXPECT_TRUE(started->registry->servers.empty());
    EXPECT_TRUE(started->server_tools.empty());
  }
  // A refused tool listing stops the process and starts it again.
  auto refusing = server("refusing", testing::test_server({"--tools-list-error"}));
  refusing.restart = restart(1, std::nullopt);
  clock_ = std::make_shared<RecordingClock>();
  auto started = start({refusing});
  ASSERT_TRUE(started);
  // The process itself starts here, so this shows that a refused listing uses the same restart
  // budget: one wait, two attempts.
  EXPECT_EQ(clock_->waits(), std::vector<long>{1});
  ASSERT_EQ(started->failures.size(), 1u);
  EXPECT_EQ(started->failures[0].attempts, 2u);
  EXPECT_EQ(started->failures[0].reason,
            "tools_list_failed: transport: rpc error -32000: listing refused");
  // Startup only returns its failures, and publishing them is a separate step. That is why the
  // spawn failures of the cases above, never published, are absent from the events.
  run(publish_mcp_startup_failures(bus_, started->failures));
  EXPECT_EQ(lifecycle(),
            std::vector<std::string>{
                "refusing tools_list_failed: transport: rpc error -32000: listing refused"});
}

TEST_F(StartupTest, StartedServersAreFilteredAndKeepTheirRestartState) {
  auto allowed = server("allowed", testing::test_server());
  // The order differs from the server's and one name does not exist there. The result must follow
  // the server's own listing, echo before sleep, and the unknown name must not cause a failure.
  allowed.allow = std::vector<std::string>{"sleep", "missing", "echo"};
  allowed.requires_approval = true;
  allowed.no_resume = std::vector<std::string>{"echo"};
  allowed.restart = restart(3, std::vector<std::uint64_t>{2, 5});
  auto denied = server("denied", testing::test_server());
  denied.deny = std::vector<std::string>{"crash", "echo"};
  denied.restart = restart(2, std::nullopt);
  // With neither list set, no tools are offered, although the server is started and kept in the
  // registry.
  auto neither = server("neither", testing::test_server());
  neither.restart = restart(0, std::nullopt);
  std::filesystem::create_directory(dir_ / "sub");
  neither.cwd = "sub";

  auto started = start({allowed, denied, neither});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->failures.empty());
  const auto names = [&](const std::string& server) {
    std::vector<std::string> out;
    for (const auto& tool : started->server_tools.at(server).tools) out.push_back(tool.name);
    return out;
  };
  EXPECT_EQ(names("allowed"), (std::vector<std::string>{"echo", "sleep"}));
  // The test server lists 11 tools; without crash and echo these 9 remain, in the server's order.
  EXPECT_EQ(names("denied"),
            (std::vector<std::string>{"sleep", "fail", "rpc_error", "touch", "spam_stderr",
                                      "flood_line", "ping_client", "ask_unknown", "stop_reading"}));
  EXPECT_TRUE(names("neither").empty());
  EXPECT_TRUE(started->server_tools.at("allowed").requires_approval);
  EXPECT_EQ(started->server_tools.at("allowed").no_resume, std::set<std::string>{"echo"});
  EXPECT_FALSE(started->server_tools.at("denied").requires_approval);

  auto& servers = started->registry->servers;
  ASSERT_EQ(servers.size(), 3u);
  // The restart state is a pointer or optional that must be checked before the lines below
  // dereference it.
  ASSERT_TRUE(servers.at("allowed")->restart);
  EXPECT_EQ(servers.at("allowed")->restart->backoff_secs, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(servers.at("allowed")->restart->max_restarts, 3u);
  ASSERT_TRUE(servers.at("denied")->restart);
  // An unset backoff is stored as the default of one second, while zero restarts leave no restart
  // state at all.
  EXPECT_EQ(servers.at("denied")->restart->backoff_secs, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(servers.at("neither")->restart);
  EXPECT_EQ(started->registry->bus, bus_);

  // A relative cwd is taken under the project root.
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await servers.at("neither")->connection();
    // The tool is called directly on the connection, so it works although this server's filtered
    // list is empty.
    auto touched = co_await connection->call_tool("touch", {{"path", "here"}});
    EXPECT_TRUE(touched && !touched->is_error);
  }());
  EXPECT_EQ(testing::read_file(dir_ / "sub" / "here"), "touched\n");

  // Shutdown stops every server, then records one event per server; once.
  run(started->registry->shutdown(1s));
  run(started->registry->shutdown(1s));
  // The exact list shows two more things: the second shutdown added nothing, and the successful
  // starts recorded no connected events of their own.
  EXPECT_EQ(lifecycle(),
            (std::vector<std::string>{"allowed shutdown", "denied shutdown", "neither shutdown"}));
}

}  // namespace
}  // namespace kavo::mcp
