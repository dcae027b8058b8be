/*
 * Runs MCP tool calls against a real test server process and checks the exact text of their
 * outcomes, plus the lifecycle events, backoff waits and restart counter they leave behind. A test
 * starts the server as "t", sends calls through the registry, and then compares what the recording
 * clock and the event bus saw. Order matters in the restart tests: a crashed process must have
 * ended before the next call is written, and a call meant to fail in flight must first show, by
 * touching a file, that the server has read its frame.
 */
#include "mcp/tool_call.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "mcp/startup.hpp"
#include "mcp_fixture.hpp"

namespace kavo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpFixture;
using testing::RecordingClock;

// Success and failure become one string with different prefixes, so a single table column can
// expect either and a mismatch prints the error text.
std::string shown(const McpToolOutcome& outcome) {
  return outcome ? "ok: " + *outcome : "failed: " + outcome.error();
}

// Returns once the file holds `text`; the test's limit ends a wait that never ends.
asio::awaitable<void> until_file_holds(std::filesystem::path file, std::string text) {
  // The wait polls every 10 ms on the coroutine's own executor, so other coroutines there keep
  // running between reads. The whole content is compared: a file that has already grown past
  // `text` never matches.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (testing::read_file(file) != text) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// The arguments are taken by value because this coroutine is spawned and runs on after the
// expression that created it. The expiry is set only after the file has its text, never on a
// timer.
asio::awaitable<void> expire_when_file_holds(std::filesystem::path file, std::string text,
                                             std::shared_ptr<util::OneShot> expiry) {
  co_await until_file_holds(std::move(file), std::move(text));
  expiry->set();
}

// A part counts as text only if its type is "text" and its text is a string; with the number 5 the
// whole part is printed as JSON. An empty text still takes its line, so "" and "b" give "\nb".
TEST(FlattenMcpContent, TextPartsAsTextEverythingElseAsCompactJson) {
  const struct {
    const char* content;
    const char* text;
  } cases[] = {
      {R"([])", "(no content)"},
      {R"([{"type":"text","text":"a"},{"type":"image","data":"xyz"}])",
       "a\n{\"data\":\"xyz\",\"type\":\"image\"}"},
      {R"([{"type":"text","text":5}])", R"({"text":5,"type":"text"})"},
      {R"([{"text":"no type"},"plain",3.5])", "{\"text\":\"no type\"}\n\"plain\"\n3.5"},
      {R"([{"type":"text","text":""},{"type":"text","text":"b"}])", "\nb"},
  };
  for (const auto& c : cases) {
    // nlohmann::json keeps object keys sorted, which is why the expected texts have "data" before
    // "type" whatever the order in the input.
    const auto parts = nlohmann::json::parse(c.content).get<std::vector<nlohmann::json>>();
    EXPECT_EQ(flatten_mcp_content(parts), c.text) << c.content;
  }
}

class ToolCallTest : public McpFixture {
 protected:
  // Starts the test server as "t", with a restart policy when given.
  McpRegistryPtr start(std::optional<config::McpRestartConfig> restart = std::nullopt) {
    config::McpServerConfig server;
    server.name = "t";
    server.command = testing::test_server();
    server.restart = restart;
    // Both limits are the tests' own hang limit, so no case here depends on a short real timeout;
    // the one that needs a timeout triggers it through the clock.
    server.init_timeout_secs = testing::kHangLimit.count();
    server.call_timeout_secs = testing::kHangLimit.count();
    auto started = run(start_mcp_servers({server}, dir_, bus_, clock_));
    // A started registry can still list servers that failed, so both are checked. ASSERT_TRUE
    // can't be used in a function that returns a value, hence the null fallback below.
    EXPECT_TRUE(started && started->failures.empty());
    return started ? started->registry : nullptr;
  }

  McpToolOutcome call(const McpRegistryPtr& registry, std::string tool, std::string arguments,
                      std::string server = "t") {
    // The full id is what error texts quote, while server and tool are also passed separately for
    // the lookup. An unknown server name therefore still gives a well-formed id.
    const std::string id = "mcp__" + server + "__" + tool;
    return run(call_mcp_tool(id, server, tool, registry, arguments));
  }

  // Calls "crash" and returns once the server's process has ended. Its output
  // ends a moment before its input closes: a call written in between is
  // accepted by the pipe and can only time out, so the next call waits for the
  // process itself rather than for the clock.
  McpToolOutcome crash(const McpRegistryPtr& registry) {
    // The pid is read before the crash, so that the wait below is for the very process this call
    // brings down.
    const pid_t server = run(registry->servers.at("t")->connection())->pid();
    auto outcome = call(registry, "crash", "{}");
    run(testing::until_process_ended(server));
    return outcome;
  }

  static config::McpRestartConfig policy(std::uint32_t max, std::vector<std::uint64_t> backoff) {
    config::McpRestartConfig restart;
    restart.max_restarts = max;
    restart.backoff_secs = std::move(backoff);
    return restart;
  }

  // The same clock goes to the servers in start() and is read by the tests, which lets them check
  // backoff as recorded seconds.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
};

// Blank arguments, empty or only spaces, are accepted as no arguments. Malformed ones fail with a
// position: in {"text":"a"} x the object ends at column 12, so the stray x is at column 14.
TEST_F(ToolCallTest, OutcomesOfCallsOnALiveServer) {
  auto registry = start();
  const struct {
    const char* tool;
    const char* arguments;
    const char* outcome;
  } cases[] = {
      {"echo", R"({"text":"hi"})", "ok: hi"},
      {"sleep", "  ", "ok: slept 0"},
      {"fail", "{}", "failed: tool failed"},
      {"rpc_error", "",
       "failed: mcp tool 'mcp__t__rpc_error' transport error: transport: rpc error -32000: tool "
       "refused"},
      {"echo", "{",
       "failed: mcp tool 'mcp__t__echo' invalid arguments json: EOF while parsing an "
       "object at line 1 column 1"},
      {"echo", R"({"text":"a"} x)",
       "failed: mcp tool 'mcp__t__echo' invalid arguments json: trailing characters at line 1 "
       "column 14"},
  };
  // All rows share one connection, so the rpc_error row also shows that the failed tool before it
  // left the server usable.
  for (const auto& c : cases) EXPECT_EQ(shown(call(registry, c.tool, c.arguments)), c.outcome);
  EXPECT_EQ(shown(call(registry, "x", "{}", "nope")),
            "failed: mcp tool 'mcp__nope__x' transport error: server config invalid: unknown mcp "
            "server 'nope'");
  // A null registry gives an ordinary failed outcome.
  EXPECT_EQ(shown(run(call_mcp_tool("mcp__t__echo", "t", "echo", nullptr, "{}"))),
            "failed: mcp tool 'mcp__t__echo' called but no registry configured");
  // None of the failures above is a lost connection, so no crash event may appear.
  EXPECT_TRUE(lifecycle().empty());
  run(registry->shutdown(1s));
}

// With no policy the entry keeps its dead connection: the later echo fails with the same closed
// transport, and neither an event nor a backoff wait is recorded.
TEST_F(ToolCallTest, ACrashWithoutARestartPolicyFailsEveryLaterCall) {
  auto registry = start();
  const char* closed =
      "failed: mcp tool 'mcp__t__crash' transport error: transport: transport closed";
  EXPECT_EQ(shown(crash(registry)), closed);
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"x"})")),
            "failed: mcp tool 'mcp__t__echo' transport error: transport: transport closed");
  EXPECT_TRUE(lifecycle().empty());
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(ToolCallTest, RestartsWithinTheBudgetThenGivesUp) {
  // Two restarts are allowed. The first crash waits 1 second and the second 5; the third finds the
  // counter already at the limit.
  auto registry = start(policy(2, {1, 5}));
  const char* lost =
      "failed: mcp tool 'mcp__t__crash' transport error: transport: transport closed";
  // The crashed call itself is not repeated: its frame had reached the server.
  EXPECT_EQ(shown(crash(registry)), lost);
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"back"})")), "ok: back");
  EXPECT_EQ(shown(crash(registry)), lost);
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"again"})")), "ok: again");
  // Plain call() is enough here because no further call follows that would have to wait for the
  // process to end. The exhausted budget replaces the transport error in the outcome.
  EXPECT_EQ(shown(call(registry, "crash", "{}")),
            "failed: mcp tool 'mcp__t__crash' transport error: server config invalid: mcp server "
            "'t' restart budget exhausted after 2 attempt(s)");
  EXPECT_EQ(clock_->waits(), (std::vector<long>{1, 5}));
  EXPECT_EQ(lifecycle(),
            (std::vector<std::string>{"t crash: transport closed", "t crash: transport closed",
                                      "t restart_exhausted: transport closed"}));
  // The refused third restart isn't counted, so the counter stays at the maximum.
  EXPECT_EQ(registry->servers.at("t")->restarts.load(), 2u);
}

