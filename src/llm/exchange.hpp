// The call shape both providers share: one JSON POST through the provider's client,
// with the reply's status and body mapped onto `LlmError`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/provider.hpp"
#include "util/http/client.hpp"

namespace kavo::llm {

using ReplyDecoder = ChatResult (*)(std::string_view body);

// Sends `body` to `url` with the given headers and "content-type: application/json".
// A transfer that fails, or a request that cannot be built, is `Http`; a status
// outside 200..299 is `Api` with the body as text (U+FFFD for invalid bytes, empty
// when it cannot be read); an unreadable 2xx body is `Serialization`; a readable
// one goes to `decode`. Owns everything it uses, so the caller's request may go.
[[nodiscard]] boost::asio::awaitable<ChatResult> exchange_json(
    std::shared_ptr<util::HttpClient> client, std::string url,
    std::vector<util::HttpHeader> headers, std::string body, ReplyDecoder decode);

// The reply mapping on its own, for a response already received.
[[nodiscard]] ChatResult map_reply(std::expected<util::HttpResponse, util::HttpError> reply,
                                   ReplyDecoder decode);

// "HttpClient { connect_timeout: 15000ms, total_timeout: 300000ms }"
[[nodiscard]] std::string describe_client(const util::HttpClient* client);

// Appends `name: "value"` with the value JSON-quoted.
void append_quoted_field(std::string& out, std::string_view name, std::string_view value);

}  // namespace kavo::llm
