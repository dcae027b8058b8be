// Probe command of the event presentation: each line of standard input is one
// event's JSON; each event gives one compact JSON line of its display.
#include <iostream>
#include <sstream>

#include "cli/event_display.hpp"
#include "events/event_json_read.hpp"
#include "probe.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

constexpr std::string_view kDescribeUsage = "describe  (event JSON lines on standard input)";
int describe(std::span<const std::string> args) {
  if (!args.empty()) return usage_error(kDescribeUsage);
  const auto text = read_stdin();
  if (!text) return 1;
  std::istringstream input(*text);
  for (std::string line; std::getline(input, line);) {
    if (line.empty()) continue;
    auto event = events::parse_event_json(line);
    if (!event) return fail("serialization error: " + event.error().display());
    const cli::EventDisplay display = cli::describe_event(*event);
    util::JsonWriter json;
    json.begin_object();
    json.key("label").string(display.label);
    json.key("summary").string(display.summary);
    json.key("detail").string(display.detail);
    json.key("icon").string(display.icon);
    json.key("tone").number(display.tone);
    json.key("depth").number(display.depth);
    json.end_object();
    std::cout << json.text() << '\n';
  }
  return 0;
}

KAVO_PROBE_COMMAND("describe", kDescribeUsage, describe);

}  // namespace
}  // namespace kavo::probe
