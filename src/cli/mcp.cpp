// `kavo mcp probe`: start any MCP server program, shake hands, list its tools,
// print them and stop it again. Needs no project.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/command_output.hpp"
#include "cli/commands.hpp"
#include "cli/mcp_probe.hpp"
#include "cli/setup.hpp"
#include "mcp/connection.hpp"
#include "util/text/debug_quote.hpp"
#include "util/text/escape_controls.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;

constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Far beyond any useful wait, and short enough to count in nanoseconds.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 3600;

// Caps the wait so that a later conversion to nanoseconds fits in 64 bits: the cap is
// 3,153,600,000 seconds, about 3.15e18 ns, below the signed limit of about 9.22e18. Zero passes
// through unchanged.
std::chrono::seconds timeout_of(std::uint64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kLongestTimeoutSecs));
}

asio::awaitable<CommandResult> probe(mcp::McpConnectionParams params, CommandOutput& output) {
  // Copied because params is moved into connect() while the name is still needed for the listing.
  const std::string name = params.name;
  // Progress goes to the error stream, so standard output carries the tool listing alone.
  output.err("probe: spawning " + name + " via " + quoted_command(params.command) + "\n");
  auto connected = co_await mcp::McpConnection::connect(std::move(params));
  if (!connected) co_return std::unexpected("connect failed: " + connected.error().message());
  output.err("probe: handshake ok\n");
  auto tools = co_await (*connected)->list_tools();
  if (!tools) {
    // The server is ended and reaped before the command returns, as after a
    // listing: merely dropped, it could outlive the command by a moment.
    co_await (*connected)->shutdown(kShutdownGrace);
    co_return std::unexpected("tools/list failed: " + tools.error().message());
  }
  output.out(tool_listing(name, *tools));
  co_await (*connected)->shutdown(kShutdownGrace);
  co_return CommandResult{};
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> probe_environment(
    const std::vector<std::string>& entries) {
  std::map<std::string, std::string> env;
  for (const std::string& entry : entries) {
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives key "A" and value
    // "b=c", and "A=" gives an empty value.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      return std::unexpected("--env expects KEY=VALUE, got '" + entry + "'");
    }
    if (eq == 0) return std::unexpected("--env key is empty in '" + entry + "'");
    // insert_or_assign, not insert, which would keep the earlier value of a repeated key.
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string quoted_command(const std::vector<std::string>& command) {
  std::string text = "[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) text += ", ";
    // Quoting each item shows where arguments begin and end: one argument "a b" stays distinct
    // from the two arguments "a" and "b".
    util::append_debug_quoted(text, command[i]);
  }
  return text + "]";
}

std::string tool_listing(std::string_view server, const std::vector<mcp::McpTool>& tools) {
  std::string text = "server '";
  util::append_escaped_controls(text, server, util::Newline::Replace);
  text += "' advertises " + std::to_string(tools.size()) + " tool(s):\n";
  for (const auto& tool : tools) {
    const std::string description = tool.description.value_or("");
    std::string_view line = description;
    // Without a line break find() gives npos and substr keeps the whole text. The "\r" left by a
    // CRLF break is dropped next, so "List files\r\nMore" becomes "List files".
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    text += "  - ";
    util::append_escaped_controls(text, tool.name, util::Newline::Replace);
    // The UTF-8 bytes of an em dash. It is written even when the tool has no description, leaving
    // the rest of the line empty.
    text += " \xe2\x80\x94 ";
    util::append_escaped_controls(text, util::trim_unicode(line), util::Newline::Replace);
    text += "\n";
  }
  return text;
}

CommandResult run_mcp_probe_command(const McpProbe& args) {
  if (args.command.empty()) {
    return std::unexpected(
        std::string("missing command (usage: kavo mcp probe <name> -- <cmd> [args...])"));
  }
  // Arguments are checked before the runtime is built or a server spawned, so a bad entry has no
  // side effects.
  auto env = probe_environment(args.env);
  if (!env) return std::unexpected(std::move(env.error()));
  mcp::McpConnectionParams params;
  params.name = args.name;
  params.command = args.command;
  params.env = std::move(*env);
  params.init_timeout = timeout_of(args.init_timeout_secs);
  params.call_timeout = timeout_of(args.call_timeout_secs);
  auto command_runtime = build_command_runtime();
  if (!command_runtime) return std::unexpected(std::move(command_runtime.error()));
  // Blocks until the probe coroutine ends, which on the paths after a successful connect includes
  // the server's shutdown.
  return (*command_runtime)->block_on(probe(std::move(params), process_streams()));
}

}  // namespace kavo::cli
