// The "http_post" output: one HTTP request per matching event, its URL,
// headers and body rendered from the event, retried on transport errors, 429
// and 5xx; each delivery is recorded as OutboundDispatched or OutboundFailed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/context.hpp"
#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"
#include "util/http/client.hpp"
#include "util/template/template_env.hpp"

namespace kavo::connectors {

struct RetryConfig {
  std::uint32_t attempts = 3;
  std::vector<std::uint64_t> backoff_secs{1, 5, 30};
};

struct HttpPostConfig {
  std::optional<std::string> name;
  std::string url;
  std::string method = "POST";
  std::vector<std::string> on;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  RetryConfig retry;
};

[[nodiscard]] std::expected<HttpPostConfig, std::string> read_http_post_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys = nullptr);

// The url, body and header templates compiled into one environment, under the
// names "url", "body" and "header:{name}"; an error names the failing template.
[[nodiscard]] std::expected<util::TemplateEnv, std::string> compile_post_templates(
    const HttpPostConfig& config);

// The pause after attempt `attempt` (from 1): the list's entry for it, the last
// entry beyond the list, one second for an empty list.
[[nodiscard]] std::chrono::seconds backoff_for_attempt(std::uint32_t attempt,
                                                       const std::vector<std::uint64_t>& backoff);

// The delay a failed reply asks for: a Retry-After of whole seconds, else for a
// 429 the JSON body's parameters.retry_after; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> requested_delay(
    std::uint16_t status, const std::vector<util::HttpHeader>& headers, std::string_view body);

// How a delivery pauses between attempts; tests record the pauses instead.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
[[nodiscard]] Sleeper timer_sleeper();

// What one running output delivers with.
struct PostDelivery {
  HttpPostConfig config;
  std::string method;  // checked and upper-cased
  std::shared_ptr<const util::TemplateEnv> templates;
  std::shared_ptr<util::HttpClient> client;
  Sleeper sleep;
};

// Renders and sends one event's request with the retry policy; the status of
// the successful reply, or the failure's reason.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, std::string>> deliver_http_post(
    const PostDelivery& delivery, const TemplateEvent& event);

// The client every output uses: 15 s to connect, 30 s per request, reply
// bodies up to 1 MiB.
[[nodiscard]] std::expected<std::shared_ptr<util::HttpClient>, std::string> make_post_client();

[[nodiscard]] plugin::PluginFactoryPtr<OutboundSink> make_http_post_factory();

}  // namespace kavo::connectors
