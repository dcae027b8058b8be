// The action executor: runs one tool call that the orchestrator has already
// let through and yields what the caller shows the model or keeps as a
// step's output. Names are dispatched in this order: the built-in shell tool,
// MCP tools, Python tools, declarative tools (shell or HTTP), and every other
// name to the built-in runner, which answers names it does not serve itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/tools/catalog.hpp"
#include "engine/tools/http_tool.hpp"
#include "engine/tools/intention.hpp"
#include "engine/tools/tool_outcome.hpp"
#include "runtime/shell_session.hpp"

namespace kavo::runtime {

using engine::tools::ToolCallContext;
using engine::tools::ToolOutcome;

inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 30;
inline constexpr std::size_t kObservationLimit = 4000;
inline constexpr std::size_t kShellFailureStreamLimit = 2000;

// Calls of MCP tools ("mcp__<server>__<tool>"), supplied by the MCP client.
class McpToolCaller {
 public:
  virtual ~McpToolCaller() = default;
  // `name` is the catalogue id, `arguments` the call's JSON text unparsed.
  [[nodiscard]] virtual boost::asio::awaitable<ToolOutcome> call(
      std::string name, const engine::tools::McpTool& entry, std::string arguments) = 0;
};

// Calls of Python tools, supplied by the Python bindings.
class PythonToolCaller {
 public:
  virtual ~PythonToolCaller() = default;
  // Runs on a thread of the blocking pool; takes the interpreter lock itself
  // and yields the tool's success or failure text. An exception it lets out
  // is a failed task ("python tool '{}' join: {}").
  [[nodiscard]] virtual ToolOutcome call(const engine::tools::ToolCatalogPtr& catalog,
                                         const std::string& name,
                                         const nlohmann::json& arguments) const = 0;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;

  // Runs the call; every problem is a failure outcome. `judged` is the
  // intention the orchestrator judged for this call, when the caller has it:
  // a declarative shell tool then runs exactly the command and timeout judged.
  // The context must outlive the call.
  [[nodiscard]] virtual boost::asio::awaitable<ToolOutcome> execute(
      std::string name, std::string arguments, const ToolCallContext& context,
      std::optional<engine::tools::Intention> judged = std::nullopt) = 0;
};

using ActionExecutorPtr = std::shared_ptr<ActionExecutor>;

struct ActionExecutorParts {
  engine::tools::ToolCatalogPtr catalog;
  ShellSessionPoolPtr shell_pool;
  // Absent: MCP calls fail with "mcp tool '{}' called but no registry configured".
  std::shared_ptr<McpToolCaller> mcp;
  // Absent: Python calls fail with "python tool '{}' not registered".
  std::shared_ptr<const PythonToolCaller> python;
  engine::tools::HttpToolLimits http_limits;
};

[[nodiscard]] ActionExecutorPtr make_action_executor(ActionExecutorParts parts);

// A shell observation: cut at 4000 bytes with the note.
[[nodiscard]] std::string truncate_observation(std::string_view text);

// The outcome of a shell tool's command, the same for both shell tools.
[[nodiscard]] ToolOutcome shell_outcome(const std::expected<ShellOutput, ShellError>& result,
                                        std::uint64_t timeout_secs);

}  // namespace kavo::runtime
