// The MCP server against its natural limits, in one run:
// - sequential tools/call of a one-step echo pipeline through a resident
//   `kavo mcp serve` child, against run_pipeline of the same pipeline in this
//   process plus one JSON-RPC line echoed by a resident `cat` (counter "ratio");
// - 20 tools/call of a pipeline whose step sleeps 1 s, written at once (counter
//   "seconds": until the last answer);
// - tools/list of 1000 exposed pipelines, handler plus writing the line, against
//   writing the same descriptors with the same writer (counter "ratio").
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/pipeline.hpp"
#include "handlers/run_pipeline.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/tool_index.hpp"
#include "mcp_server/wire.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/json/value_text.hpp"
#include "util/json/writer.hpp"
#include "util/process/child_process.hpp"

namespace {

using namespace kavo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_project() {
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds the
  // real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "kavo-bench-mcp-").string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directories(root / "pipelines");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before anything loads the project. The two allow patterns cover the commands of both pipelines
  // below, "echo hi" and "sleep 1".
  std::ofstream(root / "project.yml")
      << "name: bench\npolicy: {enabled: true, allow: ['echo *', 'sleep *'], deny: []}\n";
  // output names the step whose text becomes the result; the benchmark looks for "hi" in both the
  // server's answer and the local run.
  std::ofstream(root / "pipelines" / "echo.yml")
      << "name: echo\nsteps:\n  - id: say\n    tool: execute_shell_command\n"
         "    args: {command: \"echo hi\"}\noutput: {step: say}\nexpose: {mcp: {}}\n";
  std::ofstream(root / "pipelines" / "nap.yml")
      << "name: nap\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
         "    args: {command: \"sleep 1\"}\nexpose: {mcp: {}}\n";
  // The folder is left to the caller, which removes it at the end of its benchmark.
  return root;
}

// A resident child on pipes, written and read line by line.
class LinePeer {
 public:
  // The command must not be empty: its first entry is the program and the rest are the arguments,
  // so {"cat"} starts cat with none.
  explicit LinePeer(std::vector<std::string> command) {
    util::SpawnOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    // Only stdin and stdout are piped to us, and nobody here would read the child's messages.
    options.stderr_mode = util::StdioMode::Null;
    auto child = util::ChildProcess::spawn(options);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }

  void write(std::string_view text) {
    if (util::write_all(in_.get(), text)) std::abort();
  }

