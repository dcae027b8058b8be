// The Telegram channel: sends each approval request addressed to it to a chat
// as a message with approve and deny buttons, and takes the presses Telegram
// forwards to its callback server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "approval/approval_channel.hpp"
#include "approval/channel_factory.hpp"
#include "approval/telegram_config.hpp"

namespace kavo::approval {

// Limits of the sender's requests to the Bot API.
struct TelegramSendLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds total{30000};
  std::size_t reply_bytes = std::size_t{1} << 20;
};

class TelegramChannel final : public ApprovalChannel {
 public:
  TelegramChannel(std::string name, TelegramChannelConfig config, TelegramSendLimits limits = {},
                  BusyAddress busy = BusyAddress::Fail);

  const std::string& name() const override { return name_; }
  // Binds the callback server and starts it and the senders. With
  // BusyAddress::Wait, an address in use is tried again every 2 s and the
  // channel runs once it is bound (its running value says so in `notice`).
  boost::asio::awaitable<std::expected<RunningChannel, std::string>> start(
      events::EventBusPtr bus) override;

 private:
  std::string name_;
  TelegramChannelConfig config_;
  TelegramSendLimits limits_;
  BusyAddress busy_;
};

class TelegramChannelFactory final : public ApprovalChannelFactory {
 public:
  explicit TelegramChannelFactory(TelegramSendLimits limits = {},
                                  BusyAddress busy = BusyAddress::Fail)
      : limits_(limits), busy_(busy) {}
  std::string_view type_name() const override { return "telegram"; }
  std::expected<ApprovalChannelPtr, std::string> build(std::string name,
                                                       util::YamlValue entry) const override;

 private:
  TelegramSendLimits limits_;
  BusyAddress busy_;
};

// The line a failed send leaves on standard error, without the bot token.
[[nodiscard]] std::string telegram_send_failure(std::string_view name, std::string_view approval_id,
                                                std::string_view why, std::string_view bot_token,
                                                std::string_view url);

}  // namespace kavo::approval
