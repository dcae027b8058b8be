// The MCP server over a pair of byte streams (standard input and the saved
// standard output under `kavo mcp serve`): one JSON-RPC message per line in
// each direction. The read loop classifies each line, answers malformed input
// itself and runs every request in a task of its own, so answers reach the
// client in completion order; one writer thread owns the output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/extension.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/link.hpp"
#include "mcp_server/outbound.hpp"
#include "mcp_server/server_runs.hpp"
#include "runtime/runtime.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::mcp_server {

struct ServeStdioArgs {
  // Read on a thread of its own; not owned, and it must stay open until its end.
  int input_fd = 0;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::shared_ptr<const runtime::Runtime> runtime;
  // The wire: owned by the writer thread from start-up on.
  util::UniqueFd output;
  // Made with the outbound channel whose receiving end is `receiver`.
  std::shared_ptr<ClientLink> link;
  std::optional<OutboundReceiver> receiver;
  McpToolExtensionPtr extension;
  // How calls run their pipeline; none: run_pipeline on `runtime`.
  PipelineRunner run_pipeline;
  // The server's tasks, when the caller looks at them too (a stop signal
  // waits for their runs); none: a store of its own.
  std::shared_ptr<TaskStore> tasks;
  // The runs of `run_pipeline`, when they are counted: once the output is
  // closed nobody can read their results, and they are stopped as a stop
  // signal stops them. None: they run to their end.
  std::shared_ptr<ServerRuns> runs;
};

// Serves until the end of input (success), a read error ("mcp serve: read
// error: {}") or the end of its output ("mcp serve: write error: {}", also
// when the output's reader went away with nothing written). An invalid glob
// ends it before anything is read or written ("invalid pattern `{}`: {}"). At
// the end of input the calls and tasks under way finish and every request
// read is answered before it returns; a task that waits for the client is
// cancelled, and requests to the client refused. At the end of output the
// same happens once `runs` are stopped, also when the output ends while the
// calls under way finish after the end of input (a client that died closes
// both).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> serve_stdio(ServeStdioArgs args);

// A notification from the client (`line` as read); never answered.
// "notifications/cancelled" cancels the task that the request whose id was
// written as its `requestId` is created, if any.
void handle_notification(const RpcRequest& notification, std::string_view line, TaskStore& tasks);

}  // namespace kavo::mcp_server
