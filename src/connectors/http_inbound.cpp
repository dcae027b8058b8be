/*
 * Binds a web server for one POST route and hands its requests to handle_webhook. The factory
 * compiles the extract paths and checks the configuration before a connector exists; start() then
 * moves settings into a shared WebhookState, which the route's closures keep alive, and tries to
 * bind once. On success a task serves until shutdown; if the address is taken and the router runs
 * in this process, the task first waits for the address; other bind failures end the start. The
 * task and the PluginHandle are given the same cancellation token, and a serving task ends only
 * once the server has closed.
 */
#include "connectors/http_inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "connectors/cancellable_sleep.hpp"

#include "connectors/http_inbound_config.hpp"
#include "connectors/http_inbound_handler.hpp"
#include "connectors/plugin_record.hpp"
#include "util/http_server/bind_retry.hpp"

namespace kavo::connectors {
namespace {

// Status 0 is a placeholder that both callers overwrite, with 413 for a body over the limit and
// 400 for one that could not be read.
util::HttpServerResponse unbuffered_body(std::string_view reason) {
  return util::HttpServerResponse{0,
                                  {{"Content-Type", "text/plain; charset=utf-8"}},
                                  "Failed to buffer the request body: " + std::string(reason)};
}

util::HttpServerOptions webhook_server_options() {
  util::HttpServerOptions options;
  options.body_limit = kWebhookBodyLimit;
  options.body_too_large = unbuffered_body("length limit exceeded");
  options.body_too_large.status = 413;
  options.unreadable_because = [](std::string_view reason) {
    auto response = unbuffered_body(reason);
    response.status = 400;
    return response;
  };
  return options;
}

// How long the requests in flight at shutdown may take to finish: a client
// that trickles its body must not hold the stop up.
constexpr std::chrono::steady_clock::duration kRequestGrace = std::chrono::seconds(3);

// Serves until the shutdown signal, then lets the requests in flight finish
// within the grace and drops those that have not.
asio::awaitable<void> serve_webhook(std::shared_ptr<util::HttpServer> server,
                                    util::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other, so a shutdown ends serve(), and a serve()
  // that returns by itself also goes on to the stop below.
  co_await (server->serve() || shutdown.wait());
  server->stop();
  asio::steady_timer grace(co_await asio::this_coro::executor, kRequestGrace);
  // Index 0 means closed() won the race; index 1 means the three seconds ran out with requests
  // still open.
  auto finished = co_await (server->closed() || grace.async_wait(asio::use_awaitable));
  if (finished.index() == 0) co_return;
  server->abort();
  // Waiting again after the abort keeps this coroutine, and the server it holds, from ending
  // before the server reports itself closed.
  co_await server->closed();
}

// Serve's webhook beside another process that holds its address (a `kavo
// run`, an assistant's `kavo mcp serve`): what that process takes is
// recorded for this serve to run, and once it ends the address is taken here.
asio::awaitable<void> serve_when_free(util::BindWait wait, util::CancellationToken shutdown) {
  auto server = co_await util::bind_when_free(std::move(wait));
  if (server) co_await serve_webhook(std::move(server), shutdown);
}

class HttpInboundConnector final : public InboundConnector {
 public:
  HttpInboundConnector(HttpInboundConfig config, std::shared_ptr<const CompiledExtract> extract)
      : config_(std::move(config)), extract_(std::move(extract)) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    const std::string where = config_.host + ":" + std::to_string(config_.port);
    auto address = util::parse_socket_address(where);
    if (!address) {
      co_return std::unexpected(ConnectorError::invalid_configuration(
          "invalid host/port '" + where + "': " + address.error()));
    }
    // The pipeline settings and auth are moved out of config_, so start() can do its work only
    // once; the name is copied because the handle and the label below still need it.
    auto state = std::make_shared<const WebhookState>(
        WebhookState{name, std::move(config_.pipeline_input), std::move(config_.pipeline),
                     std::move(config_.auth), extract_, context.bus});
    util::HttpRoute route{
        "POST", config_.path,
        [state](util::HttpServerRequest request) -> asio::awaitable<util::HttpServerResponse> {
          co_return co_await handle_webhook(*state, request.headers, request.body);
        }};
    // A wrong token is turned away before its body is read.
    if (const auto* bearer = std::get_if<AuthBearer>(&state->auth)) {
      // The bearer pointer leads into state->auth, so the closure must hold state as well or the
      // pointer could dangle. This hook sees the headers alone; for the other auth kinds it is not
      // set, and handle_webhook gets both headers and body.
      route.authenticate = [state, bearer](const std::vector<util::HttpHeader>& headers) {
        return bearer_refusal(*bearer, headers);
      };
    }
    auto executor = co_await asio::this_coro::executor;
    auto bind = [executor, address = *address, route = std::move(route)] {
      // The route is copied on each call, because a waiting connector binds again with this same
      // closure and needs the route intact.
      std::vector<util::HttpRoute> routes{route};
      return util::HttpServer::bind(executor, address, std::move(routes), webhook_server_options());
    };
    auto server = bind();
    util::CancellationToken shutdown;
    if (server) {
      util::JoinHandle task = util::spawn(executor, serve_webhook(std::move(*server), shutdown));
      co_return PluginHandle{std::move(name), "http_inbound", shutdown, std::move(task)};
    }
    const std::string shown = address->to_string();
    const std::string reason = util::bind_reason(server.error(), shown);
    const ConnectorError failed = ConnectorError::bind_failed(shown, reason);
    // Only serve runs what its webhook takes, so only serve waits for the
    // address; another command goes on without its webhook.
    if (!util::address_in_use(reason) || context.router != RouterInProcess::Running) {
      // A bind error other than a taken address, such as a port the process may not use, ends up
      // here even when the router is running.
      co_return std::unexpected(failed);
    }
    util::BindWait wait{
        .bind = std::move(bind),
        .pause =
            [shutdown](std::chrono::steady_clock::duration pause) {
              return sleep_unless_cancelled(pause, shutdown);
            },
        .label = "connector '" + name + "' (http_inbound)",
        .shown = shown,
        .failure =
            [shown](const std::string& why) {
              return ConnectorError::bind_failed(shown, why).message();
            },
    };
    util::JoinHandle task = util::spawn(executor, serve_when_free(std::move(wait), shutdown));
    PluginHandle handle{std::move(name), "http_inbound", shutdown, std::move(task)};
    // The start counts as successful although nothing listens yet; the notice carries the first
    // bind failure to tell of the wait.
    handle.notice = util::waiting_notice(failed.message());
    co_return handle;
  }

