#include "connectors/http_poll.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "connectors/cancellable_sleep.hpp"
#include "connectors/http_common.hpp"
#include "connectors/http_poll_cursor.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/publish.hpp"
#include "util/http/status.hpp"
#include "util/json/value_read.hpp"

namespace kavo::connectors {
namespace {

constexpr std::string_view kType = "http_poll";
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// The text of the first node `path` selects in `item`; none for no node or null.
std::optional<std::string> first_text(const util::JsonPath& path, const nlohmann::json& item) {
  const nlohmann::json* node = path.first(item);
  if (node == nullptr) return std::nullopt;
  return json_value_text(*node);
}

// Publishes one item when it passes the filters and has a stream and a
// content; anything else is skipped without a word.
asio::awaitable<void> publish_item(const PollState& state, const nlohmann::json& item) {
  const CompiledPoll& compiled = *state.compiled;
  if (!filters_accept(compiled.filters, item)) co_return;
  auto stream = first_text(*compiled.stream_id, item);
  // The engine's own streams (runs, steps, tasks) take no outside messages.
  if (!stream || is_reserved_stream_id(*stream)) co_return;
  auto content = first_text(*compiled.content, item);
  if (!content) co_return;
  std::optional<PipelineRequest> request;
  if (state.pipeline) request = request_with_input(*state.pipeline, state.pipeline_input, *content);
  const InboundMessage message{state.name, *stream, *content, util::Uuid::new_v4()};
  // Failed publishes are dropped; the request is tried even when the message
  // failed, and the cursor moves on all the same.
  // Only a process that runs a router polls (the runtime leaves the connector
  // out elsewhere), so each item is left to it.
  (void)co_await publish_inbound(*state.bus, message, std::move(request),
                                 AfterFailedMessage::StillRequest, ConnectorRequests::LeftForServe);
}

class HttpPollConnector final : public InboundConnector {
 public:
  HttpPollConnector(HttpPollConfig config, std::shared_ptr<const CompiledPoll> compiled)
      : config_(std::move(config)), compiled_(std::move(compiled)) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    CursorStorePtr store;
    if (config_.cursor && config_.cursor->persist) store = context.cursor_store;
    auto method = parse_http_method(config_.method);
    if (!method) co_return std::unexpected(ConnectorError::invalid_configuration(method.error()));
    auto client = make_poll_client(config_.interval_secs);
    if (!client) co_return std::unexpected(ConnectorError::internal(client.error()));
    auto state = std::make_shared<PollState>();
    state->name = name;
    state->url = std::move(config_.url);
    state->method = std::move(*method);
    for (auto& [header, value] : config_.headers) state->headers.push_back({header, value});
    state->interval_secs = config_.interval_secs;
    state->cursor = std::move(config_.cursor);
    state->pipeline = std::move(config_.pipeline);
    state->pipeline_input = std::move(config_.pipeline_input);
    state->compiled = compiled_;
    state->client = std::move(*client);
    state->bus = context.bus;
    util::CancellationToken shutdown;
    auto executor = co_await asio::this_coro::executor;
    util::JoinHandle task =
        util::spawn(executor, run_poll_loop(std::shared_ptr<const PollState>(std::move(state)),
                                            std::move(store), shutdown));
    co_return PluginHandle{std::move(name), std::string(kType), shutdown, std::move(task)};
  }

 private:
  HttpPollConfig config_;
  std::shared_ptr<const CompiledPoll> compiled_;
};

class HttpPollFactory final : public plugin::PluginFactory<InboundConnector> {
 public:
  std::string_view type_name() const override { return kType; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_http_poll_config);
  }
  std::expected<std::unique_ptr<InboundConnector>, std::string> build(
      std::string /*name*/, util::YamlValue entry) const override {
    auto config = read_http_poll_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    auto compiled = compile_http_poll(*config);
    if (!compiled) return std::unexpected(compiled.error().message());
    return std::make_unique<HttpPollConnector>(std::move(*config), std::move(*compiled));
  }
};

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, std::string>> poll_once(
    const PollState& state, const std::optional<std::string>& cursor,
    util::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  util::HttpRequest request{state.method, state.url, state.headers, {}};
  if (cursor && state.cursor)
    request.url = url_with_cursor(state.url, state.cursor->param, *cursor);
  // No failure text names the URL: it may carry a key filled in from the
  // environment.
  auto raced = co_await (state.client->send(std::move(request)) || stop.wait());
  if (raced.index() == 1) co_return std::unexpected(std::string("request cancelled"));
  auto& reply = std::get<0>(raced);
  if (!reply) co_return std::unexpected("request failed: " + reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("HTTP " + util::http_status_text(reply->status));
  if (!reply->body) co_return std::unexpected("reply body: " + reply->body.error());
  auto document = util::read_json_document(*reply->body);
  if (!document) co_return std::unexpected("reply body is not JSON: " + document.error().display());
  const CompiledPoll& compiled = *state.compiled;
  const util::JsonPath::NodeList items = compiled.items->evaluate(*document);
  for (const nlohmann::json* item : items) co_await publish_item(state, *item);
  if (!state.cursor || !compiled.from_item) co_return std::nullopt;
  co_return next_cursor(items, *compiled.from_item, state.cursor->plus_one);
}

asio::awaitable<void> run_poll_loop(std::shared_ptr<const PollState> state, CursorStorePtr store,
                                    util::CancellationToken shutdown) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration period = poll_period(state->interval_secs);
  // The first tick is due at once and taken; the first poll comes a period later.
  const Clock::time_point start = Clock::now();
  Clock::time_point due = next_tick(start, start, period);
  std::optional<std::string> cursor;
  if (store) {
    // No stored cursor, or one that cannot be read: start without one.
    auto stored = co_await store->get(state->name);
    if (stored && *stored) cursor = std::move(**stored);
  }
  for (;;) {
    const Clock::duration wait = std::max(due - Clock::now(), Clock::duration::zero());
    if (!co_await sleep_unless_cancelled(wait, shutdown)) co_return;
    const Clock::time_point served = Clock::now();
    auto outcome = co_await poll_once(*state, cursor, shutdown);
    if (outcome && *outcome) {
      // A cursor that cannot be written still moves the poll on; a restart
      // then starts from the last one written.
      if (store) (void)co_await store->set(state->name, **outcome);
      cursor = std::move(**outcome);
    }
    due = next_tick(due, served, period);
  }
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> make_poll_client(
    std::uint64_t interval_secs) {
  const PollLimits limits = poll_limits(interval_secs);
  util::HttpClientOptions options;
  options.connect_timeout = limits.connect;
  options.total_timeout = limits.total;
  options.max_body_bytes = kMaxReplyBytes;
  auto client = util::HttpClient::create(options);
  if (!client)
    return std::unexpected("failed to build the HTTP client: " + client.error().message());
  return std::move(*client);
}

plugin::PluginFactoryPtr<InboundConnector> http_poll_factory() {
  return std::make_shared<const HttpPollFactory>();
}

}  // namespace kavo::connectors
