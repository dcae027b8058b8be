// The Telegram callback: a button press forwarded by Telegram's webhook, turned
// into the approval's answer when it is genuine and the first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus.hpp"
#include "util/http/client.hpp"

namespace kavo::approval {

inline constexpr const char* kSecretHeader = "x-telegram-bot-api-secret-token";
// Bodies are small updates; anything deeper than this is no update of ours.
inline constexpr std::size_t kCallbackNestingLimit = 64;
inline constexpr std::size_t kCallbackBodyLimit = 64 * 1024;

struct TelegramCallbackState {
  std::string name;
  std::optional<std::string> secret_token;
  std::int64_t chat_id = 0;
  events::EventBusPtr bus;
};

// The status for one forwarded request: 415 without the JSON media type, 400
// for a body that is not UTF-8 JSON, 422 for one nested too deep, 401 for a
// wrong secret; then 200 (ignored, already decided, or answered), 404 (no such
// request of this channel) or 500 (the store or the bus failed).
boost::asio::awaitable<unsigned> telegram_callback(const TelegramCallbackState& state,
                                                   const std::vector<util::HttpHeader>& headers,
                                                   std::string body);

}  // namespace kavo::approval
