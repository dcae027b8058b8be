// The read-only run-observability tools that `kavo mcp serve
// --expose-observability` offers beside the project's pipelines: a connected
// agent lists the runs, follows one, reads its event trace and the prompt and
// output of one step. By default an agent sees only the runs this server
// process started.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observability/run_traces.hpp"
#include "handlers/stream_runs.hpp"
#include "mcp_server/extension.hpp"
#include "runtime/runtime.hpp"

namespace kavo::cli {

enum class ObservabilityScope { Session, All };

// "session" or "all", exactly; anything else is the command's error.
[[nodiscard]] std::expected<ObservabilityScope, std::string> parse_observability_scope(
    std::string_view text);
// "Session" or "All".
[[nodiscard]] std::string_view scope_name(ObservabilityScope scope);

using ToolOutcome = std::expected<nlohmann::json, mcp_server::RpcError>;

// The text of the member `key` when `arguments` is an object holding a string
// there; otherwise -32602 "missing `{key}`".
[[nodiscard]] std::expected<std::string, mcp_server::RpcError> required_string_arg(
    const nlohmann::json& arguments, std::string_view key);

// One row of kavo.runs.events.
struct RunEventEntry {
  std::uint64_t seq = 0;  // the event's global sequence
  std::optional<std::string> step_id;
  std::string summary;
  std::string ts;
  std::string_view type;  // the kind tag (static text)
};

class ObservabilityTools final : public mcp_server::McpToolExtension {
 public:
  ObservabilityTools(std::shared_ptr<const runtime::Runtime> runtime, ObservabilityScope scope);

  [[nodiscard]] std::vector<nlohmann::json> tools() const override;
  [[nodiscard]] bool handles(std::string_view name) const override;
  // The tool's value wrapped as a text content item holding its pretty JSON.
  [[nodiscard]] boost::asio::awaitable<ToolOutcome> call(std::string name,
                                                         nlohmann::json arguments) override;
  void note_session_run(std::string stream_id) override;

  // The tool's value itself, unwrapped.
  [[nodiscard]] boost::asio::awaitable<ToolOutcome> observability_call(std::string name,
                                                                       nlohmann::json arguments);

 private:
  [[nodiscard]] std::expected<void, mcp_server::RpcError> check_observability_scope(
      const std::string& run_id) const;
  [[nodiscard]] bool in_session(const std::string& run_id) const;

  // What a stream without a request is to a tool: "stream `{}` is not a
  // pipeline run", or just an unknown run.
  enum class NotARun { Says, Unknown };
  // The run an id names, with its own events of its stream; else -32602
  // "unknown run `{}`", the NotARun text, or the list of a stream's run ids
  // when a plain id names a stream of several.
  boost::asio::awaitable<std::expected<handlers::PickedRun, mcp_server::RpcError>> pick(
      const std::string& run_id, NotARun not_a_run) const;
  boost::asio::awaitable<ToolOutcome> list_runs(nlohmann::json arguments);
  boost::asio::awaitable<ToolOutcome> get_run(nlohmann::json arguments);
  boost::asio::awaitable<ToolOutcome> run_events(nlohmann::json arguments);
  boost::asio::awaitable<std::expected<std::vector<RunEventEntry>, mcp_server::RpcError>>
  collect_run_events(nlohmann::json arguments);
  boost::asio::awaitable<ToolOutcome> observability_step_io(nlohmann::json arguments);

  std::shared_ptr<const runtime::Runtime> runtime_;
  ObservabilityScope scope_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> session_;
  RunTraces traces_;
};

}  // namespace kavo::cli
