/*
 * Ties the shared JSON exchange to a chat-completions endpoint: the provider keeps the client,
 * base URL, optional key and model, and each `chat` call combines them with the request into one
 * POST whose 2xx reply goes to `decode_openai_reply`.
 */
#include "llm/openai.hpp"

#include "llm/exchange.hpp"

namespace kavo::llm {

OpenAiProvider::OpenAiProvider(std::shared_ptr<util::HttpClient> client, std::string base_url,
                               std::optional<std::string> api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

std::string OpenAiProvider::debug_description() const {
  std::string out = "OpenAiProvider { client: " + describe_client(client_.get()) + ", ";
  append_quoted_field(out, "base_url", base_url_);
  // Shows only whether a key is set; its text must stay out of this description.
  out += api_key_ ? ", api_key: Some([redacted]), " : ", api_key: None, ";
  append_quoted_field(out, "model", model_);
  out += " }";
  return out;
}

// A plain function returning the awaitable of `exchange_json`. As a coroutine it would read
// `request` only once awaited, when the reference may no longer be valid.
boost::asio::awaitable<ChatResult> OpenAiProvider::chat(const ChatRequest& request) const {
  // Everything is taken from the request now, so the exchange owns its data.
  std::vector<util::HttpHeader> headers;
  if (api_key_) headers.push_back({"authorization", "Bearer " + *api_key_});
  // The path is appended as it stands, so `base_url_` should not end in a slash.
  return exchange_json(client_, base_url_ + "/chat/completions", std::move(headers),
                       openai_request_body(model_, request), &decode_openai_reply);
}

}  // namespace kavo::llm
