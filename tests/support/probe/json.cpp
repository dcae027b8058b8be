// Probe commands of event JSON reading.
#include <iostream>
#include <nlohmann/json.hpp>

#include "events/event_json_read.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

// One event JSON text on standard input; prints the event written back as text.
int roundtrip(std::span<const std::string> args) {
  if (!args.empty()) return usage_error("roundtrip");
  const auto text = read_stdin();
  if (!text) return 1;
  auto event = events::parse_event_json(*text);
  if (!event) return fail(event.error().display());
  std::cout << event->to_json_text() << '\n';
  return 0;
}

// One kind value on standard input (nothing but blanks after it); prints its JSON
// value form compactly with sorted keys.
int kind_value(std::span<const std::string> args) {
  if (!args.empty()) return usage_error("kind-value");
  const auto text = read_stdin();
  if (!text) return 1;
  auto kind = events::parse_event_kind_json(*text);
  if (!kind) return fail(kind.error().display());
  std::cout << kind->to_json_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
  return 0;
}

KAVO_PROBE_COMMAND("roundtrip", "roundtrip", roundtrip);
KAVO_PROBE_COMMAND("kind-value", "kind-value", kind_value);

}  // namespace
}  // namespace kavo::probe
