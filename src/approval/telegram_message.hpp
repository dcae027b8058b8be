// What the Telegram channel sends: the message text of an approval request and
// the `sendMessage` body with its approve and deny buttons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::approval {

// The Bot API's limit on a message text, in UTF-16 code units.
inline constexpr std::size_t kTelegramTextLimit = 4096;

// "Approval required\n\n<description>" and "\n\nReason: <explanation>" when
// present; a longer text keeps the longest run of whole characters that fits
// 4095 units and ends in "…".
[[nodiscard]] std::string telegram_message_text(std::string_view description,
                                                const std::optional<std::string>& explanation);

// The JSON body, keys in ascending order at every level.
[[nodiscard]] std::string send_message_body(std::int64_t chat_id, std::string_view approval_id,
                                            std::string_view text);

}  // namespace kavo::approval
