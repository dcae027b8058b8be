/*
 * Lists the built-in connector and output factories, and uses the same lists to find entry keys
 * that the built-in types do not read. The key check fills a temporary registry for each section
 * from these lists, so a type added to a list is covered by the check as well.
 */
#include "connectors/factories.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include "connectors/cron.hpp"
#include "connectors/file_append.hpp"
#include "connectors/file_read.hpp"
#include "connectors/http_inbound.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_post.hpp"
#include "connectors/stdin_connector.hpp"
#include "connectors/stdout_output.hpp"

namespace kavo::connectors {

// One line per type, in this order: http_inbound, http_poll, cron, file_read, stdin.
std::vector<plugin::PluginFactoryPtr<InboundConnector>> default_connector_factories() {
  std::vector<plugin::PluginFactoryPtr<InboundConnector>> factories;
  factories.push_back(http_inbound_factory());
  factories.push_back(http_poll_factory());
  factories.push_back(cron_factory());
  factories.push_back(file_read_factory());
  factories.push_back(stdin_factory());
  return factories;
}

// One line per type, in this order: http_post, file_append, stdout.
std::vector<plugin::PluginFactoryPtr<OutboundSink>> default_output_factories() {
  std::vector<plugin::PluginFactoryPtr<OutboundSink>> factories;
  factories.push_back(make_http_post_factory());
  factories.push_back(make_file_append_factory());
  factories.push_back(make_stdout_factory());
  return factories;
}

namespace {

// T is the plugin interface of one section, InboundConnector or OutboundSink. The factories are
// taken by value because each pointer is moved into the registry, which lives only for this call;
// the result must therefore own its strings, as it does.
template <typename T>
std::vector<std::string> unknown_section_keys(std::string_view section,
                                              std::vector<plugin::PluginFactoryPtr<T>> factories,
                                              const std::vector<util::YamlValue>& entries) {
  plugin::PluginRegistry<T> registry;
  for (auto& factory : factories) registry.register_plugin(std::move(factory));
  return registry.unknown_keys(section, entries);
}

}  // namespace

std::vector<std::string> unknown_entry_keys(const std::vector<util::YamlValue>& connectors,
                                            const std::vector<util::YamlValue>& outputs) {
  // The sections are checked apart because their type words are separate: `cron` is registered for
  // connectors and not for outputs. Appending the second result keeps the connectors' keys first.
  auto keys = unknown_section_keys("connectors", default_connector_factories(), connectors);
  auto output_keys = unknown_section_keys("outputs", default_output_factories(), outputs);
  keys.insert(keys.end(), std::make_move_iterator(output_keys.begin()),
              std::make_move_iterator(output_keys.end()));
  return keys;
}

}  // namespace kavo::connectors
