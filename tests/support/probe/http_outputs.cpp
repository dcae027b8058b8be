// Probe commands of the HTTP output.
#include <boost/asio/awaitable.hpp>

#include <iostream>

#include "connectors/http_common.hpp"
#include "connectors/http_post.hpp"
#include "events/event_json_read.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;

// Prints "ok", or why a URL rendered from TEMPLATE must not be requested.
int post_url(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error("post-url TEMPLATE URL");
  auto fault = connectors::rendered_url_fault(args[0], args[1]);
  std::cout << (fault ? *fault : "ok") << "\n";
  return 0;
}

// Delivers the event in EVENT_FILE with the http_post entry in ENTRY_FILE (YAML)
// once, pausing for no time: prints "pause N" for each pause the retry policy
// takes, then "dispatched STATUS" or "failed REASON".
int post_deliver(std::span<const std::string> args) {
  constexpr std::string_view usage = "post-deliver ENTRY_FILE EVENT_FILE";
  if (args.size() != 2) return usage_error(usage);
  auto entry_text = read_file(args[0]);
  if (!entry_text) return fail(args[0] + ": " + entry_text.error().message());
  auto event_text = read_file(args[1]);
  if (!event_text) return fail(args[1] + ": " + event_text.error().message());
  util::YamlValue entry;
  auto read = util::read_yaml_document(
      *entry_text,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, entry); });
  if (!read) return fail(read.error().to_string());
  auto config = connectors::read_http_post_config(entry);
  if (!config) return fail(config.error());
  auto templates = connectors::compile_post_templates(*config);
  if (!templates) return fail(templates.error());
  auto method = connectors::parse_http_method(config->method);
  if (!method) return fail(method.error());
  auto client = connectors::make_post_client();
  if (!client) return fail(client.error());
  auto event = events::parse_event_json(*event_text);
  if (!event) return fail(event.error().display());
  connectors::PostDelivery delivery{
      std::move(*config), std::move(*method),
      std::make_shared<const util::TemplateEnv>(std::move(*templates)), std::move(*client),
      [](std::chrono::seconds pause) -> asio::awaitable<void> {
        std::cout << "pause " << pause.count() << "\n";
        co_return;
      }};
  util::CurrentThreadRuntime rt;
  auto outcome = rt.block_on(
      connectors::deliver_http_post(delivery, connectors::event_template_context(*event)));
  if (outcome)
    std::cout << "dispatched " << *outcome << "\n";
  else
    std::cout << "failed " << outcome.error() << "\n";
  return 0;
}

KAVO_PROBE_COMMAND("post-url", "post-url TEMPLATE URL", post_url);
KAVO_PROBE_COMMAND("post-deliver", "post-deliver ENTRY_FILE EVENT_FILE", post_deliver);

}  // namespace
}  // namespace kavo::probe
