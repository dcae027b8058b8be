#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <sstream>

#include "engine/tools/builtin_runner.hpp"
#include "engine/tools/run_memory.hpp"
#include "engine/tools/tool_outcome_print.hpp"
#include "runtime/runtime_fixture.hpp"

namespace kavo::engine::tools {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class BuiltinRunnerTest : public runtime::testing::StoreBusFixture {
 public:
  void SetUp() override {
    StoreBusFixture::SetUp();
    context_.working_dir = (dir_ / "work").string();
    fs::create_directories(context_.working_dir);
    context_.memory = RunMemory::create(bus_);
    context_.stream_id = "pipeline-p-1";
    context_.correlation_id = util::Uuid::new_v4();
  }

  ToolOutcome call(const std::string& name, const std::string& arguments) {
    return run(execute_builtin_tool(name, arguments, context_));
  }

  void write(const fs::path& relative, const std::string& bytes) {
    std::ofstream(fs::path(context_.working_dir) / relative, std::ios::binary) << bytes;
  }

  std::string slurp(const fs::path& relative) {
    std::ifstream in(fs::path(context_.working_dir) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<events::Event> memory_events() {
    std::vector<events::Event> found;
    for (auto& event : read(context_.stream_id)) {
      if (event.kind.get_if<events::MemoryWritten>()) found.push_back(event);
    }
    return found;
  }

  ToolCallContext context_;
};

TEST_F(BuiltinRunnerTest, FileToolsAndTheirFailures) {
  const std::string work = context_.working_dir;
  write("big.txt", std::string(10000, 'a'));
  write("denied.txt", "[denied by nobody]");
  write("latin1.txt", "caf\xE9");
  write("blocker", "a file where a directory should be");
  write(dir_ / "outside.txt", "outside");
  struct Case {
    std::string name;
    std::string arguments;
    ToolOutcome outcome;
  };
  const Case cases[] = {
      {"read_file", R"({"path":"big.txt"})",
       ToolOutcome::success(std::string(8000, 'a') + "...\n[truncated at 8000 chars]")},
      // The kind never comes from the text.
      {"read_file", R"({"path":"denied.txt"})", ToolOutcome::success("[denied by nobody]")},
      {"read_file", R"({"path":")" + (dir_ / "outside.txt").string() + R"("})",
       ToolOutcome::success("outside")},
      {"read_file", R"({"path":"none.txt"})",
       ToolOutcome::failure("failed to read " + work + "/none.txt: No such file or directory")},
      {"read_file", R"({"path":"latin1.txt"})",
       ToolOutcome::failure("failed to read " + work +
                            "/latin1.txt: stream did not contain valid UTF-8")},
      {"read_file", R"({"path":"."})",
       ToolOutcome::failure("failed to read " + work + "/.: Is a directory")},
      {"write_file", R"({"path":"out/deep/a.txt","content":"hello"})",
       ToolOutcome::success("Written 5 bytes to out/deep/a.txt")},
      {"write_file", R"({"path":"two.txt","content":"\u00e9\u00e9"})",
       ToolOutcome::success("Written 4 bytes to two.txt")},
      {"write_file", R"({"path":"blocker/x.txt","content":"x"})",
       ToolOutcome::failure("failed to create directories: Not a directory")},
      {"write_file", R"({"content":"x"})", ToolOutcome::failure("missing 'path' argument")},
      {"write_file", R"({"path":"x.txt"})", ToolOutcome::failure("missing 'content' argument")},
      {"read_file", R"(["path"])", ToolOutcome::failure("missing 'path' argument")},
      {"read_memory", R"({"key":"never"})", ToolOutcome::success("[memory key 'never' not found]")},
      {"read_memory", R"({"key":5})", ToolOutcome::failure("missing 'key' argument")},
      {"write_memory", R"({"key":"k"})", ToolOutcome::failure("missing 'content' argument")},
      {"spawn_sub_agent", R"({"name":"a","task":"b"})",
       ToolOutcome::failure("unknown built-in tool: spawn_sub_agent")},
      {"no_such_tool", "not json",
       ToolOutcome::failure("invalid tool arguments JSON: expected ident at line 1 column 2")},
      {"read_file", "",
       ToolOutcome::failure("invalid tool arguments JSON: EOF while parsing a value at line 1 "
                            "column 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    EXPECT_EQ(call(c.name, c.arguments), c.outcome);
  }
  EXPECT_EQ(slurp("out/deep/a.txt"), "hello");
  EXPECT_EQ(slurp("two.txt"), "\xC3\xA9\xC3\xA9");
  EXPECT_TRUE(memory_events().empty());
}

TEST_F(BuiltinRunnerTest, MemoryWritesRecordTheSequenceOfThePreviousWrite) {
  EXPECT_EQ(call("write_memory", R"({"key":"k","content":"one"})"),
            ToolOutcome::success("Stored memory key 'k'"));
  EXPECT_EQ(call("write_memory", R"({"key":"k","content":"two"})"),
            ToolOutcome::success("Stored memory key 'k'"));
  EXPECT_EQ(call("read_memory", R"({"key":"k"})"), ToolOutcome::success("two"));

  auto written = memory_events();
  ASSERT_EQ(written.size(), 2u);
  const auto& first = *written[0].kind.get_if<events::MemoryWritten>();
  const auto& second = *written[1].kind.get_if<events::MemoryWritten>();
  EXPECT_EQ(first, (events::MemoryWritten{"k", "one", std::nullopt}));
  EXPECT_EQ(second, (events::MemoryWritten{"k", "two", written[0].sequence}));
  for (const auto& event : written) {
    EXPECT_EQ(event.source, "agent");
    EXPECT_EQ(event.correlation_id, context_.correlation_id);
  }
  EXPECT_EQ(context_.memory->get("k"), (MemoryEntry{"two", written[1].sequence}));

  // A new run starts with an empty memory.
  context_.memory = RunMemory::create(bus_);
  EXPECT_EQ(call("read_memory", R"({"key":"k"})"),
            ToolOutcome::success("[memory key 'k' not found]"));
}

asio::awaitable<void> write_many(const ToolCallContext& context, int count) {
  auto executor = co_await asio::this_coro::executor;
  int finished = 0;
  int succeeded = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   execute_builtin_tool(
                       "write_memory",
                       R"({"key":"shared","content":"v)" + std::to_string(i) + R"("})", context),
                   [&](std::exception_ptr, ToolOutcome outcome) {
                     ++finished;
                     if (outcome.ok()) ++succeeded;
                   });
  }
  for (int spin = 0; spin < 10000 && finished < count; ++spin) {
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(succeeded, count);
}

TEST_F(BuiltinRunnerTest, ConcurrentWritesOfOneKeyFormAChain) {
  run(write_many(context_, 20));
  auto written = memory_events();
  ASSERT_EQ(written.size(), 20u);
  std::optional<std::uint64_t> previous;
  for (const auto& event : written) {
    EXPECT_EQ(event.kind.get_if<events::MemoryWritten>()->previous_value_seq, previous);
    previous = event.sequence;
  }
  const auto& last = *written.back().kind.get_if<events::MemoryWritten>();
  EXPECT_EQ(context_.memory->get("shared"), (MemoryEntry{last.value, written.back().sequence}));
}

TEST(JoinToolPath, AbsoluteReplacesRelativeAppends) {
  EXPECT_EQ(join_tool_path("/w", "a/b"), "/w/a/b");
  EXPECT_EQ(join_tool_path("/w/", "a"), "/w/a");
  EXPECT_EQ(join_tool_path("/w", "/etc/x"), "/etc/x");
  EXPECT_EQ(join_tool_path("/w", "../up"), "/w/../up");
}

}  // namespace
}  // namespace kavo::engine::tools
