/*
 * Holds the connection settings of one Anthropic client and turns a chat request into an HTTP
 * exchange. The factory refuses a missing key before building the provider; each chat then joins
 * the headers, the encoded body and the reply decoder into one call of the shared JSON exchange.
 */
#include "llm/anthropic.hpp"

#include "llm/exchange.hpp"

namespace kavo::llm {

AnthropicProvider::AnthropicProvider(std::shared_ptr<util::HttpClient> client, std::string base_url,
                                     std::string api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

std::expected<std::shared_ptr<AnthropicProvider>, LlmError> make_anthropic_provider(
    std::shared_ptr<util::HttpClient> client, std::string base_url,
    std::optional<std::string> api_key, std::string model) {
  if (!api_key) return std::unexpected(LlmError::config("Anthropic provider requires an api_key"));
  return std::make_shared<AnthropicProvider>(std::move(client), std::move(base_url),
                                             std::move(*api_key), std::move(model));
}

std::string AnthropicProvider::debug_description() const {
  std::string out = "AnthropicProvider { client: " + describe_client(client_.get()) + ", ";
  append_quoted_field(out, "base_url", base_url_);
  // A fixed text stands in for the key, so the description can be logged without exposing it.
  out += ", api_key: [redacted], ";
  append_quoted_field(out, "model", model_);
  out += " }";
  return out;
}

boost::asio::awaitable<ChatResult> AnthropicProvider::chat(const ChatRequest& request) const {
  std::vector<util::HttpHeader> headers{{"x-api-key", api_key_},
                                        {"anthropic-version", "2023-06-01"}};
  // This is not a coroutine itself: the body is built from `request` before the awaitable is
  // returned, so `request` is not read again once it runs.
  return exchange_json(client_, base_url_ + "/messages", std::move(headers),
                       anthropic_request_body(model_, request), &decode_anthropic_reply);
}

}  // namespace kavo::llm
