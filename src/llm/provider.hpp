// The one interface through which the agent runtime asks a language model for the
// next assistant turn, with the records that go in and out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "llm/llm_error.hpp"
#include "llm/message.hpp"
#include "llm/tool_definition.hpp"

namespace kavo::util {
class HttpClient;
}

namespace kavo::llm {

struct ChatRequest {
  std::vector<Message> messages;  // oldest first; system messages may stand anywhere
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct ChatResponse {
  Message message;  // always of the Assistant kind
  TokenUsage usage;
};

using ChatResult = std::expected<ChatResponse, LlmError>;

// Shared by every agent step of a runtime; `chat` may run from many tasks at once.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // Names the provider and lists client, base URL, key and model; never shows the key.
  [[nodiscard]] virtual std::string debug_description() const = 0;

  // One POST to the endpoint. The request is read during this call only; the
  // exchange starts when the result is first awaited, and destroying the awaiting
  // coroutine abandons it.
  [[nodiscard]] virtual boost::asio::awaitable<ChatResult> chat(
      const ChatRequest& request) const = 0;
};

// A client with the providers' limits: 300 s for the whole exchange, 15 s to connect.
// If such a client cannot be made, one with the HTTP layer's defaults is returned.
[[nodiscard]] std::shared_ptr<util::HttpClient> build_llm_http_client();

// "http://localhost:11434/v1", a local OpenAI-compatible endpoint.
[[nodiscard]] std::string default_ollama_base_url();

}  // namespace kavo::llm