TEST_F(ToolCallTest, ACallThatNeverReachedTheServerIsRepeatedOnTheNewOne) {
  auto registry = start(policy(1, {}));
  // The server's input is closed under the entry: the next frame cannot be written.
  auto connection = run(registry->servers.at("t")->connection());
  // Only the connection is shut down, not the registry. Shutting down the registry would rule out
  // a restart, as NoRestartAfterShutdown shows.
  run(connection->shutdown(100ms));
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"repeated"})")), "ok: repeated");
  // The write error appears only in the crash event; the caller just sees the repeated call
  // succeed.
  EXPECT_EQ(lifecycle(), std::vector<std::string>{"t crash: io error: Broken pipe (os error 32)"});
  // The policy's backoff list is empty, and the recorded wait is then 1 second.
  EXPECT_EQ(clock_->waits(), std::vector<long>{1});
  run(registry->shutdown(1s));
}

TEST_F(ToolCallTest, ACallThatTimedOutIsNotRepeated) {
  auto registry = start(policy(1, {3}));
  const auto file = dir_ / "touched";
  // The server touches the file, then would answer only after an hour: the call
  // times out once the touch shows that its frame reached the server.
  const std::string arguments = nlohmann::json{{"path", file.string()}, {"ms", 3600000}}.dump();
  // The expiry is requested before the call starts, because it applies to the next request made.
  auto expiry = clock_->expire_next_request();
  // The closure captures by reference. That holds because the temporary lives to the end of this
  // statement and run() returns only with the coroutine's result.
  const auto timed_out = run([&]() -> asio::awaitable<McpToolOutcome> {
    auto watcher = util::spawn(co_await asio::this_coro::executor,
                               expire_when_file_holds(file, "touched\n", expiry));
    auto outcome = co_await call_mcp_tool("mcp__t__touch", "t", "touch", registry, arguments);
    co_await watcher.join();
    co_return outcome;
  }());
  EXPECT_EQ(shown(timed_out),
            "failed: mcp tool 'mcp__t__touch' transport error: transport: request timed out");
  // One line means one execution. A repeated call would have left two, as the two touch calls of
  // the next test do.
  EXPECT_EQ(testing::read_file(file), "touched\n");
  EXPECT_EQ(lifecycle(), std::vector<std::string>{"t crash: request timed out"});
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"next"})")), "ok: next");
  EXPECT_EQ(clock_->waits(), std::vector<long>{3});
  run(registry->shutdown(1s));
}

