/*
 * Runs one tool call from argument text to observation text. The arguments are parsed, the
 * server's current connection is fetched and called, and a crash leads to a restart under the
 * entry's slot lock. Calls that meet the same crash share one restart, because each compares the
 * connection it used with the installed one after getting the lock. Failures of any step come back
 * as text carrying the called name, while an error reported by the tool itself keeps its own text.
 */
#include "mcp/tool_call.hpp"

#include <algorithm>

#include "mcp/lifecycle.hpp"
#include "util/json/reader.hpp"
#include "util/json/value_read.hpp"
#include "util/json/value_text.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::mcp {
namespace {

using plugin::TransportError;

std::expected<nlohmann::json, std::string> argument_value(std::string_view text) {
  // Blank arguments count as an empty object, so a tool without parameters can be called with no
  // text at all.
  if (util::trim_unicode(text).empty()) return nlohmann::json::object();
  util::JsonReader in(text);
  auto value = util::read_json_value(in);
  if (value) {
    // Reading stops after one value, so this rejects trailing text such as the "x" in "{} x".
    if (auto end = in.end_document(); !end) value = std::unexpected(end.error());
  }
  if (!value) {
    auto error = std::move(value.error());
    error.place(in.position());
    return std::unexpected(error.display());
  }
  return std::move(*value);
}

// The crash errors: the server is gone or does not answer.
const TransportError* crash_of(const McpError& error) {
  // Errors without a transport part, such as a malformed response, never cause a restart.
  const auto* transport = error.transport_error();
  if (!transport) return nullptr;
  switch (transport->kind()) {
    case TransportError::Kind::Io:
    case TransportError::Kind::Closed:
    case TransportError::Kind::Timeout:
      return transport;
    default:
      return nullptr;
  }
}

}  // namespace

std::string flatten_mcp_content(const std::vector<nlohmann::json>& content) {
  if (content.empty()) return "(no content)";
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const auto& part = content[i];
    if (part.is_object()) {
      const auto type = part.find("type");
      const auto text = part.find("text");
      // A text part whose "text" is missing or not a string falls through and is shown as JSON.
      if (type != part.end() && *type == "text" && text != part.end() && text->is_string()) {
        out += text->get_ref<const std::string&>();
        continue;
      }
    }
    out += util::json_value_text(part);
  }
  return out;
}

asio::awaitable<std::expected<McpConnectionPtr, McpError>> restart_mcp_server(
    const McpRegistry& registry, std::string server, McpServerEntry& entry, McpConnectionPtr failed,
    std::string crash_text) {
  if (!entry.restart) co_return std::unexpected(McpError::transport(TransportError::closed()));
  const McpRestartState state = *entry.restart;
  // Held until return, including the back-off and the new connection, so other calls asking for
  // this entry's connection wait and then get the new one.
  auto guard = co_await entry.lock_slot();
  // Runtime shutdown has stopped (or is stopping) the servers: nothing is started again.
  if (registry.closing()) co_return std::unexpected(McpError::transport(TransportError::closed()));
  // Another call met the same crash and restarted the server while this one waited.
  if (entry.connection_locked() != failed) co_return entry.connection_locked();

  const std::uint32_t done = entry.restarts.load();
  // With max_restarts = 2, the crashes found at counts 0 and 1 restart the server, and the one
  // found at 2 ends here.
  if (done >= state.max_restarts) {
    co_await publish_mcp_server_disconnected(registry, server, "restart_exhausted: " + crash_text);
    co_return std::unexpected(McpError::server_config_invalid(
        "mcp server '" + server + "' restart budget exhausted after " + std::to_string(done) +
        " attempt(s)"));
  }
  // Counted before connecting, so a restart that fails uses up budget too.
  entry.restarts.store(done + 1);
  co_await publish_mcp_server_disconnected(registry, server, "crash: " + crash_text);
  co_await failed->shutdown(kRestartStopGrace);
  const auto& backoff = state.backoff_secs;
  // The count before this restart is the index, capped at the last element: {1, 5} waits 1 s, then
  // 5 s, then 5 s again.
  const std::uint64_t wait =
      backoff.empty() ? 1 : backoff[std::min<std::size_t>(done, backoff.size() - 1)];
  co_await registry.clock->sleep(std::chrono::seconds(wait));
  auto connection = co_await McpConnection::connect(state.params, registry.clock);
  // The entry keeps the old connection, so a later call that crashes on it can try another restart
  // while budget remains.
  if (!connection) {
    co_await publish_mcp_server_disconnected(registry, server,
                                             "restart_failed: " + connection.error().message());
    co_return std::unexpected(std::move(connection.error()));
  }
  entry.connection_locked() = *connection;
  co_return std::move(*connection);
}

asio::awaitable<McpToolOutcome> call_mcp_tool(std::string called_name, std::string server,
                                              std::string tool, McpRegistryPtr registry,
                                              std::string arguments) {
  if (!registry)
    co_return std::unexpected("mcp tool '" + called_name + "' called but no registry configured");
  auto value = argument_value(arguments);
  if (!value)
    co_return std::unexpected("mcp tool '" + called_name +
                              "' invalid arguments json: " + value.error());

  // Starts as the unknown-server error, which stands unless the lookup below finds the server.
  std::expected<McpCallResult, McpError> result =
      std::unexpected(McpError::server_config_invalid("unknown mcp server '" + server + "'"));
  if (auto found = registry->servers.find(server); found != registry->servers.end()) {
    McpServerEntry& entry = *found->second;
    // The slot is free again once this returns. It must not be held during the call, as the
    // restart below takes it.
    auto connection = co_await entry.connection();
    // The arguments are not moved here because a repeat may need them.
    result = co_await connection->call_tool(tool, *value);
    if (!result) {
      if (const auto* crash = crash_of(result.error())) {
        // Read out now, since the crash pointer refers into the result that is reassigned below.
        const bool unread = crash->kind() == TransportError::Kind::Io;
        auto restarted =
            co_await restart_mcp_server(*registry, server, entry, connection, crash->message());
        if (!restarted) {
          result = std::unexpected(std::move(restarted.error()));
        } else if (unread) {
          // The one repeat; if it crashes too, its error is returned without another restart.
          result = co_await (*restarted)->call_tool(tool, std::move(*value));
        }
      }
    }
  }
  if (!result)
    co_return std::unexpected("mcp tool '" + called_name +
                              "' transport error: " + result.error().message());
  std::string text = flatten_mcp_content(result->content);
  if (result->is_error) co_return std::unexpected(std::move(text));
  co_return text;
}

}  // namespace kavo::mcp
