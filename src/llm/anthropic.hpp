// The client of the Anthropic messages endpoint.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace kavo::llm {

class AnthropicProvider final : public LlmProvider {
 public:
  AnthropicProvider(std::shared_ptr<util::HttpClient> client, std::string base_url,
                    std::string api_key, std::string model);

  std::string debug_description() const override;
  boost::asio::awaitable<ChatResult> chat(const ChatRequest& request) const override;

 private:
  std::shared_ptr<util::HttpClient> client_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
};

// The provider factory's rule for this endpoint: it is never built without a key
// ("Anthropic provider requires an api_key").
[[nodiscard]] std::expected<std::shared_ptr<AnthropicProvider>, LlmError> make_anthropic_provider(
    std::shared_ptr<util::HttpClient> client, std::string base_url,
    std::optional<std::string> api_key, std::string model);

// The compact JSON body of a "/messages" request.
[[nodiscard]] std::string anthropic_request_body(std::string_view model,
                                                 const ChatRequest& request);

// Decodes a 2xx reply body into the assistant turn and its usage.
[[nodiscard]] ChatResult decode_anthropic_reply(std::string_view body);

}  // namespace kavo::llm
