// The `approvals:` entry of type "telegram".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/yaml/value.hpp"

namespace kavo::approval {

inline constexpr const char* kDefaultCallbackPath = "/telegram/callback";
inline constexpr const char* kDefaultTelegramApi = "https://api.telegram.org";

struct TelegramChannelConfig {
  std::optional<std::string> name;
  std::string bot_token;
  std::int64_t chat_id = 0;
  std::string bind;
  std::string callback_path = kDefaultCallbackPath;
  std::optional<std::string> secret_token;  // an empty text counts as none
  // Where the Bot API is reached; requests go to <api_base_url>/bot<token>/sendMessage.
  std::string api_base_url = kDefaultTelegramApi;
};

// Reads the entry: unknown keys are ignored, a key given twice is refused, the
// required keys are looked for in the order bot_token, chat_id, bind, and
// `chat_id` must be a YAML integer in the signed 64-bit range.
[[nodiscard]] std::expected<TelegramChannelConfig, std::string> read_telegram_channel_config(
    const util::YamlValue& entry);

}  // namespace kavo::approval
