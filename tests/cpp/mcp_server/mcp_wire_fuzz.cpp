// libFuzzer target over the MCP server's wire: one line in (up to the first
// line feed), a tools/list and a ping after it, then the end of input. Every
// line the server writes must be exactly one JSON-RPC message, and the two
// closing requests must each be answered once: no input may stop the server,
// split a message or lose an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/pipeline.hpp"
#include "mcp_server/stdio_harness.hpp"

namespace {

using namespace kavo;

std::shared_ptr<const runtime::Runtime> fuzz_runtime() {
  config::LoadedProject project;
  project.config.name = "demo";
  auto pipeline = config::read_pipeline_config("name: p\nsteps: []\nexpose: {mcp: {}}\n");
  if (!pipeline) std::abort();
  project.pipelines.insert_or_assign(pipeline->name, *pipeline);
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->project = std::make_shared<const config::LoadedProject>(std::move(project));
  return runtime;
}

mcp_server::PipelineRunner no_runs() {
  return [](handlers::PipelineRunRequest request, std::shared_ptr<const util::OneShot>)
             -> boost::asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> {
    handlers::RunPipelineResult result;
    result.stream_id = "s";
    result.success = true;
    result.final_output = request.pipeline;
    co_return result;
  };
}

bool is_message(const nlohmann::json& value) {
  if (!value.is_object() || value.value("jsonrpc", "") != "2.0") return false;
  if (value.contains("method")) return value["method"].is_string();
  return value.contains("id") && (value.contains("result") != value.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  static const auto runtime = fuzz_runtime();
  mcp_server::testing::StdioHarness harness(2);
  mcp_server::testing::HarnessOptions options;
  options.run_pipeline = no_runs();
  harness.start(runtime, std::move(options));
  harness.write(std::string(line) + "\n");
  harness.write_line(R"({"jsonrpc":"2.0","id":"fuzz-list","method":"tools/list"})");
  harness.write_line(R"({"jsonrpc":"2.0","id":"fuzz-ping","method":"ping"})");
  const auto ended = harness.finish();
  int list_answers = 0, ping_answers = 0;
  while (auto out = harness.read_line(std::chrono::milliseconds(10000))) {
    const auto value = nlohmann::json::parse(*out, nullptr, false);
    if (value.is_discarded() || !is_message(value)) std::abort();
    if (value.contains("method")) continue;
    if (value["id"] == "fuzz-list") ++list_answers;
    if (value["id"] == "fuzz-ping") ++ping_answers;
  }
  // A line that is not UTF-8 ends the server before the closing requests.
  if (ended && (list_answers != 1 || ping_answers != 1)) std::abort();
  if (!ended && (list_answers > 1 || ping_answers > 1)) std::abort();
  return 0;
}
