// The client of OpenAI-compatible chat-completion endpoints (also serving local
// and hosted endpoints that speak the same format).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace kavo::llm {

class OpenAiProvider final : public LlmProvider {
 public:
  OpenAiProvider(std::shared_ptr<util::HttpClient> client, std::string base_url,
                 std::optional<std::string> api_key, std::string model);

  std::string debug_description() const override;
  boost::asio::awaitable<ChatResult> chat(const ChatRequest& request) const override;

 private:
  std::shared_ptr<util::HttpClient> client_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string model_;
};

// Reasoning models take `max_completion_tokens` and no sampling settings: models
// whose lower-cased name begins with "o1", "o3", "gpt-5" or "gpt-4.5".
[[nodiscard]] bool is_reasoning_model(std::string_view model);

// The compact JSON body of a "/chat/completions" request.
[[nodiscard]] std::string openai_request_body(std::string_view model, const ChatRequest& request);

// Decodes a 2xx reply body into the assistant turn and its usage.
[[nodiscard]] ChatResult decode_openai_reply(std::string_view body);

}  // namespace kavo::llm
