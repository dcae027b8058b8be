#include "approval/build_channels.hpp"

#include <set>

#include "approval/terminal_channel.hpp"

namespace kavo::approval {

std::expected<std::vector<std::pair<std::string, ApprovalChannelPtr>>, std::string>
build_channel_section(const std::vector<ApprovalChannelFactoryPtr>& factories,
                      const std::vector<util::YamlValue>& entries) {
  std::vector<std::pair<std::string, ApprovalChannelPtr>> built;
  std::set<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.is_mapping()) return std::unexpected("plugin entry must be a YAML mapping");
    const util::YamlValue* type = entry.find("type");
    if (type == nullptr) return std::unexpected("plugin entry is missing the 'type' discriminator");
    const std::string* type_word = type->untagged().as_string();
    if (type_word == nullptr) return std::unexpected("plugin entry 'type' must be a string");
    std::string name = *type_word;
    if (const util::YamlValue* named = entry.find("name")) {
      if (const std::string* text = named->untagged().as_string()) name = *text;
    }
    const ApprovalChannelFactory* factory = nullptr;
    for (const auto& candidate : factories) {
      if (candidate->type_name() == *type_word) {
        factory = candidate.get();
        break;
      }
    }
    if (factory == nullptr) return std::unexpected("unknown plugin type '" + *type_word + "'");
    auto channel = factory->build(name, entry);
    if (!channel) {
      return std::unexpected("invalid config for '" + name + "' (type '" + *type_word +
                             "'): " + channel.error());
    }
    if (!names.insert(name).second) {
      return std::unexpected("duplicate plugin name '" + name + "' in section");
    }
    built.emplace_back(std::move(name), std::move(*channel));
  }
  return built;
}

boost::asio::awaitable<std::expected<BuiltChannels, std::string>> build_approval_channels(
    std::vector<util::YamlValue> entries, events::EventBusPtr bus,
    std::vector<ApprovalChannelFactoryPtr> extra_factories) {
  BuiltChannels result;
  if (entries.empty()) co_return result;
  std::vector<ApprovalChannelFactoryPtr> factories{std::make_shared<TerminalChannelFactory>()};
  for (auto& extra : extra_factories) factories.push_back(std::move(extra));
  auto built = build_channel_section(factories, entries);
  if (!built) co_return std::unexpected("approvals: " + built.error());
  for (auto& [name, channel] : *built) {
    auto started = co_await channel->start(bus);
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
