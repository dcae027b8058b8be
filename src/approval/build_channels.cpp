/*
 * Turns configuration entries into running channels in two phases: the registry first builds every
 * entry, then the channels are started one at a time. An error while building ends the call, while
 * an error at start only adds to the failed list.
 */
#include "approval/build_channels.hpp"

#include "approval/telegram_channel.hpp"
#include "approval/terminal_channel.hpp"

namespace kavo::approval {

boost::asio::awaitable<std::expected<BuiltChannels, std::string>> build_approval_channels(
    std::vector<util::YamlValue> entries, events::EventBusPtr bus,
    std::vector<ApprovalChannelFactoryPtr> extra_factories, TerminalUse terminal,
    BusyAddress busy) {
  BuiltChannels result;
  // Without entries both lists stay empty and no factory is created.
  if (entries.empty()) co_return result;
  plugin::PluginRegistry<ApprovalChannel> registry;
  registry.register_plugin(std::make_shared<TerminalChannelFactory>());
  registry.register_plugin(std::make_shared<TelegramChannelFactory>(TelegramSendLimits{}, busy));
  for (auto& extra : extra_factories) registry.register_plugin(std::move(extra));
  auto built = registry.build_section(entries);
  if (!built) co_return std::unexpected("approvals: " + built.error().message());
  for (auto& [name, type, channel] : *built) {
    // Checked after building, so a faulty terminal entry is still a configuration error.
    if (terminal == TerminalUse::Reserved && type == "terminal") {
      result.failed.emplace_back(name, std::string(kTerminalReservedReason));
      continue;
    }
    auto started = co_await channel->start(bus);
    // The channel object goes before the next one starts; what must go on is held by the
    // `RunningChannel`.
    channel.reset();
    if (started) {
      result.running.push_back(std::move(*started));
    } else {
      result.failed.emplace_back(name, std::move(started.error()));
    }
  }
  co_return result;
}

}  // namespace kavo::approval
