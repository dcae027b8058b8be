/*
 * Starts an MCP server as a child process and talks JSON-RPC to it over its standard input and
 * output. connect spawns the process, sets a detached reader on its standard error and performs
 * the handshake; only then does a caller get the connection. The handshake, list_tools and
 * call_tool all go through request, which adds the clock's expiry to the transport's limit.
 * shutdown takes the child out under a mutex, after which the connection object remains but has no
 * process.
 */
#include "mcp/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "plugin/pipe_streams.hpp"
#include "util/process/async_pipe.hpp"
#include "util/text/utf8.hpp"

namespace kavo::mcp {
namespace {

constexpr std::size_t kDrainBuffer = 8192;

// Reads the server's standard error and throws it away, so that a chatty server
// never blocks on a full pipe.
asio::awaitable<void> drain_stderr(std::shared_ptr<util::AsyncPipe> pipe) {
  std::vector<char> buffer(kDrainBuffer);
  for (;;) {
    std::expected<std::size_t, std::error_code> count;
    try {
      count = co_await pipe->read_some(buffer);
    } catch (...) {
      // An exception ends the draining just as an error or a zero count does. Nobody awaits this
      // coroutine, so there is no one to report to.
      co_return;
    }
    if (!count || *count == 0) co_return;
  }
}

// Each inner pair starts with a string, so the JSON library builds an object from the list, not an
// array.
nlohmann::json initialize_params() {
  return {
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", kMcpClientName}, {"version", kMcpClientVersion}}},
      {"protocolVersion", kMcpProtocolVersion},
  };
}

// True when the child exited within `grace`; a grace too long to add to the
// clock means no limit.
asio::awaitable<bool> wait_within(util::ChildProcess& child, Duration grace) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Compared by subtraction because `now + grace` could overflow for a very large grace.
  if (grace > Clock::time_point::max() - now) {
    (void)co_await child.wait();
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, now + grace);
  // Whichever finishes first cancels the other. Index 0 is the child's exit, index 1 the timer.
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::string>& env) {
  auto out = env;
  if (!out.contains("PATH")) {
    const char* path = std::getenv("PATH");
    // A null from getenv means PATH is not set here either, and the child then starts without one.
    if (path && util::is_valid_utf8(path)) out.emplace("PATH", path);
  }
  return out;
}

// Members are initialised in the order of their declaration. `pid_` stands before `child_` in the
// class, so the id is read before the child is moved away.
McpConnection::McpConnection(std::string name, Duration call_timeout,
                             std::shared_ptr<McpClock> clock, util::ChildProcess child,
                             std::unique_ptr<plugin::JsonRpcTransport> transport)
    : name_(std::move(name)),
      call_timeout_(call_timeout),
      clock_(std::move(clock)),
      pid_(child.pid()),
      transport_(std::move(transport)),
      child_(std::move(child)) {}

McpConnection::~McpConnection() = default;

asio::awaitable<plugin::JsonRpcTransport::Outcome> McpConnection::request(
    std::string method, std::optional<nlohmann::json> params, Duration limit) {
  auto expiry = clock_->request_expiry();
  // Without an expiry signal there is nothing to race, and the transport's limit decides alone.
  if (!expiry) co_return co_await transport_->request(std::move(method), std::move(params), limit);
  using namespace asio::experimental::awaitable_operators;
  // An error outcome of the transport also counts as finishing first, so it comes back unchanged
  // through index 0. If the signal wins, the pending request is cancelled and a timeout is
  // reported in its place.
  auto first = co_await (transport_->request(std::move(method), std::move(params), limit) ||
                         expiry->wait());
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(plugin::TransportError::timeout());
}

asio::awaitable<std::expected<McpConnectionPtr, McpError>> McpConnection::connect(
    McpConnectionParams params, std::shared_ptr<McpClock> clock) {
  // This must come first, since `front()` and `begin() + 1` below need at least one element.
  if (params.command.empty())
    co_return std::unexpected(McpError::server_config_invalid("empty command"));

  util::SpawnOptions options;
  options.program = params.command.front();
  options.args.assign(params.command.begin() + 1, params.command.end());
  options.working_dir = params.cwd;
  options.environment = child_environment(params.env);
  auto spawned = util::ChildProcess::spawn(options);
  if (!spawned) co_return std::unexpected(McpError::spawn(spawned.error()));
  util::ChildProcess child = std::move(*spawned);

  auto input = child.take_stdin();
  auto output = child.take_stdout();
  // Returning here drops the local child, which also ends the process.
  if (!input || !output) co_return std::unexpected(McpError::missing_stdio());

  const auto executor = co_await asio::this_coro::executor;
  // Draining begins before the handshake, because a server may write a lot while starting and
  // would stall on a full pipe. The coroutine owns its pipe and does not keep the connection
  // alive.
  if (auto errors = child.take_stderr()) {
    asio::co_spawn(executor,
                   drain_stderr(std::make_shared<util::AsyncPipe>(executor, std::move(errors))),
                   asio::detached);
  }
  auto transport = std::make_unique<plugin::JsonRpcTransport>(
      executor, plugin::pipe_writer(executor, std::move(input)),
      plugin::pipe_reader(executor, std::move(output)));
  // Made before the handshake so that a failure drops (and kills) everything.
  McpConnectionPtr connection(
      new McpConnection(params.name, params.call_timeout, std::move(clock), std::move(child),
                        std::move(transport)));

  // Going through request means the clock's expiry can end the handshake too, ahead of
  // init_timeout.
  auto initialized =
      co_await connection->request("initialize", initialize_params(), params.init_timeout);
  if (!initialized) co_return std::unexpected(McpError::transport(std::move(initialized.error())));
  // Sent only after the initialize reply has arrived. A notification has no answer, so only a
  // failure to send it is seen here.
  auto notified =
      co_await connection->transport_->notify("notifications/initialized", std::nullopt);
  if (!notified) co_return std::unexpected(McpError::transport(std::move(notified.error())));
  co_return connection;
}

asio::awaitable<std::expected<std::vector<McpTool>, McpError>> McpConnection::list_tools() {
  auto reply = co_await request("tools/list", std::nullopt, call_timeout_);
  if (!reply) co_return std::unexpected(McpError::transport(std::move(reply.error())));
  // Looking the key up with `[]` would insert a null when it is missing, so its presence is
  // checked beforehand. A `tools` that is present with the wrong shape is left to read_mcp_tools.
  if (!reply->is_object() || !reply->contains("tools"))
    co_return std::unexpected(McpError::malformed_response("response missing `tools` field"));
  auto tools = read_mcp_tools((*reply)["tools"]);
  if (!tools) co_return std::unexpected(McpError::malformed_response(std::move(tools.error())));
  co_return std::move(*tools);
}

// Failures keep two kinds apart: a transport error when no usable reply came, and a malformed
// response when the reply could not be read as a call result.
asio::awaitable<std::expected<McpCallResult, McpError>> McpConnection::call_tool(
    std::string tool, nlohmann::json arguments) {
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = std::move(tool);
  auto reply = co_await request("tools/call", std::move(params), call_timeout_);
  if (!reply) co_return std::unexpected(McpError::transport(std::move(reply.error())));
  auto result = read_mcp_call_result(*reply);
  if (!result) co_return std::unexpected(McpError::malformed_response(std::move(result.error())));
  co_return std::move(*result);
}

asio::awaitable<void> McpConnection::shutdown(Duration grace) {
  // The lock is held through the waiting below. A second call made meanwhile waits for the first
  // to finish and then finds no child.
  auto guard = co_await child_mutex_.lock();
  if (!child_) co_return;
  // The end of its input is the server's cue to exit, so it is given before the grace period
  // starts to run.
  transport_->close_writer();
  if (!co_await wait_within(*child_, grace)) {
    (void)child_->kill(SIGKILL);
    (void)co_await child_->wait();
  }
  // Cleared only after the exit has been waited for; the empty value is what tells later calls
  // that the work is done.
  child_.reset();
}

}  // namespace kavo::mcp