 private:
  HttpInboundConfig config_;
  std::shared_ptr<const CompiledExtract> extract_;
};

std::expected<CompiledPath, ConnectorError> compile_optional(const std::optional<std::string>& path,
                                                             std::string_view label) {
  // An unset path is valid and gives an empty CompiledPath, while a set one that does not compile
  // is an error.
  if (!path) return CompiledPath{};
  return compile_jsonpath(*path, label);
}

class HttpInboundFactory final : public plugin::PluginFactory<InboundConnector> {
 public:
  std::string_view type_name() const override { return "http_inbound"; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_http_inbound_config);
  }
  std::expected<std::unique_ptr<InboundConnector>, std::string> build(
      std::string /*name*/, util::YamlValue entry) const override {
    auto config = read_http_inbound_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    const ExtractConfig& paths = config->extract;
    auto stream_id = compile_jsonpath(paths.stream_id, "extract.stream_id");
    if (!stream_id) return std::unexpected(stream_id.error().message());
    auto content = compile_jsonpath(paths.content, "extract.content");
    if (!content) return std::unexpected(content.error().message());
    auto user = compile_optional(paths.user, "extract.user");
    if (!user) return std::unexpected(user.error().message());
    auto correlation = compile_optional(paths.correlation_id, "extract.correlation_id");
    if (!correlation) return std::unexpected(correlation.error().message());
    // The paths are compiled first, so an entry with both a bad path expression and an empty token
    // reports the path expression.
    if (auto checked = check_http_inbound_config(*config); !checked) {
      return std::unexpected(ConnectorError::invalid_configuration(checked.error()).message());
    }
    auto extract = std::make_shared<const CompiledExtract>(CompiledExtract{
        std::move(*stream_id), std::move(*content), std::move(*user), std::move(*correlation)});
    return std::make_unique<HttpInboundConnector>(std::move(*config), std::move(extract));
  }
};

}  // namespace

plugin::PluginFactoryPtr<InboundConnector> http_inbound_factory() {
  return std::make_shared<const HttpInboundFactory>();
}

}  // namespace kavo::connectors
