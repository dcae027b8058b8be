/*
 * Carries one POST to a model endpoint and sorts its outcome into a ChatResult. exchange_json
 * sends the body through the shared client and hands what comes back to map_reply, which tells
 * transport failures, non-2xx statuses and unreadable bodies apart before the format's own decoder
 * sees the text. The remaining functions build the client and produce text for descriptions.
 */
#include "llm/provider.hpp"

#include "llm/exchange.hpp"
#include "util/text/utf8.hpp"

namespace kavo::llm {

std::shared_ptr<util::HttpClient> build_llm_http_client() {
  using std::chrono::seconds;
  util::HttpClientOptions limits;
  limits.connect_timeout = seconds(15);
  limits.total_timeout = seconds(300);
  if (auto client = util::HttpClient::create(limits)) return *client;
  // A client without limits is better than no provider at all.
  auto fallback = util::HttpClient::create(util::HttpClientOptions{});
  // Null when both attempts fail; exchange_json turns that into an error on each call.
  return fallback ? *fallback : nullptr;
}

std::string default_ollama_base_url() {
  return "http://localhost:11434/v1";
}

ChatResult map_reply(std::expected<util::HttpResponse, util::HttpError> reply,
                     ReplyDecoder decode) {
  if (!reply) return std::unexpected(LlmError::http(reply.error().message()));
  const std::uint16_t status = reply->status;
  if (status < 200 || status > 299) {
    // A body that could not be read becomes an empty text, so the status is still reported.
    std::string body = reply->body ? util::sanitize_utf8(*reply->body) : std::string();
    return std::unexpected(LlmError::api(status, std::move(body)));
  }
  // Under a 2xx status an unread body is itself the failure, as there is nothing to decode.
  if (!reply->body) return std::unexpected(LlmError::serialization(reply->body.error()));
  return decode(*reply->body);
}

// The parameters are taken by value because the coroutine starts only when awaited, by which time
// a caller's temporaries could be gone.
boost::asio::awaitable<ChatResult> exchange_json(std::shared_ptr<util::HttpClient> client,
                                                 std::string url,
                                                 std::vector<util::HttpHeader> headers,
                                                 std::string body, ReplyDecoder decode) {
  if (client == nullptr) co_return std::unexpected(LlmError::http("no HTTP client"));
  headers.push_back({"content-type", "application/json"});
  util::HttpRequest request{"POST", std::move(url), std::move(headers), std::move(body)};
  auto reply = co_await client->send(std::move(request));
  co_return map_reply(std::move(reply), decode);
}

std::string describe_client(const util::HttpClient* client) {
  if (client == nullptr) return "None";
  const auto limit = [](const std::optional<std::chrono::milliseconds>& value) {
    return value ? std::to_string(value->count()) + "ms" : std::string("None");
  };
  return "HttpClient { connect_timeout: " + limit(client->options().connect_timeout) +
         ", total_timeout: " + limit(client->options().total_timeout) + " }";
}

void append_quoted_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  util::append_json_string(out, value);
}

}  // namespace kavo::llm
