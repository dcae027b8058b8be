#include "connectors/factories.hpp"

#include "connectors/cron.hpp"
#include "connectors/file_read.hpp"

namespace kavo::connectors {

// One line per type, in this order: http_inbound, http_poll, cron, file_read, stdin.
std::vector<plugin::PluginFactoryPtr<InboundConnector>> default_connector_factories() {
  std::vector<plugin::PluginFactoryPtr<InboundConnector>> factories;
  factories.push_back(cron_factory());
  factories.push_back(file_read_factory());
  return factories;
}

// One line per type, in this order: http_post, file_append, stdout.
std::vector<plugin::PluginFactoryPtr<OutboundSink>> default_output_factories() {
  std::vector<plugin::PluginFactoryPtr<OutboundSink>> factories;
  return factories;
}

}  // namespace kavo::connectors