// Three calls lose the same connection: two waiting on touch and the crash itself. The policy
// would allow three restarts, so the count of 1 comes from sharing the restart and not from the
// limit.
TEST_F(ToolCallTest, CallsFailingOnOneCrashCauseOneRestart) {
  auto registry = start(policy(3, {1}));
  // The vector has its full size before the calls start, since they keep pointers to its elements.
  std::vector<std::string> outcomes(3);
  const auto file = dir_ / "touched";
  const std::string arguments = nlohmann::json{{"path", file.string()}, {"ms", 3600000}}.dump();
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<util::JoinHandle> calls;
    for (std::size_t i = 0; i < 2; ++i) {
      // The lambda captures nothing and takes parameters instead: they are kept in the coroutine
      // frame, while captures would be gone with the lambda temporary.
      calls.push_back(util::spawn(
          executor,
          [](McpRegistryPtr r, std::string arguments, std::string* out) -> asio::awaitable<void> {
            *out = shown(co_await call_mcp_tool("mcp__t__touch", "t", "touch", r, arguments));
          }(registry, arguments, &outcomes[i])));
    }
    // The crash meets both waiting calls once the server has read their frames.
    co_await until_file_holds(file, "touched\ntouched\n");
    outcomes[2] = shown(co_await call_mcp_tool("mcp__t__crash", "t", "crash", registry, "{}"));
    // Both calls are joined before their outcomes are read, as they write into them.
    for (auto& c : calls) co_await c.join();
  }());
  // The texts begin with different tool names, so only the part from "transport error:" is
  // compared.
  for (const auto& outcome : outcomes)
    EXPECT_EQ(outcome.substr(outcome.find("transport error:")),
              "transport error: transport: transport closed");
  EXPECT_EQ(lifecycle(), std::vector<std::string>{"t crash: transport closed"});
  EXPECT_EQ(registry->servers.at("t")->restarts.load(), 1u);
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"one restart"})")), "ok: one restart");
  run(registry->shutdown(1s));
}

// The budget is untouched at 3, yet the call fails at once: after a registry shutdown a closed
// transport is final, with no crash event and no counted restart.
TEST_F(ToolCallTest, NoRestartAfterShutdown) {
  auto registry = start(policy(3, {1}));
  run(registry->shutdown(1s));
  EXPECT_EQ(shown(call(registry, "echo", R"({"text":"x"})")),
            "failed: mcp tool 'mcp__t__echo' transport error: transport: transport closed");
  EXPECT_EQ(lifecycle(), std::vector<std::string>{"t shutdown"});
  EXPECT_EQ(registry->servers.at("t")->restarts.load(), 0u);
}

}  // namespace
}  // namespace kavo::mcp
