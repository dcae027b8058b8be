// Where the async build meets the MCP client: start-up outcomes recorded around
// the catalogue, and the servers stopped by runtime shutdown. Real Node peers.
#include <gtest/gtest.h>

#include <dirent.h>

#include "marked_process.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/tool_call.hpp"
#include "runtime/build_async.hpp"
#include "runtime/shutdown.hpp"

namespace kavo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::testing::McpFixture;

// Processes whose command line holds `marker` (zombies have none and do not count).
int processes_with(const std::string& marker) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string cmdline =
        testing::read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) ++found;
  }
  ::closedir(proc);
  return found;
}

class BuildAsyncMcpTest : public McpFixture {
 public:
  // A server of the scripted peer; its extra tool names this test's folder, so
  // its processes can be found in /proc.
  config::McpServerConfig server(std::string name, std::vector<std::string> flags = {}) {
    flags.push_back("--extra-tool");
    flags.push_back(marker());
    config::McpServerConfig s;
    s.name = std::move(name);
    s.command = mcp::testing::test_server(std::move(flags));
    s.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    s.init_timeout_secs = mcp::testing::kHangLimit.count();
    s.call_timeout_secs = mcp::testing::kHangLimit.count();
    s.restart = config::McpRestartConfig{0, std::nullopt};
    return s;
  }
  std::string marker() { return "kavo_marker_" + dir_.filename().string(); }

  std::expected<Runtime, std::string> build(std::vector<config::McpServerConfig> servers,
                                            std::map<std::string, config::ToolConfig> tools = {}) {
    config::LoadedProject p;
    p.config.name = "demo";
    p.config.mcp_servers = std::move(servers);
    for (auto& [name, tool] : tools) p.tools.emplace(name, std::move(tool));
    fs::create_directories(dir_ / "proj");
    RuntimeBuilder b(std::move(p), dir_ / "proj", connectors::RouterInProcess::Absent);
    b.store = store_;
    return run(build_runtime_async(std::move(b), kPluginJoinLimit));
  }
};

TEST_F(BuildAsyncMcpTest, AFailedStartIsRecordedBeforeTheCatalogueAndAStartedOneAfter) {
  auto ev = server("ev");
  ev.command = mcp::testing::everything_server();
  ev.allow = std::vector<std::string>{"echo"};
  auto bad = server("bad");
  bad.command = {"/nonexistent/kavo-none"};
  auto rt = build({ev, bad});
  ASSERT_TRUE(rt.has_value()) << rt.error();
  auto events = lifecycle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("bad spawn_failed: ")) << events[0];
  EXPECT_EQ(events[1], "ev connected 1");
  EXPECT_EQ(rt->catalog->mcp().size(), 1u);
  run(shutdown_mcp_servers(*rt));
  EXPECT_EQ(lifecycle().back(), "ev shutdown");

  // A catalogue that cannot be built: the failure is already recorded, and no
  // server is reported connected.
  config::ToolConfig clash;
  clash.name = "read_file";
  clash.description = "d";
  clash.parameters = nlohmann::json::object();
  clash.implementation.value = config::ShellImplementation{"echo", {}};
  const auto before = lifecycle().size();
  auto failed = build({bad, server("t")}, {{"read_file", clash}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("tool catalog error: ")) << failed.error();
  auto after = lifecycle();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_TRUE(after.back().starts_with("bad spawn_failed: ")) << after.back();
}

TEST_F(BuildAsyncMcpTest, ShutdownStopsEveryServerThenRecordsItOnce) {
  auto rt = build({server("quick"), server("deaf", {"--ignore-stdin-close"})});
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EXPECT_EQ(processes_with(marker()), 2);
  run(shutdown_mcp_servers(*rt, 200ms));
  // The server ignoring its closed input was killed at the grace.
  EXPECT_EQ(processes_with(marker()), 0);
  auto events = lifecycle();
  std::vector<std::string> stopped(events.end() - 2, events.end());
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"deaf shutdown", "quick shutdown"}));
  // A second shutdown stops nothing more and records nothing.
  run(shutdown_mcp_servers(*rt, 200ms));
  EXPECT_EQ(lifecycle(), events);
}

TEST_F(BuildAsyncMcpTest, ARestartRacingShutdownLeavesNoServerProcess) {
  for (auto delay : {0ms, 100ms, 400ms}) {
    SCOPED_TRACE(delay.count());
    auto s = server("t");
    s.restart = config::McpRestartConfig{3, std::vector<std::uint64_t>{0}};
    auto rt = build({s});
    ASSERT_TRUE(rt.has_value()) << rt.error();
    auto registry = rt->mcp_registry;
    run([&]() -> asio::awaitable<void> {
      auto call =
          util::spawn(co_await asio::this_coro::executor, [registry]() -> asio::awaitable<void> {
            (void)co_await mcp::call_mcp_tool("mcp__t__crash", "t", "crash", registry, "{}");
          }());
      asio::steady_timer pause(co_await asio::this_coro::executor, delay);
      co_await pause.async_wait(asio::use_awaitable);
      co_await shutdown_mcp_servers(*rt);
      co_await call.join();
    }());
    EXPECT_EQ(processes_with(marker()), 0);
  }
}

}  // namespace
}  // namespace kavo::runtime
