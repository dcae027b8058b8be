// Probe commands of the HTTP output.
#include <boost/asio/awaitable.hpp>

#include <iostream>
#include <vector>

#include "connectors/http_common.hpp"
#include "connectors/http_poll_cursor.hpp"
#include "connectors/http_post.hpp"
#include "connectors/util.hpp"
#include "events/event_json_read.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/json/value_read.hpp"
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

// Reads a JSON array of polled items on standard input and prints the cursor
// the next poll would send, or "none".
int next_cursor_command(std::span<const std::string> args) {
  constexpr std::string_view usage = "next-cursor FROM_ITEM [--plus-one]";
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--plus-one"))
    return usage_error(usage);
  auto path = connectors::compile_jsonpath(args[0], "cursor.from_item");
  if (!path) return fail(path.error().message());
  auto input = read_stdin();
  if (!input) return 1;
  auto document = util::read_json_document(*input);
  if (!document) return fail("standard input: " + document.error().display());
  if (!document->is_array()) return fail("standard input: expected a JSON array of items");
  std::vector<const nlohmann::json*> items;
  for (const nlohmann::json& item : *document) items.push_back(&item);
  auto next = connectors::next_cursor(items, **path, args.size() == 2);
  std::cout << (next ? *next : "none") << "\n";
  return 0;
}

KAVO_PROBE_COMMAND("next-cursor", "next-cursor FROM_ITEM [--plus-one]", next_cursor_command);
KAVO_PROBE_COMMAND("post-url", "post-url TEMPLATE URL", post_url);
KAVO_PROBE_COMMAND("post-deliver", "post-deliver ENTRY_FILE EVENT_FILE", post_deliver);

}  // namespace
}  // namespace kavo::probe