  std::string read_line() {
    for (;;) {
      // One read may bring several lines or part of one, so the buffer is searched before reading
      // again. With "a\nb" buffered, the call returns "a" and leaves "b" for the next.
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      char block[65536];
      const ssize_t n = ::read(out_.get(), block, sizeof block);
      // End of input and a read error both return an empty string, which looks the same as an
      // empty line; unfinished text stays in buffer_.
      if (n <= 0) return {};
      buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  // Members are destroyed in reverse order, so the two descriptors go before the child they belong
  // to.
  std::optional<util::ChildProcess> child_;
  util::UniqueFd in_, out_;
  std::string buffer_;
};

std::vector<std::string> serve_command(const fs::path& project) {
  return {std::string(KAVO_BINARY_DIR) + "/kavo", "mcp", "serve", "-d", project.string()};
}

std::string call_line(int id, std::string_view tool) {
  // The tool name goes in unescaped, so it must hold no quotes or backslashes. The closing line
  // feed ends the message for a peer that reads line by line.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"}}\n";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SequentialCallAgainstRunAndEcho(benchmark::State& state) {
  const fs::path project = make_project();
  LinePeer server(serve_command(project));
  LinePeer cat({"cat"});

  util::CurrentThreadRuntime async;
  auto loaded = config::load_project(project);
  if (!loaded) std::abort();
  runtime::RuntimeBuilder builder(std::move(*loaded), project, connectors::RouterInProcess::Absent);
  auto built = std::move(builder).build(runtime::McpInput{}, async.executor());
  if (!built) std::abort();
  // The local run gets a writer on /dev/null, so its output stays out of the benchmark's report.
  // The writer is given only the raw descriptor, so devnull has to outlive it; being declared
  // first, it is destroyed last.
  util::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  util::StdoutWriter quiet(devnull.get());

  double ours = 0, limit = 0;
  int id = 0;
  for (auto _ : state) {
    // Both sides are timed in turn within one iteration, so a change in machine load affects them
    // alike.
    auto start = Clock::now();
    server.write(call_line(++id, "echo"));
    // A server that has gone away yields an empty line and fails this test too. Leaving by break
    // still reaches the removal of the project folder.
    if (server.read_line().find(R"("text":"hi")") == std::string::npos) {
      state.SkipWithError("unexpected answer");
      break;
    }
    ours += seconds_since(start);

    start = Clock::now();
    // The same pipeline without the server: this run and the exchange with cat below share one
    // timer, and together they form the limit.
    auto run = async.block_on(
        handlers::run_pipeline(handlers::PipelineRunRequest::make("echo", {}), *built, quiet));
    if (!run || run->final_output != "hi") std::abort();
    const std::string echo = call_line(id, "echo");
    cat.write(echo);
    // read_line drops the line feed, hence the 1 added before comparing with what was sent.
    if (cat.read_line().size() + 1 != echo.size()) std::abort();
    limit += seconds_since(start);
  }
  // Summed seconds become milliseconds per call: 1 s over 200 iterations gives 5 ms.
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["limit_ms"] = limit * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / limit;
  fs::remove_all(project);
}

void BM_TwentySlowCallsAtOnce(benchmark::State& state) {
  const fs::path project = make_project();
  LinePeer server(serve_command(project));
  double worst = 0;
  int id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The requests are joined and handed over together, so the server can have all 20 before the
    // first sleep ends. Run side by side they take little over 1 s; one after the other they would
    // take 20 s.
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += call_line(++id, "nap");
    server.write(burst);
    // Answers are only counted, not matched by id, so they may come in any order; the clock stops
    // at the twentieth line.
    for (int i = 0; i < 20; ++i) (void)server.read_line();
    // The slowest round is reported, not the mean.
    worst = std::max(worst, seconds_since(start));
  }
  state.counters["seconds"] = worst;
  fs::remove_all(project);
}

config::LoadedProject wide_project(int count) {
  config::LoadedProject project;
  for (int i = 0; i < count; ++i) {
    const std::string name = "pipeline_" + std::to_string(i);
    // The pipelines have no steps because they are only listed, never run. Names and descriptions
    // differ by number, while the two inputs are the same throughout.
    auto pipeline = config::read_pipeline_config(
        "name: " + name + "\ndescription: runs step " + std::to_string(i) +
        "\ninputs:\n  - {name: topic, type: string, required: true, description: what}\n"
        "  - {name: depth, type: integer}\nsteps: []\nexpose: {mcp: {}}\n");
    if (!pipeline) std::abort();
    project.pipelines.emplace(name, std::move(*pipeline));
  }
  return project;
}

void BM_ToolsListOfAThousand(benchmark::State& state) {
  // The request context is put together by hand, without a child process. The order matters: the
  // tool index is built from the project and the filter, so both must be set before it.
  auto context = std::make_shared<mcp_server::RequestContext>();
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->project = std::make_shared<const config::LoadedProject>(wide_project(1000));
  context->runtime = runtime;
  context->filter = std::make_shared<const mcp_server::PipelineFilter>();
  context->tools =
      std::make_shared<const mcp_server::ToolIndex>(*runtime->project, *context->filter);
  // This is a reference into the index, valid only while context keeps that index alive.
  const auto& descriptors = context->tools->descriptors();

  double ours = 0, limit = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = mcp_server::handle_tools_list(*context);
    // The id 1 has to agree with the one in the reference below, or the two lines would differ.
    std::string line = mcp_server::wire_text(mcp_server::result_response(1, std::move(result)));
    ours += seconds_since(start);
    bytes += line.size();

    start = Clock::now();
    // Writes the same envelope by hand, with its keys in the order the server uses, and passes the
    // ready descriptors through the shared writer. What ours takes beyond this is the cost of the
    // handler and of building the response.
    util::JsonWriter out(256);
    out.begin_object().key("jsonrpc").string("2.0").key("id").number(1);
    out.key("result").begin_object().key("tools").begin_array();
    for (const auto& d : descriptors) util::write_json_value(out, d);
    out.end_array().end_object().end_object();
    std::string reference = std::move(out).take();
    reference.push_back('\n');
    limit += seconds_since(start);
    // Comparing byte for byte proves that both sides did the same output work. It stands outside
    // both timed spans.
    if (reference != line) std::abort();
  }
  benchmark::DoNotOptimize(bytes);
  // A ratio of the summed times; 1 would mean the handler adds nothing to the plain writing.
  state.counters["ratio"] = ours / limit;
}

}  // namespace

BENCHMARK(BM_SequentialCallAgainstRunAndEcho)->Unit(benchmark::kMillisecond)->Iterations(200);
// This process mostly waits for the server, so its own CPU time would say little; wall-clock time
// is used. Three rounds suffice, as each lasts at least the 1 s sleep.
BENCHMARK(BM_TwentySlowCallsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ToolsListOfAThousand)->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
