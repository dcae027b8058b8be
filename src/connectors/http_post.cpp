/*
 * Turns a YAML entry into a sink that sends one templated HTTP request per event and retries it.
 * The factory reads the entry and compiles its templates, so a template that doesn't compile is
 * refused before the sink exists. The sink's start then packs the settings, templates, client and
 * sleeper into one constant PostDelivery shared by its deliveries. Each delivery renders once,
 * checks the rendered URL, and loops over the attempts, pausing as the reply asks or as the
 * back-off list says. Success and failure alike end in publish_outcome. start moves the
 * configuration out of the sink, so a sink is good for one successful start.
 */
#include "connectors/http_post.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "connectors/http_common.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/sink_loop.hpp"
#include "util/json/value.hpp"

namespace kavo::connectors {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

constexpr std::string_view kType = "http_post";
// In seconds. It limits only the delay a reply asks for; pauses from the configured back-off list
// are not held to it.
constexpr std::uint64_t kMaxRequestedDelay = 300;

// True when the mapping at `node` gives `key` a null value; the plugin-entry
// rules treat such a member as not given, but a null back-off list means an
// empty one.
bool has_null_member(const YamlRecordReader& r, YamlNodeId node, std::string_view key) {
  const auto& document = r.document();
  const YamlNodeId mapping = document.resolve(node);
  if (document.node(mapping).kind != util::YamlNodeKind::Mapping) return false;
  const auto children = document.children(mapping);
  // Keys and values alternate in `children`, so i is a key and i + 1 its value; the bound keeps
  // the pair in range and lets an empty mapping fall straight through.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2)
    if (r.node(children[i]).text == key && r.is_null(children[i + 1])) return true;
  return false;
}

// Reads over the defaults already in `retry`, so a key that is not given keeps them: 3 attempts,
// pauses 1, 5 and 30.
util::YamlStatus read_retry(YamlRecordReader& r, YamlNodeId node, RetryConfig& retry) {
  static constexpr std::array<YamlField, 2> kFields = {{{"attempts"}, {"backoff_secs"}}};
  // Must be done by hand: a null member is passed over as not given, so without this line a null
  // `backoff_secs` would keep 1, 5, 30 instead of the one-second pauses an empty list stands for.
  if (has_null_member(r, node, "backoff_secs")) retry.backoff_secs.clear();
  return r.read_record(
      node, "struct RetryConfig", kFields, [&](std::size_t field, YamlNodeId v) -> YamlStatus {
        if (field == 0) return r.read_u32(v, retry.attempts);
        return r.read_list(v, retry.backoff_secs, [&](YamlNodeId item, std::uint64_t& out) {
          return r.read_u64(item, out);
        });
      });
}

// Accepts blanks and tabs around the number and one leading plus, then digits only: " +120 " gives
// 120, while "1.5", "-3" and the date form of Retry-After give none.
std::optional<std::uint64_t> decimal_seconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches blank text and a lone "+", which the digit loop below would let through.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // A number too large for 64 bits is reported as an error here and becomes none, rather than a
  // wrapped, short delay.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Looks two levels down: {"parameters":{"retry_after":7}} gives 7. The first member with the
// wanted name decides, and a body that is not JSON or has another shape gives none, so the caller
// falls back to its own pause.
std::optional<std::uint64_t> body_retry_after(std::string_view body) {
  auto parsed = util::parse_json_value(body);
  if (!parsed) return std::nullopt;
  const auto* top = parsed->as_object();
  if (!top) return std::nullopt;
  for (const auto& [key, value] : *top) {
    if (key != "parameters") continue;
    const auto* parameters = value.as_object();
    if (!parameters) return std::nullopt;
    for (const auto& [inner, delay] : *parameters) {
      if (inner != "retry_after") continue;
      const auto* number = delay.as_number();
      // The value is taken from `u` only when the number is held as unsigned; a string such as "7"
      // or another kind of number counts as no request.
      if (!number || number->kind != util::JsonNumber::Kind::Unsigned) return std::nullopt;
      return number->u;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Shared by the end of the retry loop and by an abandoned delivery, so both are recorded with the
// same words.
std::string gave_up(std::uint32_t attempts) {
  return "gave up after " + std::to_string(attempts) + " attempts";
}

struct RenderedRequest {
  std::string url;
  std::optional<std::string> body;
  std::vector<util::HttpHeader> headers;
};

// Renders by the names compile_post_templates registered ("url", "body", "header:" plus the name),
// so the two functions must change together. The first template that fails ends the rendering, and
// no partial request gets out.
std::expected<RenderedRequest, std::string> render_request(const PostDelivery& delivery,
                                                           const TemplateEvent& event) {
  RenderedRequest out;
  const auto& env = *delivery.templates;
  auto url = render_event_template(env, "url", event);
  if (!url) return std::unexpected(std::move(url.error()));
  out.url = std::move(*url);
  // "body" is in the environment only when a body template was configured, so it must not be asked
  // for otherwise.
  if (delivery.config.body_template) {
    auto body = render_event_template(env, "body", event);
    if (!body) return std::unexpected(std::move(body.error()));
    out.body = std::move(*body);
  }
  for (const auto& [name, text] : delivery.config.headers) {
    // The map's raw text is not used here; the header's compiled template is looked up by name
    // instead.
    auto value = render_event_template(env, "header:" + name, event);
    if (!value) return std::unexpected(std::move(value.error()));
    out.headers.push_back({name, std::move(*value)});
  }
  return out;
}

class HttpPostSink final : public OutboundSink {
 public:
  HttpPostSink(HttpPostConfig config, util::TemplateEnv env)
      : config_(std::move(config)),
        env_(std::make_shared<const util::TemplateEnv>(std::move(env))) {}

  // The client and the method are settled before anything is moved out of the sink, so either
  // error leaves the configuration whole.
  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    auto client = make_post_client();
    if (!client) co_return std::unexpected(ConnectorError::internal(client.error()));
    auto method = parse_http_method(config_.method);
    if (!method) co_return std::unexpected(ConnectorError::invalid_configuration(method.error()));
    auto executor = co_await asio::this_coro::executor;
    // Has to come before config_ is moved into the delivery below, which would leave no names to
    // read.
    auto on = normalise_on_names(config_.on);
    // The templates were compiled when the entry was built; the same texts
    // compile the same way, so each event only renders them.
    auto delivery = std::make_shared<const PostDelivery>(PostDelivery{
        std::move(config_), std::move(*method), env_, std::move(*client), timer_sleeper()});
    auto bus = context.bus;
    // The handler keeps one copy and the sink loop gets the other, which gives the loop a way to
    // end a delivery in flight.
    util::CancellationToken abandon;
    EventHandler deliver = [delivery, bus, name,
                            abandon](events::SharedEvent event) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The two sides race: when one finishes the other is cancelled, and index 0 means the
      // delivery came first. The coroutine reads its captures through the closure, so the handler
      // object has to outlive every delivery it has begun.
      auto raced =
          co_await (deliver_http_post(*delivery, event_template_context(*event)) || abandon.wait());
      // An abandoned delivery (the request or the pause in flight is dropped)
      // is recorded as one that ran out of attempts.
      auto outcome = raced.index() == 0 ? std::move(std::get<0>(raced))
                                        : std::unexpected(gave_up(delivery->config.retry.attempts));
      co_await publish_outcome(*bus, *event, name, kType, std::move(outcome));
    };
    co_return start_sink_loop(std::move(executor), std::move(name), std::string(kType), context.bus,
                              std::move(on), std::move(deliver), Deliveries::Taken,
                              std::move(abandon));
  }

 private:
  HttpPostConfig config_;
  std::shared_ptr<const util::TemplateEnv> env_;
};

class HttpPostFactory final : public plugin::PluginFactory<OutboundSink> {
 public:
  std::string_view type_name() const override { return kType; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    // Goes through the same reader as build, so a key added to that reader is known here too.
    return keys_left_unread(entry, read_http_post_config);
  }
  std::expected<std::unique_ptr<OutboundSink>, std::string> build(
      std::string, util::YamlValue entry) const override {
    auto config = read_http_post_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    // Compiled from the configuration while it is still here; it is moved into the sink only
    // afterwards.
    auto env = compile_post_templates(*config);
    if (!env) return std::unexpected(std::move(env.error()));
    return std::make_unique<HttpPostSink>(std::move(*config), std::move(*env));
  }
};

}  // namespace

std::expected<HttpPostConfig, std::string> read_http_post_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  // A key's position here is the `field` number the switch receives, so the list and the cases
  // must be changed together; `retry`, the last, falls to the default case. Only `url` is
  // required, and other absent keys keep the struct's defaults, such as "POST" for the method.
  static constexpr std::array<YamlField, 7> kFields = {
      {{"name"}, {"url", true}, {"method"}, {"on"}, {"headers"}, {"body_template"}, {"retry"}}};
  HttpPostConfig config;
  auto status = read_plugin_entry(entry, unknown_keys, [&](YamlRecordReader& r, YamlNodeId root) {
    return r.read_record(root, "struct HttpPostConfig", kFields,
                         [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                           switch (field) {
                             case 0:
                               return r.read_optional_text(v, config.name);
                             case 1:
                               return r.read_text(v, config.url);
                             case 2:
                               return r.read_text(v, config.method);
                             case 3:
                               return r.read_text_list(v, config.on);
                             case 4:
                               return r.read_text_map(v, config.headers);
                             case 5:
                               return r.read_optional_text(v, config.body_template);
                             default:
                               return read_retry(r, v, config.retry);
                           }
                         });
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

// The "header:" prefix keeps a header named "url" or "body" apart from the templates of those
// names. Compilation stops at the first error.
std::expected<util::TemplateEnv, std::string> compile_post_templates(const HttpPostConfig& config) {
  util::TemplateEnv env;
  if (auto added = env.add("url", config.url); !added)
    return std::unexpected("url template: " + added.error().message());
  if (config.body_template)
    if (auto added = env.add("body", *config.body_template); !added)
      return std::unexpected("body_template: " + added.error().message());
  for (const auto& [name, text] : config.headers)
    if (auto added = env.add("header:" + name, text); !added)
      return std::unexpected("header '" + name + "' template: " + added.error().message());
  return env;
}

std::chrono::seconds backoff_for_attempt(std::uint32_t attempt,
                                         const std::vector<std::uint64_t>& backoff) {
  if (backoff.empty()) return std::chrono::seconds(1);
  // Clamps to the list, then makes the index zero-based. With {1, 5, 30}, attempts 1, 2, 3 and 4
  // wait 1, 5, 30 and 30 seconds; attempt 0 is treated as 1.
  const std::size_t index =
      std::min<std::size_t>(std::max<std::uint32_t>(attempt, 1), backoff.size()) - 1;
  // Seconds beyond what a duration holds wait "for ever" all the same.
  const std::uint64_t seconds = std::min<std::uint64_t>(backoff[index], std::uint64_t{1} << 40);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The header is tried first, whatever the status. A 503 with "Retry-After: 120" gives 120; a 429
// whose header holds a date falls through to the body.
std::optional<std::uint64_t> requested_delay(std::uint16_t status,
                                             const std::vector<util::HttpHeader>& headers,
                                             std::string_view body) {
  for (const auto& header : headers) {
    // "retry-after" has 11 characters, so headers of other lengths are passed over without copying
    // and lowering their names.
    if (header.name.size() != 11) continue;
    std::string lower = header.name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "retry-after") continue;
    if (auto seconds = decimal_seconds(header.value)) return seconds;
    // Only the first Retry-After counts; if it is not whole seconds, a second one is not tried.
    break;
  }
  if (status == 429) return body_retry_after(body);
  return std::nullopt;
}

Sleeper timer_sleeper() {
  return [](std::chrono::seconds pause) -> asio::awaitable<void> {
    // The timer belongs to the awaiting coroutine and runs on its executor, so a pause holds up no
    // thread and ends when the coroutine is dropped.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> make_post_client() {
  util::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // Counts for each attempt anew: with the default retry settings and no delay asked for, a
  // delivery can take about 3 x 30 + 1 + 5 = 96 seconds.
  options.total_timeout = std::chrono::seconds(30);
  options.max_body_bytes = std::size_t{1} << 20;
  auto client = util::HttpClient::create(options);
  if (!client)
    return std::unexpected("failed to build the HTTP client: " + client.error().message());
  return std::move(*client);
}

// Both arguments are held by reference across suspensions, so the caller must keep them alive
// until the coroutine is done. Rendering happens once, before the loop, so each attempt sends the
// same request, and a rendering error is returned without sending or retrying.
asio::awaitable<std::expected<std::uint16_t, std::string>> deliver_http_post(
    const PostDelivery& delivery, const TemplateEvent& event) {
  auto rendered = render_request(delivery, event);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  // A rendered URL goes nowhere the template did not mean it to.
  if (auto fault = rendered_url_fault(delivery.config.url, rendered->url))
    co_return std::unexpected(*fault);
  // With 0 attempts the loop is skipped: nothing is sent and the result is "gave up after 0
  // attempts".
  const std::uint32_t attempts = delivery.config.retry.attempts;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Built afresh in each round because send takes the request by move; the rendered parts are
    // copied so that they are still there for the next attempt.
    util::HttpRequest request{delivery.method, rendered->url, rendered->headers,
                              rendered->body.value_or("")};
    auto reply = co_await delivery.client->send(std::move(request));
    const bool last = attempt == attempts;
    std::chrono::seconds pause = backoff_for_attempt(attempt, delivery.config.retry.backoff_secs);
    // Without a reply (a transport error) neither return below applies, and the pause from the
    // back-off list stands.
    if (reply) {
      const std::uint16_t status = reply->status;
      if (status >= 200 && status <= 299) co_return status;
      // An unreadable body (cut off, or over the limit) is taken as empty.
      const std::string body = reply->body.value_or(std::string());
      // Other statuses are final: a 404 fails the delivery on its first attempt.
      if (status != 429 && (status < 500 || status > 599))
        co_return std::unexpected(http_failure_text(status, body));
      // The reply's wish replaces the listed pause even when it is shorter; a wish of 900 becomes
      // 300.
      if (auto asked = requested_delay(status, reply->headers, body))
        pause =
            std::chrono::seconds(static_cast<std::int64_t>(std::min(*asked, kMaxRequestedDelay)));
    }
    // No pause follows the last attempt, so three attempts with {1, 5, 30} wait 1 and 5 seconds
    // and never reach the 30.
    if (!last) co_await delivery.sleep(pause);
  }
  co_return std::unexpected(gave_up(attempts));
}

plugin::PluginFactoryPtr<OutboundSink> make_http_post_factory() {
  return std::make_shared<const HttpPostFactory>();
}

}  // namespace kavo::connectors
