#include "connectors/factories.hpp"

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

}  // namespace kavo::connectors
