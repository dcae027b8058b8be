// The one route of the webhook connector as a plain function: request headers
// and the whole raw body in, the reply out. The HTTP server around it answers
// everything that never reaches it (other paths and methods, oversized or
// broken bodies).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connectors/http_inbound_config.hpp"
#include "connectors/publish.hpp"
#include "connectors/util.hpp"
#include "events/bus.hpp"
#include "util/http_server/http_server.hpp"

namespace kavo::connectors {

// The extract paths, compiled once at build; `user` and `correlation_id` may
// be null.
struct CompiledExtract {
  CompiledPath stream_id;
  CompiledPath content;
  CompiledPath user;
  CompiledPath correlation_id;
};

// What every request sees; never changed after start.
struct WebhookState {
  std::string name;
  std::string pipeline_input;
  std::optional<std::string> pipeline;
  AuthConfig auth;
  std::shared_ptr<const CompiledExtract> extract;
  events::EventBusPtr bus;
};

// A reply of `status` with the JSON body {"error":code,"detail":detail}.
[[nodiscard]] util::HttpServerResponse json_error_response(unsigned status, std::string_view code,
                                                           std::string_view detail);

// The 401 "unauthorized" answer when the headers fail the bearer check; none
// when they pass. Needs no body, so the server asks it before reading one.
[[nodiscard]] std::optional<util::HttpServerResponse> bearer_refusal(
    const AuthBearer& auth, std::span<const util::HttpHeader> headers);

// Authenticates, reads the body as JSON, takes the stream id, the content and
// the correlation id out of it and publishes the message (and the pipeline
// request) before answering 200 with an empty body. The bus must outlive the
// call.
[[nodiscard]] boost::asio::awaitable<util::HttpServerResponse> handle_webhook(
    const WebhookState& state, std::span<const util::HttpHeader> headers, std::string_view body);

}  // namespace kavo::connectors
